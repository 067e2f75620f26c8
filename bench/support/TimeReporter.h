// TimeReporter.h -- console output plus the best time per iteration of every
// benchmark, so a program can print ratios against the reference library at
// the end of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchdata {

class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
                continue;
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find("/iterations:"));
            const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
            auto [it, fresh] = best_.emplace(name, t);
            if (!fresh)
                it->second = std::min(it->second, t);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Best seconds per iteration of a benchmark, or 0 when it did not run.
    double Best(const std::string &name) const {
        auto it = best_.find(name);
        return it == best_.end() ? 0.0 : it->second;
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
    std::map<std::string, double> best_;
};

}  // namespace benchdata
