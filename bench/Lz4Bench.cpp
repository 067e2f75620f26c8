// Lz4Bench.cpp -- LZ4 frame decoding speed beside liblz4's frame decoder.
//
// Inputs, each compressed by liblz4's frame encoder (level 1) in the shape 7z
// writers store: independent 64 KiB blocks, content size and content checksum:
//   text        32 MiB of plain text (benchdata::Text), one frame
//   x86         32 MiB of x86-64 code (benchdata::X86Code), one frame
//   small-files 2048 files of 1..32 KiB cut from the text and the code in
//               turn, each its own frame (as non-solid archives store them)
// and "text-linked": the text again with linked blocks and no checksum.
// Implementations, each into the whole output buffer of the caller: "ours"
// (the coder in linear-output mode, whole input in one call, a fresh coder
// per frame), "ours-pieces" (64 KiB input and output pieces, a new output
// buffer each call) and "liblz4" (LZ4F_decompress of the whole frame into the
// whole buffer, one decompression context for all frames). Both check the
// content checksum. The summary gives MB/s of output from the median of the
// interleaved repetitions and the ratio ours / liblz4 (below 1: ours is
// faster).
//
//   cmake --preset release && cmake --build --preset release -j6 --target bench_Lz4Bench
//   build/release/bench/bench_Lz4Bench
#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/BenchData.h"
#include "support/StreamDecode.h"
#include "support/TimeReporter.h"

#include "decode/Lz4Decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using benchdata::CheckOrAbort;
using benchdata::Stream;
using DataSet = benchdata::StreamSet;

constexpr size_t kSize = 32u << 20;
constexpr size_t kPiece = 64u << 10;

Bytes Compress(const uint8_t *data, size_t size, bool linked) {
    LZ4F_preferences_t prefs;
    memset(&prefs, 0, sizeof(prefs));
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = linked ? LZ4F_noContentChecksum : LZ4F_contentChecksumEnabled;
    prefs.frameInfo.contentSize = size;
    prefs.compressionLevel = 1;
    Bytes packed(LZ4F_compressFrameBound(size, &prefs));
    const size_t n = LZ4F_compressFrame(packed.data(), packed.size(), data, size, &prefs);
    CheckOrAbort(!LZ4F_isError(n), "LZ4F_compressFrame");
    packed.resize(n);
    return packed;
}
Bytes CompressIndependent(const uint8_t *data, size_t size) { return Compress(data, size, false); }
Bytes CompressLinked(const uint8_t *data, size_t size) { return Compress(data, size, true); }

std::vector<DataSet> &Sets() {
    static std::vector<DataSet> sets = [] {
        std::vector<DataSet> s = benchdata::TextCodeAndSmallFiles(kSize);
        benchdata::CompressStreams(&s, CompressIndependent);
        std::vector<DataSet> linked(1, s[0]);
        linked[0].name = "text-linked";
        benchdata::CompressStreams(&linked, CompressLinked);
        s.push_back(linked[0]);
        return s;
    }();
    return sets;
}

void *Allocate(HostAllocator *, uint32_t n) { return n >= 0x80000000u ? nullptr : malloc(n == 0 ? 1 : n); }
void Release(HostAllocator *, void *p) { free(p); }

enum class Impl { Ours, OursPieces, Liblz4 };
const char *const kImplNames[] = {"ours", "ours-pieces", "liblz4"};

void BM_Decode(benchmark::State &state, size_t setIndex, Impl impl) {
    const DataSet &d = Sets()[setIndex];
    Bytes out(d.plain.size());
    Bytes piece(kPiece);
    HostContext host{};
    host.allocator.allocate = &Allocate;
    host.allocator.release = &Release;
    LZ4F_dctx *dctx = nullptr;
    CheckOrAbort(!LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)), "LZ4F context");
    auto once = [&]() {
        for (const Stream &st : d.streams) {
            uint8_t *target = out.data() + st.plainOffset;
            if (impl == Impl::Liblz4) {
                size_t outSize = st.plainSize, inSize = st.packed.size();
                const size_t r = LZ4F_decompress(dctx, target, &outSize, st.packed.data(), &inSize, nullptr);
                CheckOrAbort(r == 0 && outSize == st.plainSize && inSize == st.packed.size(), "liblz4");
            } else {
                benchdata::DecodeStream<veskrd::CreateLz4Coder>(&host, st, target, impl == Impl::OursPieces,
                                                                piece.data(), kPiece);
            }
        }
    };
    benchdata::TimeDecodes(state, once, out, d.plain);
    LZ4F_freeDecompressionContext(dctx);
}

std::string Name(size_t s, int i) { return std::string("BM_Decode/") + Sets()[s].name + "/" + kImplNames[i]; }

}  // namespace

int main(int argc, char **argv) {
    // Other work on the machine comes and goes: the repetitions run in
    // shuffled order and the summary takes each one's median.
    benchdata::InitializeInterleaved(&argc, &argv);
    const size_t sets = Sets().size();  // compress before any timing
    for (size_t s = 0; s < sets; ++s)
        for (int i = 0; i < 3; ++i)
            benchmark::RegisterBenchmark(Name(s, i).c_str(),
                                         [s, i](benchmark::State &st) { BM_Decode(st, s, static_cast<Impl>(i)); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3)
                ->Repetitions(9)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nLZ4 decoding: MB/s of output (median of the repetitions), time ours / liblz4\n");
    printf("%-12s %9s %12s %9s %9s %14s\n", "data", "ours", "ours-pieces", "liblz4", "/liblz4", "pieces/liblz4");
    for (size_t s = 0; s < sets; ++s) {
        double t[3];
        for (int i = 0; i < 3; ++i)
            t[i] = reporter.Median(Name(s, i));
        if (t[0] == 0 || t[2] == 0)
            continue;
        const double mb = static_cast<double>(Sets()[s].plain.size()) / 1e6;
        printf("%-12s %9.1f %12.1f %9.1f %9.3f %14.3f\n", Sets()[s].name, mb / t[0], t[1] > 0 ? mb / t[1] : 0.0,
               mb / t[2], t[0] / t[2], t[1] > 0 ? t[1] / t[2] : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
