// FilterBench.cpp -- the branch converters and Delta beside liblzma's
// filters of the same kind, on 32 MiB inputs.
//
// What is compared. liblzma (5.4) runs a filter only inside a raw decoder
// chain that ends in LZMA1 or LZMA2; it has no call for a filter alone. So
// the filtered bytes are wrapped in LZMA2 chunks stored uncompressed (control
// byte 1 or 2, big-endian size - 1, 64 KiB per chunk, 0 at the end), which
// its LZMA2 decoder only copies:
//   liblzma gross  = [filter, LZMA2] over that stream: the filter plus the copy
//   liblzma copy   = [LZMA2] alone over the same stream
//   liblzma filter = gross - copy, the filter's own time
// Ours is timed the same two ways:
//   ours           = the converter (or DecodeDelta) in place over the whole
//                    32 MiB buffer, one call (the buffer is refreshed outside
//                    the timing)
//   ours coder     = the FilterCoder in memory mode (linear output), given
//                    the 32 MiB of input in 64 KiB pieces: it moves each piece
//                    into the output and converts it there
//   memcpy         = the same 64 KiB pieces copied into the output alone
// The summary prints, from the medians of runs taken in shuffled order
// (below 1: ours is faster):
//   ratio          = ours / liblzma filter. liblzma's filter works on pieces
//                    its LZMA2 decoder has just written (hot in cache), while
//                    ours reads the whole buffer back from memory, so this
//                    ratio leans against ours.
//   marginal       = (ours coder - memcpy) / liblzma filter: what the filter
//                    adds to a copy of hot pieces, on both sides.
//   coder/gross    = ours coder / liblzma gross.
//
// Inputs: for x86, executables and libraries of this machine; for the other
// machines (none of whose code is here) random bytes with the instructions
// each converter rewrites planted at about one in 16 instruction positions
// (one in 4 bundles for IA-64), and plain random bytes; for Delta random
// bytes (its speed does not depend on them) at several distances.
//
// Run: build/release/bench/bench_FilterBench
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BranchSamples.h"
#include "decode/BranchConverters.h"
#include "decode/DeltaFilter.h"
#include "decode/FilterCoder.h"
#include "decode/MethodRegistry.h"
#include "decode/X86Converter.h"
#include "support/BenchData.h"
#include "support/LiblzmaRaw.h"
#include "support/TimeReporter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ConvertFn = size_t (*)(uint8_t *, size_t, uint32_t);

constexpr size_t kSize = 32u << 20;
constexpr size_t kPiece = 64u << 10;

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "FilterBench: %s\n", what);
    std::exit(1);
}

// ---- liblzma ----

Bytes LiblzmaFiltered(lzma_vli filter, void *options, const Bytes &data) {
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 0);
    lzma_filter enc[3] = {{filter, options}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes packed;
    if (!benchdata::LiblzmaRawEncode(enc, data, data.size() + data.size() / 2 + 65536, &packed))
        Fail("encoding");
    lzma_filter dec[2] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes filtered;
    if (!benchdata::LiblzmaRawDecode(dec, packed, data.size(), &filtered))
        Fail("LZMA2 decoding");
    return filtered;
}

// [filter, LZMA2] (or [LZMA2] when filter is LZMA_VLI_UNKNOWN) over stored.
bool LiblzmaDecode(const Bytes &stored, lzma_vli filter, void *options, Bytes *out) {
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 0);
    lz.dict_size = 1 << 20;
    lzma_filter chain[3];
    int k = 0;
    if (filter != LZMA_VLI_UNKNOWN)
        chain[k++] = {filter, options};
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

// ---- The filters and their inputs ----

struct Case {
    std::string name;    // filter/data
    lzma_vli lzmaFilter;
    uint64_t methodId;
    Bytes properties;
    ConvertFn convert;     // null for x86 and Delta
    uint32_t distance;     // Delta only
    lzma_options_delta delta;
    Bytes original, filtered, stored;
};

void *LzmaOptions(Case &c) { return c.lzmaFilter == LZMA_FILTER_DELTA ? &c.delta : nullptr; }

std::vector<std::unique_ptr<Case>> &Cases() {
    static std::vector<std::unique_ptr<Case>> cases;
    return cases;
}

void AddCase(const std::string &name, lzma_vli lzmaFilter, uint64_t methodId, Bytes properties, ConvertFn convert,
             uint32_t distance, Bytes original) {
    auto c = std::make_unique<Case>();
    c->name = name;
    c->lzmaFilter = lzmaFilter;
    c->methodId = methodId;
    c->properties = std::move(properties);
    c->convert = convert;
    c->distance = distance;
    c->delta = {};
    c->delta.type = LZMA_DELTA_TYPE_BYTE;
    c->delta.dist = distance == 0 ? 1 : distance;
    c->original = std::move(original);
    c->filtered = LiblzmaFiltered(lzmaFilter, LzmaOptions(*c), c->original);
    c->stored = benchdata::StoredLzma2(c->filtered);
    Cases().push_back(std::move(c));
}

void BuildCases() {
    Bytes code = benchdata::X86Code(kSize);
    code.resize(kSize);
    AddCase("x86/code", LZMA_FILTER_X86, veskrd::kMethodBcj, {}, nullptr, 0, std::move(code));

    struct Branch {
        const char *name;
        lzma_vli filter;
        uint64_t id;
        ConvertFn convert;
        vesktest::Planter plant;
        uint32_t every;
    };
    const Branch branches[] = {
        {"powerpc", LZMA_FILTER_POWERPC, veskrd::kMethodPowerPc, veskrd::ConvertPowerPcBranches,
         vesktest::PlantPowerPc, 16},
        {"ia64", LZMA_FILTER_IA64, veskrd::kMethodIa64, veskrd::ConvertIa64Branches, vesktest::PlantIa64, 4},
        {"arm", LZMA_FILTER_ARM, veskrd::kMethodArm, veskrd::ConvertArmBranches, vesktest::PlantArm, 16},
        {"armthumb", LZMA_FILTER_ARMTHUMB, veskrd::kMethodArmThumb, veskrd::ConvertArmThumbBranches,
         vesktest::PlantThumb, 16},
        {"sparc", LZMA_FILTER_SPARC, veskrd::kMethodSparc, veskrd::ConvertSparcBranches, vesktest::PlantSparc, 16},
        {"arm64", LZMA_FILTER_ARM64, veskrd::kMethodArm64, veskrd::ConvertArm64Branches, vesktest::PlantArm64, 16},
    };
    const Bytes random = benchdata::Random(kSize, 7);
    for (const Branch &b : branches) {
        AddCase(std::string(b.name) + "/planted", b.filter, b.id, {}, b.convert, 0,
                vesktest::PlantedData(b.plant, kSize, 3, b.every));
        AddCase(std::string(b.name) + "/random", b.filter, b.id, {}, b.convert, 0, random);
    }
    for (uint32_t d : {1u, 2u, 4u, 7u, 16u, 23u, 100u, 256u})
        AddCase("delta" + std::to_string(d) + "/random", LZMA_FILTER_DELTA, veskrd::kMethodDelta,
                {static_cast<uint8_t>(d - 1)}, nullptr, d, random);

    // Every path gives back the original before anything is timed.
    for (auto &c : Cases()) {
        Bytes out(kSize);
        if (!LiblzmaDecode(c->stored, c->lzmaFilter, LzmaOptions(*c), &out) || out != c->original)
            Fail(("liblzma round trip " + c->name).c_str());
    }
}

// ---- Timed bodies ----

void ConvertInPlace(const Case &c, Bytes &work) {
    if (c.convert != nullptr) {
        benchmark::DoNotOptimize(c.convert(work.data(), work.size(), 0));
    } else if (c.lzmaFilter == LZMA_FILTER_X86) {
        uint32_t state = 0;
        benchmark::DoNotOptimize(veskrd::ConvertX86Branches(work.data(), work.size(), 0, &state));
    } else {
        veskrd::DeltaState state;
        veskrd::InitDelta(&state, c.distance);
        veskrd::DecodeDelta(&state, work.data(), work.size());
    }
}

void *BenchAllocate(HostAllocator *, uint32_t n) { return std::malloc(n == 0 ? 1 : n); }
void BenchRelease(HostAllocator *, void *p) { std::free(p); }

bool RunCoder(const Case &c, Bytes &out) {
    HostContext host{};
    host.allocator.allocate = BenchAllocate;
    host.allocator.release = BenchRelease;
    veskrd::CoderSetup setup{&host, c.properties.data(), static_cast<uint32_t>(c.properties.size()), kSize, true};
    veskrd::StreamCoder *coder = nullptr;
    if (veskrd::CreateFilterCoder(c.methodId, setup, &coder) != veskrd::CoderResult::Ok)
        return false;
    veskrd::CoderIo io{c.filtered.data(), 0, 0, false, out.data(), out.size(), 0};
    veskrd::CoderResult r = veskrd::CoderResult::Ok;
    while (r == veskrd::CoderResult::Ok) {
        if (io.inputPos == io.inputSize) {
            io.inputSize = std::min(c.filtered.size(), io.inputSize + kPiece);
            io.inputEnd = io.inputSize == c.filtered.size();
        }
        r = veskrd::RunCoder(coder, &io);
    }
    veskrd::DestroyCoder(coder);
    return r == veskrd::CoderResult::StreamEnd && io.outputPos == out.size();
}

void BM_Ours(benchmark::State &st, const Case *c) {
    Bytes work = c->filtered;
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(work.data(), c->filtered.data(), work.size());
        st.ResumeTiming();
        ConvertInPlace(*c, work);
        benchmark::ClobberMemory();
    }
    if (work != c->original)
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_OursCoder(benchmark::State &st, const Case *c) {
    Bytes out(kSize);
    for (auto _ : st) {
        if (!RunCoder(*c, out)) {
            st.SkipWithError("coder failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    if (out != c->original)
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Memcpy(benchmark::State &st, const Case *c) {
    Bytes out(kSize);
    for (auto _ : st) {
        for (size_t pos = 0; pos < kSize; pos += kPiece)
            std::memcpy(out.data() + pos, c->filtered.data() + pos, std::min(kPiece, kSize - pos));
        benchmark::ClobberMemory();
    }
    if (out != c->filtered)
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Liblzma(benchmark::State &st, Case *c, bool withFilter) {
    Bytes out(kSize);
    for (auto _ : st) {
        if (!LiblzmaDecode(c->stored, withFilter ? c->lzmaFilter : LZMA_VLI_UNKNOWN, LzmaOptions(*c), &out)) {
            st.SkipWithError("liblzma failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    if (out != (withFilter ? c->original : c->filtered))
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

}  // namespace

int main(int argc, char **argv) {
    // Other work on the machine comes and goes: every benchmark runs several
    // times in shuffled order, and the summary takes the medians.
    benchdata::InitializeInterleaved(&argc, &argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    BuildCases();
    auto add = [](const std::string &name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2)
            ->Repetitions(5)
            ->UseRealTime();
    };
    for (auto &owned : Cases()) {
        Case *c = owned.get();
        add("Filter/" + c->name + "/ours", [c](benchmark::State &st) { BM_Ours(st, c); });
        add("Filter/" + c->name + "/ours-coder", [c](benchmark::State &st) { BM_OursCoder(st, c); });
        add("Filter/" + c->name + "/liblzma-gross", [c](benchmark::State &st) { BM_Liblzma(st, c, true); });
    }
    // The copy through stored LZMA2 chunks costs the same for every input.
    Case *first = Cases().front().get();
    add("Filter/liblzma-copy", [first](benchmark::State &st) { BM_Liblzma(st, first, false); });
    add("Filter/memcpy", [first](benchmark::State &st) { BM_Memcpy(st, first); });

    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double copy = reporter.Median("Filter/liblzma-copy");
    const double memcpyTime = reporter.Median("Filter/memcpy");
    std::printf("\n32 MiB per run, medians, GB/s; liblzma filter = [filter, stored LZMA2] - [stored LZMA2] "
                "(copy %.2f ms); memcpy of the pieces %.2f ms\n",
                copy * 1e3, memcpyTime * 1e3);
    std::printf("%-18s %8s %8s %10s %10s %8s %9s %12s\n", "filter/data", "ours", "coder", "lzma-filt", "lzma-gross",
                "ratio", "marginal", "coder/gross");
    const double bytes = static_cast<double>(kSize);
    for (auto &c : Cases()) {
        const std::string base = "Filter/" + c->name + "/";
        const double ours = reporter.Median(base + "ours");
        const double coder = reporter.Median(base + "ours-coder");
        const double gross = reporter.Median(base + "liblzma-gross");
        if (ours <= 0 || coder <= 0 || gross <= 0 || copy <= 0)
            continue;
        const double net = gross - copy;
        std::printf("%-18s %8.2f %8.2f %10.2f %10.2f %8.3f %9.3f %12.3f\n", c->name.c_str(), bytes / ours / 1e9,
                    bytes / coder / 1e9, net > 0 ? bytes / net / 1e9 : 0.0, bytes / gross / 1e9,
                    net > 0 ? ours / net : 0.0, net > 0 ? (coder - memcpyTime) / net : 0.0, coder / gross);
    }
    std::printf("ratio = ours / liblzma filter; marginal = (ours coder - memcpy) / liblzma filter;\n"
                "coder/gross = ours coder / liblzma gross (below 1: ours faster)\n");
    return 0;
}
