// The history fetch of a 1,000,000-row archive (one channel, one row a minute)
// through FetchHistory, beside a raw unixODBC loop that runs the same query and
// fills the same cache, in the same run; then a ReadRawTimes of a one-hour
// window out of that archive as the HDA kit drives it (the read fetches the
// whole archive), and the same selection on an already filled cache. Prints
// the ratios and the cache's memory per sample at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_main.h"
#include "bench/support/history_model.h"
#include "bench/support/raw_odbc.h"
#include "db/archive_cache.h"
#include "db/archive_fetch.h"
#include "hda/hda_callback.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "tests/support/odbc_env.h"

namespace {

using namespace orvet::bench;
using namespace orvet::test;

constexpr DWORD kRows = 1'000'000;

// A zone without daylight saving, so that rows a minute apart are all real
// local times.
const bool kZoneSet = [] {
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    return true;
}();

SqliteDataSource& Archive() {
    static SqliteDataSource* source = [] {
        SqliteDataSource::Options options;
        options.scripts = {FixturePath("telemetry_schema.sql")};
        options.extraSql =
            "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)\n"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kRows - 1) +
            ")\n"
            "SELECT 90, 1, datetime('2020-01-01 00:00:00', '+' || i || ' minutes'), i FROM n;\n";
        return new SqliteDataSource(options);
    }();
    return *source;
}

HistoryModel& Model() {
    static HistoryModel* model = new HistoryModel(Archive().DsnW(), u"");
    return *model;
}

// Heap bytes in use. Resident memory says little here: the allocator keeps a
// freed 16 MB block for the next one.
long HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

// Filled by the fetch benchmark for the summary.
struct CacheMemory {
    std::size_t samples = 0;
    std::size_t capacityBytes = 0;
    long heapGrowth = 0;
} g_cacheMemory;

// 2020-01-01 00:00 local (UTC+3) plus minutes, as a client's UTC time.
FILETIME ClientTime(std::uint64_t minutes) {
    SYSTEMTIME st{};
    st.wYear = 2019;
    st.wMonth = 12;
    st.wDay = 31;
    st.wHour = 21;
    FILETIME base{};
    SystemTimeToFileTime(&st, &base);
    return TicksToFileTime(FileTimeToTicks(base) + minutes * 60 * kFileTimeTicksPerSecond);
}

// ---- the raw baseline ---------------------------------------------------------

// The same query over its own connection, prepared and fetched in blocks as
// the product's, every row converted as the cache holds it (local FILETIME at
// the whole second, the value as a double).
std::size_t RawFetch(const std::string& dsn, std::vector<ArchiveSample>& samples) {
    RawConnection db(dsn);
    RawArchiveQuery query(db, kRangeQuery);
    return query.Fetch(kHistoryPoint, kHistoryChannel, samples);
}

void BM_RawOdbcFetch(benchmark::State& state) {
    const std::string dsn = Archive().Dsn();
    std::size_t rows = 0;
    for (auto _ : state) {
        std::vector<ArchiveSample> samples;
        rows = RawFetch(dsn, samples);
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// ---- the system's fetch and reads --------------------------------------------

void BM_FetchHistory(benchmark::State& state) {
    HistoryModel& model = Model();
    CDBRuntime& rt = *model.runtime;
    SharedSectionLock history(rt.csHistory);
    CArchiveCache cache(rt);
    rt.m_fetchBlockSamples = 0;
    DWORD rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ArchiveSample>().swap(cache.m_Samples);
        const long before = HeapInUse();
        state.ResumeTiming();
        rows = cache.FetchHistory(&model.tag, ArchiveWindow{});  // the fetch itself, not limited
        state.PauseTiming();
        g_cacheMemory = {cache.m_Samples.size(), cache.m_Samples.capacity() * sizeof(ArchiveSample),
                         HeapInUse() - before};
        state.ResumeTiming();
    }
    std::vector<ArchiveSample>().swap(cache.m_Samples);
    rt.m_fetchBlockSamples = CDBRuntime::kFetchBlockSamples;
    if (rows != kRows) state.SkipWithError("FetchHistory did not return every row");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// One history read as the kit drives it: the hour from 2021-06-01 00:00 local
// is fetched, selected and converted.
void BM_ReadRawTimesOneHour(benchmark::State& state) {
    HistoryModel& model = Model();
    const std::uint64_t hourStart = 517'680;  // minutes from 2020-01-01 to 2021-06-01
    FILETIME start = ClientTime(hourStart), end = ClientTime(hourStart + 60);
    FILETIME out[120];
    DWORD written = 0;
    for (auto _ : state) {
        model.callback.BeginItemRead(model.item);
        BOOL forward = FALSE;
        written = model.callback.ReadRawTimes(model.item, &start, &end, 0, out, &forward);
        model.callback.EndItemRead(model.item, 0);
    }
    if (written != 60) state.SkipWithError("the hour did not hold 60 samples");
    state.counters["times"] = written;
}

// The same selection on a cache that the read has already filled.
void BM_ReadRawTimesOneHourCached(benchmark::State& state) {
    HistoryModel& model = Model();
    const std::uint64_t hourStart = 517'680;
    FILETIME start = ClientTime(hourStart), end = ClientTime(hourStart + 60);
    FILETIME out[120];
    DWORD written = 0;
    model.callback.BeginItemRead(model.item);
    // The count of the same range fills the cache, as the kit's read does.
    BOOL counted = FALSE;
    model.callback.ReadRawTimes(model.item, &start, &end, 0, nullptr, &counted);
    for (auto _ : state) {
        BOOL forward = FALSE;
        written = model.callback.ReadRawTimes(model.item, &start, &end, 0, out, &forward);
        benchmark::DoNotOptimize(out);
    }
    model.callback.EndItemRead(model.item, 0);
    if (written != 60) state.SkipWithError("the hour did not hold 60 samples");
    state.counters["times"] = written;
}

BENCHMARK(BM_RawOdbcFetch)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FetchHistory)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadRawTimesOneHour)->Apply(Repeated)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadRawTimesOneHourCached)->Apply(Repeated)->Unit(benchmark::kMicrosecond);

void PrintSummary(const RatioReporter& reporter) {
    const double raw = reporter.Seconds("BM_RawOdbcFetch");
    const double fetch = reporter.Seconds("BM_FetchHistory");
    const double hour = reporter.Seconds("BM_ReadRawTimesOneHour");
    const double cached = reporter.Seconds("BM_ReadRawTimesOneHourCached");
    if (raw > 0 && fetch > 0)
        std::printf("FetchHistory rows/s: %.0f; raw ODBC loop rows/s: %.0f; ratio %.2f\n", kRows / fetch,
                    kRows / raw, raw / fetch);
    if (raw > 0 && hour > 0)
        std::printf(
            "ReadRawTimes of one hour (its fetch included): %.1f ms, %.4f x the raw whole-archive fetch\n",
            hour * 1e3, hour / raw);
    if (cached > 0) std::printf("the same selection on a filled cache: %.1f us\n", cached * 1e6);
    if (g_cacheMemory.samples > 0)
        std::printf("cache: %zu samples, %.2f bytes per sample reserved, heap grew %.2f bytes per sample\n",
                    g_cacheMemory.samples,
                    static_cast<double>(g_cacheMemory.capacityBytes) / g_cacheMemory.samples,
                    static_cast<double>(g_cacheMemory.heapGrowth) / g_cacheMemory.samples);
}

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(
        argc, argv,
        [] {
            Archive();
            Model();
        },
        PrintSummary);
}
