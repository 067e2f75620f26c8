// Bzip2Bench.cpp -- BZip2 decoding speed beside libbz2.
//
// Inputs, each compressed by libbz2 at level 9 (900 kB blocks):
//   text        32 MiB of plain text (benchdata::Text), one stream
//   x86         32 MiB of x86-64 code (benchdata::X86Code), one stream
//   small-files 2048 files of 1..32 KiB cut from the text and the code in
//               turn, each its own stream (as non-solid archives store them),
//               each decoded by a fresh coder / a fresh libbz2 call
// Implementations: "ours" (the coder in linear-output mode, whole input and
// output in one call), "ours-pieces" (64 KiB input pieces and 64 KiB output
// pieces, a new output buffer each call) and "libbz2"
// (BZ2_bzBuffToBuffDecompress). Each benchmark reports MB/s of output; the
// summary gives the median time of the interleaved repetitions of each and
// the ratio ours / libbz2 (below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/BenchData.h"
#include "support/StreamDecode.h"
#include "support/TimeReporter.h"

#include "decode/Bzip2Decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 32u << 20;
constexpr size_t kPiece = 64u << 10;

using benchdata::Stream;
using DataSet = benchdata::StreamSet;

Bytes Compress(const uint8_t *data, size_t size) {
    unsigned int out = static_cast<unsigned int>(size + size / 100 + 1000);
    Bytes packed(out);
    char none = 0;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(packed.data()), &out,
                                 size == 0 ? &none : const_cast<char *>(reinterpret_cast<const char *>(data)),
                                 static_cast<unsigned int>(size), 9, 0, 30) != BZ_OK)
        abort();
    packed.resize(out);
    return packed;
}

std::vector<DataSet> &Sets() {
    static std::vector<DataSet> sets = benchdata::TextCodeAndSmallFiles(kSize);
    return sets;
}

void Prepare() { benchdata::CompressStreams(&Sets(), Compress); }

enum class Impl { Ours, OursPieces, Libbz2 };
const char *const kImplNames[] = {"ours", "ours-pieces", "libbz2"};

void Check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "%s failed\n", what);
        abort();
    }
}

void BM_Decode(benchmark::State &state, int setIndex, Impl impl) {
    const DataSet &d = Sets()[setIndex];
    Bytes out(d.plain.size());
    Bytes piece(kPiece);
    HostContext host = benchdata::MallocHost();
    auto once = [&]() {
        for (const Stream &st : d.streams) {
            uint8_t *target = out.data() + st.plainOffset;
            if (impl == Impl::Libbz2) {
                unsigned int size = static_cast<unsigned int>(st.plainSize);
                Check(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(target), &size,
                                                 const_cast<char *>(reinterpret_cast<const char *>(st.packed.data())),
                                                 static_cast<unsigned int>(st.packed.size()), 0, 0) == BZ_OK &&
                          size == st.plainSize,
                      "libbz2");
            } else {
                benchdata::DecodeStream<veskrd::CreateBzip2Coder>(&host, st, target, impl == Impl::OursPieces,
                                                                  piece.data(), kPiece);
            }
        }
    };
    benchdata::TimeDecodes(state, once, out, d.plain);
}

}  // namespace

int main(int argc, char **argv) {
    // Other work on the machine comes and goes: the repetitions run in
    // shuffled order and the summary takes each one's median, so ours and
    // libbz2 see the same conditions.
    benchdata::InitializeInterleaved(&argc, &argv);
    const char *setNames[] = {"text", "x86", "small-files"};
    for (int s = 0; s < 3; ++s)
        for (int i = 0; i < 3; ++i)
            benchmark::RegisterBenchmark((std::string("BM_Decode/") + setNames[s] + "/" + kImplNames[i]).c_str(),
                                         [s, i](benchmark::State &st) { BM_Decode(st, s, static_cast<Impl>(i)); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0)
                ->Repetitions(5)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
    Prepare();  // compress before any timing
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nBZip2 decoding: MB/s of output (median of the repetitions), time ours / libbz2\n");
    printf("%-12s %10s %12s %10s %8s %12s\n", "data", "ours", "ours-pieces", "libbz2", "ratio", "pieces-ratio");
    for (int s = 0; s < 3; ++s) {
        double t[3];
        for (int i = 0; i < 3; ++i)
            t[i] = reporter.Median(std::string("BM_Decode/") + setNames[s] + "/" + kImplNames[i]);
        if (t[0] == 0 || t[2] == 0)
            continue;
        const double mb = static_cast<double>(Sets()[s].plain.size()) / 1e6;
        printf("%-12s %10.1f %12.1f %10.1f %8.3f %12.3f\n", setNames[s], mb / t[0], t[1] > 0 ? mb / t[1] : 0.0,
               mb / t[2], t[0] / t[2], t[1] > 0 ? t[1] / t[2] : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
