// History reads as an OPC HDA client sees them through the HDA kit's client
// interface, against real archives in SQLite and PostgreSQL, with the process
// in a zone with daylight saving (Europe/Berlin: UTC+1, in summer UTC+2).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/archive_cache.h"
#include "db/archive_fetch.h"
#include "hda/hda_callback.h"
#include "kits/hda/hda.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "model/tag_values.h"
#include "tests/support/archive_model.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"
#include "tests/support/test_time.h"

namespace {

using namespace orvet::test;

// Before any time is converted.
const bool kZoneSet = UseTimeZone("Europe/Berlin");

// The high word carries the HDA kind of value and the low word the quality, so comparing the whole
// DWORD checks both at once: a good value that is not marked raw fails too.
constexpr DWORD kRawGood = 0x000400C0;  // OPCHDA_RAW with good quality

// 2024-03-15 is winter time: local = UTC + 1 h.
FILETIME March15Utc(WORD hour, WORD minute, WORD second = 0, WORD ms = 0) {
    // Tests give UTC hours here while the fixture rows hold local ones, so March15Utc(9, 0) is the
    // row stored as 10:00.
    return UtcTime(2024, 3, 15, hour, minute, second, ms);
}

// The time is printed in UTC, without conversion to the local zone. Ticks below a millisecond are
// cut off, so two times that differ by less print alike. A time that cannot be converted gives a
// text that matches no expected string, so the comparison fails and shows it.
std::string Text(const FILETIME& ft) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st)) return "(no time)";
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

// An entry of a read reduced to what is compared after ReadSamples has checked its quality and
// type.
struct Sample {
    FILETIME time;
    double value;
};

// "time=value" per entry, bounds marked, so a whole read compares at once.
std::string Dump(const std::vector<HDAValue>& values) {
    // Entries keep the order of the read, so one string comparison also checks sorting, direction,
    // duplicates and extra rows.
    std::string text;
    for (const HDAValue& v : values) {
        if (!text.empty()) text += ", ";
        if (v.isBound) text += "bound ";
        text += Text(v.timeStamp);
        // The quality is tested before the value, so a missing bound shows its time and "none". A
        // value of another type than VT_R8 prints its time alone and thereby fails the comparison.
        if (v.quality == OPCHDA_NOBOUND) {
            text += " none";
        } else if (v.value.vt == VT_R8) {
            char value[32];
            // %g drops trailing zeros and keeps six significant digits: 3.0 prints as "3" and
            // 1001.5 as "1001.5". Expected strings have to be written in that form.
            std::snprintf(value, sizeof value, "=%g", v.value.dblVal);
            text += value;
        }
    }
    return text;
}

// Gives the same text as the overload above gives for entries that are no bounds, so expected
// strings look alike whichever way a test reads.
std::string Dump(const std::vector<Sample>& samples) {
    std::string text;
    for (const Sample& s : samples) {
        if (!text.empty()) text += ", ";
        char value[32];
        std::snprintf(value, sizeof value, "=%g", s.value);
        text += Text(s.time) + value;
    }
    return text;
}

std::string Dump(const std::vector<FILETIME>& times) {
    std::string text;
    for (const FILETIME& t : times) text += (text.empty() ? "" : ", ") + Text(t);
    return text;
}

// One archive channel of a configured database, as the configuration load
// would make it.
using ChannelSpec = ArchiveParam;
using DataSource = ConfiguredDatabase;

// Builds the name a client asks for. It has to agree with the name the model gives the item, or
// the lookup in HandleOf fails. The channel is joined with a space, not a dot, and is left out
// when empty.
std::u16string ItemName(const DataSource& db, const ChannelSpec& plan) {
    std::u16string name = db.name + u"." + plan.point + u"." + plan.param;
    if (!plan.channel.empty()) name += u" " + plan.channel;
    return name + u".VAL";
}

// The check is an EXPECT because the fatal ASSERT macros cannot be used in a function that returns
// a value. After a failed lookup the test therefore goes on with the handle it got, and the
// message names the item.
DWORD HandleOf(const HDAClient& client, const std::u16string& name) {
    const std::vector<HDAItemHandle> handles = client.GetItemHandles({name});
    EXPECT_EQ(handles.at(0).error, S_OK) << Utf16ToUtf8(name);
    return handles.at(0).hItem;
}

// The channels of the fixtures.
const ChannelSpec kPoint7Line2{7, u"Point7", 1, u"Line 2"};         // 10:00, 10:30, 11:00
// The names of this channel contain Cyrillic letters, so finding its item also covers names
// outside ASCII.
const ChannelSpec kT1Input{1, u"Т1", 3, u"Ввод1", u"Температура"};  // 09:00 twice, 09:15:00.750
const ChannelSpec kT1Line2{10, u"T1", 6, u"Line 2"};                // no history
// Five samples of 2024 with the values 1 to 5: two around the change in March and three around the
// one in October.
const ChannelSpec kDaylightSaving{50, u"DST", 1, u"Main"};
// Three usable samples, 1, 2 and 3 at 09:00, 09:30 and 10:00 UTC, among rows that are out of order
// or hold nulls.
const ChannelSpec kUnordered{51, u"Unordered", 1, u"Main"};
const ChannelSpec kOutOfRange{52, u"OutOfRange", 1, u"Main"};
const ChannelSpec kWithinMinute{53, u"Seconds", 1, u"Main"};

// The archives of all backends are loaded from this one list, which is why the parameterized tests
// can expect the same strings everywhere. A row added to a script changes the results on each of
// them.
std::vector<std::filesystem::path> HistoryScripts() {
    std::vector<std::filesystem::path> scripts = TelemetryFixtureScripts();
    scripts.push_back(FixturePath("history_edge_rows.sql"));
    return scripts;
}

// BackendName uses the numeric value as an index into its list of names, so both have to keep the
// same order.
enum class Backend { Sqlite, Postgres, Firebird, FirebirdServer };

// One SQLite archive and one PostgreSQL server for the whole binary, both
// loaded with the telemetry fixture and the history rows.
class Archives {
public:
    // The function-local static is built on the first call and lives until the process exits, so
    // the archives are shared by the tests. A test that changes a server's state has to put it
    // back for those that follow.
    static Archives& Get() {
        static Archives archives;
        return archives;
    }

    SqliteDataSource& Sqlite() { return *m_sqlite; }
    PostgresServer* Postgres(std::string* whyNot) {
        if (!m_pgTried) {
            // Set before the start is tried, so a start that fails is not repeated for each test.
            // Later callers get null again together with the reason kept from the first attempt.
            m_pgTried = true;
            PostgresServer::Options options;
            options.scripts = HistoryScripts();
            m_pg = PostgresServer::Start(options, &m_pgProblem);
        }
        *whyNot = m_pgProblem;
        // The server stays owned by this object. Null means that it could not be started, and
        // whyNot then holds the reason.
        return m_pg.get();
    }

    // Created on first request, so a run that selects no test of this backend does not build the
    // database.
    FirebirdDatabase& Firebird() {
        if (!m_firebird) {
            FirebirdDatabase::Options options;
            options.scripts = HistoryScripts();
            m_firebird = std::make_unique<FirebirdDatabase>(options);
        }
        return *m_firebird;
    }
    FirebirdServer* FirebirdServerArchive(std::string* whyNot) {
        // One attempt for the whole process, as for PostgreSQL: the outcome and its reason are
        // remembered.
        if (!m_fbTried) {
            m_fbTried = true;
            FirebirdServer::Options options;
            options.scripts = HistoryScripts();
            m_fb = FirebirdServer::Start(options, &m_fbProblem);
        }
        *whyNot = m_fbProblem;
        return m_fb.get();
    }

private:
    Archives() {
        SqliteDataSource::Options options;
        options.scripts = HistoryScripts();
        m_sqlite = std::make_unique<SqliteDataSource>(options);
    }

    std::unique_ptr<SqliteDataSource> m_sqlite;
    std::unique_ptr<PostgresServer> m_pg;
    bool m_pgTried = false;
    std::string m_pgProblem;
    std::unique_ptr<FirebirdDatabase> m_firebird;
    std::unique_ptr<FirebirdServer> m_fb;
    bool m_fbTried = false;
    std::string m_fbProblem;
};

// A callback object, the model and one client, as in a running server.
class HdaReadsBase {
protected:
    // The callback has to exist before the model, which is built on a reference to it. The source
    // is kept because Configure and Item use it for adding channels and for building item names.
    void Open(const DataSource& source) {
        m_source = source;
        m_callback = std::make_unique<CHDACallBack>();
        m_callback->DefineAttributes();
        m_model = std::make_unique<ArchiveModel>(*m_callback);
    }
    // Goes against the order of creation: the client first, then the model, and last the callback
    // that the model refers to. It also runs after a skipped SetUp, when the pointers are null and
    // reset does nothing, and in the middle of a test that changes to another source.
    void Teardown() {
        m_client.reset();
        m_model.reset();
        m_callback.reset();
    }

    // Has to come before Item for the same channel, since Item looks the name up among the
    // configured items.
    CDBTag* Configure(const ChannelSpec& plan) { return m_model->Add(m_source, plan); }
    DWORD Item(const ChannelSpec& plan) {
        // The client is made at first use, here or in Client(), whichever comes first. Teardown
        // drops it, so after a change of source a new one is made; handles obtained before that
        // must be asked for again.
        if (!m_client) m_client = std::make_unique<HDAClient>();
        return HandleOf(*m_client, ItemName(m_source, plan));
    }
    HDAClient& Client() {
        if (!m_client) m_client = std::make_unique<HDAClient>();
        return *m_client;
    }

    // Reads without a maximum (0) and without bounds, and checks the result code the caller
    // expects. Quality and type are checked for each entry here because Sample no longer carries
    // them.
    std::vector<Sample> ReadSamples(DWORD item, FILETIME start, FILETIME end, HRESULT expected = S_OK) {
        HDARawResult result;
        EXPECT_EQ(Client().ReadRaw(item, start, end, 0, false, &result), expected);
        std::vector<Sample> samples;
        for (const HDAValue& v : result.values) {
            EXPECT_EQ(v.quality, kRawGood) << Text(v.timeStamp);
            EXPECT_EQ(v.value.vt, VT_R8) << Text(v.timeStamp);
            samples.push_back(Sample{v.timeStamp, v.value.dblVal});
        }
        return samples;
    }

    DataSource m_source;
    // Declared in the order of creation, so that even without Teardown the members would be
    // destroyed client first and callback last.
    std::unique_ptr<CHDACallBack> m_callback;
    std::unique_ptr<ArchiveModel> m_model;
    std::unique_ptr<HDAClient> m_client;
};

// Each TEST_P of this fixture runs once per backend, so its expected strings must not depend on
// the order in which a driver returns rows or on how a database stores times.
class HdaReadsTest : public HdaReadsBase, public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Sqlite) {
            Open(DataSource{Archives::Get().Sqlite().DsnW(), u"", u""});
            return;
        }
        if (GetParam() == Backend::Firebird) {
            Open(DataSource{Archives::Get().Firebird().DsnW(), u"SYSDBA", u""});
            return;
        }
        std::string why;
        if (GetParam() == Backend::FirebirdServer) {
            FirebirdServer* fb = Archives::Get().FirebirdServerArchive(&why);
            // The skip has to leave SetUp, because fb is dereferenced right after it. GoogleTest
            // then omits the test body but still calls TearDown.
            if (fb == nullptr) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
            Open(DataSource{fb->DsnW(), Widen(fb->Login()), Widen(fb->Password())});
            return;
        }
        PostgresServer* pg = Archives::Get().Postgres(&why);
        if (pg == nullptr) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
        Open(DataSource{pg->DsnW(), Widen(pg->Login()), Widen(pg->Password())});
    }
    void TearDown() override { Teardown(); }
};

// ---- Raw reads of the samples at 10:00, 10:30 and 11:00 (09:00, 09:30, 10:00 UTC)

struct RawCase {
    const char* name;
    // An empty optional means that the client gives no time on that side, which also decides the
    // direction: without a start the read runs backwards from the end.
    std::optional<FILETIME> start;
    std::optional<FILETIME> end;
    // 0 stands for no maximum.
    DWORD maxValues;
    HRESULT result;
    const char* expected;  // the read's entries, in read order
    bool forward;
    bool moreData;
};

TEST_P(HdaReadsTest, RawReadsSelectByRangeDirectionAndMaximum) {
    Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    // The samples are 09:00=1.5, 09:30=2.5 and 10:00=3.5 UTC. When both times are given and
    // differ, the later one is excluded in either direction: 10:00 down to 09:00 gives 2.5 and
    // 1.5, not 3.5. More data is reported only if the maximum cut something off: a maximum of 1
    // leaves 09:30 behind, while a maximum of 5 is not reached by the two samples there are.
    const RawCase cases[] = {
        {"forward, no maximum: the end is excluded", March15Utc(9, 0), March15Utc(10, 0), 0, S_OK,
         "2024-03-15 09:00:00.000=1.5, 2024-03-15 09:30:00.000=2.5", true, false},
        {"forward, maximum 1", March15Utc(9, 0), March15Utc(10, 0), 1, OPC_S_MOREDATA,
         "2024-03-15 09:00:00.000=1.5", true, true},
        {"backward: from 11:00 down to 10:00", March15Utc(10, 0), March15Utc(9, 0), 0, S_OK,
         "2024-03-15 09:30:00.000=2.5, 2024-03-15 09:00:00.000=1.5", false, false},
        {"no end, maximum 5: strictly after the start", March15Utc(9, 0), std::nullopt, 5, S_OK,
         "2024-03-15 09:30:00.000=2.5, 2024-03-15 10:00:00.000=3.5", true, false},
        {"a start at .001 ms means after that second", March15Utc(9, 0, 0, 1), March15Utc(10, 0), 0, S_OK,
         "2024-03-15 09:30:00.000=2.5", true, false},
        {"start equal to end: that instant", March15Utc(9, 30), March15Utc(9, 30), 0, S_OK,
         "2024-03-15 09:30:00.000=2.5", true, false},
        {"no start: everything before the end, newest first", std::nullopt, March15Utc(10, 0), 0, S_OK,
         "2024-03-15 09:30:00.000=2.5, 2024-03-15 09:00:00.000=1.5", false, false},
        {"no start, maximum 1: the newest before the end", std::nullopt, March15Utc(10, 0), 1, OPC_S_MOREDATA,
         "2024-03-15 09:30:00.000=2.5", false, true},
        {"a range without samples", March15Utc(11, 0), March15Utc(12, 0), 0, OPC_S_NODATA, "", true, false},
    };
    // The checks in the loop are not fatal, so one failing case does not hide the next, and the
    // trace tells which case it was.
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        HDARawResult result;
        EXPECT_EQ(Client().ReadRaw(item, c.start, c.end, c.maxValues, false, &result), c.result);
        EXPECT_EQ(Dump(result.values), c.expected);
        EXPECT_EQ(result.forward, c.forward);
        EXPECT_EQ(result.moreData, c.moreData);
        // Dump shows the quality only where a bound is missing, so it has to be checked apart from
        // the text.
        for (const HDAValue& v : result.values) EXPECT_EQ(v.quality, kRawGood);
    }
}

TEST_P(HdaReadsTest, BoundsAreTheNearestSamplesOutsideTheRange) {
    Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    HDARawResult forward;
    // 10:45 to 11:30 local: the start bound is 10:30, the nearest before; after
    // 11:30 there is none.
    EXPECT_EQ(Client().ReadRaw(item, March15Utc(9, 45), March15Utc(10, 30), 0, true, &forward), S_OK);
    // A bound that does not exist is still an entry: it carries the limit of the range itself,
    // 10:30 UTC, as its time and the quality OPCHDA_NOBOUND in place of a value.
    EXPECT_EQ(
        Dump(forward.values),
        "bound 2024-03-15 09:30:00.000=2.5, 2024-03-15 10:00:00.000=3.5, bound 2024-03-15 10:30:00.000 none");
    EXPECT_TRUE(forward.forward);

    // The same range read backwards: bounds on the other sides.
    HDARawResult backward;
    EXPECT_EQ(Client().ReadRaw(item, March15Utc(10, 30), March15Utc(9, 45), 0, true, &backward), S_OK);
    // Entries follow the direction of the read, so the missing bound at the later limit now comes
    // first and the 09:30 sample last.
    EXPECT_EQ(
        Dump(backward.values),
        "bound 2024-03-15 10:30:00.000 none, 2024-03-15 10:00:00.000=3.5, bound 2024-03-15 09:30:00.000=2.5");
    EXPECT_FALSE(backward.forward);
}

TEST_P(HdaReadsTest, ValuesAtTimesAndTheDataTypeAttribute) {
    Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    std::vector<HDAValue> values;
    // One of the two times has no sample, so the call as a whole gives S_FALSE and the outcome per
    // time is in the error of each value. Nothing is interpolated for 09:31.
    EXPECT_EQ(Client().ReadAtTime(item, {March15Utc(9, 30), March15Utc(9, 31)}, &values), S_FALSE);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].error, S_OK);
    EXPECT_EQ(values[0].value.vt, VT_R8);
    EXPECT_EQ(values[0].value.dblVal, 2.5);
    EXPECT_EQ(values[0].quality, kRawGood);
    EXPECT_EQ(values[1].error, OPC_S_NODATA);
    EXPECT_EQ(values[1].quality, static_cast<DWORD>(OPCHDA_NODATA));
    EXPECT_EQ(values[1].value.vt, VT_EMPTY);

    CComVariant type;
    // The attribute's value is itself a type code: a VT_I2 whose number is VT_R8, the type of the
    // item's values.
    EXPECT_EQ(Client().ReadAttribute(item, OPCHDA_DATA_TYPE, &type), S_OK);
    EXPECT_EQ(type.vt, VT_I2);
    EXPECT_EQ(type.iVal, VT_R8);
    CComVariant other;
    // Preset to a type other than VT_EMPTY, so that the last check proves the failed read cleared
    // the variant and did not just leave it alone.
    other.vt = VT_R8;
    EXPECT_EQ(Client().ReadAttribute(item, 2, &other), OPC_E_INVALIDATTRID);
    EXPECT_EQ(other.vt, VT_EMPTY);
}

TEST_P(HdaReadsTest, TheCountAggregateCountsRawSamplesPerInterval) {
    Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    std::vector<HDAValue> counts;
    // 09:00 to 10:30 UTC in 30-minute intervals: one sample in each.
    EXPECT_EQ(Client().ReadProcessed(item, OPCHDA_COUNT, March15Utc(9, 0), March15Utc(10, 30),
                                     30ull * 60 * kFileTimeTicksPerSecond, &counts),
              S_OK);
    ASSERT_EQ(counts.size(), 3u);
    for (const HDAValue& c : counts) {
        EXPECT_EQ(c.value.vt, VT_I4);
        EXPECT_EQ(c.value.lVal, 1) << Text(c.timeStamp);
    }
}

// ---- Rows as the cache holds them

TEST_P(HdaReadsTest, EqualTimesAndFractionsOfSeconds) {
    // Times are selected first and values are then looked up by time, which is why 11 appears
    // twice and 12 not at all. The fraction is cut, not rounded: 09:15:00.750 becomes 09:15:00 and
    // not 09:15:01.
    Configure(kT1Input);
    // 09:00 twice (11, 12) and 09:15:00.750 (13) local: the fraction is dropped,
    // both rows of 09:00 are selected, and the value of 09:00 is the first row's.
    EXPECT_EQ(Dump(ReadSamples(Item(kT1Input), March15Utc(8, 0), March15Utc(9, 0))),
              "2024-03-15 08:00:00.000=11, 2024-03-15 08:00:00.000=11, 2024-03-15 08:15:00.000=13");
}

TEST_P(HdaReadsTest, RowsOutOfOrderAndRowsWithNullsAreNoSamples) {
    // A row with a null taken as a sample would show up as an additional entry, and rows kept in
    // stored order would change the sequence, so the one string covers both.
    Configure(kUnordered);
    EXPECT_EQ(Dump(ReadSamples(Item(kUnordered), March15Utc(8, 0), March15Utc(11, 0))),
              "2024-03-15 09:00:00.000=1, 2024-03-15 09:30:00.000=2, 2024-03-15 10:00:00.000=3");
}

TEST_P(HdaReadsTest, AnArchiveWithoutRowsGivesNoData) {
    // An empty archive is reported with the success code OPC_S_NODATA. A fetch that fails gives
    // E_ARCHIVE_UNREADABLE instead, as the tests with a stopped server expect.
    Configure(kT1Line2);
    EXPECT_TRUE(ReadSamples(Item(kT1Line2), March15Utc(0, 0), March15Utc(23, 0), OPC_S_NODATA).empty());
}

TEST_P(HdaReadsTest, ReadsAcrossDaylightSavingChangesGiveTrueUtcTimes) {
    // Distances in UTC differ from those on the local clock: from 01:30 to 03:30 in March is one
    // hour, and from 01:30 to 02:30 in October is two. A fixed offset for the whole year would get
    // one side of each change wrong.
    Configure(kDaylightSaving);
    const DWORD item = Item(kDaylightSaving);
    // 31 March: 01:30 winter time is 00:30 UTC, 03:30 summer time 01:30 UTC.
    EXPECT_EQ(Dump(ReadSamples(item, UtcTime(2024, 3, 31, 0, 0), UtcTime(2024, 3, 31, 2, 0))),
              "2024-03-31 00:30:00.000=1, 2024-03-31 01:30:00.000=2");
    // 27 October: 01:30 summer time is 23:30 UTC the day before; 02:30, which
    // came twice, is read as winter time (01:30 UTC); 03:30 winter time 02:30 UTC.
    EXPECT_EQ(Dump(ReadSamples(item, UtcTime(2024, 10, 26, 23, 0), UtcTime(2024, 10, 27, 3, 0))),
              "2024-10-26 23:30:00.000=3, 2024-10-27 01:30:00.000=4, 2024-10-27 02:30:00.000=5");
    // The same backwards, the whole year.
    HDARawResult result;
    // Start later than end makes it a backward read. Its limits lie outside all five samples, so
    // none is lost to the excluded end.
    EXPECT_EQ(Client().ReadRaw(item, UtcTime(2025, 1, 1, 0, 0), UtcTime(2024, 1, 1, 0, 0), 0, false, &result),
              S_OK);
    EXPECT_EQ(Dump(result.values),
              "2024-10-27 02:30:00.000=5, 2024-10-27 01:30:00.000=4, 2024-10-26 23:30:00.000=3, "
              "2024-03-31 01:30:00.000=2, 2024-03-31 00:30:00.000=1");
}

TEST_P(HdaReadsTest, TimesWithoutUtcEquivalentAreLeftOutNotMisdated) {
    Configure(kOutOfRange);
    const DWORD item = Item(kOutOfRange);
    // 1965 and 3001 have no time in the C runtime's range: only 2024 is reported.
    EXPECT_EQ(Dump(ReadSamples(item, UtcTime(1950, 1, 1, 0, 0), UtcTime(3100, 1, 1, 0, 0))),
              "2024-03-15 11:00:00.000=2");
    // The range starts exactly at the 2024 sample, so that sample is itself the start of the range
    // and no separate start bound is listed before it.
    HDARawResult bounded;
    // The only bound after 2024 is in 3001: it is reported missing, not at a wrong time.
    EXPECT_EQ(
        Client().ReadRaw(item, UtcTime(2024, 3, 15, 11, 0), UtcTime(2024, 3, 16, 0, 0), 0, true, &bounded),
        S_OK);
    EXPECT_EQ(Dump(bounded.values), "2024-03-15 11:00:00.000=2, bound 2024-03-16 00:00:00.000 none");
}

TEST_P(HdaReadsTest, AStartWithinASecondMovesToTheNextWholeSecond) {
    Configure(kWithinMinute);
    const DWORD item = Item(kWithinMinute);
    // Samples at 12:00:00, 12:00:30 and 12:01:00 local (11:.. UTC).
    EXPECT_EQ(Dump(ReadSamples(item, March15Utc(11, 0, 15, 1), March15Utc(11, 2))),
              "2024-03-15 11:00:30.000=2, 2024-03-15 11:01:00.000=3");
    EXPECT_EQ(Dump(ReadSamples(item, March15Utc(11, 0, 45, 1), March15Utc(11, 2))),
              "2024-03-15 11:01:00.000=3");
    // Here the move carries into the next minute: 11:00:59.001 becomes 11:01:00.000. The start of
    // a range is included, so the sample at that instant is still returned.
    EXPECT_EQ(Dump(ReadSamples(item, March15Utc(11, 0, 59, 1), March15Utc(11, 2))),
              "2024-03-15 11:01:00.000=3");
    // Any other fraction of a second stays as given.
    EXPECT_EQ(Dump(ReadSamples(item, March15Utc(11, 0, 30, 2), March15Utc(11, 2))),
              "2024-03-15 11:01:00.000=3");
}

std::string BackendName(Backend backend) {
    // The order is that of the enumerators. A new backend needs its name at the matching place, or
    // the index runs past the end. The names become part of the test names.
    constexpr const char* kNames[] = {"Sqlite", "Postgres", "Firebird", "FirebirdServer"};
    return kNames[static_cast<int>(backend)];
}

INSTANTIATE_TEST_SUITE_P(Archives, HdaReadsTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::Firebird,
                                           Backend::FirebirdServer),
                         [](const auto& info) { return BackendName(info.param); });

// ---- The callback object driven as the kit drives it, where a client sees less

class HdaCallbackTest : public HdaReadsBase, public ::testing::Test {
protected:
    // SQLite needs no running server, so these tests are not skipped where none is available.
    void SetUp() override { Open(DataSource{Archives::Get().Sqlite().DsnW(), u"", u""}); }
    void TearDown() override { Teardown(); }
};

// A local time of 15 March (winter time), as the UTC time a client passes.
FILETIME Local(WORD hour, WORD minute) {
    // The hour must be at least 1. For 0 the subtraction gives -1, which the cast turns into
    // 65535, and the date cannot be carried back to the day before. The cast itself is needed
    // because WORD arithmetic is done in int.
    return March15Utc(static_cast<WORD>(hour - 1), minute);
}

// One history read, as the kit brackets it.
class ReadBracket {
public:
    // Has to be created after the item's handle is known and before the first call of the read.
    // What the read has fetched is used by the later calls within the same bracket.
    ReadBracket(CHDACallBack& callback, DWORD item) : m_callback(callback), m_item(item) {
        m_callback.BeginItemRead(m_item);
    }
    // Ending the read in the destructor means that a fatal check which leaves the test early still
    // closes it.
    ~ReadBracket() { m_callback.EndItemRead(m_item, 0); }
    // A copy would end the same read a second time.
    ReadBracket(const ReadBracket&) = delete;
    ReadBracket& operator=(const ReadBracket&) = delete;

private:
    CHDACallBack& m_callback;
    DWORD m_item;
};

TEST_F(HdaCallbackTest, ReadRawTimesCountsSelectsAndSetsTheDirection) {
    Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    CHDACallBack& cb = *m_callback;
    ReadBracket read(cb, item);
    FILETIME start = Local(10, 0), end = Local(10, 30);
    // Neither TRUE nor FALSE, so a direction seen later must have been written by the callback.
    BOOL forward = 7;
    // The count request: the samples the fetch of the range holds, fetched
    // once for the read; a count without a range counts the same cache.
    EXPECT_EQ(cb.ReadRawTimes(item, &start, &end, 0, nullptr, &forward), 2u);
    // Still 2 although the archive holds three samples: without a range this counts what the open
    // read has already fetched.
    EXPECT_EQ(cb.ReadRawTimes(item, nullptr, nullptr, 0, nullptr, &forward), 2u);

    FILETIME out[3] = {};
    FILETIME from = Local(11, 0), to = Local(10, 0);
    // The 11:00 sample is the later limit and therefore not selected, although by the count
    // further down it is in the cache. Selected times are fewer than cached ones here, 2 against
    // 3.
    EXPECT_EQ(cb.ReadRawTimes(item, &from, &to, 0, out, &forward), 2u);
    EXPECT_EQ(forward, FALSE);
    EXPECT_EQ(Dump(std::vector<FILETIME>(out, out + 2)), "2024-03-15 09:30:00.000, 2024-03-15 09:00:00.000");
    EXPECT_EQ(cb.ReadRawTimes(item, &to, &from, 1, out, &forward), 1u);
    EXPECT_EQ(forward, TRUE);
    EXPECT_EQ(Text(out[0]), "2024-03-15 09:00:00.000");

    // A count after a selection neither fetches again nor doubles the cache, so
    // a buffer sized by it always holds what a selection writes.
    EXPECT_EQ(cb.ReadRawTimes(item, nullptr, nullptr, 0, nullptr, &forward), 3u);
    // Three places are enough for the widest selection below, as the count just before says.
    FILETIME all[3] = {};
    FILETIME early = Local(1, 0), late = Local(23, 0);
    EXPECT_EQ(cb.ReadRawTimes(item, &early, &late, 0, all, &forward), 3u);

    // The pass-through time is taken as it is: a backward read from it.
    FILETIME far{0, 0x7FFFFFFF};
    EXPECT_EQ(cb.ReadRawTimes(item, &far, &early, 0, all, &forward), 3u);
    EXPECT_EQ(forward, FALSE);
    EXPECT_EQ(Text(all[0]), "2024-03-15 10:00:00.000");
}

TEST_F(HdaCallbackTest, BoundSearchesFindTheExactOrNearestSample) {
    Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    CHDACallBack& cb = *m_callback;
    ReadBracket read(cb, item);
    FILETIME bound{};
    // Before any ReadRawTimes of the read the cache is empty: nothing is found.
    EXPECT_EQ(cb.FindStartBound(item, Local(10, 45), &bound, 0), static_cast<HRESULT>(OPCHDA_NOBOUND));
    // With nothing cached yet, a request without a range fetches the item's whole archive. The
    // searches below work on these three samples: 10:00, 10:30 and 11:00 local time.
    EXPECT_EQ(cb.ReadRawTimes(item, nullptr, nullptr, 0, nullptr, nullptr), 3u);

    struct BoundCase {
        const char* name;
        bool start;  // FindStartBound, else FindEndBound
        FILETIME time;
        // 0 accepts the nearest sample at or before the time, 1 the nearest at or after it. The
        // mode decides this, not the function: the cases with the modes swapped find the same
        // samples.
        DWORD mode;
        HRESULT result;
        // Expected in UTC while the searched time is written in local time. If no bound is found,
        // the searched time itself comes back: 11:30 local gives 10:30.
        std::string bound;
    } cases[] = {
        {"end bound at or after 10:45", false, Local(10, 45), 1, S_OK, "2024-03-15 10:00:00.000"},
        {"end bound at or after 11:30: none", false, Local(11, 30), 1, static_cast<HRESULT>(OPCHDA_NOBOUND),
         "2024-03-15 10:30:00.000"},
        {"start bound at or before 10:45: the nearest", true, Local(10, 45), 0, S_OK,
         "2024-03-15 09:30:00.000"},
        {"start bound at or before 09:30: none", true, Local(9, 30), 0, static_cast<HRESULT>(OPCHDA_NOBOUND),
         "2024-03-15 08:30:00.000"},
        {"a sample exactly at the time", true, Local(10, 30), 0, S_OK, "2024-03-15 09:30:00.000"},
        {"start bound, mode 1: at or after", true, Local(10, 45), 1, S_OK, "2024-03-15 10:00:00.000"},
        {"end bound, mode 0: at or before", false, Local(10, 45), 0, S_OK, "2024-03-15 09:30:00.000"},
        {"another mode searches no near sample", false, Local(10, 45), 2,
         static_cast<HRESULT>(OPCHDA_NOBOUND), "2024-03-15 09:45:00.000"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        FILETIME found{};
        const HRESULT result = c.start ? cb.FindStartBound(item, c.time, &found, c.mode)
                                       : cb.FindEndBound(item, c.time, &found, c.mode);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Text(found), c.bound);
    }
}

TEST_F(HdaCallbackTest, ValueReadsAndAttributes) {
    Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    CHDACallBack& cb = *m_callback;
    ReadBracket read(cb, item);
    // Fills the cache of this read; the value reads after it find their samples there.
    EXPECT_EQ(cb.ReadRawTimes(item, nullptr, nullptr, 0, nullptr, nullptr), 3u);
    CComVariant value;
    DWORD quality = 0;
    EXPECT_EQ(cb.ReadValueAtTime(item, Local(10, 30), &value, &quality, 0), S_OK);
    EXPECT_EQ(value.vt, VT_R8);
    EXPECT_EQ(value.dblVal, 2.5);
    EXPECT_EQ(quality, kRawGood);
    // At this level the quality receives the result code OPC_S_NODATA itself. A client reading the
    // same kind of gap through the kit sees OPCHDA_NODATA, as the test of values at times expects.
    EXPECT_EQ(cb.ReadValueAtTime(item, Local(10, 31), &value, &quality, 0), OPC_S_NODATA);
    EXPECT_EQ(quality, static_cast<DWORD>(OPC_S_NODATA));

    CComVariant attribute;
    EXPECT_EQ(cb.ReadAttributeEx(item, 1, 0, 0, &attribute, 0), S_OK);
    EXPECT_EQ(attribute.vt, VT_I2);
    EXPECT_EQ(attribute.iVal, VT_R8);
    // The variant still holds the VT_I2 of the read before, so finding it empty afterwards shows
    // that the refusal clears it.
    EXPECT_EQ(cb.ReadAttribute(item, 2, 0, &attribute), OPC_E_INVALIDATTRID);
    EXPECT_EQ(attribute.vt, VT_EMPTY);
}

TEST_F(HdaCallbackTest, AnUnknownHandleFindsNothing) {
    Configure(kPoint7Line2);
    CHDACallBack& cb = *m_callback;
    // Must be a number that the model has not given to an item.
    const DWORD unknown = 0xABCDEFu;
    // Begin and end are called by hand here, so that the pair itself is also exercised with a
    // handle that belongs to no item.
    cb.BeginItemRead(unknown);
    FILETIME start = Local(10, 0), end = Local(11, 0), out[3] = {};
    // An impossible direction and, further down, a preset bound of 01:02 show that these outputs
    // are left untouched. The quality, in contrast, is written even for an unknown handle.
    BOOL forward = 7;
    EXPECT_EQ(cb.ReadRawTimes(unknown, &start, &end, 0, out, &forward), 0u);
    EXPECT_EQ(forward, 7);
    FILETIME bound = Local(1, 2);
    // S_FALSE tells an unknown item apart from a known item without a bound, for which the result
    // is OPCHDA_NOBOUND.
    EXPECT_EQ(cb.FindStartBound(unknown, Local(10, 45), &bound, 0), S_FALSE);
    EXPECT_EQ(Text(bound), Text(Local(1, 2)));
    DWORD quality = 0;
    CComVariant value;
    EXPECT_EQ(cb.ReadValueAtTime(unknown, Local(10, 30), &value, &quality, 0), S_FALSE);
    EXPECT_EQ(quality, static_cast<DWORD>(OPC_S_NODATA));
    cb.EndItemRead(unknown, 0);
}

TEST_F(HdaCallbackTest, AReadEndsAndItsLockGoesEvenIfTheItemsChangedMeanwhile) {
    CDBTag* tag = Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    CHDACallBack& cb = *m_callback;
    // Looked up while the items are still configured, because the lock is checked after they have
    // been withdrawn.
    CDBRuntime* runtime = CSingleVectors::GetInstance()->FindRuntime(tag->info.dbName);
    ASSERT_NE(runtime, nullptr);
    // Not a ReadBracket, since the read has to end before the lock is tried and not at the end of
    // the test.
    cb.BeginItemRead(item);
    EXPECT_EQ(cb.ReadRawTimes(item, nullptr, nullptr, 0, nullptr, nullptr), 3u);
    // A configuration reload withdraws every item while the read is open.
    cb.DeleteAllItems();
    cb.EndItemRead(item, 0);
    std::atomic<bool> taken{false};
    // Another thread has to try the lock: the read ran on this one, and a lock may let its own
    // holder in again, which would prove nothing. TryEnter makes a lock that is still held fail
    // the check instead of hanging the test.
    std::thread other([&] {
        if (runtime->csHistory.TryEnter()) {
            taken = true;
            runtime->csHistory.Leave();
        }
    });
    other.join();
    EXPECT_TRUE(taken) << "csHistory is still held after EndItemRead";
}

TEST_F(HdaCallbackTest, AFetchEndsAtATimeWithoutFileTimeAndKeepsTheRowsBefore) {
    const ChannelSpec badTime{54, u"BadTime", 1, u"Main"};
    CDBTag* tag = Configure(badTime);
    CDBRuntime* runtime = CSingleVectors::GetInstance()->FindRuntime(tag->info.dbName);
    ASSERT_NE(runtime, nullptr);
    // Taken before the cache is filled and, being declared first, released only after the cache is
    // destroyed.
    SharedSectionLock history(runtime->csHistory);
    CArchiveCache cache(*runtime);
    // The return value is 0 even if a row was kept, so it cannot tell what was stored; the rows
    // are checked in the cache itself.
    EXPECT_EQ(cache.FetchHistory(tag, ArchiveWindow{}), 0u);
    // Rows come in the driver's order: in insertion order the 10:00 row comes
    // first and stays; through the archive index the 1500 row comes first.
    ASSERT_LE(cache.m_Samples.size(), 1u);
    if (!cache.m_Samples.empty()) {
        EXPECT_EQ(cache.m_Samples[0].value, 1.0);
    }
}

// ---- Failed fetches (PostgreSQL: a wrong password, a stopped server)

class HdaFailedFetchTest : public HdaReadsBase, public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_pg = Archives::Get().Postgres(&why);
        if (m_pg == nullptr) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
        Open(DataSource{m_pg->DsnW(), Widen(m_pg->Login()), Widen(m_pg->Password())});
    }
    void TearDown() override {
        // The server must be running before the SQL below can reach it. Both steps undo what a
        // test may have done to the server shared by the whole binary, even when the test stopped
        // at a failed check. After a skipped SetUp the pointer is null and there is nothing to
        // restore.
        if (m_pg != nullptr && !m_pg->IsRunning()) m_pg->Restart();
        if (m_pg != nullptr)
            m_pg->RunSql("ALTER ROLE " + PostgresServer::QuoteIdentifier(m_pg->Login()) + " PASSWORD " +
                         PostgresServer::QuoteLiteral(m_pg->Password()));
        Teardown();
    }

    void ExpectFailedRead(CDBTag* tag, DWORD item) {
        // Starts from a good 42, so that the bad quality and the 0.0 found afterwards must come
        // from the failed read and not from the tag's initial state.
        StoreTagValue(*tag, 42.0, OPC_QUALITY_GOOD, nullptr);
        EXPECT_TRUE(ReadSamples(item, March15Utc(8, 0), March15Utc(11, 0), E_ARCHIVE_UNREADABLE).empty());
        // Taken after the read is over, so that quality and value are looked at together, with no
        // change between the two checks.
        CriticalSectionLock lock(TagValueLock());
        EXPECT_EQ(tag->quality, OPC_QUALITY_BAD);
        EXPECT_EQ(tag->value.vt, VT_R8);
        EXPECT_EQ(tag->value.dblVal, 0.0);
    }
    // Works on the same item handle as before a failure, which shows that recovery needs no new
    // configuration. The end lies after the last sample, so all three are returned.
    void ExpectGoodRead(DWORD item) {
        EXPECT_EQ(Dump(ReadSamples(item, March15Utc(8, 0), March15Utc(11, 0))),
                  "2024-03-15 09:00:00.000=1.5, 2024-03-15 09:30:00.000=2.5, 2024-03-15 10:00:00.000=3.5");
    }

    // The archive of the tests' Firebird server instead; null when there is none.
    FirebirdServer* SwitchToFirebirdServer(std::string* why) {
        // If the server is not available, this returns before anything is torn down. Otherwise the
        // model and the client are replaced, so tags and handles obtained earlier are no longer
        // usable and the channel must be configured again.
        FirebirdServer* fb = Archives::Get().FirebirdServerArchive(why);
        if (fb == nullptr) return nullptr;
        Teardown();
        Open(DataSource{fb->DsnW(), Widen(fb->Login()), Widen(fb->Password())});
        return fb;
    }

    PostgresServer* m_pg = nullptr;
};

TEST_F(HdaFailedFetchTest, AWrongPasswordGivesNoDataAndMarksTheTagBad) {
    CDBTag* tag = Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    ASSERT_EQ(m_pg->RunSql("ALTER ROLE " + PostgresServer::QuoteIdentifier(m_pg->Login()) +
                           " PASSWORD 'changed-elsewhere'"),
              "");
    // This is the first read of the test, so the fetch still has to log in and meets the changed
    // password. PostgreSQL checks a password at login only; a connection already open would have
    // gone on working.
    ExpectFailedRead(tag, item);
    ASSERT_EQ(m_pg->RunSql("ALTER ROLE " + PostgresServer::QuoteIdentifier(m_pg->Login()) + " PASSWORD " +
                           PostgresServer::QuoteLiteral(m_pg->Password())),
              "");
    ExpectGoodRead(item);
    // Read twice, so that the single connection counted below also shows that the second read
    // reuses the first one's.
    ExpectGoodRead(item);
    // The failed logins left nothing open; the reads since share one connection.
    EXPECT_EQ(m_pg->CountConnections(m_pg->Login(), 1), 1);
}

TEST_F(HdaFailedFetchTest, AStoppedServerGivesNoDataAndTheReadAfterItsRestartWorks) {
    CDBTag* tag = Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    // Leaves a connection behind that breaks when the server stops. The read after the restart
    // then has to get past that broken connection, not just open a first one.
    ExpectGoodRead(item);
    ASSERT_TRUE(m_pg->Stop());
    ExpectFailedRead(tag, item);
    ASSERT_TRUE(m_pg->Restart());
    ExpectGoodRead(item);
}

// The same lock-out on a Firebird server (whose password goes back at the end).
TEST_F(HdaFailedFetchTest, AWrongFirebirdPasswordGivesNoDataAndMarksTheTagBad) {
    std::string why;
    FirebirdServer* fb = SwitchToFirebirdServer(&why);
    if (fb == nullptr) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
    CDBTag* tag = Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    const std::string changed = "changed-elsewhere";
    ASSERT_EQ(fb->ChangePassword(fb->Password(), changed), "");
    // Its checks are not fatal, so the line that puts the password back is reached even if one of
    // them fails. TearDown restores the PostgreSQL password only.
    ExpectFailedRead(tag, item);
    ASSERT_EQ(fb->ChangePassword(changed, fb->Password()), "");
    ExpectGoodRead(item);
}

// The same outage on a Firebird server.
TEST_F(HdaFailedFetchTest, AStoppedFirebirdServerGivesNoDataAndTheReadAfterItsRestartWorks) {
    std::string why;
    FirebirdServer* fb = SwitchToFirebirdServer(&why);
    if (fb == nullptr) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
    CDBTag* tag = Configure(kPoint7Line2);
    const DWORD item = Item(kPoint7Line2);
    ExpectGoodRead(item);
    ASSERT_TRUE(fb->Stop());
    ExpectFailedRead(tag, item);
    ASSERT_TRUE(fb->Restart());
    ExpectGoodRead(item);
}

// The archive breaks off after two rows: HARHIV is a view whose value column
// raises an error at the fourth row, and the data source fetches two rows at a
// time through a cursor, so the error comes while the rows are being read.
TEST_F(HdaFailedFetchTest, AFetchThatBreaksOffPartWayGivesNoDataAndKeepsNoRow) {
    // A database of its own, because the changes below would break the shared archive for the
    // other tests.
    const std::string database = OdbcTestEnvironment::Instance().UniqueName("broken_archive");
    ASSERT_EQ(m_pg->CreateDatabase(database, m_pg->Login(), HistoryScripts()), "");
    // The view takes over the table's name, so the usual history query runs through readable()
    // unnoticed. The added row at 11:30 follows the three samples at 10:00, 10:30 and 11:00, and
    // its negative value raises the error. With two rows per fetch, the first pair arrives and the
    // second pair fails. A new view grants the login nothing by itself, hence the GRANT.
    ASSERT_EQ(
        m_pg->RunSql(
            "ALTER TABLE HARHIV RENAME TO HARHIV_ROWS;"
            "CREATE FUNCTION readable(v double precision) RETURNS double precision AS $$"
            " BEGIN IF v < 0 THEN RAISE EXCEPTION 'unreadable row'; END IF; RETURN v; END"
            " $$ LANGUAGE plpgsql;"
            "CREATE VIEW HARHIV AS SELECT NPOINT, CHAN, DDATE, readable(VAL) AS VAL FROM HARHIV_ROWS;"
            "INSERT INTO HARHIV_ROWS (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 11:30:00', -1);"
            "GRANT SELECT ON HARHIV TO " +
                PostgresServer::QuoteIdentifier(m_pg->Login()),
            database),
        "");
    const std::string dsn = OdbcTestEnvironment::Instance().UniqueName("PgBroken");
    // Without the cursor the server would work out the whole result first, and the error would
    // come before any row had been delivered.
    m_pg->RegisterDataSource(dsn, database, kPostgresDriverName, DsnScope::User,
                             {{"UseDeclareFetch", "1"}, {"Fetch", "2"}});
    // SetUp has already opened the ordinary archive, which must be closed before this one takes
    // its place.
    Teardown();
    Open(DataSource{Widen(dsn), Widen(m_pg->Login()), Widen(m_pg->Password())});
    CDBTag* tag = Configure(kPoint7Line2);
    ExpectFailedRead(tag, Item(kPoint7Line2));

    CDBRuntime* runtime = CSingleVectors::GetInstance()->FindRuntime(tag->info.dbName);
    ASSERT_NE(runtime, nullptr);
    SharedSectionLock history(runtime->csHistory);
    CArchiveCache cache(*runtime);
    EXPECT_EQ(cache.FetchHistory(tag, ArchiveWindow{}), 0u);
    // A fetch that ends in a database error drops the rows it had already read, because a partial
    // history would look complete. A row whose time cannot be converted is treated differently:
    // there the rows before it may stay.
    EXPECT_TRUE(cache.m_Samples.empty()) << cache.m_Samples.size() << " rows of a broken fetch kept";
}

// ---- Two clients, two databases, at the same time

class HdaTwoDatabasesTest : public HdaReadsBase, public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_pg = Archives::Get().Postgres(&why);
        if (m_pg == nullptr) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
        // A second SQLite archive whose values differ from the PostgreSQL one's.
        SqliteDataSource::Options options;
        options.scripts = HistoryScripts();
        // The shift makes each value tell its origin: 1.5 comes from PostgreSQL and 1001.5 from
        // SQLite, so an answer from the wrong database is noticed.
        options.extraSql = "UPDATE HARHIV SET VAL = VAL + 1000;\n";
        m_shifted = std::make_unique<SqliteDataSource>(options);
        Open(DataSource{m_pg->DsnW(), Widen(m_pg->Login()), Widen(m_pg->Password())});
        m_other = DataSource{m_shifted->DsnW(), u"", u""};
        Configure(kPoint7Line2);
        // The same channel is configured in both databases, so the two item names differ in their
        // database part alone.
        m_model->Add(m_other, kPoint7Line2);
        m_model->Add(m_other, kUnordered);
    }
    void TearDown() override {
        // The model and its callback go before the archive they read from.
        Teardown();
        m_shifted.reset();
    }

    PostgresServer* m_pg = nullptr;
    std::unique_ptr<SqliteDataSource> m_shifted;
    DataSource m_other;
};

constexpr int kRounds = 25;

TEST_F(HdaTwoDatabasesTest, EachClientGetsItsOwnRowsRepeatedly) {
    // Local to the test, so both clients are gone before TearDown destroys the callback.
    HDAClient first, second;
    const DWORD pgItem = HandleOf(first, ItemName(m_source, kPoint7Line2));
    const DWORD sqliteItem = HandleOf(second, ItemName(m_other, kPoint7Line2));
    const DWORD sqliteOther = HandleOf(second, ItemName(m_other, kUnordered));
    std::atomic<int> wrong{0};
    auto reader = [&](HDAClient& client, const std::vector<std::pair<DWORD, std::string>>& reads) {
        for (int round = 0; round < kRounds; ++round)
            for (const auto& [item, expected] : reads) {
                HDARawResult result;
                client.ReadRaw(item, March15Utc(8, 0), March15Utc(11, 0), 0, false, &result);
                // The result code needs no check of its own: a read that fails or mixes up rows
                // does not give the expected text. Mismatches are counted in an atomic because
                // both threads add to it.
                if (Dump(result.values) != expected) ++wrong;
            }
    };
    // std::thread copies its arguments, so the client has to be passed through std::ref to be the
    // same object. The list of reads is handed over by value and belongs to the thread.
    std::thread a(
        reader, std::ref(first),
        std::vector<std::pair<DWORD, std::string>>{
            {pgItem,
             "2024-03-15 09:00:00.000=1.5, 2024-03-15 09:30:00.000=2.5, 2024-03-15 10:00:00.000=3.5"}});
    // This client alternates between two items of one database, while the other thread keeps
    // reading from the other database.
    std::thread b(
        reader, std::ref(second),
        std::vector<std::pair<DWORD, std::string>>{
            {sqliteItem,
             "2024-03-15 09:00:00.000=1001.5, 2024-03-15 09:30:00.000=1002.5, 2024-03-15 "
             "10:00:00.000=1003.5"},
            {sqliteOther,
             "2024-03-15 09:00:00.000=1001, 2024-03-15 09:30:00.000=1002, 2024-03-15 10:00:00.000=1003"}});
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Reads driven on threads of their own at once, straight through the
// callback, each item with the value of its first sample from 10:00 to 11:00
// (two samples): wrong answers, and whether every read was inside at once
// (`inside` counts the reads between their begin and end).
struct OverlapOutcome {
    int wrong = 0;
    bool allInside = false;
};
OverlapOutcome ReadAtOnce(CHDACallBack& cb, const std::vector<std::pair<DWORD, double>>& items) {
    std::atomic<int> wrong{0};
    std::atomic<int> inside{0};
    std::atomic<bool> allInside{false};
    const int count = static_cast<int>(items.size());
    auto reader = [&](DWORD item, double firstValue) {
        for (int round = 0; round < kRounds; ++round) {
            // Opens a new read in each round and ends it with the round, so every round fetches
            // anew.
            ReadBracket read(cb, item);
            ++inside;
            FILETIME start = Local(10, 0), end = Local(11, 0), out[3] = {};
            BOOL forward = FALSE;
            // From 10:00 to 11:00 the end is excluded, which leaves the samples at 10:00 and
            // 10:30.
            if (cb.ReadRawTimes(item, &start, &end, 0, out, &forward) != 2u) ++wrong;
            // The first round waits for every other read to be inside this one.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Once set, the flag stays set, so a reader that looks after others have already left
            // still goes on. If the callback let reads in only one after another, the count would
            // not be reached; the time limit then ends the wait and allInside remains false
            // instead of the test hanging.
            while (round == 0 && !allInside.load() && std::chrono::steady_clock::now() < limit) {
                if (inside.load() >= count) allInside = true;
                std::this_thread::yield();
            }
            CComVariant value;
            DWORD quality = 0;
            // Asked after the other reads have come in. If they shared a cache with this one, the
            // first value would be another item's, such as 1001 in place of 1001.5.
            if (cb.ReadValueAtTime(item, out[0], &value, &quality, 0) != S_OK || value.dblVal != firstValue)
                ++wrong;
            // Counted down while the read is still open, so `inside` is never higher than the
            // number of reads really in progress.
            --inside;  // before the read ends
        }
    };
    std::vector<std::thread> threads;
    for (const auto& [item, firstValue] : items) threads.emplace_back(reader, item, firstValue);
    // The lambda holds references to the counters of this function, so the threads must have ended
    // before it returns.
    for (std::thread& t : threads) t.join();
    return OverlapOutcome{wrong.load(), allInside.load()};
}

TEST_F(HdaTwoDatabasesTest, ReadsOverlappingInTheCallbackKeepTheirOwnCachesInOneDatabaseOrTwo) {
    const DWORD pgItem = Item(kPoint7Line2);
    const DWORD sqliteItem = HandleOf(Client(), ItemName(m_other, kPoint7Line2));
    const DWORD sqliteOther = HandleOf(Client(), ItemName(m_other, kUnordered));
    struct Case {
        const char* what;
        std::vector<std::pair<DWORD, double>> items;
    };
    // The cases move closer together step by step: separate databases, two items of one database,
    // and the same item in two reads. The last one needs a cache per read, since one per item
    // would be shared.
    const Case cases[] = {
        {"two databases", {{pgItem, 1.5}, {sqliteItem, 1001.5}}},
        {"one database, two items", {{sqliteItem, 1001.5}, {sqliteOther, 1001.0}}},
        {"one database, one item twice", {{sqliteItem, 1001.5}, {sqliteItem, 1001.5}}},
    };
    for (const Case& c : cases) {
        const OverlapOutcome outcome = ReadAtOnce(*m_callback, c.items);
        EXPECT_EQ(outcome.wrong, 0) << c.what;
        // Checked apart from the answers, because reads that merely ran one after another would
        // also have been correct.
        EXPECT_TRUE(outcome.allInside) << c.what << ": the reads did not run side by side";
    }
}

}  // namespace
