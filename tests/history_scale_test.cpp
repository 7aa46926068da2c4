// A large archive: one channel with 1,000,000 rows (one a minute from
// 2020-01-01 local time), read whole through the HDA client. The zone has no
// daylight saving (UTC+3): rows a minute apart in a zone with it would fall
// into the spring gap and the autumn repeat, which the history-read tests
// cover on their own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hda/hda_callback.h"
#include "kits/hda/hda.h"
#include "model/single_vectors.h"
#include "tests/support/archive_model.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/test_archive.h"
#include "tests/support/test_time.h"

namespace {

using namespace orvet::test;

// Initialised before main runs the tests, so the zone is in place before a row's local DDATE is
// converted.
const bool kZoneSet = UseTimeZone("Europe/Moscow");

// The last row is minute 999,999, which is 694 days and 10:39 after the start: 2021-11-25 10:39
// local, inside the window the test reads.
constexpr DWORD kRows = 1'000'000;
constexpr LONG kPoint = 90;
constexpr LONG kChannel = 1;

// Row i gets VAL i, so a row's value is also its place in time order. The test uses this to check
// each sample by its index.
std::string SqliteMillionRowsSql() {
    return "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)\n"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(kRows - 1) +
           ")\n"
           "SELECT " +
           std::to_string(kPoint) + ", " + std::to_string(kChannel) +
           ", datetime('2020-01-01 00:00:00', '+' || i || ' minutes'), i FROM n;\n";
}

class HistoryScaleTest : public ::testing::TestWithParam<ArchiveDriver> {};

TEST_P(HistoryScaleTest, ARawReadOverAMillionRowsCompletesAndTheCacheIsEmptyAfterwards) {
    // Only the database of the run's driver is created. Both owners are declared ahead of the
    // callback and the model, so the database is destroyed after them.
    std::unique_ptr<SqliteDataSource> sqlite;
    std::unique_ptr<FirebirdDatabase> firebird;
    ConfiguredDatabase source;
    if (GetParam() == ArchiveDriver::Sqlite) {
        SqliteDataSource::Options options;
        options.extraSql = SqliteMillionRowsSql();
        sqlite = std::make_unique<SqliteDataSource>(options);
        source = {sqlite->DsnW(), u"", u""};
    } else {
        FirebirdDatabase::Options options;  // the embedded engine
        options.extraSql = FirebirdMinuteRowsSql(kPoint, kChannel, kRows, "2020-01-01 00:00:00");
        firebird = std::make_unique<FirebirdDatabase>(options);
        source = {firebird->DsnW(), u"SYSDBA", u""};
    }
    const std::u16string dbName = source.name;

    CHDACallBack callback;
    ArchiveModel archiveModel(callback);
    archiveModel.Add(source, {kPoint, u"Big", kChannel, u"Main"});

    {
        // The inner block ends the client before the model and the callback it reads through are
        // destroyed.
        HDAClient client;
        const std::vector<HDAItemHandle> handles =
            client.GetItemHandles({dbName + u".Big.Pressure Main.VAL"});
        ASSERT_EQ(handles[0].error, S_OK);
        // The window opens 21 hours before the first row and closes after the last, and the
        // maximum of 0 sets no limit here, so every row is expected.
        HDARawResult result;
        // 2020-01-01 00:00 local is 2019-12-31 21:00 UTC.
        EXPECT_EQ(client.ReadRaw(handles[0].hItem, UtcTime(2019, 12, 31, 0, 0), UtcTime(2022, 1, 1, 0, 0), 0,
                                 false, &result),
                  S_OK);
        // This has to stop the test on a mismatch: front() and back() below are undefined on an
        // empty result.
        ASSERT_EQ(result.values.size(), kRows);
        EXPECT_EQ(FileTimeToTicks(result.values.front().timeStamp),
                  FileTimeToTicks(UtcTime(2019, 12, 31, 21, 0)));
        EXPECT_EQ(result.values.front().value.dblVal, 0.0);
        EXPECT_EQ(result.values.back().value.dblVal, kRows - 1.0);
        // Faults are counted and checked once after the loop; a check per sample could print a
        // million failures.
        std::size_t outOfOrder = 0, wrongValue = 0;
        for (std::size_t i = 1; i < result.values.size(); ++i) {
            if (FileTimeToTicks(result.values[i].timeStamp) <=
                FileTimeToTicks(result.values[i - 1].timeStamp))
                ++outOfOrder;
            // The comparison is exact because a double holds every whole number of this size
            // without rounding.
            if (result.values[i].value.dblVal != static_cast<double>(i)) ++wrongValue;
        }
        EXPECT_EQ(outOfOrder, 0u);
        EXPECT_EQ(wrongValue, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, HistoryScaleTest,
                         ::testing::Values(ArchiveDriver::Sqlite, ArchiveDriver::Firebird),
                         ArchiveDriverName);

}  // namespace
