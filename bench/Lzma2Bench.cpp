// Lzma2Bench.cpp -- LZMA2 and LZMA decoding beside liblzma's raw decoders,
// like for like.
//
// Data: 32 MiB each of text, x86-64 code and incompressible bytes, packed by
// liblzma (preset 6, 16 MiB dictionary) as raw LZMA2 and as raw LZMA without
// end marker. Both sides decode through a window of 16 MiB of their own into
// the same 32 MiB output buffer; the window and every other block come from
// an allocator that hands a released block back for the next request of the
// same size, so neither side pays page faults for a fresh window in a timed
// run. Ours runs the LZMA2 coder in pieces mode (its own window, output
// copied out of it) and, for reference, in linear-output mode (the output is
// the window); the LZMA kernel runs with a window of its own of the
// dictionary plus kLzmaWindowSlack bytes, and for reference through
// LzmaDecode with a window of exactly the dictionary.
//
// Every benchmark runs several times in shuffled order; the summary prints
// the median time of each and the ratios ours / liblzma (below 1 = ours
// faster). Run: build/release/bench/bench_Lzma2Bench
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
#include "support/LiblzmaRaw.h"
#include "support/TimeReporter.h"

#include "decode/Lzma2Decoder.h"
#include "decode/LzmaDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSize = 32u << 20;
constexpr uint32_t kDictionary = 16u << 20;
constexpr uint8_t kLzma2Property = 24;  // (2 | 0) << (12 + 11) = 16 MiB
static_assert((2u << (kLzma2Property / 2 + 11)) == kDictionary, "property byte names the dictionary");

[[noreturn]] void Fail(const char *what) {
    fprintf(stderr, "Lzma2Bench: %s failed\n", what);
    exit(1);
}

// ---- One recycling allocator for both sides ----

std::multimap<size_t, void *> g_freeBlocks;

void *Take(size_t n) {
    auto it = g_freeBlocks.find(n);
    if (it != g_freeBlocks.end()) {
        void *p = it->second;
        g_freeBlocks.erase(it);
        return p;
    }
    void *p = malloc(n == 0 ? 1 : n);
    memset(p, 0, n);  // touched once, so later runs find it mapped
    return p;
}
// Sizes are kept beside each block so a release can file it by size.
struct BlockHeader {
    size_t size;
    size_t pad;
};
void *TakeSized(size_t n) {
    BlockHeader *h = static_cast<BlockHeader *>(Take(n + sizeof(BlockHeader)));
    h->size = n + sizeof(BlockHeader);
    return h + 1;
}
void GiveBack(void *p) {
    if (p == nullptr)
        return;
    BlockHeader *h = static_cast<BlockHeader *>(p) - 1;
    g_freeBlocks.emplace(h->size, h);
}

void *HostAlloc(HostAllocator *, uint32_t n) { return n >= 0x80000000u ? nullptr : TakeSized(n); }
void HostFree(HostAllocator *, void *p) { GiveBack(p); }
void *LzmaAlloc(void *, size_t count, size_t size) { return TakeSized(count * size); }
void LzmaFree(void *, void *p) { GiveBack(p); }
const lzma_allocator kLzmaAllocator = {&LzmaAlloc, &LzmaFree, nullptr};

HostContext &Host() {
    static HostContext *context = [] {
        HostContext *c = new HostContext{};
        c->allocator.allocate = &HostAlloc;
        c->allocator.release = &HostFree;
        return c;
    }();
    return *context;
}

// ---- Data ----

struct DataSet {
    const char *name;
    Bytes plain;
    Bytes lzma2;
    Bytes lzma;
};

lzma_options_lzma Options() {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6))
        Fail("preset");
    opt.dict_size = kDictionary;
    opt.ext_flags = 0;  // LZMA: no end marker, as archives store it
    return opt;
}

Bytes Encode(const Bytes &data, lzma_vli filter) {
    lzma_options_lzma opt = Options();
    lzma_filter filters[2] = {{filter, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out;
    if (!benchdata::LiblzmaRawEncode(filters, data, data.size() + data.size() / 8 + 65536, &out))
        Fail("encoding");
    return out;
}

std::vector<DataSet> &Sets() {
    static std::vector<DataSet> sets = [] {
        std::vector<DataSet> s;
        s.push_back({"text", benchdata::Text(kSize), {}, {}});
        s.push_back({"x86", benchdata::X86Code(kSize), {}, {}});
        s.push_back({"random", benchdata::Random(kSize, 1), {}, {}});
        for (DataSet &d : s) {
            d.plain.resize(kSize);
            d.lzma2 = Encode(d.plain, LZMA_FILTER_LZMA2);
            d.lzma = Encode(d.plain, LZMA_FILTER_LZMA1EXT);
            fprintf(stderr, "%-6s %zu -> LZMA2 %zu, LZMA %zu bytes\n", d.name, d.plain.size(), d.lzma2.size(),
                    d.lzma.size());
        }
        return s;
    }();
    return sets;
}

// ---- The decoders ----

enum class Impl { Lzma2Ours, Lzma2OursLinear, Lzma2Liblzma, LzmaOurs, LzmaOursExact, LzmaLiblzma };
const char *const kImplNames[] = {"lzma2-ours",  "lzma2-ours-linear", "lzma2-liblzma",
                                  "lzma-ours",   "lzma-ours-exact",   "lzma-liblzma"};
constexpr int kImplCount = 6;

void OursLzma2(const DataSet &d, Bytes &out, bool linear) {
    const uint8_t property = kLzma2Property;
    const veskrd::CoderSetup setup{&Host(), &property, 1, out.size(), linear};
    veskrd::StreamCoder *coder = nullptr;
    if (veskrd::CreateLzma2Coder(setup, &coder) != veskrd::CoderResult::Ok)
        Fail("CreateLzma2Coder");
    veskrd::CoderIo io{d.lzma2.data(), d.lzma2.size(), 0, true, out.data(), out.size(), 0};
    if (veskrd::RunCoder(coder, &io) != veskrd::CoderResult::StreamEnd || io.outputPos != out.size())
        Fail("LZMA2 decoding");
    veskrd::DestroyCoder(coder);
}

// The LZMA kernel with a window of its own: the dictionary plus the slack
// that lets matches be copied in wide moves (slack true), or exactly the
// dictionary through LzmaDecode (slack false).
void OursLzma(const DataSet &d, Bytes &out, bool slack) {
    veskrd::LzmaState s;
    const uint8_t props[5] = {0x5D, 0, 0, 0, static_cast<uint8_t>(kDictionary >> 24)};
    if (veskrd::ParseLzmaProperties(&s.properties, props, 5) != veskrd::CoderResult::Ok ||
        s.properties.dictionarySize != kDictionary)
        Fail("properties");
    const uint32_t length = kDictionary + (slack ? veskrd::kLzmaWindowSlack : 0);
    s.probabilities = static_cast<uint16_t *>(HostAlloc(nullptr, 2 * veskrd::LzmaProbabilityCount(s.properties)));
    s.dictionary = static_cast<uint8_t *>(HostAlloc(nullptr, length));
    bool ok;
    if (slack) {
        veskrd::LzmaStartStream(&s, d.lzma.data());
        const veskrd::LzmaWindow window{s.dictionary, length, kDictionary, false};
        uint32_t consumed = 0, produced = 0;
        ok = veskrd::LzmaDecodeInWindow(&s, window, d.lzma.data() + 5, static_cast<uint32_t>(d.lzma.size() - 5),
                                        &consumed, out.data(), static_cast<uint32_t>(out.size()),
                                        &produced) == veskrd::CoderResult::Ok &&
             produced == out.size();
    } else {
        s.remainLen = -2;
        uint64_t consumed = 0, produced = 0;
        ok = veskrd::LzmaDecode(&s, d.lzma.data(), d.lzma.size(), &consumed, out.data(), out.size(), &produced) ==
                 veskrd::CoderResult::Ok &&
             produced == out.size();
    }
    if (!ok)
        Fail("LZMA decoding");
    HostFree(nullptr, s.dictionary);
    HostFree(nullptr, s.probabilities);
}

void Liblzma(const Bytes &packed, Bytes &out, bool lzma2) {
    lzma_options_lzma opt = Options();
    if (!lzma2)
        lzma_set_ext_size(opt, out.size());
    lzma_filter filters[2] = {{lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = &kLzmaAllocator;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK)
        Fail("lzma_raw_decoder");
    strm.next_in = packed.data();
    strm.avail_in = packed.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    if ((r != LZMA_STREAM_END && r != LZMA_OK) || strm.total_out != out.size())
        Fail("liblzma decoding");
    lzma_end(&strm);
}

void Run(const DataSet &d, Bytes &out, Impl impl) {
    switch (impl) {
    case Impl::Lzma2Ours:
        OursLzma2(d, out, false);
        break;
    case Impl::Lzma2OursLinear:
        OursLzma2(d, out, true);
        break;
    case Impl::Lzma2Liblzma:
        Liblzma(d.lzma2, out, true);
        break;
    case Impl::LzmaOurs:
        OursLzma(d, out, true);
        break;
    case Impl::LzmaOursExact:
        OursLzma(d, out, false);
        break;
    case Impl::LzmaLiblzma:
        Liblzma(d.lzma, out, false);
        break;
    }
}

Bytes &Output() {
    static Bytes out(kSize, 0);
    return out;
}

void BM_Decode(benchmark::State &state, int setIndex, Impl impl) {
    const DataSet &d = Sets()[setIndex];
    Bytes &out = Output();
    memset(out.data(), 0, out.size());
    Run(d, out, impl);  // warms the blocks up and checks the result
    if (memcmp(out.data(), d.plain.data(), out.size()) != 0)
        Fail("output check");
    for (auto _ : state) {
        Run(d, out, impl);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

std::string Name(const char *set, int impl) { return std::string("BM_Decode/") + set + "/" + kImplNames[impl]; }

}  // namespace

int main(int argc, char **argv) {
    benchdata::InitializeInterleaved(&argc, &argv);
    const char *setNames[] = {"text", "x86", "random"};
    for (int s = 0; s < 3; ++s) {
        for (int i = 0; i < kImplCount; ++i) {
            benchmark::RegisterBenchmark(Name(setNames[s], i).c_str(),
                                         [s, i](benchmark::State &st) { BM_Decode(st, s, static_cast<Impl>(i)); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.3)
                ->Repetitions(9)
                ->ReportAggregatesOnly(false)
                ->UseRealTime();
        }
    }
    Sets();  // prepare the data before any timing
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nMedian ms per 32 MiB, and ratios (time of ours / time of liblzma; below 1 = ours faster)\n");
    printf("LZMA2:  ours = pieces mode (own window), linear = the output as window\n");
    printf("LZMA:   ours = own window with slack, exact = LzmaDecode, window exactly the dictionary\n");
    printf("%-7s %8s %8s %8s %7s %7s | %8s %8s %8s %7s %7s\n", "data", "lzma2", "linear", "liblzma", "ratio",
           "linear", "lzma", "exact", "liblzma", "ratio", "exact");
    for (const char *set : setNames) {
        double t[kImplCount];
        for (int i = 0; i < kImplCount; ++i)
            t[i] = reporter.Median(Name(set, i)) * 1e3;
        auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        printf("%-7s %8.2f %8.2f %8.2f %7.3f %7.3f | %8.2f %8.2f %8.2f %7.3f %7.3f\n", set, t[0], t[1], t[2],
               ratio(t[0], t[2]), ratio(t[1], t[2]), t[3], t[4], t[5], ratio(t[3], t[5]), ratio(t[4], t[5]));
    }
    benchmark::Shutdown();
    return 0;
}
