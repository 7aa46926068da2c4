// One polling pass at plant scale: 10,000 active tags over 2,500 channels with
// 1,440 rows each in OZARHIV (indexed on NPOINT, CHAN, DDATE), the pass as the
// polling thread runs it, beside a raw ODBC loop of the same latest-row query
// prepared once with bound parameters and columns, in the same run. On SQLite,
// on a PostgreSQL server when one can be started here, and on Firebird through
// our driver (the embedded engine).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_main.h"
#include "bench/support/raw_odbc.h"
#include "da/polling.h"
#include "db/current_value.h"
#include "model/db_runtime.h"
#include "model/db_tag.h"
#include "platform/odbc.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"

namespace {

using namespace orvet::bench;
using namespace orvet::test;

constexpr int kChannels = 2500;
constexpr int kChannelsPerPoint = 4;
constexpr int kTagsPerChannel = 4;
constexpr int kRowsPerChannel = 1440;  // a day of minutes
constexpr int kTags = kChannels * kTagsPerChannel;

// The same latest-row query the reader runs, with markers for the raw loop.
constexpr const char* kRawLatestRowSql =
    "SELECT DDATE,VAL FROM OZARHIV WHERE NPOINT=? AND CHAN=? AND "
    "DDATE=(SELECT MAX(DDATE) FROM OZARHIV WHERE NPOINT=? AND CHAN=?)";
constexpr const char* kIndexSql =
    "CREATE INDEX OZARHIV_NPOINT_CHAN_DDATE ON OZARHIV (NPOINT, CHAN, DDATE);\n";

int PointOf(int channel) {
    return 1 + channel / kChannelsPerPoint;
}
int ChannelOf(int channel) {
    return 1 + channel % kChannelsPerPoint;
}

struct Archive {
    std::string dsn, login, password;
};

Archive SqliteArchive() {
    static SqliteDataSource* source = [] {
        SqliteDataSource::Options options;
        options.scripts = {FixturePath("telemetry_schema.sql")};
        options.extraSql =
            "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) WITH RECURSIVE c(i) AS (SELECT 0 UNION "
            "ALL SELECT i + 1 FROM c WHERE i < " +
            std::to_string(kChannels - 1) + "), r(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM r WHERE j < " +
            std::to_string(kRowsPerChannel - 1) + ") SELECT 1 + i / " + std::to_string(kChannelsPerPoint) +
            ", 1 + i % " + std::to_string(kChannelsPerPoint) +
            ", datetime('2024-03-15 00:00:00', '+' || j || ' minutes'), i + j / 1000.0 FROM c, r;\n" +
            kIndexSql + "ANALYZE;\n";
        return new SqliteDataSource(options);
    }();
    return {source->Dsn(), "", ""};
}

// Null when no PostgreSQL server can be started on this machine.
std::optional<Archive> PostgresArchive() {
    static std::unique_ptr<PostgresServer> server = [] {
        PostgresServer::Options options;
        options.scripts = {FixturePath("telemetry_schema.sql")};
        std::string whyNot;
        auto pg = PostgresServer::Start(options, &whyNot);
        if (!pg) {
            std::fprintf(stderr, "no PostgreSQL figures: %s\n", whyNot.c_str());
            return pg;
        }
        const std::string error =
            pg->RunSql("INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) SELECT 1 + i / " +
                       std::to_string(kChannelsPerPoint) + ", 1 + i % " + std::to_string(kChannelsPerPoint) +
                       ", TIMESTAMP '2024-03-15 00:00:00' + j * INTERVAL '1 minute', i + j / 1000.0 FROM "
                       "generate_series(0, " +
                       std::to_string(kChannels - 1) + ") i, generate_series(0, " +
                       std::to_string(kRowsPerChannel - 1) + ") j;\n" + kIndexSql + "ANALYZE OZARHIV;\n");
        if (!error.empty()) std::fprintf(stderr, "PostgreSQL archive not loaded: %s\n", error.c_str());
        return error.empty() ? std::move(pg) : nullptr;
    }();
    if (!server) return std::nullopt;
    return Archive{server->Dsn(), server->Login(), server->Password()};
}

Archive FirebirdArchive() {
    static FirebirdDatabase* source = [] {
        // The latest row, MAX(DDATE), through the descending index README asks for.
        FirebirdDatabase::Options options;
        options.scripts = {FixturePath("telemetry_schema.sql")};
        options.extraSql =
            "CREATE DESCENDING INDEX OZARHIV_POINT_CHAN_DATE_DESC ON OZARHIV (NPOINT, CHAN, DDATE);\n"
            "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE C INTEGER = 0; DECLARE J INTEGER; BEGIN\n"
            "  WHILE (C < " +
            std::to_string(kChannels) +
            ") DO BEGIN\n"
            "    J = 0;\n"
            "    WHILE (J < " +
            std::to_string(kRowsPerChannel) +
            ") DO BEGIN\n"
            "      INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (1 + :C / " +
            std::to_string(kChannelsPerPoint) + ", 1 + MOD(:C, " + std::to_string(kChannelsPerPoint) +
            "), DATEADD(:J MINUTE TO TIMESTAMP '2024-03-15 00:00:00'), :C + :J / 1000.0);\n"
            "      J = J + 1; END\n"
            "    C = C + 1; END\n"
            "END^\nSET TERM ; ^\nCOMMIT;\nSET STATISTICS INDEX OZARHIV_POINT_CHAN_DATE;\n"
            "SET STATISTICS INDEX OZARHIV_POINT_CHAN_DATE_DESC;\n";
        return new FirebirdDatabase(options);
    }();
    return {source->Dsn(), "SYSDBA", ""};
}

// kTagsPerChannel active tags on each channel of the archive.
class ActiveTags {
public:
    explicit ActiveTags(CDBRuntime& runtime) {
        for (int c = 0; c < kChannels; ++c) {
            for (int t = 0; t < kTagsPerChannel; ++t) {
                auto& tag = m_tags.emplace_back(std::make_unique<CDBTag>());
                tag->info.pointId = static_cast<DWORD>(PointOf(c));
                tag->info.channelId = static_cast<DWORD>(ChannelOf(c));
                runtime.SetTagActive(tag.get(), true);
            }
        }
    }

private:
    std::vector<std::unique_ptr<CDBTag>> m_tags;
};

void BM_PollingPass(benchmark::State& state, Archive (*archive)()) {
    const Archive source = archive();
    CDBRuntime runtime;
    SetName(runtime.name, Widen(source.dsn).c_str());
    SetName(runtime.login, Widen(source.login).c_str());
    SetName(runtime.password, Widen(source.password).c_str());
    ActiveTags tags(runtime);
    std::vector<ActiveChannel> channels;
    std::uint64_t version = 0;
    (void)runtime.m_active.CopyIfChanged(version, channels);
    CDatabase db;
    CurrentValueReader reader(db);
    if (!runtime.ConnectArchive(db, nullptr)) state.SkipWithError("no connection");
    RunPollingPass(runtime, reader, channels);  // the statement is made on the first pass
    for (auto _ : state) {
        const PassResult pass = RunPollingPass(runtime, reader, channels);
        if (!pass.allRead) state.SkipWithError("a query failed");
    }
    state.counters["tags"] = kTags;
    state.counters["per tag"] = benchmark::Counter(
        kTags, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RawPreparedLoop(benchmark::State& state, Archive (*archive)()) {
    const Archive source = archive();
    RawConnection db(source.dsn, source.login, source.password);
    SQLHSTMT stmt = db.Statement();
    Check(SQLPrepare(stmt, (SQLCHAR*)kRawLatestRowSql, SQL_NTS), "prepare");
    SQLINTEGER point = 0, channel = 0;
    SQLLEN parameterLength = 0;
    for (SQLUSMALLINT p = 1; p <= 4; ++p) {
        SQLINTEGER& value = (p % 2 == 1) ? point : channel;
        Check(SQLBindParameter(stmt, p, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0,
                               &parameterLength),
              "bind parameter");
    }
    SQL_TIMESTAMP_STRUCT time{};
    double value = 0;
    SQLLEN timeIndicator = 0, valueIndicator = 0;
    Check(SQLBindCol(stmt, 1, SQL_C_TYPE_TIMESTAMP, &time, sizeof time, &timeIndicator), "bind DDATE");
    Check(SQLBindCol(stmt, 2, SQL_C_DOUBLE, &value, sizeof value, &valueIndicator), "bind VAL");
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) {
            point = PointOf(c);
            channel = ChannelOf(c);
            Check(SQLExecute(stmt), "execute");
            if (SQLFetch(stmt) != SQL_SUCCESS) state.SkipWithError("no row");
            SQLCloseCursor(stmt);
            // What the pass hands on: the value to every tag of the channel.
            for (int t = 0; t < kTagsPerChannel; ++t) benchmark::DoNotOptimize(value);
        }
    }
    state.counters["tags"] = kTags;
    state.counters["per tag"] = benchmark::Counter(
        kTags, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

Archive PostgresOrSkip() {
    return PostgresArchive().value_or(Archive{});
}

void Register(const char* suffix, Archive (*archive)()) {
    const std::string ours = std::string("BM_PollingPass/") + suffix,
                      raw = std::string("BM_RawPreparedLoop/") + suffix;
    benchmark::RegisterBenchmark(raw.c_str(), BM_RawPreparedLoop, archive)
        ->Unit(benchmark::kMillisecond)
        ->Apply(Repeated)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(ours.c_str(), BM_PollingPass, archive)
        ->Unit(benchmark::kMillisecond)
        ->Apply(Repeated)
        ->MinTime(1.0);
}

}  // namespace

int main(int argc, char** argv) {
    bool withPostgres = false;
    return RunBenchmarks(
        argc, argv,
        [&] {
            SqliteArchive();
            Register("SQLite", SqliteArchive);
            withPostgres = PostgresArchive().has_value();
            if (withPostgres) Register("PostgreSQL", PostgresOrSkip);
            FirebirdArchive();
            Register("Firebird", FirebirdArchive);
        },
        [&](const RatioReporter& reporter) {
            std::printf("(%d active tags over %d channels, %d OZARHIV rows per channel, indexed)\n", kTags,
                        kChannels, kRowsPerChannel);
            for (const char* backend : {"SQLite", "PostgreSQL", "Firebird"}) {
                if (std::string(backend) == "PostgreSQL" && !withPostgres) continue;
                const std::string ours = std::string("BM_PollingPass/") + backend,
                                  raw = std::string("BM_RawPreparedLoop/") + backend;
                reporter.PrintSpread(ours);
                reporter.PrintSpread(raw);
                const std::string label =
                    std::string(backend) + ": polling pass / raw prepared loop (per tag alike)";
                reporter.PrintRatio(ours, raw, label.c_str());
            }
        });
}
