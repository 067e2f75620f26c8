// DeflateBench.cpp -- Deflate decoding speed beside zlib's inflate and
// libdeflate's whole-buffer decompression.
//
// Inputs, each compressed by zlib at level 6 as raw Deflate:
//   text        32 MiB of plain text (benchdata::Text), one stream
//   x86         32 MiB of x86-64 code (benchdata::X86Code), one stream
//   small-files 2048 files of 1..32 KiB cut from the text and the code in
//               turn, each its own stream (as non-solid archives store them)
// Implementations: "ours" (the coder in linear-output mode: the output
// buffer is the window, whole input and output in one call, a fresh coder
// per stream), "ours-pieces" (64 KiB input and output pieces, a new output
// buffer each call), "zlib" (inflate into the whole buffer with Z_FINISH,
// one z_stream reset per stream) and "libdeflate"
// (libdeflate_deflate_decompress into the whole buffer, one decompressor
// for all streams). Each benchmark reports MB/s of output; the summary
// gives the median time of the interleaved repetitions and the ratios
// ours / zlib and ours / libdeflate (below 1: ours is faster).
//
//   cmake --preset release && cmake --build --preset release -j6 --target bench_DeflateBench
//   build/release/bench/bench_DeflateBench
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/BenchData.h"
#include "support/StreamDecode.h"
#include "support/TimeReporter.h"

#include "decode/DeflateDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 32u << 20;
constexpr size_t kPiece = 64u << 10;

using benchdata::Stream;
using DataSet = benchdata::StreamSet;

void Check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "%s failed\n", what);
        abort();
    }
}

Bytes Compress(const uint8_t *data, size_t size) {
    z_stream s{};
    Check(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
    Bytes packed(deflateBound(&s, size));
    s.next_in = const_cast<uint8_t *>(data);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = packed.data();
    s.avail_out = static_cast<uInt>(packed.size());
    Check(deflate(&s, Z_FINISH) == Z_STREAM_END, "deflate");
    packed.resize(s.total_out);
    deflateEnd(&s);
    return packed;
}

std::vector<DataSet> &Sets() {
    static std::vector<DataSet> sets = benchdata::TextCodeAndSmallFiles(kSize);
    return sets;
}

void Prepare() { benchdata::CompressStreams(&Sets(), Compress); }

enum class Impl { Ours, OursPieces, Zlib, Libdeflate };
const char *const kImplNames[] = {"ours", "ours-pieces", "zlib", "libdeflate"};

void BM_Decode(benchmark::State &state, int setIndex, Impl impl) {
    const DataSet &d = Sets()[setIndex];
    Bytes out(d.plain.size());
    Bytes piece(kPiece);
    HostContext host = benchdata::MallocHost();
    z_stream z{};
    Check(inflateInit2(&z, -15) == Z_OK, "inflateInit2");
    libdeflate_decompressor *ld = libdeflate_alloc_decompressor();
    Check(ld != nullptr, "libdeflate_alloc_decompressor");
    auto once = [&]() {
        for (const Stream &st : d.streams) {
            uint8_t *target = out.data() + st.plainOffset;
            switch (impl) {
            case Impl::Ours:
            case Impl::OursPieces:
                benchdata::DecodeStream<veskrd::CreateDeflateCoder>(&host, st, target, impl == Impl::OursPieces,
                                                                    piece.data(), kPiece);
                break;
            case Impl::Zlib:
                Check(inflateReset(&z) == Z_OK, "inflateReset");
                z.next_in = const_cast<uint8_t *>(st.packed.data());
                z.avail_in = static_cast<uInt>(st.packed.size());
                z.next_out = target;
                z.avail_out = static_cast<uInt>(st.plainSize);
                Check(inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_out == 0, "zlib");
                break;
            case Impl::Libdeflate: {
                size_t made = 0;
                Check(libdeflate_deflate_decompress(ld, st.packed.data(), st.packed.size(), target, st.plainSize,
                                                    &made) == LIBDEFLATE_SUCCESS &&
                          made == st.plainSize,
                      "libdeflate");
                break;
            }
            }
        }
    };
    benchdata::TimeDecodes(state, once, out, d.plain);
    libdeflate_free_decompressor(ld);
    inflateEnd(&z);
}

}  // namespace

int main(int argc, char **argv) {
    // Other work on the machine comes and goes: the repetitions run in
    // shuffled order and the summary takes each one's median, so ours and
    // the libraries see the same conditions.
    benchdata::InitializeInterleaved(&argc, &argv);
    const char *setNames[] = {"text", "x86", "small-files"};
    for (int s = 0; s < 3; ++s)
        for (int i = 0; i < 4; ++i)
            benchmark::RegisterBenchmark((std::string("BM_Decode/") + setNames[s] + "/" + kImplNames[i]).c_str(),
                                         [s, i](benchmark::State &st) { BM_Decode(st, s, static_cast<Impl>(i)); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5)
                ->Repetitions(7)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
    Prepare();  // compress before any timing
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nDeflate decoding: MB/s of output (median of the repetitions), time ours / reference\n");
    printf("%-12s %9s %12s %9s %11s %9s %12s %12s\n", "data", "ours", "ours-pieces", "zlib", "libdeflate",
           "/zlib", "/libdeflate", "pieces/zlib");
    for (int s = 0; s < 3; ++s) {
        double t[4];
        for (int i = 0; i < 4; ++i)
            t[i] = reporter.Median(std::string("BM_Decode/") + setNames[s] + "/" + kImplNames[i]);
        if (t[0] == 0 || t[2] == 0 || t[3] == 0)
            continue;
        const double mb = static_cast<double>(Sets()[s].plain.size()) / 1e6;
        printf("%-12s %9.1f %12.1f %9.1f %11.1f %9.3f %12.3f %12.3f\n", setNames[s], mb / t[0],
               t[1] > 0 ? mb / t[1] : 0.0, mb / t[2], mb / t[3], t[0] / t[2], t[0] / t[3],
               t[1] > 0 ? t[1] / t[2] : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
