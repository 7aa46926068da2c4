// A console reporter that also keeps each benchmark's times per iteration, so a
// bench can print its figures beside the raw baseline of the same run. Every
// benchmark of a bench is registered through Repeated: its figure is then the
// median of at least kRepetitions runs, shown with their min and max. A run that
// ended in an error gives no figure.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace orvet::bench {

inline constexpr int kRepetitions = 5;

// Seconds per iteration over the repetitions of one benchmark.
struct Spread {
    double min = 0, median = 0, max = 0;
    std::size_t repetitions = 0;
};

// Runs a benchmark kRepetitions times, each run timed on its own, with min and
// max beside the median among its aggregates: ->Apply(Repeated).
inline void Repeated(benchmark::internal::Benchmark* bench) {
    bench->Repetitions(kRepetitions)
        ->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics(
            "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.iterations <= 0 || run.error_occurred) continue;
            if (run.run_type == Run::RT_Iteration)
                m_repetitions[NameOf(run)].push_back(run.real_accumulated_time /
                                                     static_cast<double>(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The repetitions of a benchmark of this run; all zero when it did not run.
    // Benchmarks with arguments are told apart by them: "BM_X/10".
    Spread SpreadOf(const std::string& name) const {
        const auto found = m_repetitions.find(name);
        if (found == m_repetitions.end() || found->second.empty()) return {};
        std::vector<double> times = found->second;
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        const double median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        return {times.front(), median, times.back(), n};
    }

    // Seconds per iteration of a benchmark: the median of its repetitions.
    double Seconds(const std::string& name) const { return SpreadOf(name).median; }

    // The median ratio, with the spread of both sides in milliseconds.
    void PrintRatio(const std::string& ours, const std::string& raw, const char* label) const {
        const Spread a = SpreadOf(ours), b = SpreadOf(raw);
        if (a.median <= 0 || b.median <= 0) return;
        std::printf("%s: %.2f (median of %zu; %s; %s)\n", label, a.median / b.median, a.repetitions,
                    Describe(ours, a).c_str(), Describe(raw, b).c_str());
    }

    // min / median / max of the repetitions, in milliseconds.
    void PrintSpread(const std::string& name) const {
        const Spread s = SpreadOf(name);
        if (s.repetitions == 0) return;
        std::printf("%s over %zu repetitions\n", Describe(name, s).c_str(), s.repetitions);
    }

private:
    static std::string NameOf(const Run& run) {
        return run.run_name.function_name +
               (run.run_name.args.empty() ? std::string() : "/" + run.run_name.args);
    }

    static std::string Describe(const std::string& name, const Spread& s) {
        char text[256];
        std::snprintf(text, sizeof text, "%s min %.3f / median %.3f / max %.3f ms", name.c_str(), s.min * 1e3,
                      s.median * 1e3, s.max * 1e3);
        return text;
    }

    std::map<std::string, std::vector<double>> m_repetitions;
};

}  // namespace orvet::bench
