// BrotliBench.cpp -- Brotli decoding speed beside libbrotli's decoder.
//
// Inputs, each one stream compressed by libbrotli (window 22):
//   text/q5, text/q11   16 MiB of plain text (benchdata::Text), quality 5 and 11
//   code/q5, code/q11   16 MiB of x86-64 code (benchdata::X86Code), likewise
// Implementations: "ours" (the coder in linear-output mode: the caller's
// buffer is the window, the unit's 16-byte header and the stream in one call,
// a fresh coder per run), "ours-pieces" (64 KiB input and output pieces, a
// new output buffer each call) and "libbrotli" (BrotliDecoderDecompress of
// the bare stream into the caller's buffer). Each benchmark reports MB/s of
// output; the summary gives the median time of the interleaved repetitions
// and the ratio ours / libbrotli (below 1: ours is faster).
//
//   cmake --preset release && cmake --build --preset release -j6 --target bench_BrotliBench
//   build/release/bench/bench_BrotliBench
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/BenchData.h"
#include "support/StreamDecode.h"
#include "support/TimeReporter.h"

#include "decode/BrotliDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 16u << 20;
constexpr size_t kPiece = 64u << 10;

struct Set {
    std::string name;
    Bytes plain;
    Bytes bare;                // the Brotli stream
    benchdata::Stream stream;  // the 7z coder's packed stream: header and stream
};

std::vector<Set> &Sets() {
    static std::vector<Set> sets;
    return sets;
}

void Prepare() {
    const Bytes text = benchdata::Text(kSize), code = benchdata::X86Code(kSize);
    for (int quality : {5, 11}) {
        for (const Bytes *data : {&text, &code}) {
            Set s;
            s.name = std::string(data == &text ? "text" : "code") + "/q" + std::to_string(quality);
            s.plain.assign(data->begin(), data->begin() + kSize);
            size_t size = BrotliEncoderMaxCompressedSize(kSize);
            s.bare.resize(size);
            benchdata::CheckOrAbort(BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, kSize, s.plain.data(),
                                                          &size, s.bare.data()),
                                    "BrotliEncoderCompress");
            s.bare.resize(size);
            const uint32_t c = static_cast<uint32_t>(size), h = static_cast<uint32_t>((kSize + 65535) / 65536);
            Bytes &p = s.stream.packed;
            p = {0x50, 0x2A, 0x4D, 0x18, 8, 0, 0, 0, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                 static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 24), 0x42, 0x52,
                 static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
            p.insert(p.end(), s.bare.begin(), s.bare.end());
            s.stream.plainOffset = 0;
            s.stream.plainSize = kSize;
            fprintf(stderr, "%s: %zu -> %zu bytes\n", s.name.c_str(), kSize, size);
            Sets().push_back(std::move(s));
        }
    }
}

enum class Impl { Ours, OursPieces, Libbrotli };
const char *const kImplNames[] = {"ours", "ours-pieces", "libbrotli"};

void BM_Decode(benchmark::State &state, size_t setIndex, Impl impl) {
    const Set &d = Sets()[setIndex];
    Bytes out(d.plain.size());
    Bytes piece(kPiece);
    HostContext host = benchdata::MallocHost();
    auto once = [&]() {
        if (impl == Impl::Libbrotli) {
            size_t made = out.size();
            benchdata::CheckOrAbort(BrotliDecoderDecompress(d.bare.size(), d.bare.data(), &made, out.data()) ==
                                            BROTLI_DECODER_RESULT_SUCCESS &&
                                        made == out.size(),
                                    "libbrotli");
        } else {
            benchdata::DecodeStream<veskrd::CreateBrotliCoder>(&host, d.stream, out.data(),
                                                               impl == Impl::OursPieces, piece.data(), kPiece);
        }
    };
    once();
    benchdata::CheckOrAbort(memcmp(out.data(), d.plain.data(), out.size()) == 0, "output check");
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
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
                ->MinTime(0.5)
                ->Repetitions(7)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nBrotli decoding: MB/s of output (median of the repetitions), time ours / libbrotli\n");
    printf("%-10s %9s %12s %10s %11s %14s\n", "data", "ours", "ours-pieces", "libbrotli", "/libbrotli",
           "pieces/libbr.");
    for (const Set &s : Sets()) {
        double t[3];
        for (int i = 0; i < 3; ++i)
            t[i] = reporter.Median("BM_Decode/" + s.name + "/" + kImplNames[i]);
        if (t[0] == 0 || t[2] == 0)
            continue;
        const double mb = static_cast<double>(s.plain.size()) / 1e6;
        printf("%-10s %9.1f %12.1f %10.1f %11.3f %14.3f\n", s.name.c_str(), mb / t[0], t[1] > 0 ? mb / t[1] : 0.0,
               mb / t[2], t[0] / t[2], t[1] > 0 ? t[1] / t[2] : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
