// TimeReporter.h -- console output plus the time per iteration of every run
// of every benchmark, so a program can print the best or the median time and
// ratios against the reference library at the end of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchdata {

// Initializes Google Benchmark with the repetitions of all benchmarks run in
// shuffled order, ahead of the command line's own flags. Other work on the
// machine comes and goes: interleaving lets ours and the reference see the
// same conditions. argc and argv are replaced by the flags left over.
inline void InitializeInterleaved(int *argc, char ***argv) {
    static std::vector<char *> args;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(argc, args.data());
    *argv = args.data();
}

class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            // The registered name, without the settings the library appends
            // ("/min_time:", "/repeats:", "/real_time", "/iterations:").
            times_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                         static_cast<double>(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Best seconds per iteration of a benchmark, or 0 when it did not run.
    double Best(const std::string &name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty())
            return 0.0;
        return *std::min_element(it->second.begin(), it->second.end());
    }

    // Median seconds per iteration over the runs of a benchmark, or 0 when
    // it did not run.
    double Median(const std::string &name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty())
            return 0.0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    // Prints time(ours) / time(reference) for each pair that ran.
    void PrintRatios(const std::vector<std::pair<const char *, const char *>> &pairs) const {
        std::printf("\nratio (time / reference time; below 1 is faster)\n");
        for (const auto &[ours, reference] : pairs) {
            const double a = Best(ours), b = Best(reference);
            if (a > 0 && b > 0)
                std::printf("  %-34s / %-34s %7.3f\n", ours, reference, a / b);
        }
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace benchdata
