// CrcBench.cpp -- CRC-32 beside ISA-L's crc32_gzip_refl and zlib's crc32 on
// the same random buffers of 1 MiB and 64 MiB, in one run.
//
// Like for like: every side computes the finished checksum of the whole
// buffer from the standard preset (ours: the complement of CrcUpdate from
// 0xFFFFFFFF; ISA-L and zlib: an initial value of 0, which both complement
// on the way in and out), and the setup checks that the three agree. Ours
// is the variant the selector picks (VESKRD_CPU_FEATURES applies); each
// variant this processor can run is also measured on its own.
//
// Each benchmark runs in 15 repetitions with the repetitions of all
// benchmarks interleaved in random order, and the ratios at the end are
// medians: time of ours / time of the reference, below 1 = ours faster.
//   build/release/bench/bench_CrcBench
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <stdio.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "ground/Crc32.h"
#include "support/BenchData.h"

using namespace veskrd;

namespace {

constexpr int kRepetitions = 15;

const std::vector<uint8_t> &Buffer(size_t size) {
    static std::map<size_t, std::vector<uint8_t>> buffers;
    auto it = buffers.find(size);
    if (it == buffers.end())
        it = buffers.emplace(size, benchdata::Random(size, static_cast<uint32_t>(size) + 11)).first;
    return it->second;
}

uint32_t Ours(const uint8_t *p, size_t n) { return ~CrcUpdate(0xFFFFFFFFu, p, n); }
uint32_t IsaL(const uint8_t *p, size_t n) { return crc32_gzip_refl(0, p, n); }
uint32_t Zlib(const uint8_t *p, size_t n) {
    // zlib takes at most 4 GiB per call; the buffers here are far smaller.
    return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}

template <uint32_t (*kCrc)(const uint8_t *, size_t)>
void Measure(benchmark::State &state, size_t size) {
    const std::vector<uint8_t> &b = Buffer(size);
    for (auto _ : state)
        benchmark::DoNotOptimize(kCrc(b.data(), b.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void MeasureVariant(benchmark::State &state, CrcFn variant, size_t size) {
    const std::vector<uint8_t> &b = Buffer(size);
    for (auto _ : state)
        benchmark::DoNotOptimize(variant(0xFFFFFFFFu, b.data(), b.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// Console output plus the median time of every benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
                median_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios(const std::vector<std::pair<std::string, std::string>> &pairs) const {
        std::printf("\nratio (median time / median reference time; below 1 is faster)\n");
        for (const auto &[ours, reference] : pairs) {
            auto a = median_.find(ours), b = median_.find(reference);
            if (a != median_.end() && b != median_.end() && b->second > 0)
                std::printf("  %-32s / %-22s %7.3f\n", ours.c_str(), reference.c_str(), a->second / b->second);
        }
    }

private:
    std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char **argv) {
    const size_t sizes[] = {size_t(1) << 20, size_t(64) << 20};
    const char *labels[] = {"1MiB", "64MiB"};
    std::vector<std::pair<std::string, std::string>> ratios;
    std::printf("selected variant: %s\n", CrcVariantInUse().name);

    for (int s = 0; s < 2; ++s) {
        const size_t size = sizes[s];
        const std::vector<uint8_t> &b = Buffer(size);
        const uint32_t want = Zlib(b.data(), size);
        if (Ours(b.data(), size) != want || IsaL(b.data(), size) != want) {
            std::fprintf(stderr, "the three checksums differ at %s\n", labels[s]);
            return 1;
        }
        const std::string prefix = std::string("crc32/") + labels[s] + "/";
        auto add = [&](const std::string &name, auto... args) {
            benchmark::RegisterBenchmark(name.c_str(), args...)
                ->Repetitions(kRepetitions)
                ->MinTime(0.05)
                ->Unit(benchmark::kMicrosecond);
        };
        add(prefix + "ours", Measure<Ours>, size);
        add(prefix + "isal", Measure<IsaL>, size);
        add(prefix + "zlib", Measure<Zlib>, size);
        ratios.push_back({prefix + "ours", prefix + "isal"});
        ratios.push_back({prefix + "ours", prefix + "zlib"});
        const CpuVariantList<CrcFn> variants = CrcVariants();
        for (size_t i = 0; i < variants.count; ++i) {
            if ((variants.items[i].needs & ~CpuFeaturesDetected()) != 0)
                continue;
            const std::string name = prefix + "ours_" + variants.items[i].name;
            add(name, MeasureVariant, variants.items[i].function, size);
            ratios.push_back({name, prefix + "isal"});
        }
    }

    // Interleave the repetitions unless the command line says otherwise.
    std::vector<char *> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {interleave, aggregatesOnly});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(ratios);
    benchmark::Shutdown();
    return 0;
}
