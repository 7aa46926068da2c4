// The main() of every bench: runs the benchmarks chosen on the command line with
// a RatioReporter, then prints the bench's own figures after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <clocale>

#include "bench/support/ratio_reporter.h"
#include "platform/codepage.h"

namespace orvet::bench {

// prepare() runs once the command line is read and before any benchmark, for
// fixtures too slow to build inside the first timed run; summary(reporter)
// prints the figures.
template <typename Prepare, typename Summary>
int RunBenchmarks(int argc, char** argv, Prepare prepare, Summary summary) {
    // The fixture databases hold UTF-8 text, read in the process code set.
    std::setlocale(LC_ALL, "C.UTF-8");
    ChooseAnsiCodeSet();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    prepare();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}

template <typename Summary>
int RunBenchmarks(int argc, char** argv, Summary summary) {
    return RunBenchmarks(
        argc, argv, [] {}, summary);
}

}  // namespace orvet::bench
