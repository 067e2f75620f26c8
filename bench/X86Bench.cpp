// X86Bench.cpp -- the x86 branch converter beside liblzma's x86 decoder, and
// BCJ2 decoding.
//
// liblzma offers its x86 filter only inside a raw filter chain that ends in
// LZMA1 or LZMA2. To see the filter with as little else as possible, the
// filtered bytes are wrapped in LZMA2 chunks stored uncompressed (control
// byte 1 or 2, big-endian size - 1, at most 64 KiB per chunk, 0 at the end):
// decoding [x86, LZMA2] over that stream costs the x86 filter plus LZMA2's
// copy through its dictionary, and decoding [LZMA2] alone over the same
// stream measures that copy. The x86 filter's own time is the difference;
// both gross figures are reported too. Our converter is measured in place on
// the same filtered bytes (the buffer is refreshed outside the timing).
#include <benchmark/benchmark.h>

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The test encoder makes the BCJ2 input; bench programs do not link the test
// support library, so its one source file is compiled in here.
#include "support/TimeReporter.h"
#include "Bcj2Encoder.cpp"
#include "decode/Bcj2Decoder.h"
#include "decode/X86Converter.h"
#include "support/BenchData.h"
#include "support/LiblzmaRaw.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kCodeBytes = 16 << 20;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "X86Bench: %s\n", what);
    std::exit(1);
}

// liblzma's x86 filter applied to data: [x86, LZMA1] encoding, then LZMA1
// decoding alone, which leaves the filtered bytes.
Bytes LiblzmaX86Filter(const Bytes &data) {
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 0);
    lzma_filter enc[3] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes packed;
    if (!benchdata::LiblzmaRawEncode(enc, data, data.size() + data.size() / 2 + 4096, &packed))
        Fail("x86 encoding");
    lzma_filter dec[2] = {{LZMA_FILTER_LZMA1, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes filtered;
    if (!benchdata::LiblzmaRawDecode(dec, packed, data.size(), &filtered))
        Fail("LZMA1 decoding");
    return filtered;
}

struct Inputs {
    Bytes code;         // real x86-64 code
    Bytes filtered;     // code after liblzma's x86 encoder
    Bytes stored;       // filtered in stored LZMA2 chunks
    Bytes random;       // random bytes (an E8/E9 every 128 bytes on average)
    Bytes randomFiltered;
    vesktest::Bcj2Streams bcj2;
};

const Inputs &GetInputs() {
    static const Inputs inputs = [] {
        Inputs in;
        in.code = benchdata::X86Code(kCodeBytes);
        in.code.resize(kCodeBytes);
        in.filtered = LiblzmaX86Filter(in.code);
        in.stored = benchdata::StoredLzma2(in.filtered);
        in.random = benchdata::Random(kCodeBytes, 3);
        in.randomFiltered = LiblzmaX86Filter(in.random);
        in.bcj2 = vesktest::Bcj2Encode(in.code.data(), in.code.size());

        // Check every path gives back the original before timing anything.
        Bytes back = in.filtered;
        uint32_t state = 0;
        veskrd::ConvertX86Branches(back.data(), back.size(), 0, &state);
        if (back != in.code)
            Fail("our converter does not undo liblzma's filter");
        Bytes out(in.code.size());
        if (veskrd::DecodeBcj2(in.bcj2.main.data(), in.bcj2.main.size(), in.bcj2.call.data(), in.bcj2.call.size(),
                               in.bcj2.jump.data(), in.bcj2.jump.size(), in.bcj2.rangeCoded.data(),
                               in.bcj2.rangeCoded.size(), out.data(), out.size()) != veskrd::CoderResult::Ok ||
            out != in.code)
            Fail("BCJ2 round trip");
        return in;
    }();
    return inputs;
}

// Decodes the stored LZMA2 stream with liblzma, with or without the x86
// filter in front, into out.
bool LiblzmaDecodeStored(const Bytes &stored, bool withX86, Bytes *out) {
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 0);
    lz.dict_size = 1 << 20;
    lzma_filter chain[3];
    int k = 0;
    if (withX86)
        chain[k++] = {LZMA_FILTER_X86, nullptr};
    chain[k++] = {LZMA_FILTER_LZMA2, &lz};
    chain[k] = {LZMA_VLI_UNKNOWN, nullptr};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, chain) != LZMA_OK)
        return false;
    s.next_in = stored.data();
    s.avail_in = stored.size();
    s.next_out = out->data();
    s.avail_out = out->size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    const bool ok = (r == LZMA_OK || r == LZMA_STREAM_END) && s.total_out == out->size();
    lzma_end(&s);
    return ok;
}

void ConvertBench(benchmark::State &st, const Bytes &filtered, const Bytes &original) {
    Bytes work = filtered;
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(work.data(), filtered.data(), filtered.size());
        st.ResumeTiming();
        uint32_t state = 0;
        benchmark::DoNotOptimize(veskrd::ConvertX86Branches(work.data(), work.size(), 0, &state));
        benchmark::ClobberMemory();
    }
    if (work != original)
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * filtered.size()));
}

void BM_X86_Ours_Code(benchmark::State &st) { ConvertBench(st, GetInputs().filtered, GetInputs().code); }
void BM_X86_Ours_Random(benchmark::State &st) { ConvertBench(st, GetInputs().randomFiltered, GetInputs().random); }

void BM_X86_Ours_Portable_Code(benchmark::State &st) {
    const Inputs &in = GetInputs();
    Bytes work = in.filtered;
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(work.data(), in.filtered.data(), in.filtered.size());
        st.ResumeTiming();
        uint32_t state = 0;
        benchmark::DoNotOptimize(veskrd::ConvertX86BranchesPortable(work.data(), work.size(), 0, &state));
        benchmark::ClobberMemory();
    }
    if (work != in.code)
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.filtered.size()));
}

void LiblzmaBench(benchmark::State &st, bool withX86) {
    const Inputs &in = GetInputs();
    Bytes out(in.code.size());
    for (auto _ : st) {
        if (!LiblzmaDecodeStored(in.stored, withX86, &out)) {
            st.SkipWithError("liblzma decoding failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    if (out != (withX86 ? in.code : in.filtered))
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.code.size()));
}

void BM_X86_Liblzma_X86PlusStoredLzma2_Code(benchmark::State &st) { LiblzmaBench(st, true); }
void BM_X86_Liblzma_StoredLzma2Only_Code(benchmark::State &st) { LiblzmaBench(st, false); }

void BM_Bcj2_Decode_Code(benchmark::State &st) {
    const Inputs &in = GetInputs();
    const vesktest::Bcj2Streams &s = in.bcj2;
    Bytes out(in.code.size());
    for (auto _ : st) {
        const veskrd::CoderResult r = veskrd::DecodeBcj2(s.main.data(), s.main.size(), s.call.data(), s.call.size(),
                                             s.jump.data(), s.jump.size(), s.rangeCoded.data(), s.rangeCoded.size(),
                                             out.data(), out.size());
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    if (out != in.code)
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.code.size()));
}

BENCHMARK(BM_X86_Ours_Code)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X86_Ours_Portable_Code)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X86_Ours_Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X86_Liblzma_X86PlusStoredLzma2_Code)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X86_Liblzma_StoredLzma2Only_Code)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bcj2_Decode_Code)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto find = [&](const char *name) { return reporter.Best(name); };
    const double ours = find("BM_X86_Ours_Code");
    const double gross = find("BM_X86_Liblzma_X86PlusStoredLzma2_Code");
    const double copy = find("BM_X86_Liblzma_StoredLzma2Only_Code");
    if (ours > 0 && gross > 0 && copy > 0 && gross > copy) {
        const double bytes = static_cast<double>(kCodeBytes);
        const double net = gross - copy;
        std::printf("\nx86 converter over %zu MiB of machine code:\n", kCodeBytes >> 20);
        std::printf("  ours                          %7.2f GB/s\n", bytes / ours / 1e9);
        std::printf("  liblzma x86 filter (net)      %7.2f GB/s  ([x86, stored LZMA2] minus [stored LZMA2])\n",
                    bytes / net / 1e9);
        std::printf("  liblzma x86 + stored LZMA2    %7.2f GB/s\n", bytes / gross / 1e9);
        std::printf("  ratio ours / liblzma net      %7.2f\n", net / ours);
        std::printf("  ratio ours / liblzma gross    %7.2f\n", gross / ours);
    }
    const double bcj2 = find("BM_Bcj2_Decode_Code");
    if (bcj2 > 0)
        std::printf("BCJ2 decoding: %.0f MB/s\n", static_cast<double>(kCodeBytes) / bcj2 / 1e6);
    return 0;
}
