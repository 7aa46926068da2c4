// Reads of a window against reads of the whole archive: every read kind gives
// the same answer whichever way the archive was fetched. The archive has rows of
// equal DDATE with different values, fractions of seconds, and rows around both
// daylight-saving changes of its zone; windows are random, and fall on rows,
// between rows and on the changes. The same on SQLite (DDATE as text), on
// PostgreSQL and on Firebird (DDATE as a timestamp), whose SQL and time
// comparisons differ.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hda/hda_callback.h"
#include "kits/hda/hda_client.h"
#include "model/single_vectors.h"
#include "tests/support/archive_model.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"
#include "tests/support/test_time.h"

namespace {

using namespace orvet::test;

const bool kZoneSet = UseTimeZone("Europe/Berlin");

constexpr LONG kPoint = 95;
constexpr LONG kChannel = 1;
constexpr std::uint64_t kSecond = kFileTimeTicksPerSecond;

enum class Backend { Sqlite, Postgres, Firebird };

// Rows every 7-20 minutes over the spring change (2024-03-31 02:00 -> 03:00)
// and the autumn one (2024-10-27 03:00 -> 02:00), some of them repeated with
// another value, some with a fraction of a second, in an order that is not
// the time order.
std::string ArchiveSql(std::mt19937& random) {
    std::ostringstream sql;
    int value = 0;
    for (const char* day : {"2024-03-30", "2024-10-26"}) {
        for (int minutes = 22 * 60; minutes < 30 * 60; minutes += 7 + static_cast<int>(random() % 14)) {
            const int hour = minutes / 60 % 24, minute = minutes % 60,
                      second = static_cast<int>(random() % 60);
            const std::string date = minutes >= 24 * 60 ? (day[6] == '3' ? "2024-03-31" : "2024-10-27") : day;
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "%s %02d:%02d:%02d", date.c_str(), hour, minute, second);
            const unsigned kind = random() % 6;
            std::string ddate = stamp;
            if (kind == 1) ddate += ".250";
            if (kind == 2) ddate += ".999";
            const int copies = kind == 3 ? 3 : 1;
            for (int c = 0; c < copies; ++c)
                sql << "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (" << kPoint << ", " << kChannel
                    << ", '" << ddate << "', " << ++value << ");\n";
            if (kind == 4)  // the same second once more, with a fraction
                sql << "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (" << kPoint << ", " << kChannel
                    << ", '" << stamp << ".5', " << ++value << ");\n";
        }
    }
    return sql.str();
}

std::string Describe(const HDAValue& v) {
    std::ostringstream text;
    text << FileTimeToTicks(v.timeStamp) / kSecond << (v.isBound ? "b" : "") << " q" << v.quality << " e"
         << v.error << " ";
    if (v.value.vt == VT_R8) text << v.value.dblVal;
    if (v.value.vt == VT_I4) text << v.value.lVal;
    return text.str();
}

std::string Describe(HRESULT hr, const std::vector<HDAValue>& values, bool more = false) {
    std::string text = "hr " + std::to_string(hr) + (more ? " more" : "") + ":";
    for (const HDAValue& v : values) text += " [" + Describe(v) + "]";
    return text;
}

class HistoryWindowTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kZoneSet);
        if (GetParam() == Backend::Postgres) {
            std::string why;
            m_pg = PostgresServer::Shared(&why);
            if (m_pg == nullptr) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
        }
        const ConfiguredDatabase source = Archive(ArchiveSql(m_random));
        m_model = std::make_unique<ArchiveModel>(m_callback);
        m_model->Add(source, {kPoint, u"Win", kChannel, u"Main"});
        m_runtime = CSingleVectors::GetInstance()->FindRuntime(source.name.c_str());
        ASSERT_NE(m_runtime, nullptr);
        const auto handles = m_client.GetItemHandles({source.name + u".Win.Pressure Main.VAL"});
        ASSERT_EQ(handles[0].error, S_OK);
        m_item = handles[0].hItem;
    }

    // The telemetry fixture with the archive rows added, on the backend of the run.
    ConfiguredDatabase Archive(const std::string& rows) {
        switch (GetParam()) {
            case Backend::Sqlite: {
                SqliteDataSource::Options options;
                options.extraSql = rows;
                m_sqlite = std::make_unique<SqliteDataSource>(options);
                return {m_sqlite->DsnW(), u"", u""};
            }
            case Backend::Firebird: {
                FirebirdDatabase::Options options;
                options.extraSql = rows;
                m_firebird = std::make_unique<FirebirdDatabase>(options);
                // The embedded engine trusts the login: the tables' owner.
                return {m_firebird->DsnW(), u"SYSDBA", u"not-checked-by-the-embedded-engine"};
            }
            case Backend::Postgres:
                break;
        }
        const auto script = std::filesystem::temp_directory_path() /
                            ("orvet-history-window-" + std::to_string(::getpid()) + ".sql");
        std::ofstream(script) << rows;
        std::vector<std::filesystem::path> scripts = TelemetryFixtureScripts();
        scripts.push_back(script);
        const std::string database = OdbcTestEnvironment::Instance().UniqueName("window");
        const std::string problem = m_pg->CreateDatabase(database, m_pg->Login(), scripts);
        std::filesystem::remove(script);
        EXPECT_EQ(problem, "");
        const std::string dsn = OdbcTestEnvironment::Instance().UniqueName("PgWindow");
        m_pg->RegisterDataSource(dsn, database, kPostgresDriverName);
        return {Widen(dsn), Widen(m_pg->Login()), Widen(m_pg->Password())};
    }

    // The answer of one read, fetched whole, by window, and by window in
    // blocks of two samples (which the read's searches then fetch on from).
    template <typename Read>
    void ExpectSameBothWays(const std::string& what, Read read) {
        m_runtime->m_fetchWholeArchive = true;
        const std::string whole = read();
        m_runtime->m_fetchWholeArchive = false;
        const std::string windowed = read();
        EXPECT_EQ(windowed, whole) << what;
        m_runtime->m_fetchBlockSamples = 2;
        const std::string inBlocks = read();
        m_runtime->m_fetchBlockSamples = CDBRuntime::kFetchBlockSamples;
        EXPECT_EQ(inBlocks, whole) << what << " in blocks";
        ++m_compared;
        if (whole.find('[') != std::string::npos) ++m_nonEmpty;
    }

    // Somewhere from 2024-03-30 21:00 to 2024-03-31 07:00 UTC, or the same in
    // October: on a whole second, on a millisecond, or on a second plus 1 ms.
    FILETIME RandomTime() {
        const FILETIME base = m_random() % 2 ? UtcTime(2024, 3, 30, 21, 0) : UtcTime(2024, 10, 26, 21, 0);
        std::uint64_t ticks = FileTimeToTicks(base) + (m_random() % (10 * 3600)) * kSecond;
        const unsigned kind = m_random() % 3;
        if (kind == 1) ticks += (m_random() % 1000) * 10'000;
        if (kind == 2) ticks += 10'000;  // "after this second"
        return TicksToFileTime(ticks);
    }

    std::mt19937 m_random{20241027};
    std::unique_ptr<SqliteDataSource> m_sqlite;
    std::unique_ptr<FirebirdDatabase> m_firebird;
    PostgresServer* m_pg = nullptr;
    CHDACallBack m_callback;
    std::unique_ptr<ArchiveModel> m_model;
    CDBRuntime* m_runtime = nullptr;
    HDAClient m_client;
    DWORD m_item = 0;
    int m_compared = 0;
    int m_nonEmpty = 0;
};

TEST_P(HistoryWindowTest, EveryReadKindGivesTheSameAnswerAsAReadOfTheWholeArchive) {
    for (int round = 0; round < 150; ++round) {
        FILETIME a = RandomTime(), b = RandomTime();
        // Short windows too, where the bounds matter most.
        if (round % 3 == 0) b = TicksToFileTime(FileTimeToTicks(a) + (m_random() % 1800) * kSecond);
        const DWORD maxValues = round % 4 == 0 ? 0 : static_cast<DWORD>(m_random() % 6 + 1);
        const std::string at = " a=" + std::to_string(FileTimeToTicks(a)) +
                               " b=" + std::to_string(FileTimeToTicks(b)) +
                               " max=" + std::to_string(maxValues);
        for (const bool bounds : {false, true}) {
            // Forward (a before b) and backward (a after b) ranges alike.
            ExpectSameBothWays("raw" + at + (bounds ? " bounds" : ""), [&] {
                HDARawResult r;
                const HRESULT hr = m_client.ReadRaw(m_item, a, b, maxValues, bounds, &r);
                return Describe(hr, r.values, r.moreData);
            });
            if (maxValues == 0) continue;
            ExpectSameBothWays("raw from start" + at, [&] {
                HDARawResult r;
                const HRESULT hr = m_client.ReadRaw(m_item, a, std::nullopt, maxValues, bounds, &r);
                return Describe(hr, r.values, r.moreData);
            });
            ExpectSameBothWays("raw to end" + at, [&] {
                HDARawResult r;
                const HRESULT hr = m_client.ReadRaw(m_item, std::nullopt, b, maxValues, bounds, &r);
                return Describe(hr, r.values, r.moreData);
            });
        }
        // Times between samples, and the times of samples (the UTC times a raw
        // read gives, where rows of one second with different values meet).
        std::vector<FILETIME> times{a, b};
        HDARawResult nearby;
        (void)m_client.ReadRaw(m_item, a, std::nullopt, 3, false, &nearby);
        for (const HDAValue& v : nearby.values) times.push_back(v.timeStamp);
        ExpectSameBothWays("at time" + at, [&] {
            std::vector<HDAValue> values;
            return Describe(m_client.ReadAtTime(m_item, times, &values), values);
        });
        if (FileTimeToTicks(a) != FileTimeToTicks(b)) {
            ExpectSameBothWays("count" + at, [&] {
                std::vector<HDAValue> values;
                return Describe(m_client.ReadProcessed(m_item, OPCHDA_COUNT, a, b, 600 * kSecond, &values),
                                values);
            });
        }
    }
    // The windows must have found data often enough to mean something.
    EXPECT_GT(m_nonEmpty, m_compared / 3);
}

INSTANTIATE_TEST_SUITE_P(Drivers, HistoryWindowTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::Firebird),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Backend::Sqlite:
                                     return "Sqlite";
                                 case Backend::Postgres:
                                     return "Postgres";
                                 case Backend::Firebird:
                                     return "Firebird";
                             }
                             return "Unknown";
                         });

}  // namespace
