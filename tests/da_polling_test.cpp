// Live values end to end through the DA kit's client interface: polling of the
// current-value archive, the DA callbacks' answers, and their effect on the
// polling threads. Against the SQLite driver and a PostgreSQL server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kits/da/da.h"
#include "model/single_vectors.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"
#include "tests/support/server_fixture.h"
#include "tests/support/slow_database.h"

using namespace orvet::test;
using namespace std::chrono_literals;

namespace {

constexpr WORD kGood = 0xC0;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

FILETIME Utc(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

// A configured telemetry database: the SQLite fixture or the PostgreSQL one.
struct Backend {
    std::string name;
    std::function<ConfiguredDatabase()> make;
};

// One client with one group over a loaded server.
class LiveValues : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        if (std::string(GetParam()) == "PostgreSQL") {
            std::string whyNot;
            PostgresServer* pg = PostgresServer::Shared(&whyNot);
            if (pg == nullptr) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", whyNot);
            m_dbName = pg->DsnW();
            m_db = {m_dbName, Widen(pg->Login()), Widen(pg->Password())};
        } else if (std::string(GetParam()) == "FirebirdServer") {
            std::string whyNot;
            FirebirdServer* fb = FirebirdServer::Shared(&whyNot);
            if (fb == nullptr) ORVET_SKIP_WITHOUT_SERVER("Firebird", whyNot);
            m_dbName = fb->DsnW();
            m_db = {m_dbName, Widen(fb->Login()), Widen(fb->Password())};
        } else if (std::string(GetParam()) == "Firebird") {
            m_firebird = std::make_unique<FirebirdDatabase>();
            m_dbName = m_firebird->DsnW();
            m_db = {m_dbName, u"SYSDBA", u""};
        } else {
            m_sqlite = std::make_unique<SqliteDataSource>();
            m_dbName = m_sqlite->DsnW();
            m_db = {m_dbName, u"", u""};
        }
        m_server = std::make_unique<InProcessServer>(std::vector<ConfiguredDatabase>{m_db});
        ASSERT_TRUE(m_server->LoadResult());
        m_client = std::make_unique<DAClient>();
        DWORD revised = 0;
        ASSERT_TRUE(SUCCEEDED(m_client->AddGroup(u"g", 100, true, &m_group, &revised)));
    }
    void TearDown() override {
        m_client.reset();
        m_server.reset();
        unsetenv("TZ");
        tzset();
    }

    std::u16string Item(const std::u16string& rest) const { return m_dbName + u"." + rest; }

    DWORD Add(const std::u16string& rest, HRESULT* error = nullptr, DWORD group = 0) {
        std::vector<DAItemResult> results;
        m_client->AddItems(group != 0 ? group : m_group, {DAItemDef{Item(rest)}}, &results);
        if (error != nullptr) *error = results.at(0).error;
        return results.at(0).hItem;
    }

    DAItemValue Read(DWORD item, DWORD group = 0) {
        std::vector<DAItemValue> values;
        m_client->Read(group != 0 ? group : m_group, {item}, OPC_DS_CACHE, &values);
        return values.at(0);
    }

    // Waits until polling has stored a good value.
    DAItemValue ReadGood(DWORD item) {
        DAItemValue value;
        WaitUntil([&] {
            value = Read(item);
            return value.quality == kGood;
        });
        return value;
    }

    CDBRuntime& Runtime() { return *CSingleVectors::GetInstance()->FindRuntime(m_dbName.c_str()); }
    DBStateRecord& State() { return *CSingleVectors::GetInstance()->FindDBState(m_dbName.c_str()); }

    std::unique_ptr<SqliteDataSource> m_sqlite;
    std::unique_ptr<FirebirdDatabase> m_firebird;
    std::u16string m_dbName;
    ConfiguredDatabase m_db;
    std::unique_ptr<InProcessServer> m_server;
    std::unique_ptr<DAClient> m_client;
    DWORD m_group = 0;
};

TEST_P(LiveValues, LatestRowGivesValueUtcTimeAndGoodQuality) {
    const DWORD latest = Add(u"Point7.Pressure Line 2.VAL");
    const DWORD twin = Add(u"Т1.Температура Ввод1.VAL");
    const DWORD empty = Add(u"Point7.Расход Line 3.VAL");

    const DAItemValue value = ReadGood(latest);
    EXPECT_DOUBLE_EQ(value.value.dblVal, 4.5);
    EXPECT_EQ(value.value.vt, VT_R8);
    // 10:05 in Berlin in March is 09:05 UTC.
    EXPECT_EQ(FileTimeToTicks(value.timeStamp), FileTimeToTicks(Utc(2024, 3, 15, 9, 5, 0)));
    // Two rows at the same time: the first one read counts.
    EXPECT_DOUBLE_EQ(ReadGood(twin).value.dblVal, 20.0);
    // No row at all: 0.0, and still good.
    const DAItemValue none = ReadGood(empty);
    EXPECT_DOUBLE_EQ(none.value.dblVal, 0.0);
    EXPECT_EQ(none.quality, kGood);
}

// Property 4 is the archive's own local time again: the row's time was taken
// as local, stored as UTC, and goes back to local for the date, in winter
// (UTC+1) and in summer (UTC+2).
TEST_P(LiveValues, TheTimeStampPropertyIsTheRowsLocalTime) {
    const std::u16string id = Item(u"Point7.Pressure Line 2.VAL");
    const DWORD item = Add(u"Point7.Pressure Line 2.VAL");
    auto propertyDate = [&] {
        std::vector<CComVariant> values;
        std::vector<HRESULT> errors;
        EXPECT_EQ(m_client->GetItemProperties(id, {4}, &values, &errors), S_OK);
        EXPECT_EQ(values.at(0).vt, VT_DATE);
        return values.at(0).date;
    };
    ReadGood(item);
    EXPECT_DOUBLE_EQ(propertyDate(), 45366.0 + (10 * 60 + 5) / 1440.0);  // 2024-03-15 10:05
    if (!m_sqlite) return;  // the shared PostgreSQL archive stays as the other tests expect it
    m_sqlite->Execute(
        "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-07-15 12:00:00', 7.0)");
    EXPECT_TRUE(WaitUntil([&] { return Read(item).value.dblVal == 7.0; }));
    EXPECT_DOUBLE_EQ(propertyDate(), 45488.5);  // 2024-07-15 12:00
}

TEST_P(LiveValues, FirstItemStartsPollingAndLastRemovalStopsIt) {
    EXPECT_EQ(CSingleVectors::GetInstance()->FindRuntime(m_dbName.c_str())->hThread, nullptr);
    const DWORD item = Add(u"Point7.Pressure Line 2.VAL");
    EXPECT_NE(Runtime().hThread, nullptr);
    EXPECT_EQ(State().inUse, 1u);
    std::vector<HRESULT> errors;
    m_client->RemoveItems(m_group, {item}, &errors);
    // RemoveTag waited for the thread's end.
    EXPECT_EQ(Runtime().hThread, nullptr);
    EXPECT_EQ(State().inUse, 0u);
}

TEST_P(LiveValues, AddRemoveTwiceEndsInactiveAndTwoGroupsKeepTheTagActive) {
    CDBTag* tag = m_server->DA().FindTag(Item(u"Point7.Pressure Line 2.VAL").c_str());
    ASSERT_NE(tag, nullptr);
    std::vector<HRESULT> errors;
    for (int round = 0; round < 2; ++round) {
        const DWORD item = Add(u"Point7.Pressure Line 2.VAL");
        EXPECT_EQ(tag->active, 1u);
        m_client->RemoveItems(m_group, {item}, &errors);
    }
    EXPECT_EQ(tag->active, 0u);
    EXPECT_EQ(tag->addCount, 0u);
    EXPECT_EQ(Runtime().hThread, nullptr);

    DWORD second = 0, revised = 0;
    ASSERT_TRUE(SUCCEEDED(m_client->AddGroup(u"second", 100, true, &second, &revised)));
    const DWORD inFirst = Add(u"Point7.Pressure Line 2.VAL");
    Add(u"Point7.Pressure Line 2.VAL", nullptr, second);
    m_client->RemoveItems(m_group, {inFirst}, &errors);
    EXPECT_EQ(tag->active, 1u);
    EXPECT_TRUE(tag->InUse());
    EXPECT_NE(Runtime().hThread, nullptr);
    EXPECT_EQ(State().inUse, 1u);
}

TEST_P(LiveValues, AtAMinuteRateRemovalEndsPollingAtOnceAndTheNextThreadPollsAtOnce) {
    DWORD revised = 0;
    m_client->SetGroupRate(m_group, 60000, &revised);
    const DWORD item = Add(u"Point7.Pressure Line 2.VAL");
    ReadGood(item);  // the thread now waits out its minute
    std::vector<HRESULT> errors;
    const auto removing = std::chrono::steady_clock::now();
    m_client->RemoveItems(m_group, {item}, &errors);
    // The figure is measured in bench/; here only that nobody waits the period.
    EXPECT_LT(std::chrono::steady_clock::now() - removing, 10s);
    EXPECT_EQ(Runtime().hThread, nullptr);

    // The thread that follows has a wait of its own: its first pass is not
    // held back by the one that stopped.
    const std::uint64_t passes = Runtime().m_stats.Get().passes;
    Add(u"Point7.Pressure Line 2.VAL");
    EXPECT_TRUE(WaitUntil([&] { return Runtime().m_stats.Get().passes > passes; }));
}

TEST_P(LiveValues, PassesStartAboutOnePeriodApart) {
    DWORD revised = 0;
    m_client->SetGroupRate(m_group, 1000, &revised);
    Add(u"Point7.Pressure Line 2.VAL");
    CDBRuntime& rt = Runtime();
    // Record when each pass begins.
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::uint64_t seen = rt.m_passCount.load();
    const auto until = std::chrono::steady_clock::now() + 5500ms;
    while (std::chrono::steady_clock::now() < until) {
        const std::uint64_t now = rt.m_passCount.load();
        if (now != seen) {
            starts.push_back(std::chrono::steady_clock::now());
            seen = now;
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GE(starts.size(), 4u);
    // The first pass also opens the connection; on a busy machine it may run
    // past the period. The passes after it start about a period apart: none
    // early, and typically (the median) within a generous margin.
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 2; i < starts.size(); ++i) {
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - starts[i - 1]));
        EXPECT_GT(gaps.back(), 700ms) << "pass " << i;
    }
    std::sort(gaps.begin(), gaps.end());
    const auto median = gaps[gaps.size() / 2];
    EXPECT_GT(median, 800ms);
    EXPECT_LT(median, 1500ms);
}

TEST_P(LiveValues, CallbackAnswersAsAClientSeesThem) {
    const std::u16string id = Item(u"Point7.Pressure Line 2.VAL");
    CDACallback& da = m_server->DA();

    DWORD count = 0;
    EXPECT_EQ(da.QueryPropertyCount(id.c_str(), &count), S_OK);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(da.QueryPropertyCount(u"Nowhere.P.X.VAL", &count), OPC_E_UNKNOWNITEMID);

    // Ten places: seven are filled, three stay as they were.
    DWORD ids[10];
    WCHAR* descriptions[10];
    VARTYPE types[10];
    std::fill(std::begin(ids), std::end(ids), 0xEEEEu);
    std::fill(std::begin(descriptions), std::end(descriptions), nullptr);
    EXPECT_EQ(da.QueryAvailableProperties(id.c_str(), 10, ids, descriptions, types), S_OK);
    EXPECT_EQ(std::vector<DWORD>(ids, ids + 7), (std::vector<DWORD>{1, 2, 3, 4, 5, 101, 6}));
    EXPECT_EQ(std::u16string(descriptions[1]), u"Item Value");
    EXPECT_EQ(types[3], VT_DATE);
    for (int i = 7; i < 10; ++i) EXPECT_EQ(ids[i], 0xEEEEu);
    for (int i = 0; i < 7; ++i) CoTaskMemFree(descriptions[i]);
    EXPECT_EQ(da.QueryAvailableProperties(nullptr, 10, ids, descriptions, types), OPC_E_INVALIDITEMID);

    std::vector<CComVariant> values;
    std::vector<HRESULT> errors;
    EXPECT_EQ(m_client->GetItemProperties(id, {1, 7, 101}, &values, &errors), S_FALSE);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].vt, VT_I2);
    EXPECT_EQ(values[0].iVal, VT_R8);
    EXPECT_EQ(errors[1], OPC_E_INVALID_PID);
    ASSERT_EQ(values[2].vt, VT_BSTR);
    EXPECT_EQ(std::u16string(values[2].bstrVal), u"Value");

    std::vector<std::u16string> lookedUp;
    EXPECT_EQ(m_client->LookupItemIDs(id, {2, 6, 9}, &lookedUp, &errors), S_FALSE);
    EXPECT_EQ(lookedUp.at(0), u"Item Value");
    EXPECT_EQ(lookedUp.at(1), u"Server Scan Rate");
    EXPECT_EQ(errors.at(2), OPC_E_INVALID_PID);

    // A rate is at least 10.
    DWORD group = 0, revised = 0;
    m_client->AddGroup(u"fast", 5, true, &group, &revised);
    EXPECT_EQ(revised, 10u);
    m_client->SetGroupRate(group, 1000, &revised);
    EXPECT_EQ(revised, 1000u);

    std::u16string vendor;
    m_client->GetVendorInfo(&vendor);
    EXPECT_EQ(vendor, u"SPC VARN");

    HRESULT error = S_OK;
    const DWORD item = Add(u"Point7.Pressure Line 2.VAL", &error);
    ASSERT_EQ(error, S_OK);
    // The scan rate is the period of the item's database: the 100 ms of the
    // group that holds it, not the rate set last, which no item asks for.
    EXPECT_EQ(m_client->GetItemProperties(id, {6}, &values, &errors), S_OK);
    EXPECT_EQ(values.at(0).vt, VT_R4);
    EXPECT_FLOAT_EQ(values[0].fltVal, 100.0f);
    const double before = ReadGood(item).value.dblVal;
    EXPECT_EQ(m_client->Write(m_group, {item}, {CComVariant(99.0)}, &errors), S_FALSE);
    EXPECT_EQ(errors.at(0), OPC_E_BADRIGHTS);
    EXPECT_DOUBLE_EQ(Read(item).value.dblVal, before);

    std::vector<DAItemResult> results;
    m_client->AddItems(m_group,
                       {DAItemDef{id, u"", VT_R4}, DAItemDef{id, u"", VT_R8}, DAItemDef{id, u"", VT_EMPTY}},
                       &results);
    EXPECT_EQ(results.at(0).error, OPC_E_BADTYPE);
    EXPECT_EQ(results.at(1).error, S_OK);
    EXPECT_EQ(results.at(2).error, S_OK);
}

INSTANTIATE_TEST_SUITE_P(Drivers, LiveValues,
                         ::testing::Values("SQLite", "PostgreSQL", "Firebird", "FirebirdServer"),
                         [](const auto& info) { return std::string(info.param); });

// Adds the items to the group, each expected accepted; their handles, in the
// order of the IDs.
std::vector<DWORD> AddAccepted(DAClient& client, DWORD group, const std::vector<std::u16string>& ids,
                               bool active = true) {
    std::vector<DAItemDef> defs;
    for (const std::u16string& id : ids) defs.push_back(DAItemDef{id, u"", VT_EMPTY, 0, active});
    std::vector<DAItemResult> results;
    client.AddItems(group, defs, &results);
    std::vector<DWORD> items;
    for (const DAItemResult& r : results) {
        EXPECT_EQ(r.error, S_OK);
        items.push_back(r.hItem);
    }
    return items;
}

// A loaded server of one database and a client with one group at a rate.
struct OneGroup {
    OneGroup(const ConfiguredDatabase& db, DWORD rate) : server({db}) {
        EXPECT_TRUE(server.LoadResult());
        DWORD revised = 0;
        client.AddGroup(u"g", rate, true, &group, &revised);
    }
    std::vector<DWORD> Add(const std::vector<std::u16string>& ids) { return AddAccepted(client, group, ids); }
    std::vector<DAItemValue> Read(const std::vector<DWORD>& items) {
        std::vector<DAItemValue> values;
        client.Read(group, items, OPC_DS_CACHE, &values);
        return values;
    }

    InProcessServer server;
    DAClient client;
    DWORD group = 0;
};

TEST(Interrupt, AnItemAddedBetweenPassesOfALongPeriodIsReadAtOnce) {
    SqliteDataSource db;
    const std::u16string name = db.DsnW();
    // A long period: waiting for the next pass, the new item would wait a minute.
    OneGroup served({name, u"", u""}, 60000);
    served.Add({name + u".T1.Pressure Line 2.VAL"});
    CDBRuntime& rt = *CSingleVectors::GetInstance()->FindRuntime(name.c_str());
    ASSERT_TRUE(WaitUntil([&] { return rt.m_stats.Get().passes >= 1; }));

    const auto added = std::chrono::steady_clock::now();
    const DWORD late = served.Add({name + u".Point7.Pressure Line 2.VAL"}).at(0);
    std::vector<DAItemValue> values;
    ASSERT_TRUE(WaitUntil([&] {
        values = served.Read({late});
        return values.at(0).quality == kGood;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - added, 10s);
    EXPECT_DOUBLE_EQ(values.at(0).value.dblVal, 4.5);
}

enum class Server { Postgres, Firebird };

// A server of its own that the tests stop, restart and lock out: PostgreSQL,
// or Firebird through our driver.
class ServerFailures : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        std::string whyNot;
        if (GetParam() == Server::Postgres) {
            m_pg = PostgresServer::Start(&whyNot);
            if (!m_pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", whyNot);
            m_dsn = m_pg->Dsn();
            m_login = m_pg->Login();
            m_password = m_pg->Password();
        } else {
            m_fb = FirebirdServer::Start(&whyNot);
            if (!m_fb) ORVET_SKIP_WITHOUT_SERVER("Firebird", whyNot);
            m_dsn = m_fb->Dsn();
            m_login = m_fb->Login();
            m_password = m_fb->Password();
        }
        m_dbName = Widen(m_dsn);
        m_server = std::make_unique<InProcessServer>(
            std::vector<ConfiguredDatabase>{{m_dbName, Widen(m_login), Widen(m_password)}});
        ASSERT_TRUE(m_server->LoadResult());
        m_client = std::make_unique<DAClient>();
        DWORD revised = 0;
        m_client->AddGroup(u"g", 200, true, &m_group, &revised);
        std::vector<DAItemResult> results;
        m_client->AddItems(m_group,
                           {DAItemDef{m_dbName + u".Point7.Pressure Line 2.VAL"},
                            DAItemDef{m_dbName + u".T10.Pressure Line 2.VAL"}},
                           &results);
        m_items = {results.at(0).hItem, results.at(1).hItem};
    }
    void TearDown() override {
        m_client.reset();
        m_server.reset();
    }

    bool StopServer() { return m_pg ? m_pg->Stop() : m_fb->Stop(); }
    bool RestartServer() { return m_pg ? m_pg->Restart() : m_fb->Restart(); }
    std::string Execute(const std::string& sql) const {
        return m_pg ? m_pg->RunSql(sql) : ExecuteOnDataSource(m_dsn, m_login, m_password, {sql});
    }
    // The login's password changes under the running server and its sessions are cut.
    std::string LockOut() const {
        if (m_pg) {
            return m_pg->RunSql("ALTER ROLE " + m_login +
                                " PASSWORD 'changed-Pw9'; SELECT pg_terminate_backend(pid) "
                                "FROM pg_stat_activity WHERE usename = '" +
                                m_login + "';");
        }
        const std::string changed = m_fb->ChangePassword(m_password, "changed-Pw9");
        return changed.empty() ? m_fb->CutConnections("changed-Pw9") : changed;
    }

    std::vector<DAItemValue> Values() {
        std::vector<DAItemValue> values;
        m_client->Read(m_group, m_items, OPC_DS_CACHE, &values);
        return values;
    }
    bool All(WORD quality) {
        for (const DAItemValue& v : Values())
            if (v.quality != quality) return false;
        return true;
    }

    std::unique_ptr<PostgresServer> m_pg;
    std::unique_ptr<FirebirdServer> m_fb;
    std::string m_dsn, m_login, m_password;
    std::u16string m_dbName;
    std::unique_ptr<InProcessServer> m_server;
    std::unique_ptr<DAClient> m_client;
    DWORD m_group = 0;
    std::vector<DWORD> m_items;
};

TEST_P(ServerFailures, AWrongPasswordMakesEveryActiveTagBadAndKeepsTheTimeStamps) {
    ASSERT_TRUE(WaitUntil([&] { return All(kGood); }));
    const std::vector<DAItemValue> good = Values();
    ASSERT_EQ(LockOut(), "");
    ASSERT_TRUE(WaitUntil([&] { return All(0x00); }));
    const std::uint64_t passes = CSingleVectors::GetInstance()->FindRuntime(m_dbName.c_str())->m_passCount;
    ASSERT_TRUE(WaitUntil([&] {
        return CSingleVectors::GetInstance()->FindRuntime(m_dbName.c_str())->m_passCount > passes + 2;
    }));
    const std::vector<DAItemValue> bad = Values();
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(bad[i].quality, 0x00);
        EXPECT_DOUBLE_EQ(bad[i].value.dblVal, 0.0);
        EXPECT_EQ(FileTimeToTicks(bad[i].timeStamp), FileTimeToTicks(good[i].timeStamp)) << i;
    }
}

TEST_P(ServerFailures, AStoppedServerTurnsItemsBadAndARestartBringsThemBack) {
    ASSERT_TRUE(WaitUntil([&] { return All(kGood); }));
    ASSERT_TRUE(StopServer());
    EXPECT_TRUE(WaitUntil([&] { return All(0x00); }, 20s));
    ASSERT_TRUE(RestartServer());
    ASSERT_EQ(
        Execute("INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 11:00:00', 7.75)"),
        "");
    EXPECT_TRUE(WaitUntil([&] { return All(kGood) && Values()[0].value.dblVal == 7.75; }, 30s));
    // Removing the items stops the thread, which leaves no session behind.
    std::vector<HRESULT> errors;
    m_client->RemoveItems(m_group, m_items, &errors);
    EXPECT_EQ(CSingleVectors::GetInstance()->FindRuntime(m_dbName.c_str())->hThread, nullptr);
    if (m_pg) {
        EXPECT_EQ(m_pg->CountConnections(m_login, 0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerFailures, ::testing::Values(Server::Postgres, Server::Firebird),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return info.param == Server::Postgres ? "Postgres" : "Firebird";
                         });

}  // namespace

namespace {

// Values a group was told of, by item handle.
class SeenValues {
public:
    DADataChangeSink Sink() {
        return [this](DWORD, const std::vector<DAItemValue>& changes) {
            std::lock_guard lock(m_mutex);
            for (const DAItemValue& change : changes) m_last[change.hItem] = change.value.dblVal;
            m_changed.notify_all();
        };
    }
    // Whether every item was told of `value`, waiting for it with a limit.
    bool WaitForAll(const std::vector<DWORD>& items, double value) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] {
            return std::all_of(items.begin(), items.end(), [&](DWORD item) {
                const auto seen = m_last.find(item);
                return seen != m_last.end() && seen->second == value;
            });
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<DWORD, double> m_last;
};

TEST(WideChannels, EveryTagOfAChannelWithManyParametersGetsItsValueAndReachesAGroupBeforeItsUpdate) {
    // Forty parameters on Point7/Line 2, more than one batch of stores.
    SqliteDataSource::Options options;
    options.extraSql =
        "INSERT INTO CHANKINDS (ID_CHANKIDS, NAME) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 40) SELECT 1, 'P' || i FROM n;";
    SqliteDataSource db(options);
    const std::u16string name = db.DsnW();
    OneGroup served({name, u"", u""}, 3'600'000);  // its own update is an hour away
    // A group at 100 ms with an item of the database sets its polling period.
    DWORD fast = 0, revised = 0;
    ASSERT_TRUE(SUCCEEDED(served.client.AddGroup(u"fast", 100, true, &fast, &revised)));
    std::vector<DAItemResult> inFast;
    served.client.AddItems(fast, {DAItemDef{name + u".T1.Pressure Line 2.VAL"}}, &inFast);
    ASSERT_EQ(inFast.at(0).error, S_OK);
    SeenValues seen;
    ASSERT_EQ(served.client.SetDataChangeSink(served.group, seen.Sink()), S_OK);
    std::vector<std::u16string> ids;
    for (int i = 1; i <= 40; ++i)
        ids.push_back(name + u".Point7.P" + Widen(std::to_string(i)) + u" Line 2.VAL");
    const std::vector<DWORD> items = served.Add(ids);
    ASSERT_TRUE(seen.WaitForAll(items, 4.5));

    db.Execute("INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 10:20:00', 8.25)");
    EXPECT_TRUE(seen.WaitForAll(items, 8.25));
    for (const DAItemValue& value : served.Read(items)) {
        EXPECT_EQ(value.quality, kGood);
        EXPECT_DOUBLE_EQ(value.value.dblVal, 8.25);
    }
}

}  // namespace

namespace {

int CountLines(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(UnreadableRows, ALatestRowWithoutANumberOrATimeMakesItsItemsBadAndIsReportedOncePerLoad) {
    // Point7/Line 3 (three parameters on one channel): its latest VAL is text.
    // T1/Line 2: its latest DDATE is no time.
    SqliteDataSource::Options options;
    options.extraSql =
        "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 2, '2024-03-15 10:00:00', 3.0);"
        "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 2, '2024-03-15 10:10:00', 'n/a');"
        "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (10, 6, 'yesterday', 5.0);";
    SqliteDataSource db(options);
    const std::u16string name = db.DsnW();
    OneGroup served({name, u"", u""}, 50);
    ::testing::internal::CaptureStderr();
    const std::vector<DWORD> items =
        served.Add({name + u".Point7.Температура Line 3.VAL", name + u".Point7.Расход Line 3.VAL",
                    name + u".T1.Pressure Line 2.VAL", name + u".Point7.Pressure Line 2.VAL"});
    CDBRuntime& rt = *CSingleVectors::GetInstance()->FindRuntime(name.c_str());
    auto passesFromNow = [&](std::uint64_t more) {
        const std::uint64_t target = rt.m_stats.Get().passes + more;
        return WaitUntil([&] { return rt.m_stats.Get().passes >= target; });
    };
    ASSERT_TRUE(passesFromNow(3));
    const std::vector<DAItemValue> values = served.Read(items);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(values[i].quality, 0x00) << i;
        EXPECT_DOUBLE_EQ(values[i].value.dblVal, 0.0) << i;
    }
    EXPECT_EQ(values[3].quality, kGood) << "a readable channel of the same pass";
    EXPECT_DOUBLE_EQ(values[3].value.dblVal, 4.5);

    ASSERT_EQ(served.server.Reload(), TRUE);
    ASSERT_TRUE(passesFromNow(3));
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountLines(reported, "has no readable DDATE or VAL"), 2) << reported;
}

}  // namespace

namespace {

TEST(Overruns, PassesLongerThanThePeriodAreCountedAndReportedOnceWhenTheyStart) {
    std::string whyNot;
    PostgresServer* pg = PostgresServer::Shared(&whyNot);
    if (pg == nullptr) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", whyNot);
    std::string dsn;
    ASSERT_EQ(MakeSlowDatabase(*pg, "telemetry_slow_archive", "OZARHIV", 0.2, &dsn), "");
    OneGroup served({Widen(dsn), Widen(pg->Login()), Widen(pg->Password())}, 100);
    ::testing::internal::CaptureStderr();
    const DWORD item = served.Add({Widen(dsn) + u".Point7.Pressure Line 2.VAL"}).at(0);
    CDBRuntime& rt = *CSingleVectors::GetInstance()->FindRuntime(Widen(dsn).c_str());
    EXPECT_TRUE(WaitUntil([&] { return rt.m_stats.Get().overruns >= 3; }, 30s));
    const DBStatisticsValues stats = rt.m_stats.Get();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountLines(reported, "overruns its period"), 1) << reported;
    EXPECT_GE(stats.passMs, 200u);
    EXPECT_EQ(stats.connection, ArchiveConnection::Connected);
    EXPECT_NE(FileTimeToTicks(stats.lastGoodPoll), 0);
    EXPECT_EQ(served.Read({item}).at(0).quality, kGood);
}

}  // namespace

namespace {

constexpr DWORD kFast = 50;
constexpr DWORD kHour = 3'600'000;

// Two databases served together and a client whose groups hold their items.
class TwoDatabases : public ::testing::Test {
protected:
    TwoDatabases() : m_server({{m_first.DsnW(), u"", u""}, {m_second.DsnW(), u"", u""}}) {}
    void SetUp() override { ASSERT_TRUE(m_server.LoadResult()); }

    static DWORD AddGroup(DAClient& client, const std::u16string& name, DWORD rate, bool active = true) {
        DWORD group = 0, revised = 0;
        EXPECT_TRUE(SUCCEEDED(client.AddGroup(name, rate, active, &group, &revised)));
        return group;
    }
    DWORD AddGroup(const std::u16string& name, DWORD rate, bool active = true) {
        return AddGroup(m_client, name, rate, active);
    }
    std::vector<DWORD> Add(DWORD group, const std::vector<std::u16string>& ids, bool active = true) {
        return AddAccepted(m_client, group, ids, active);
    }
    void Remove(DWORD group, const std::vector<DWORD>& items) {
        std::vector<HRESULT> errors;
        EXPECT_EQ(m_client.RemoveItems(group, items, &errors), S_OK);
    }

    static std::u16string Item(const SqliteDataSource& db,
                               const std::u16string& rest = u"Point7.Pressure Line 2.VAL") {
        return db.DsnW() + u"." + rest;
    }
    static CDBRuntime& Runtime(const SqliteDataSource& db) {
        return *CSingleVectors::GetInstance()->FindRuntime(db.DsnW().c_str());
    }
    // The periods the two databases' passes are armed with.
    std::pair<DWORD, DWORD> Periods() const {
        return {Runtime(m_first).dwPeriod.load(), Runtime(m_second).dwPeriod.load()};
    }
    static std::uint64_t Passes(const SqliteDataSource& db) { return Runtime(db).m_stats.Get().passes; }
    // Waits for this many more whole passes of the database.
    static bool MorePasses(const SqliteDataSource& db, std::uint64_t more) {
        const std::uint64_t target = Passes(db) + more;
        return WaitUntil([&] { return Passes(db) >= target; });
    }

    SqliteDataSource m_first, m_second;
    InProcessServer m_server;
    DAClient m_client;
};

// Each database follows the group that holds its items, observed in its
// passes: while one at 50 ms makes ten, the one at an hour makes none after
// its first; groups that ask nothing of it (empty, or all refused) change nothing.
TEST_F(TwoDatabases, EachPollsAtTheRateOfItsOwnGroupAndRefusedItemsAskNothing) {
    const DWORD fast = AddGroup(u"fast", kFast);
    const DWORD slow = AddGroup(u"slow", kHour);
    Add(fast, {Item(m_first)});
    Add(slow, {Item(m_second)});
    EXPECT_EQ(Periods(), std::make_pair(kFast, kHour));

    const DWORD refusing = AddGroup(u"refusing", 10);
    std::vector<DAItemResult> results;
    m_client.AddItems(
        refusing,
        {DAItemDef{Item(m_second, u"Nowhere.Pressure Line 2.VAL")}, DAItemDef{Item(m_second), u"", VT_BSTR}},
        &results);
    EXPECT_EQ(results.at(0).error, OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(results.at(1).error, OPC_E_BADTYPE);
    AddGroup(u"empty", 10);
    EXPECT_EQ(Periods(), std::make_pair(kFast, kHour));

    ASSERT_TRUE(WaitUntil([&] { return Passes(m_second) >= 1; }));
    const std::uint64_t slowPasses = Passes(m_second);
    ASSERT_TRUE(MorePasses(m_first, 10));
    EXPECT_EQ(Passes(m_second), slowPasses);
}

// A database in a fast and a slow group polls fast; once the fast group no
// longer asks (its items removed, the items or the group deactivated, the
// group removed) it is back at the slow rate, and when the fast group asks
// again its thread leaves the hour's wait at once.
TEST_F(TwoDatabases, TheFastestGroupThatAsksSetsThePeriodAndItsEndReturnsTheSlowerOne) {
    const DWORD slow = AddGroup(u"slow", kHour);
    Add(slow, {Item(m_first)});
    const DWORD fast = AddGroup(u"fast", kFast);
    std::vector<DWORD> items = Add(fast, {Item(m_first), Item(m_first, u"T1.Pressure Line 2.VAL")});
    EXPECT_EQ(Periods().first, kFast);
    ASSERT_TRUE(MorePasses(m_first, 3));

    Remove(fast, items);
    EXPECT_EQ(Periods().first, kHour);
    // The clock: the other database at 50 ms. A pass that was under way and
    // the one its timer was armed for may still end.
    Add(AddGroup(u"clock", kFast), {Item(m_second)});
    const std::uint64_t after = Passes(m_first);
    ASSERT_TRUE(MorePasses(m_second, 10));
    EXPECT_LE(Passes(m_first), after + 2);

    items = Add(fast, {Item(m_first)});
    EXPECT_EQ(Periods().first, kFast);
    EXPECT_TRUE(MorePasses(m_first, 3)) << "the thread slept on through the shorter period";

    using Step = std::function<void(bool)>;
    std::vector<HRESULT> errors;
    const std::pair<const char*, Step> steps[] = {
        {"items deactivated", [&](bool on) { m_client.SetItemsActive(fast, items, on, &errors); }},
        {"group deactivated", [&](bool on) { m_client.SetGroupActive(fast, on); }},
        {"rate slowed",
         [&](bool on) {
             DWORD revised = 0;
             m_client.SetGroupRate(fast, on ? kFast : 2 * kHour, &revised);
         }},
    };
    for (const auto& [what, step] : steps) {
        step(false);
        EXPECT_EQ(Periods().first, kHour) << what;
        step(true);
        EXPECT_EQ(Periods().first, kFast) << what;
        EXPECT_TRUE(MorePasses(m_first, 3)) << what;
    }
    EXPECT_EQ(m_client.RemoveGroup(fast), S_OK);
    EXPECT_EQ(Periods().first, kHour);
}

// A group with items of both databases sets both; inactive items and an
// inactive group ask nothing until activated.
TEST_F(TwoDatabases, AGroupOnBothDatabasesSetsBothAndInactiveOnesAskNothing) {
    const DWORD slow = AddGroup(u"slow", kHour);
    Add(slow, {Item(m_first), Item(m_second)});
    const DWORD both = AddGroup(u"both", kFast);
    Add(both, {Item(m_first), Item(m_second)});
    EXPECT_EQ(Periods(), std::make_pair(kFast, kFast));
    EXPECT_TRUE(MorePasses(m_first, 3));
    EXPECT_TRUE(MorePasses(m_second, 3));
    EXPECT_EQ(m_client.RemoveGroup(both), S_OK);
    EXPECT_EQ(Periods(), std::make_pair(kHour, kHour));

    const DWORD idle = AddGroup(u"idle", 10, /*active=*/false);
    Add(idle, {Item(m_first)});
    const DWORD dormant = AddGroup(u"dormant", 20);
    const std::vector<DWORD> items = Add(dormant, {Item(m_second)}, /*active=*/false);
    EXPECT_EQ(Periods(), std::make_pair(kHour, kHour));
    EXPECT_EQ(m_client.SetGroupActive(idle, true), S_OK);
    std::vector<HRESULT> errors;
    EXPECT_EQ(m_client.SetItemsActive(dormant, items, true, &errors), S_OK);
    EXPECT_EQ(Periods(), std::make_pair(DWORD{10}, DWORD{20}));
}

// The kit says which tag a removed item was of, not which item: of the same
// tag twice in a group, one active, removing the active one may leave the
// group asking until the other's next change, never past it.
TEST_F(TwoDatabases, TheSameTagTwiceInAGroupNeverLeavesItAskingForGood) {
    Add(AddGroup(u"slow", kHour), {Item(m_first)});
    const DWORD fast = AddGroup(u"fast", kFast);
    const std::vector<DWORD> twice = Add(fast, {Item(m_first), Item(m_first)});
    std::vector<HRESULT> errors;
    m_client.SetItemsActive(fast, {twice[1]}, false, &errors);
    EXPECT_EQ(Periods().first, kFast);
    Remove(fast, {twice[0]});
    m_client.SetItemsActive(fast, {twice[1]}, true, &errors);
    EXPECT_EQ(Periods().first, kFast);
    m_client.SetItemsActive(fast, {twice[1]}, false, &errors);
    EXPECT_EQ(Periods().first, kHour);
    m_client.SetItemsActive(fast, {twice[1]}, true, &errors);
    Remove(fast, {twice[1]});
    EXPECT_EQ(Periods().first, kHour);
}

// Group names are each connection's own: a second client's group of the same
// name neither takes over the first one's rate nor ends it.
TEST_F(TwoDatabases, GroupsOfTheSameNameOnTwoConnectionsAreTwoGroups) {
    Add(AddGroup(u"g", kFast), {Item(m_first)});
    {
        DAClient other;
        const DWORD theirs = AddGroup(other, u"g", kHour);
        AddAccepted(other, theirs, {Item(m_first), Item(m_second)});
        EXPECT_EQ(Periods(), std::make_pair(kFast, kHour));
        DWORD revised = 0;
        other.SetGroupRate(theirs, 2 * kHour, &revised);
        EXPECT_EQ(Periods(), std::make_pair(kFast, 2 * kHour));
    }
    // The other client is gone with its group.
    EXPECT_EQ(Periods(), std::make_pair(kFast, CSingleVectors::kDefaultPollPeriodMs));
    EXPECT_TRUE(MorePasses(m_first, 3));
}

}  // namespace
