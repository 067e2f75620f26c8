// PpmdBench.cpp -- PPMd decoding speed, and the model's memory against the
// properties.
//
// Inputs, encoded by the tests' PPMd encoder at order 6 with 16 MiB of model
// memory (what bsdtar writes), each one stream:
//   text   16 MiB of plain text (benchdata::Text)
//   x86    16 MiB of x86-64 code (benchdata::X86Code)
// Implementations: "ours" (the coder in linear-output mode, whole input and
// output in one call) and "ours-pieces" (64 KiB input and output pieces, a
// new output buffer each call). No library decodes PPMd as 7z stores it, so
// the comparison with a peer is whole-process: bench/ppmd-vs-bsdtar.sh times
// vesk7z beside bsdtar extracting the same archives.
//
// The memory table decodes streams of a few properties with a counting
// allocator and prints every byte the coder took beside the memory size the
// properties give.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PpmdEncoder.h"
#include "support/BenchData.h"
#include "support/TimeReporter.h"

#include "decode/PpmdDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 16u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr uint32_t kOrder = 6;
constexpr uint32_t kMemory = 16u << 20;

struct DataSet {
    const char *name;
    Bytes plain;
    Bytes packed;
    uint32_t restarts;
};

std::vector<DataSet> &Sets() {
    static std::vector<DataSet> sets = [] {
        std::vector<DataSet> s;
        s.push_back({"text", benchdata::Text(kSize), {}, 0});
        s.push_back({"x86", benchdata::X86Code(kSize), {}, 0});
        for (DataSet &d : s) {
            d.plain.resize(kSize);
            const vesktest::PpmdEncoded e = vesktest::PpmdEncode(d.plain, kOrder, kMemory);
            d.packed = e.stream;
            d.restarts = e.restarts;
            fprintf(stderr, "%s: %zu bytes -> %zu (order %u, %u MiB, %u restarts)\n", d.name, d.plain.size(),
                    d.packed.size(), kOrder, kMemory >> 20, d.restarts);
        }
        return s;
    }();
    return sets;
}

// ---- Hosts ----

void *Allocate(HostAllocator *, uint32_t n) { return n >= 0x80000000u ? nullptr : malloc(n == 0 ? 1 : n); }
void Release(HostAllocator *, void *p) { free(p); }

struct Counted {
    HostContext context{};
    uint64_t total = 0;
    static void *Allocate(HostAllocator *a, uint32_t n) {
        static_cast<Counted *>(a->hostWord)->total += n;
        return malloc(n == 0 ? 1 : n);
    }
    static void Release(HostAllocator *, void *p) { free(p); }
    Counted() {
        context.allocator.hostWord = this;
        context.allocator.allocate = &Allocate;
        context.allocator.release = &Release;
    }
};

void Check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "%s failed\n", what);
        abort();
    }
}

// One whole decode: in one call, or in pieces through a piece buffer copied
// on to out as a spill write would.
void DecodeOnce(HostContext *host, const Bytes &properties, const Bytes &packed, uint8_t *out, size_t size,
                bool pieces, uint8_t *piece) {
    veskrd::CoderSetup setup{host, properties.data(), static_cast<uint32_t>(properties.size()), size, !pieces};
    veskrd::StreamCoder *coder = nullptr;
    Check(veskrd::CreatePpmdCoder(setup, &coder) == veskrd::CoderResult::Ok, "create");
    veskrd::CoderResult r;
    size_t produced = 0;
    if (!pieces) {
        veskrd::CoderIo io{packed.data(), packed.size(), 0, true, out, size, 0};
        r = veskrd::RunCoder(coder, &io);
        produced = io.outputPos;
    } else {
        size_t in = 0;
        do {
            const size_t k = std::min(kPiece, packed.size() - in);
            veskrd::CoderIo io{packed.data() + in, k, 0, in + k == packed.size(), piece, kPiece, 0};
            r = veskrd::RunCoder(coder, &io);
            in += io.inputPos;
            memcpy(out + produced, piece, io.outputPos);
            produced += io.outputPos;
        } while (r == veskrd::CoderResult::Ok);
    }
    Check(r == veskrd::CoderResult::StreamEnd && produced == size, "decode");
    veskrd::DestroyCoder(coder);
}

void BM_Decode(benchmark::State &state, int setIndex, bool pieces) {
    const DataSet &d = Sets()[setIndex];
    const Bytes properties = vesktest::PpmdProperties(kOrder, kMemory);
    Bytes out(d.plain.size()), piece(kPiece);
    HostContext host{};
    host.allocator.allocate = &Allocate;
    host.allocator.release = &Release;
    DecodeOnce(&host, properties, d.packed, out.data(), out.size(), pieces, piece.data());
    Check(out == d.plain, "output check");
    for (auto _ : state) {
        DecodeOnce(&host, properties, d.packed, out.data(), out.size(), pieces, piece.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void PrintMemory() {
    printf("\nPPMd model memory: every byte the coder took, beside the properties' memory size\n");
    printf("%-7s %12s %14s %14s %9s\n", "order", "memory", "coder total", "beyond model", "restarts");
    const Bytes sample(Sets()[0].plain.begin(), Sets()[0].plain.begin() + (4u << 20));
    const uint32_t kCases[][2] = {{2, 2048}, {6, 1u << 16}, {6, 1u << 20}, {6, 16u << 20}, {16, 64u << 20}};
    for (const auto &c : kCases) {
        const vesktest::PpmdEncoded e = vesktest::PpmdEncode(sample, c[0], c[1]);
        Counted host;
        Bytes out(sample.size());
        DecodeOnce(&host.context, vesktest::PpmdProperties(c[0], c[1]), e.stream, out.data(), out.size(), false,
                   nullptr);
        Check(out == sample, "memory check");
        printf("%-7u %12u %14llu %14llu %9u\n", c[0], c[1], static_cast<unsigned long long>(host.total),
               static_cast<unsigned long long>(host.total - c[1]), e.restarts);
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchdata::InitializeInterleaved(&argc, &argv);
    const char *setNames[] = {"text", "x86"};
    const char *implNames[] = {"ours", "ours-pieces"};
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < 2; ++i)
            benchmark::RegisterBenchmark((std::string("BM_Decode/") + setNames[s] + "/" + implNames[i]).c_str(),
                                         [s, i](benchmark::State &st) { BM_Decode(st, s, i == 1); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0)
                ->Repetitions(5)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
    (void)Sets();  // encode before any timing
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nPPMd decoding (order %u, %u MiB): MB/s of output (median of the repetitions)\n", kOrder,
           kMemory >> 20);
    printf("%-8s %10s %12s\n", "data", "ours", "ours-pieces");
    for (int s = 0; s < 2; ++s) {
        const double t0 = reporter.Median(std::string("BM_Decode/") + setNames[s] + "/ours");
        const double t1 = reporter.Median(std::string("BM_Decode/") + setNames[s] + "/ours-pieces");
        const double mb = static_cast<double>(Sets()[s].plain.size()) / 1e6;
        printf("%-8s %10.1f %12.1f\n", setNames[s], t0 > 0 ? mb / t0 : 0.0, t1 > 0 ? mb / t1 : 0.0);
    }
    PrintMemory();
    benchmark::Shutdown();
    return 0;
}
