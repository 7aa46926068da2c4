// Removing the last item of a database stops its polling thread and waits for
// its end. Timed at a 60 s update rate, where the thread spends its time
// waiting out the period, beside the same removal at the 10 ms rate, where
// any wait is short anyway, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench/support/bench_main.h"
#include "kits/da/da_client.h"
#include "model/single_vectors.h"
#include "tests/support/odbc_env.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace orvet::bench;
using namespace orvet::test;

orvet::test::SqliteDataSource& Database() {
    static auto* source = new orvet::test::SqliteDataSource();
    return *source;
}

void BM_RemoveLastItem(benchmark::State& state) {
    const DWORD rate = static_cast<DWORD>(state.range(0));
    SqliteDataSource& db = Database();
    InProcessServer server({{db.DsnW(), u"", u""}});
    DAClient client;
    DWORD group = 0, revised = 0;
    client.AddGroup(u"g", rate, true, &group, &revised);
    const std::u16string id = db.DsnW() + u".Point7.Pressure Line 2.VAL";
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<DAItemResult> added;
        client.AddItems(group, {DAItemDef{id}}, &added);
        CDBRuntime& rt = *CSingleVectors::GetInstance()->FindRuntime(db.DsnW().c_str());
        // Removed once the thread has made its first pass and is waiting.
        const std::uint64_t passes = rt.m_stats.Get().passes;
        while (rt.m_stats.Get().passes == passes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        std::vector<HRESULT> errors;
        client.RemoveItems(group, {added.at(0).hItem}, &errors);
    }
}

BENCHMARK(BM_RemoveLastItem)
    ->Arg(10)
    ->Arg(60000)
    ->Unit(benchmark::kMillisecond)
    ->Apply(Repeated)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, [](const RatioReporter& reporter) {
        reporter.PrintSpread("BM_RemoveLastItem/10");
        reporter.PrintSpread("BM_RemoveLastItem/60000");
        reporter.PrintRatio("BM_RemoveLastItem/60000", "BM_RemoveLastItem/10",
                            "RemoveItems of the last item at a 60 s rate / at a 10 ms rate");
    });
}
