// The full configuration load of a catalogue of 100,000 parameters: tags per
// second and memory per tag, beside the catalogue read alone, which the load
// contains, in the same run. Memory is counted twice: heap bytes kept per tag
// (every repetition), and the growth of the process's resident set per tag
// over the first load (the resident set does not shrink between loads).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/support/bench_main.h"
#include "bench/support/large_catalogue.h"
#include "db/catalogue.h"
#include "model/single_vectors.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace orvet::bench;
using namespace orvet::test;

constexpr int kLoadPoints = 6250;  // x 4 channels x 4 parameters = 100,000

// Heap bytes in use: the memory the load keeps resident, whatever pages the
// allocator reuses between iterations.
long HeapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

long ResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    return 0;
}

std::size_t TagCount() {
    std::size_t tags = 0;
    for (const DBRecord& db : CSingleVectors::GetInstance()->m_DBs) tags += ParamCount(db);
    return tags;
}

double g_residentPerTag = 0;

void BM_CatalogueReadBaseline(benchmark::State& state) {
    SqliteDataSource& source = LargeCatalogue(kLoadPoints);
    for (auto _ : state) {
        DBRecord record;
        SetName(record.name, source.DsnW().c_str());
        if (ReadCatalogue(record) != TRUE) state.SkipWithError("ReadCatalogue failed");
        benchmark::DoNotOptimize(record.points.data());
    }
}

void BM_FullLoad(benchmark::State& state) {
    SqliteDataSource& source = LargeCatalogue(kLoadPoints);
    const long residentBeforeFirstLoad = ResidentBytes();
    InProcessServer server({{source.DsnW(), u"", u""}}, /*startKit=*/false);  // the first load
    if (g_residentPerTag == 0)
        g_residentPerTag =
            static_cast<double>(ResidentBytes() - residentBeforeFirstLoad) / static_cast<double>(TagCount());
    std::size_t tags = 0;
    double heapPerTag = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.HDA().DeleteAllItems();
        ResetModel();
        const long heapBefore = HeapBytes();
        state.ResumeTiming();
        if (server.Reload() != TRUE) state.SkipWithError("LoadConfiguration failed");
        state.PauseTiming();
        tags = TagCount();
        heapPerTag = static_cast<double>(HeapBytes() - heapBefore) / static_cast<double>(tags);
        state.ResumeTiming();
    }
    state.counters["tags"] = static_cast<double>(tags);
    state.counters["tags/s"] =
        benchmark::Counter(static_cast<double>(tags), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["heap B/tag"] = heapPerTag;
}

// The load first, so that the resident-set growth of the process's first load
// is not hidden by pages the catalogue read freed.
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond)->Apply(Repeated)->MinTime(1.0);
BENCHMARK(BM_CatalogueReadBaseline)->Unit(benchmark::kMillisecond)->Apply(Repeated)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv, [] { LargeCatalogue(kLoadPoints); },
        [](const RatioReporter& reporter) {
            reporter.PrintSpread("BM_CatalogueReadBaseline");
            reporter.PrintSpread("BM_FullLoad");
            reporter.PrintRatio("BM_FullLoad", "BM_CatalogueReadBaseline", "full load / catalogue read");
            std::printf("resident set growth over the first load: %.0f B/tag\n", g_residentPerTag);
        });
}
