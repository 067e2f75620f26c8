// Lzma2ParallelBench.cpp -- block-parallel LZMA2 decoding on 1, 2 and 4
// threads.
//
// Data: 32 MiB of text cut into 4 blocks of 8 MiB, each packed by liblzma
// (preset 6, 8 MiB dictionary) as a raw LZMA2 stream of its own and spliced
// into one stream, as a multi-threaded encoder writes it (every block starts
// with a dictionary reset). One thread is the LZMA2 coder in linear-output
// mode over the whole stream (what a folder in memory gets without the
// threads option); 2 and 4 threads are DecodeLzma2Parallel. All write into
// the same 32 MiB output buffer, touched before the timing; the coders'
// blocks come from malloc.
//
// Every benchmark runs several times in shuffled order; the summary prints
// the median time of each and the ratio to one thread (time on N threads /
// time on one; below 1 = faster). Run: build/release/bench/bench_Lzma2ParallelBench
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/BenchData.h"

#include "decode/Lzma2Decoder.h"
#include "decode/Lzma2Parallel.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 32u << 20;
constexpr size_t kBlock = 8u << 20;
constexpr uint8_t kProperty = 22;  // (2 | 0) << (11 + 11) = 8 MiB
static_assert((2u << (kProperty / 2 + 11)) == kBlock, "property byte names the dictionary");

[[noreturn]] void Fail(const char *what) {
    fprintf(stderr, "Lzma2ParallelBench: %s failed\n", what);
    exit(1);
}

void *Allocate(HostAllocator *, uint32_t n) { return malloc(n == 0 ? 1 : n); }
void Release(HostAllocator *, void *p) { free(p); }

HostContext *Host() {
    static HostContext host = [] {
        HostContext h{};
        h.allocator.allocate = &Allocate;
        h.allocator.release = &Release;
        return h;
    }();
    return &host;
}

Bytes EncodeBlock(const uint8_t *data, size_t size) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6))
        Fail("lzma_lzma_preset");
    opt.dict_size = kBlock;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
        Fail("lzma_raw_encoder");
    Bytes out(size + size / 8 + 4096);
    strm.next_in = data;
    strm.avail_in = size;
    strm.next_out = out.data();
    strm.avail_out = out.size();
    if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END)
        Fail("LZMA2 encoding");
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

struct Data {
    Bytes plain, stream, output;
};

Data &Get() {
    static Data d = [] {
        Data data;
        data.plain = benchdata::Text(kSize);
        data.plain.resize(kSize);
        for (size_t at = 0; at < kSize; at += kBlock) {
            Bytes b = EncodeBlock(data.plain.data() + at, kBlock);
            data.stream.insert(data.stream.end(), b.begin(), b.end() - (at + kBlock < kSize ? 1 : 0));
        }
        data.output.assign(kSize, 0);
        return data;
    }();
    return d;
}

void DecodeOnOneThread(Data &d) {
    const veskrd::CoderSetup setup = {Host(), &kProperty, 1, kSize, true};
    veskrd::StreamCoder *coder = nullptr;
    if (veskrd::CreateLzma2Coder(setup, &coder) != veskrd::CoderResult::Ok)
        Fail("CreateLzma2Coder");
    veskrd::CoderIo io = {d.stream.data(), d.stream.size(), 0, true, d.output.data(), d.output.size(), 0};
    if (veskrd::RunCoder(coder, &io) != veskrd::CoderResult::StreamEnd || io.outputPos != kSize)
        Fail("decoding on one thread");
    veskrd::DestroyCoder(coder);
}

void BM_Decode(benchmark::State &state, uint32_t threads) {
    Data &d = Get();
    for (auto _ : state) {
        if (threads == 1)
            DecodeOnOneThread(d);
        else if (!veskrd::DecodeLzma2Parallel(Host(), kProperty, d.stream.data(), d.stream.size(), d.output.data(),
                                              d.output.size(), threads))
            Fail("DecodeLzma2Parallel");
        benchmark::DoNotOptimize(d.output.data());
        benchmark::ClobberMemory();
    }
    if (d.output != d.plain)
        state.SkipWithError("wrong output");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find("/repeats:"));
            name = name.substr(0, name.find("/min_time:"));
            times_[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Median(const std::string &name) {
        std::vector<double> v = times_[name];
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

std::string Name(uint32_t threads) { return "BM_Decode/threads:" + std::to_string(threads); }

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    const uint32_t counts[] = {1, 2, 4};
    for (uint32_t t : counts)
        benchmark::RegisterBenchmark(Name(t).c_str(), [t](benchmark::State &st) { BM_Decode(st, t); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.3)
            ->Repetitions(9)
            ->UseRealTime();
    Get();  // data and the touched output before any timing
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double one = reporter.Median(Name(1));
    printf("\nMedian ms per 32 MiB stream of 4 independent 8 MiB blocks (%zu bytes packed), and ratio to one "
           "thread (below 1 = faster)\n",
           Get().stream.size());
    for (uint32_t t : counts) {
        const double ms = reporter.Median(Name(t)) * 1e3;
        printf("threads %u  %8.1f ms  ratio %.3f\n", t, ms, one > 0 ? reporter.Median(Name(t)) / one : 0.0);
    }
    return 0;
}
