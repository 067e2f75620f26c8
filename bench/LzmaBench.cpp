// LzmaBench.cpp -- LZMA decoding speed beside liblzma's raw decoder.
//
// The same raw LZMA streams (text, x86-64 code, incompressible bytes, and
// highly repetitive text -- the decimal numbers from 1 up, one per line --
// at presets 1 and 6; 32 MiB each unpacked, 16 MiB dictionary, no end
// marker, as archives store them)
// are decoded by the LZMA coder in memory mode (target as window, and with
// a separate window), in spill mode (64 KiB pieces), and by liblzma. Each
// benchmark reports MB/s of output; a summary after the run gives, from the
// median of the interleaved runs, the time ratio ours / liblzma for every
// data set (below 1, ours is faster).
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "support/BenchData.h"
#include "support/LiblzmaRaw.h"
#include "support/TimeReporter.h"

#include "archive/ArchiveDatabase.h"
#include "decode/LzmaCoder.h"
#include "decode/LzmaDecoder.h"
#include "interface/ArchiveHandle.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 32u << 20;
constexpr uint32_t kDictionary = 16u << 20;

struct DataSet {
    const char *name;
    Bytes plain;
    uint32_t preset;
    Bytes packed;
    Bytes props;
};

// The numbers 1, 2, 3, ... in decimal, one per line, cut at size bytes:
// long matches at short distances and long rep runs.
Bytes Numbers(size_t size) {
    Bytes out;
    out.reserve(size + 16);
    char line[24];
    for (unsigned long i = 1; out.size() < size; ++i) {
        const int n = snprintf(line, sizeof line, "%lu\n", i);
        out.insert(out.end(), line, line + n);
    }
    out.resize(size);
    return out;
}

Bytes Encode(const Bytes &data, uint32_t preset) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, preset);
    opt.dict_size = kDictionary;
    opt.ext_flags = 0;  // no end marker
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out;
    if (!benchdata::LiblzmaRawEncode(filters, data, data.size() + data.size() / 8 + 65536, &out))
        abort();
    return out;
}

std::vector<DataSet> &Sets() {
    static std::vector<DataSet> sets = [] {
        std::vector<DataSet> s;
        s.push_back({"text", benchdata::Text(kSize), 6, {}, {}});
        s.push_back({"x86", benchdata::X86Code(kSize), 6, {}, {}});
        s.push_back({"random", benchdata::Random(kSize, 1), 6, {}, {}});
        s.push_back({"numbers1", Numbers(kSize), 1, {}, {}});
        s.push_back({"numbers6", Numbers(kSize), 6, {}, {}});
        for (DataSet &d : s) {
            d.plain.resize(kSize);
            d.packed = Encode(d.plain, d.preset);
            d.props = {0x5D, static_cast<uint8_t>(kDictionary), static_cast<uint8_t>(kDictionary >> 8),
                       static_cast<uint8_t>(kDictionary >> 16), static_cast<uint8_t>(kDictionary >> 24)};
            fprintf(stderr, "%-6s %zu -> %zu bytes\n", d.name, d.plain.size(), d.packed.size());
        }
        return s;
    }();
    return sets;
}

// ---- A malloc host for the plug-in's decoder ----

void *Allocate(HostAllocator *, uint32_t n) { return n >= 0x80000000u ? nullptr : malloc(n == 0 ? 1 : n); }
void Release(HostAllocator *, void *p) { free(p); }

struct SpillSink {
    HostStream stream{};
    uint64_t bytes = 0;
    SpillSink() {
        stream.write = [](HostStream *s, const void *, int32_t count) -> int32_t {
            reinterpret_cast<SpillSink *>(s)->bytes += static_cast<uint32_t>(count);
            return 1;
        };
    }
};

enum class Impl { Ours, OursSeparateWindow, OursSpill, Liblzma };
const char *const kImplNames[] = {"ours", "ours-separate-window", "ours-spill", "liblzma"};

void Check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "%s failed\n", what);
        abort();
    }
}

void BM_Decode(benchmark::State &state, int setIndex, Impl impl) {
    DataSet &d = Sets()[setIndex];
    Bytes out(d.plain.size());
    HostContext *context = new HostContext{};
    context->allocator.allocate = &Allocate;
    context->allocator.release = &Release;
    veskrd::Coder coder{};
    coder.inStreamCount = coder.outStreamCount = 1;
    coder.methodId = 0x030101;
    coder.properties = {5, d.props.data()};
    SpillSink sink;
    Bytes piece(veskrd::kTransferBufferSize);

    auto once = [&]() {
        switch (impl) {
        case Impl::Ours:
        case Impl::OursSeparateWindow:
            Check(veskrd::DecodeLzmaInMemory(context, d.props.data(), 5, d.packed.data(), d.packed.size(), out.data(),
                                             out.size(),
                                             impl == Impl::Ours ? veskrd::LzmaWindowChoice::TargetWhenPossible
                                                                : veskrd::LzmaWindowChoice::SeparateWindow) ==
                      veskrd::CoderResult::Ok,
                  "decode");
            break;
        case Impl::OursSpill: {
            // The coder in pieces of 64 KiB, each handed to the sink, as spill mode runs it.
            veskrd::CoderSetup setup = {context, d.props.data(), 5, out.size(), false};
            veskrd::StreamCoder *lzma = nullptr;
            Check(veskrd::CreateLzmaCoder(setup, &lzma) == veskrd::CoderResult::Ok, "create");
            veskrd::CoderIo io = {d.packed.data(), d.packed.size(), 0, true, piece.data(), piece.size(), 0};
            veskrd::CoderResult r;
            do {
                io.outputPos = 0;
                r = veskrd::RunCoder(lzma, &io);
                Check(sink.stream.write(&sink.stream, piece.data(), static_cast<int32_t>(io.outputPos)) != 0,
                      "spill write");
            } while (r == veskrd::CoderResult::Ok);
            veskrd::DestroyCoder(lzma);
            Check(r == veskrd::CoderResult::StreamEnd, "spill decode");
            break;
        }
        case Impl::Liblzma: {
            lzma_options_lzma opt{};
            Check(!lzma_lzma_preset(&opt, 6), "preset");
            opt.dict_size = kDictionary;
            opt.lc = 3;
            opt.lp = 0;
            opt.pb = 2;
            opt.ext_flags = 0;
            lzma_set_ext_size(opt, out.size());
            lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
            lzma_stream strm = LZMA_STREAM_INIT;
            Check(lzma_raw_decoder(&strm, filters) == LZMA_OK, "lzma_raw_decoder");
            strm.next_in = d.packed.data();
            strm.avail_in = d.packed.size();
            strm.next_out = out.data();
            strm.avail_out = out.size();
            const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
            Check((r == LZMA_STREAM_END || r == LZMA_OK) && strm.total_out == out.size(), "liblzma decode");
            lzma_end(&strm);
            break;
        }
        }
    };

    once();
    if (impl != Impl::OursSpill)
        Check(memcmp(out.data(), d.plain.data(), out.size()) == 0, "output check");
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
    delete context;
}

}  // namespace

int main(int argc, char **argv) {
    // Other work on the machine comes and goes: run every benchmark several
    // times in shuffled order and let the summary take each one's best run,
    // so that ours and liblzma see the same conditions.
    benchdata::InitializeInterleaved(&argc, &argv);
    const char *setNames[] = {"text", "x86", "random", "numbers1", "numbers6"};
    for (int s = 0; s < 5; ++s) {
        for (int i = 0; i < 4; ++i) {
            benchmark::RegisterBenchmark(
                (std::string("BM_Decode/") + setNames[s] + "/" + kImplNames[i]).c_str(),
                [s, i](benchmark::State &st) { BM_Decode(st, s, static_cast<Impl>(i)); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5)
                ->Repetitions(4)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
        }
    }
    Sets();  // prepare the data before any timing
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nLZMA decoding, MB/s of output (median of the runs), and time of ours / time of liblzma:\n");
    printf("%-8s %10s %14s %10s %10s %8s %8s\n", "data", "ours", "separate-win", "spill", "liblzma", "ratio",
           "spill");
    // MB/s of each set's median run, for the sets that ran, in name order.
    std::map<std::string, std::map<int, double>> medianMBps;
    for (const char *set : setNames)
        for (int i = 0; i < 4; ++i)
            if (const double median = reporter.Median(std::string("BM_Decode/") + set + "/" + kImplNames[i]);
                median > 0)
                medianMBps[set][i] = kSize / 1e6 / median;
    for (auto &[set, by] : medianMBps) {
        const double lib = by.count(3) ? by[3] : 0;
        printf("%-8s %10.1f %14.1f %10.1f %10.1f %8.3f %8.3f\n", set.c_str(), by[0], by[1], by[2], lib,
               by[0] > 0 ? lib / by[0] : 0.0, by[2] > 0 ? lib / by[2] : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
