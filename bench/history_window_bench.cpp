// A one-hour history read out of archives of 100,000, 1,000,000 and 10,000,000
// rows (one channel, a row a minute), as the HDA kit drives it, beside the raw
// indexed query of the same hour on a kept connection, in the same run; on
// SQLite, on PostgreSQL and on Firebird through our driver (the embedded
// engine; 100k and 1M there: a 10M load takes minutes each run). Five repetitions each; the summary gives
// min/median/max and the ratios. The 10M-row SQLite file is built once into the build folder and kept.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_main.h"
#include "bench/support/raw_odbc.h"
#include "hda/hda_callback.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "tests/support/archive_model.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"

namespace {

using namespace orvet::bench;
using namespace orvet::test;
namespace fs = std::filesystem;

constexpr LONG kPoint = 90;
constexpr LONG kChannel = 1;
constexpr long kSizes[] = {100'000, 1'000'000, 10'000'000};
constexpr long kServerSizes = 2;  // the first two, on PostgreSQL and Firebird
// The hour read: 2020-03-01 00:00 local, inside even the smallest archive, by
// the range statement the server prepares for a window with both sides. Its
// bounds are exclusive and fall between the rows, as the server's do: SQLite
// compares a bound time as text, with or without a fraction.
constexpr const char* kHourSql =
    "SELECT DDATE,VAL FROM HARHIV WHERE NPOINT=? AND CHAN=? AND DDATE>? AND DDATE<?";
constexpr SQL_TIMESTAMP_STRUCT kHourFrom{2020, 2, 29, 23, 59, 59, 0}, kHourTo{2020, 3, 1, 0, 59, 59, 0};

const bool kZoneSet = [] {
    setenv("TZ", "Europe/Moscow", 1);  // no daylight saving: every minute a real local time
    tzset();
    return true;
}();

std::string RowsSql(long rows) {
    return "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)\n"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(rows - 1) +
           ")\nSELECT 90, 1, datetime('2020-01-01 00:00:00', '+' || i || ' minutes'), i FROM n;\n";
}

// A SQLite archive file of that many rows, built once and kept in the cache
// folder (renamed into place whole, so a broken build is never taken).
std::string SqliteArchive(long rows) {
    const fs::path folder = ORVET_BENCH_CACHE_DIR;
    fs::create_directories(folder);
    const fs::path file = folder / ("harhiv_" + std::to_string(rows) + ".db");
    if (!fs::exists(file)) {
        const fs::path partial = file.string() + ".partial";
        fs::remove(partial);
        const fs::path script = folder / "load.sql";
        {
            std::FILE* out = std::fopen(script.c_str(), "w");
            const std::string schema =
                "-- schema\n.read " + FixturePath("telemetry_schema.sql").string() + "\n";
            std::fputs(schema.c_str(), out);
            std::fputs(RowsSql(rows).c_str(), out);
            std::fclose(out);
        }
        std::fprintf(stderr, "building %s once...\n", file.c_str());
        const CommandResult loaded = RunCommand({"sqlite3", "-bail", partial.string()}, script);
        if (loaded.exitCode != 0) throw std::runtime_error("sqlite3: " + loaded.err);
        fs::rename(partial, file);
    }
    const std::string dsn = "HistoryWindow" + std::to_string(rows);
    OdbcTestEnvironment::Instance().RegisterDataSource(dsn, kSqliteDriverName, {{"Database", file.string()}});
    return dsn;
}

struct Archive {
    std::string label;
    DWORD item = 0;
    std::unique_ptr<RawConnection> raw;
    std::unique_ptr<RawArchiveQuery> hour;  // prepared once on raw
};

std::vector<std::unique_ptr<Archive>> g_archives;
std::unique_ptr<PostgresServer> g_pg;
std::vector<std::unique_ptr<FirebirdDatabase>> g_firebird;
CHDACallBack* g_callback = nullptr;
std::unique_ptr<ArchiveModel> g_model;

void AddArchive(const std::string& label, const std::string& dsn, const std::string& login,
                const std::string& password) {
    auto archive = std::make_unique<Archive>();
    archive->label = label;
    g_model->Add({Widen(dsn), Widen(login), Widen(password)}, {kPoint, u"Big", kChannel, u"Main"});
    archive->item = CSingleVectors::GetInstance()->m_HDAItems.back().hItem;
    archive->raw = std::make_unique<RawConnection>(dsn, login, password);
    archive->hour = std::make_unique<RawArchiveQuery>(*archive->raw, kHourSql, 2);
    archive->hour->SetBounds({kHourFrom, kHourTo});
    g_archives.push_back(std::move(archive));
}

void AddFirebirdArchives() {
    for (long i = 0; i < kServerSizes; ++i) {
        FirebirdDatabase::Options options;
        options.scripts = {FixturePath("telemetry_schema.sql")};
        // Firebird reads an index one way: MAX(DDATE), the sample before the
        // window, needs the descending index that README asks for.
        options.extraSql =
            "CREATE DESCENDING INDEX HARHIV_POINT_CHAN_DATE_DESC ON HARHIV (NPOINT, CHAN, DDATE);\n" +
            FirebirdMinuteRowsSql(kPoint, kChannel, kSizes[i], "2020-01-01 00:00:00") +
            "COMMIT;\nSET STATISTICS INDEX HARHIV_POINT_CHAN_DATE;\n"
            "SET STATISTICS INDEX HARHIV_POINT_CHAN_DATE_DESC;\n";
        const FirebirdDatabase& archive =
            *g_firebird.emplace_back(std::make_unique<FirebirdDatabase>(options));
        AddArchive("firebird/" + std::to_string(kSizes[i]), archive.Dsn(), "SYSDBA", "");
    }
}

void Prepare() {
    g_callback = new CHDACallBack();
    g_model = std::make_unique<ArchiveModel>(*g_callback);
    for (long rows : kSizes) AddArchive("sqlite/" + std::to_string(rows), SqliteArchive(rows), "", "");
    AddFirebirdArchives();
    std::string why;
    PostgresServer::Options options;
    options.scripts = {FixturePath("telemetry_schema.sql")};
    g_pg = PostgresServer::Start(options, &why);
    if (!g_pg) {
        std::fprintf(stderr, "no PostgreSQL figures: %s\n", why.c_str());
        return;
    }
    for (long i = 0; i < kServerSizes; ++i) {
        const std::string database = "window" + std::to_string(kSizes[i]);
        const std::string problem =
            g_pg->CreateDatabase(database, g_pg->Login(), {FixturePath("telemetry_schema.sql")});
        if (!problem.empty()) throw std::runtime_error(problem);
        const std::string load =
            "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL) SELECT 90, 1, "
            "timestamp '2020-01-01 00:00:00' + i * interval '1 minute', i FROM "
            "generate_series(0, " +
            std::to_string(kSizes[i] - 1) + ") AS i; ANALYZE HARHIV;";
        const std::string loaded = g_pg->RunSql(load, database);
        if (!loaded.empty()) throw std::runtime_error(loaded);
        const std::string dsn = "PgWindow" + std::to_string(kSizes[i]);
        g_pg->RegisterDataSource(dsn, database, kPostgresDriverName);
        AddArchive("postgres/" + std::to_string(kSizes[i]), dsn, g_pg->Login(), g_pg->Password());
    }
}

// 2020-03-01 00:00 local (UTC+3) as the client's UTC time, plus minutes.
FILETIME HourStart(std::uint64_t minutes) {
    SYSTEMTIME st{};
    st.wYear = 2020;
    st.wMonth = 2;
    st.wDay = 29;
    st.wHour = 21;
    FILETIME base{};
    SystemTimeToFileTime(&st, &base);
    return TicksToFileTime(FileTimeToTicks(base) + minutes * 60 * kFileTimeTicksPerSecond);
}

void BM_WindowRead(benchmark::State& state) {
    Archive& archive = *g_archives.at(static_cast<std::size_t>(state.range(0)));
    FILETIME start = HourStart(0), end = HourStart(60);
    FILETIME out[120];
    DWORD written = 0;
    for (auto _ : state) {
        g_callback->BeginItemRead(archive.item);
        BOOL forward = FALSE;
        const DWORD rows = g_callback->ReadRawTimes(archive.item, &start, &end, 0, nullptr, &forward);
        written =
            g_callback->ReadRawTimes(archive.item, &start, &end, std::min<DWORD>(rows, 120), out, &forward);
        g_callback->EndItemRead(archive.item, 0);
    }
    if (written != 60) state.SkipWithError("the hour did not hold 60 samples");
    state.SetLabel(archive.label);
}

// The raw indexed query of the hour on a kept connection, prepared once and
// fetched in blocks, rows converted as the cache holds them.
void BM_RawWindowQuery(benchmark::State& state) {
    Archive& archive = *g_archives.at(static_cast<std::size_t>(state.range(0)));
    std::vector<ArchiveSample> samples;
    samples.reserve(120);
    for (auto _ : state) {
        samples.clear();
        (void)archive.hour->Fetch(kPoint, kChannel, samples);
        benchmark::DoNotOptimize(samples.data());
    }
    if (samples.size() != 60) state.SkipWithError("the hour did not hold 60 rows");
    state.SetLabel(archive.label);
}

void Register() {
    const long archives = static_cast<long>(g_archives.size());
    for (auto* bench : {benchmark::RegisterBenchmark("BM_WindowRead", BM_WindowRead),
                        benchmark::RegisterBenchmark("BM_RawWindowQuery", BM_RawWindowQuery)}) {
        bench->DenseRange(0, archives - 1)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Apply(Repeated);
    }
}

Spread Micro(Spread s) {
    s.min *= 1e6;
    s.median *= 1e6;
    s.max *= 1e6;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    ChooseAnsiCodeSet();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Prepare();
    Register();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\none-hour window, us (min / median / max of %d), ours beside the raw indexed query:\n",
                kRepetitions);
    for (std::size_t i = 0; i < g_archives.size(); ++i) {
        const std::string arg = std::to_string(i);
        const Spread ours = Micro(reporter.SpreadOf("BM_WindowRead/" + arg));
        const Spread raw = Micro(reporter.SpreadOf("BM_RawWindowQuery/" + arg));
        if (ours.median <= 0 && raw.median <= 0) continue;  // not run this time
        std::printf("%-18s ours %8.1f / %8.1f / %8.1f   raw %8.1f / %8.1f / %8.1f   median ratio %.2f\n",
                    g_archives[i]->label.c_str(), ours.min, ours.median, ours.max, raw.min, raw.median,
                    raw.max, raw.median > 0 ? ours.median / raw.median : 0.0);
    }
    std::fflush(stdout);
    g_model.reset();
    g_archives.clear();
    delete g_callback;
    g_pg.reset();
    g_firebird.clear();
    benchmark::Shutdown();
    return 0;
}
