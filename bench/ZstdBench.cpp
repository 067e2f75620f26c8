// ZstdBench.cpp -- ZSTD decoding speed beside libzstd.
//
// Inputs: 16 MiB of plain text (benchdata::Text) and 16 MiB of x86-64 code
// (benchdata::X86Code), each one frame written by libzstd at levels 3 and 19
// (their default windows, content size in the header).
// Implementations: "ours" (the coder in linear-output mode, the whole input
// and output in one call, into the caller's buffer), "ours-pieces" (64 KiB
// input pieces and 64 KiB output pieces, a new output buffer each call) and
// "libzstd" (ZSTD_decompressDCtx into the caller's buffer, one context kept
// across calls). Each benchmark reports MB/s of output; the summary gives
// the median time of the interleaved repetitions of each and the ratio
// ours / libzstd (below 1: ours is faster). Many short repetitions rather than
// a few long ones: on a shared machine the load changes within seconds, and
// the median of many interleaved runs follows it less.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "support/BenchData.h"
#include "support/StreamDecode.h"
#include "support/TimeReporter.h"

#include "decode/ZstdDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 16u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr int kLevels[] = {3, 19};

struct Set {
    std::string name;
    Bytes plain;
    benchdata::Stream stream;
};

std::vector<Set> &Sets() {
    static std::vector<Set> sets;
    return sets;
}

void Prepare() {
    const Bytes text = benchdata::Text(kSize);
    const Bytes code = benchdata::X86Code(kSize);
    for (int level : kLevels) {
        for (int k = 0; k < 2; ++k) {
            Set s;
            s.name = std::string(k == 0 ? "text" : "x86") + "-" + std::to_string(level);
            s.plain.assign((k == 0 ? text : code).begin(), (k == 0 ? text : code).begin() + kSize);
            Bytes packed(ZSTD_compressBound(kSize));
            const size_t n = ZSTD_compress(packed.data(), packed.size(), s.plain.data(), kSize, level);
            benchdata::CheckOrAbort(!ZSTD_isError(n), "compress");
            packed.resize(n);
            s.stream = {0, kSize, packed};
            fprintf(stderr, "%s: %zu bytes to %zu\n", s.name.c_str(), kSize, n);
            Sets().push_back(std::move(s));
        }
    }
}

void *Allocate(HostAllocator *, uint32_t n) { return n >= 0x80000000u ? nullptr : malloc(n == 0 ? 1 : n); }
void Release(HostAllocator *, void *p) { free(p); }

enum class Impl { Ours, OursPieces, Libzstd };
const char *const kImplNames[] = {"ours", "ours-pieces", "libzstd"};

void BM_Decode(benchmark::State &state, size_t setIndex, Impl impl) {
    const Set &d = Sets()[setIndex];
    Bytes out(d.plain.size());
    Bytes piece(kPiece);
    HostContext host{};
    host.allocator.allocate = &Allocate;
    host.allocator.release = &Release;
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    auto once = [&]() {
        if (impl == Impl::Libzstd) {
            const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), d.stream.packed.data(),
                                                 d.stream.packed.size());
            benchdata::CheckOrAbort(n == out.size(), "libzstd");
        } else {
            benchdata::DecodeStream<veskrd::CreateZstdCoder>(&host, d.stream, out.data(), impl == Impl::OursPieces,
                                                             piece.data(), kPiece);
        }
    };
    once();
    benchdata::CheckOrAbort(memcmp(out.data(), d.plain.data(), out.size()) == 0, "output check");
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    ZSTD_freeDCtx(dctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

}  // namespace

int main(int argc, char **argv) {
    benchdata::InitializeInterleaved(&argc, &argv);
    Prepare();  // compress before any timing
    for (size_t s = 0; s < Sets().size(); ++s)
        for (int i = 0; i < 3; ++i)
            benchmark::RegisterBenchmark(("BM_Decode/" + Sets()[s].name + "/" + kImplNames[i]).c_str(),
                                         [s, i](benchmark::State &st) { BM_Decode(st, s, static_cast<Impl>(i)); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2)
                ->Repetitions(15)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nZSTD decoding: MB/s of output (median of the repetitions), time ours / libzstd\n");
    printf("block decoder form: %s\n", veskrd::ZstdVariantInUse());
    printf("%-12s %10s %12s %10s %8s %12s\n", "data", "ours", "ours-pieces", "libzstd", "ratio", "pieces-ratio");
    for (const Set &s : Sets()) {
        double t[3];
        for (int i = 0; i < 3; ++i)
            t[i] = reporter.Median("BM_Decode/" + s.name + "/" + kImplNames[i]);
        if (t[0] == 0 || t[2] == 0)
            continue;
        const double mb = static_cast<double>(s.plain.size()) / 1e6;
        printf("%-12s %10.1f %12.1f %10.1f %8.3f %12.3f\n", s.name.c_str(), mb / t[0], t[1] > 0 ? mb / t[1] : 0.0,
               mb / t[2], t[0] / t[2], t[1] > 0 ? t[1] / t[2] : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
