// The real server end to end: orvet-opcserver as a child process in main mode,
// installed in a folder of its own with Orvet.cfg beside it, on SQLite and
// PostgreSQL telemetry databases, and node-opcua clients (trace_session.js)
// that write down what they see while the test appends archive rows, stops the
// database server or restarts the OPC server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "model/records.h"
#include "opcua/transport/net.h"
#include "platform/odbc.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/firebird_server.h"
#include "tests/support/installed_server.h"
#include "tests/support/node_clients.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvet::test::ChildProcess;
using orvet::test::ExitStatus;
using orvet::test::FirebirdDatabase;
using orvet::test::FirebirdServer;
using orvet::test::InstalledServer;
using orvet::test::OdbcTestEnvironment;
using orvet::test::PostgresServer;
using orvet::test::SqliteDataSource;
using orvet::test::WaitUntil;

namespace {

const fs::path kClientDir = ORVET_OPCUA_CLIENT_DIR;

// The fixture's items below its database, with the folders a client browses
// through (point, then parameter part) and the latest OZARHIV row of each:
// DDATE is local time of Europe/Berlin (UTC+1 in March), the source time
// stamp UTC. Channels without a row read as 0, good, at the zero time.
struct FixtureItem {
    const char* point;
    const char* parameter;
    double value;
    const char* sourceTimestamp;  // as the client prints it
};
const FixtureItem kFixtureItems[] = {
    {"Т1", "Температура Ввод1", 20.0, "2024-03-15T11:00:00.000Z"},
    {"Т1", "Давлвх Ввод1", 20.0, "2024-03-15T11:00:00.000Z"},
    {"Т1", "Расход Ввод1", 20.0, "2024-03-15T11:00:00.000Z"},
    {"Point7", "Pressure Line 2", 4.5, "2024-03-15T09:05:00.000Z"},
    {"Point7", "Температура Line 3", 0.0, nullptr},
    {"Point7", "Давлвх Line 3", 0.0, nullptr},
    {"Point7", "Расход Line 3", 0.0, nullptr},
    {"T1", "Pressure Line 2", 101.0, "2024-03-15T09:00:00.000Z"},
    {"T10", "Pressure Line 2", 110.0, "2024-03-15T09:00:00.000Z"},
    {"НасоснаяЮг", "Уровень Резерв", -1.25, "2024-03-15T07:00:00.000Z"},
    {"Склад", "Pressure", 0.0, nullptr},
    {"Склад", "Pressure Вход", 0.0, nullptr},
};

std::string ItemId(const std::string& database, const FixtureItem& item) {
    return database + "." + item.point + "." + item.parameter + ".VAL";
}
std::string NodeId(const std::string& itemId) {
    return "ns=1;s=" + itemId;
}
// Point7/Line 2, the item whose rows the tests append.
std::string WatchedNode(const std::string& database) {
    return NodeId(database + ".Point7.Pressure Line 2.VAL");
}

std::string FindOnPath(const std::string& program) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    std::string dir;
    while (std::getline(path, dir, ':'))
        if (fs::exists(fs::path(dir) / program)) return (fs::path(dir) / program).string();
    return {};
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One line of a trace: its kind, then its fields.
struct Event {
    std::vector<std::string> fields;
    const std::string& Kind() const { return fields.front(); }
    std::string Field(std::size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
};

bool IsChange(const Event& e, const std::string& node, const std::string& value, const std::string& status) {
    return e.Kind() == "change" && e.Field(1) == node && (value.empty() || e.Field(2) == value) &&
           (status.empty() || e.Field(3) == status);
}

// A node-opcua client of trace_session.js; it ends properly on Close().
class TraceClient {
public:
    TraceClient(const fs::path& folder, const std::string& label, const std::string& url,
                std::vector<std::string> flags)
        : m_events(folder / (label + ".events")) {
        std::vector<std::string> argv = {FindOnPath("node"), (kClientDir / "trace_session.js").string(),
                                         "--endpoint",       url,
                                         "--events",         m_events.string(),
                                         "--seconds",        "100"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        fs::remove(m_events);
        m_process = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, kClientDir);
    }

    // The complete lines written so far.
    std::vector<Event> Events() const {
        std::vector<Event> events;
        std::stringstream text(ReadWhole(m_events));
        std::string line;
        while (std::getline(text, line)) {
            if (text.eof()) break;  // no newline yet: still being written
            Event e;
            std::stringstream fields(line);
            for (std::string field; std::getline(fields, field, '\t');) e.fields.push_back(field);
            if (!e.fields.empty()) events.push_back(std::move(e));
        }
        return events;
    }

    // The position of the first event from `from` on that matches, waiting up to `limit`.
    std::optional<std::size_t> WaitFor(const std::function<bool(const Event&)>& match,
                                       std::chrono::milliseconds limit, std::size_t from = 0) {
        std::optional<std::size_t> found;
        WaitUntil(
            [&] {
                const auto events = Events();
                for (std::size_t i = from; i < events.size() && !found; ++i)
                    if (match(events[i])) found = i;
                return found.has_value() || Ended();
            },
            limit);
        return found;
    }
    std::optional<std::size_t> WaitForKind(const std::string& kind, std::chrono::milliseconds limit,
                                           std::size_t from = 0) {
        return WaitFor([&](const Event& e) { return e.Kind() == kind; }, limit, from);
    }

    // Asks the client to close its session and end; its exit code, -1 when it did not
    // end in time (node closes slowly on a busy machine).
    int Close(std::chrono::milliseconds limit = 60s) {
        m_process->Kill(SIGINT);
        ExitStatus status;
        if (!m_process->WaitFor(limit, &status)) return -1;
        return status.exited ? status.exitCode : -1;
    }
    bool Ended() { return !m_process->Running(); }

    // For failure messages: what the client saw and said.
    std::string Transcript() const {
        std::string err = m_process->StderrText();
        if (err.size() > 3000) err = "..." + err.substr(err.size() - 3000);
        return "events of " + m_events.filename().string() + ":\n" + ReadWhole(m_events) + "stderr:\n" + err;
    }

private:
    fs::path m_events;
    std::unique_ptr<ChildProcess> m_process;
};

// The server installed as an operator would (see InstalledServer).
class RealServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string whyNot;
        ASSERT_TRUE(orvet::test::PrepareNodeClients(&whyNot)) << whyNot;
    }

    void SetUp() override {
        ASSERT_FALSE(FindOnPath("node").empty()) << "node is needed for the OPC UA clients";
        m_installed = std::make_unique<InstalledServer>(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        m_dir = m_installed->Folder();
        fs::create_directories(m_dir / "clients");
    }

    void TearDown() override {
        m_clients.clear();
        m_server = nullptr;
        m_installed.reset();
    }

public:
    struct Database {
        std::string dsn, login, password;
    };

protected:
    void ExpectBadDuringOutageAndGoodAfter(const struct Outage& outage);
    void Configure(const std::vector<Database>& databases) {
        std::vector<orvet::test::ServerDatabase> records;
        for (const Database& d : databases) records.push_back({d.dsn, d.login, d.password});
        m_installed->Configure(records);
    }

    // Main mode, as COM would start it for a client that is already asking; returns
    // once the endpoint accepts connections.
    void StartServer() {
        m_installed->Start();
        m_server = m_installed->Process();
    }

    // A client that keeps trying to connect. It is started before the server and
    // waited for until it is ready: main mode ends at its first check (after five
    // seconds) without a client, and loading node-opcua alone can take longer on a
    // busy machine.
    TraceClient& AddClient(const std::string& label, std::vector<std::string> flags) {
        m_clients.push_back(std::make_unique<TraceClient>(m_dir / "clients", label, Url(), std::move(flags)));
        EXPECT_TRUE(m_clients.back()->WaitForKind("started", 120s)) << m_clients.back()->Transcript();
        return *m_clients.back();
    }

    std::string Url() const { return m_installed->Url(); }
    std::string ServerStderr() const { return m_installed->Stderr(); }

    fs::path m_dir;
    std::unique_ptr<InstalledServer> m_installed;
    ChildProcess* m_server = nullptr;
    std::vector<std::unique_ptr<TraceClient>> m_clients;
};

TEST_F(RealServerTest, ClientBrowsesEveryItemReadsValuesIsRefusedWritesAndSeesAppendedRows) {
    SqliteDataSource db;
    Configure({{db.Dsn(), "", ""}});
    TraceClient& client = AddClient("full", {"--read", "--write", "--subscribe"});
    StartServer();
    ASSERT_TRUE(client.WaitForKind("subscribed", 60s)) << client.Transcript();

    const std::vector<Event> seen = client.Events();
    auto all = [&](const std::string& kind) {
        std::vector<Event> out;
        for (const Event& e : seen)
            if (e.Kind() == kind) out.push_back(e);
        return out;
    };
    // The endpoint offered is the address the client used.
    const auto endpoints = all("endpoint");
    ASSERT_EQ(endpoints.size(), 1u) << client.Transcript();
    EXPECT_EQ(endpoints[0].Field(1), Url());

    // Objects → database → point → parameter, every item of the fixture and nothing else.
    std::map<std::string, std::string> browsed;  // node id → browse path
    for (const Event& e : all("variable")) browsed[e.Field(1)] = e.Field(2);
    std::set<std::string> folders;
    for (const Event& e : all("folder")) folders.insert(e.Field(2));
    ASSERT_EQ(browsed.size(), std::size(kFixtureItems)) << client.Transcript();
    for (const FixtureItem& item : kFixtureItems) {
        const std::string node = NodeId(ItemId(db.Dsn(), item));
        EXPECT_EQ(browsed[node], "Objects/" + db.Dsn() + "/" + item.point + "/" + item.parameter) << node;
        EXPECT_TRUE(folders.count("Objects/" + db.Dsn() + "/" + item.point)) << item.point;
    }
    EXPECT_TRUE(folders.count("Objects/" + db.Dsn()));

    // Values, status and time stamps of the archive's latest rows.
    std::map<std::string, Event> reads;
    for (const Event& e : all("read")) reads[e.Field(1)] = e;
    for (const FixtureItem& item : kFixtureItems) {
        const std::string node = NodeId(ItemId(db.Dsn(), item));
        ASSERT_TRUE(reads.count(node)) << node << "\n" << client.Transcript();
        const Event& r = reads[node];
        EXPECT_DOUBLE_EQ(std::stod(r.Field(2)), item.value) << node;
        EXPECT_EQ(r.Field(3), "Good") << node;
        if (item.sourceTimestamp != nullptr) {
            EXPECT_EQ(r.Field(4), item.sourceTimestamp) << node;
        }
        EXPECT_NE(r.Field(5), "-") << "no server time stamp: " << node;
    }
    const auto writes = all("write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].Field(2), "BadNotWritable");

    // Rows appended while the client watches arrive as changes.
    const std::string watched = WatchedNode(db.Dsn());
    ASSERT_TRUE(client.WaitFor([&](const Event& e) { return IsChange(e, watched, "4.5", "Good"); }, 10s))
        << client.Transcript();
    ASSERT_EQ(
        db.Execute(
            "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 11:00:00', 5.25);"),
        "");
    auto first = client.WaitFor([&](const Event& e) { return IsChange(e, watched, "5.25", "Good"); }, 10s);
    ASSERT_TRUE(first) << client.Transcript();
    EXPECT_EQ(client.Events()[*first].Field(4), "2024-03-15T10:00:00.000Z");
    ASSERT_EQ(
        db.Execute(
            "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 11:30:00', 6.75);"),
        "");
    auto second =
        client.WaitFor([&](const Event& e) { return IsChange(e, watched, "6.75", "Good"); }, 10s, *first);
    ASSERT_TRUE(second) << client.Transcript();
    EXPECT_EQ(client.Events()[*second].Field(4), "2024-03-15T10:30:00.000Z");

    // A clean close; with it the last client is gone and main mode ends by
    // itself, well before the 20 s session timeout a vanished client would cost.
    ASSERT_EQ(client.Close(), 0) << client.Transcript();
    const auto closed = std::chrono::steady_clock::now();
    ExitStatus status;
    ASSERT_TRUE(m_server->WaitFor(12s, &status)) << "the server still runs after its last client";
    const double after = Seconds(std::chrono::steady_clock::now() - closed);
    EXPECT_TRUE(status.exited && status.exitCode == 0) << ServerStderr();
    EXPECT_LT(after, 10.5);
    RecordProperty("seconds_from_close_to_exit", std::to_string(after));
}

// A database server that the test stops and restarts under the running OPC
// server, and a way to append a row to its archive.
struct Outage {
    RealServerTest::Database database;
    std::function<bool()> stop;
    std::function<bool()> restart;
    std::function<std::string(const std::string& sql)> execute;
};

void RealServerTest::ExpectBadDuringOutageAndGoodAfter(const Outage& outage) {
    const std::string& dsn = outage.database.dsn;
    Configure({outage.database});
    TraceClient& client = AddClient("outage", {"--subscribe"});
    StartServer();
    ASSERT_TRUE(client.WaitForKind("subscribed", 60s)) << client.Transcript();

    std::vector<std::string> nodes;
    for (const FixtureItem& item : kFixtureItems) nodes.push_back(NodeId(ItemId(dsn, item)));
    // Every item's latest status from event `from` on is `status`.
    auto allNow = [&](const std::string& status, std::size_t from) {
        const auto events = client.Events();
        for (const std::string& node : nodes) {
            std::string last;
            for (std::size_t i = from; i < events.size(); ++i)
                if (IsChange(events[i], node, "", "")) last = events[i].Field(3);
            if (last != status) return false;
        }
        return true;
    };
    ASSERT_TRUE(WaitUntil([&] { return allNow("Good", 0); }, 10s)) << client.Transcript();

    // Counted before the stop: the first Bad values can arrive while it runs.
    const std::size_t stopped = client.Events().size();
    ASSERT_TRUE(outage.stop());
    EXPECT_TRUE(WaitUntil([&] { return allNow("Bad", stopped); }, 15s)) << client.Transcript();

    const std::size_t restarted = client.Events().size();
    ASSERT_TRUE(outage.restart());
    EXPECT_TRUE(WaitUntil([&] { return allNow("Good", restarted); }, 15s)) << client.Transcript();
    const std::string watched = WatchedNode(dsn);
    EXPECT_TRUE(
        client.WaitFor([&](const Event& e) { return IsChange(e, watched, "4.5", "Good"); }, 1s, restarted));

    // And the restarted database's new rows come through.
    ASSERT_EQ(outage.execute(
                  "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 11:00:00', 7.5)"),
              "");
    EXPECT_TRUE(
        client.WaitFor([&](const Event& e) { return IsChange(e, watched, "7.5", "Good"); }, 10s, restarted))
        << client.Transcript();
    EXPECT_EQ(client.Close(), 0) << client.Transcript();
}

TEST_F(RealServerTest, DiagnosticsShowWhichDatabaseIsDownAndWhenItIsBack) {
    std::string whyNot;
    std::unique_ptr<PostgresServer> pg = PostgresServer::Start(&whyNot);
    if (!pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", whyNot);
    SqliteDataSource other;
    Configure({{pg->Dsn(), pg->Login(), pg->Password()}, {other.Dsn(), "", ""}});
    TraceClient& client = AddClient("diagnostics", {"--subscribe", "--diagnostics", "200"});
    StartServer();
    ASSERT_TRUE(client.WaitForKind("subscribed", 60s)) << client.Transcript();

    // diagnostics DATABASE STATE LAST_POLL PASS_MS OVERRUNS
    auto state = [](const std::string& db, const std::string& connection) {
        return [=](const Event& e) {
            return e.Kind() == "diagnostics" && e.Field(1) == db && e.Field(2) == connection &&
                   (connection != "Connected" || e.Field(3).rfind("2", 0) == 0);  // a poll of this millennium
        };
    };
    const auto up = client.WaitFor(state(pg->Dsn(), "Connected"), 20s);
    ASSERT_TRUE(up) << client.Transcript();
    const std::string firstPoll = client.Events()[*up].Field(3);
    EXPECT_TRUE(client.WaitFor(state(other.Dsn(), "Connected"), 20s)) << "the other archive is up too";

    ASSERT_TRUE(pg->Stop());
    const auto down = client.WaitFor(state(pg->Dsn(), "Down"), 20s, *up);
    ASSERT_TRUE(down) << client.Transcript();
    // The other archive stays up meanwhile.
    EXPECT_TRUE(client.WaitFor(state(other.Dsn(), "Connected"), 10s, *down)) << client.Transcript();

    ASSERT_TRUE(pg->Restart());
    const auto back = client.WaitFor(
        [&](const Event& e) { return state(pg->Dsn(), "Connected")(e) && e.Field(3) > firstPoll; }, 30s,
        *down);
    EXPECT_TRUE(back) << client.Transcript();
    EXPECT_EQ(client.Close(), 0) << client.Transcript();
}

// 625 points x 4 channels x 4 parameters: 10,000 items over 2,500 channels,
// with the archive's index and in WAL mode, so that the writer of the test and
// the server's reads go on side by side.
std::string PlantCatalogueSql() {
    return "PRAGMA journal_mode=WAL;\n"
           "CREATE INDEX OZARHIV_NPOINT_CHAN_DDATE ON OZARHIV (NPOINT, CHAN, DDATE);\n"
           "INSERT INTO POINTNAMES (ID_POINT, NAME) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
           "FROM n WHERE i < 625) SELECT i, 'P' || i FROM n;\n"
           "INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) WITH RECURSIVE c(k) AS (SELECT 1 "
           "UNION ALL SELECT k + 1 FROM c WHERE k < 4) SELECT k, ID_POINT, k, 'C' || k FROM POINTNAMES, c;\n"
           "INSERT INTO CHANKINDS (ID_CHANKIDS, NAME) WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + "
           "1 "
           "FROM c WHERE k < 4), p(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM p WHERE j < 4) SELECT k, 'A' "
           "|| "
           "j FROM c, p;\n";
}

TEST_F(RealServerTest, TenThousandItemsAtAOneSecondRateKeepUpWithTheArchive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a judgement of speed: the plain build's";
#endif
    // The archive's DDATE is local time of the server's zone.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    SqliteDataSource::Options options;
    options.extraSql = PlantCatalogueSql();
    SqliteDataSource db(options);
    CDatabase writer;
    writer.OpenWithCredentials(db.DsnW().c_str(), u"", u"", false);
    // One new row per channel, stamped with the current second.
    auto appendRows = [&](int k) {
        const std::string sql =
            "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) SELECT ID_POINT, ID_CHAN, "
            "datetime('now', 'localtime'), " +
            std::to_string(k) + " FROM CHANNAMES";
        writer.ExecuteSQL(Utf8ToUtf16(sql).c_str());
    };
    appendRows(0);
    Configure({{db.Dsn(), "", ""}});
    StartServer();

    const fs::path out = m_dir / "clients" / "lag.txt";
    ChildProcess client({FindOnPath("node"), (kClientDir / "measure_lag.js").string(), "--endpoint", Url(),
                         "--out", out.string(), "--sampling", "1000", "--seconds", "150"},
                        {}, kClientDir);
    std::atomic<bool> writing{true};
    // A batch just after each whole second, as a telemetry collector files them.
    std::thread archive([&] {
        for (int k = 1; writing; ++k) {
            const auto now = std::chrono::system_clock::now();
            const auto next = std::chrono::ceil<std::chrono::seconds>(now) + 50ms;
            std::this_thread::sleep_until(next);
            appendRows(k);
        }
    });
    struct Lag {
        long ms;
        long seen;
    };
    auto lags = [&] {
        std::vector<Lag> all;
        std::stringstream text(ReadWhole(out));
        std::string kind;
        for (std::string line; std::getline(text, line);) {
            std::stringstream fields(line);
            Lag lag{};
            if (fields >> kind >> lag.ms >> lag.seen && kind == "lag") all.push_back(lag);
        }
        return all;
    };
    // Every item the client subscribed (the plant's and the fixture's own;
    // one subscription takes them all) has had a value.
    auto subscribedCount = [&] {
        std::stringstream text(ReadWhole(out));
        std::string kind;
        long count = -1;
        for (std::string line; std::getline(text, line);) {
            std::stringstream fields(line);
            if (fields >> kind >> count && kind == "subscribed") return count;
        }
        return -1L;
    };
    auto allSeen = [&] {
        const auto all = lags();
        const long subscribed = subscribedCount();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (subscribed >= 10000 && all[i].seen == subscribed) return std::optional<std::size_t>(i);
        return std::optional<std::size_t>();
    };
    const bool subscribed = WaitUntil([&] { return allSeen().has_value() || !client.Running(); }, 120s);
    std::optional<std::size_t> from = allSeen();
    // Fifteen seconds of figures once every item has had a value.
    if (subscribed && from) WaitUntil([&] { return lags().size() >= *from + 15 || !client.Running(); }, 60s);
    writing = false;
    archive.join();
    client.Kill(SIGTERM);
    ASSERT_TRUE(from) << ReadWhole(out) << client.StderrText() << ServerStderr();
    std::vector<long> window;
    const auto all = lags();
    for (std::size_t i = *from + 2; i < all.size(); ++i) window.push_back(all[i].ms);
    ASSERT_GE(window.size(), 10u) << ReadWhole(out);
    std::sort(window.begin(), window.end());
    const long median = window[window.size() / 2], worst = window.back();
    std::printf("oldest item behind the wall clock over %zu s: median %ld ms, max %ld ms\n", window.size(),
                median, worst);
    // The archive's newest row is up to 1.05 s old itself (a batch just after
    // each second, stamped with that second); on top of it, the 1 s rate, a
    // pass, and the subscription's sampling at the same 1 s rate. Passes back
    // to back over every tree node used to leave items minutes behind.
    EXPECT_LE(worst, 1050 + 1000 + 1000 + 1000 + 3000) << "with three seconds' slack for a busy machine";
}

TEST_F(RealServerTest, ValuesGoBadWhilePostgresIsDownAndGoodAfterItsRestart) {
    std::string whyNot;
    std::unique_ptr<PostgresServer> pg = PostgresServer::Start(&whyNot);
    if (!pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", whyNot);
    ExpectBadDuringOutageAndGoodAfter(Outage{{pg->Dsn(), pg->Login(), pg->Password()},
                                             [&] { return pg->Stop(); },
                                             [&] { return pg->Restart(); },
                                             [&](const std::string& sql) { return pg->RunSql(sql + ";"); }});
}

TEST_F(RealServerTest, ValuesGoBadWhileTheFirebirdServerIsDownAndGoodAfterItsRestart) {
    std::string whyNot;
    std::unique_ptr<FirebirdServer> fb = FirebirdServer::Start(&whyNot);
    if (!fb) ORVET_SKIP_WITHOUT_SERVER("Firebird", whyNot);
    ExpectBadDuringOutageAndGoodAfter(Outage{{fb->Dsn(), fb->Login(), fb->Password()},
                                             [&] { return fb->Stop(); },
                                             [&] { return fb->Restart(); },
                                             [&](const std::string& sql) {
                                                 return orvet::test::ExecuteOnDataSource(
                                                     fb->Dsn(), fb->Login(), fb->Password(), {sql});
                                             }});
}

// A Firebird archive file that the OPC server (embedded engine) reads while the
// test appends rows to it through the driver from this process.
TEST_F(RealServerTest, ClientReadsAFirebirdArchiveFileAndSeesAppendedRows) {
    FirebirdDatabase db;
    Configure({{db.Dsn(), "SYSDBA", ""}});
    TraceClient& client = AddClient("firebird", {"--read", "--subscribe"});
    StartServer();
    ASSERT_TRUE(client.WaitForKind("subscribed", 60s)) << client.Transcript();
    std::map<std::string, Event> reads;
    for (const Event& e : client.Events())
        if (e.Kind() == "read") reads[e.Field(1)] = e;
    for (const FixtureItem& item : kFixtureItems) {
        const std::string node = NodeId(ItemId(db.Dsn(), item));
        ASSERT_TRUE(reads.count(node)) << node << "\n" << client.Transcript();
        EXPECT_DOUBLE_EQ(std::stod(reads[node].Field(2)), item.value) << node;
        EXPECT_EQ(reads[node].Field(3), "Good") << node;
        if (item.sourceTimestamp != nullptr) {
            EXPECT_EQ(reads[node].Field(4), item.sourceTimestamp) << node;
        }
    }
    const std::string watched = WatchedNode(db.Dsn());
    ASSERT_TRUE(client.WaitFor([&](const Event& e) { return IsChange(e, watched, "4.5", "Good"); }, 10s))
        << client.Transcript();
    ASSERT_EQ(
        orvet::test::ExecuteOnDataSource(
            db.Dsn(), "SYSDBA", "",
            {"INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 11:00:00', 5.25)"}),
        "");
    auto change = client.WaitFor([&](const Event& e) { return IsChange(e, watched, "5.25", "Good"); }, 10s);
    ASSERT_TRUE(change) << client.Transcript();
    EXPECT_EQ(client.Events()[*change].Field(4), "2024-03-15T10:00:00.000Z");
    EXPECT_EQ(client.Close(), 0) << client.Transcript();
}

TEST_F(RealServerTest, TenClientsAtOnceAndMainModeEndsOnlyAfterTheLastHasClosed) {
    SqliteDataSource db;
    Configure({{db.Dsn(), "", ""}});
    constexpr int kClients = 10;
    for (int i = 0; i < kClients; ++i) AddClient("c" + std::to_string(i), {"--read", "--subscribe"});
    StartServer();
    for (auto& c : m_clients) ASSERT_TRUE(c->WaitForKind("subscribed", 45s)) << c->Transcript();

    // One appended row reaches every client through its own subscription.
    const std::string watched = WatchedNode(db.Dsn());
    ASSERT_EQ(
        db.Execute(
            "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 11:00:00', 8.5);"),
        "");
    for (auto& c : m_clients) {
        EXPECT_TRUE(c->WaitFor([&](const Event& e) { return IsChange(e, watched, "8.5", "Good"); }, 10s))
            << c->Transcript();
        std::size_t reads = 0;
        for (const Event& e : c->Events()) reads += e.Kind() == "read" && e.Field(3) == "Good";
        EXPECT_EQ(reads, std::size(kFixtureItems)) << c->Transcript();
    }

    // Nine leave; one client is enough to keep main mode running past its checks.
    for (int i = 1; i < kClients; ++i) EXPECT_EQ(m_clients[i]->Close(), 0) << m_clients[i]->Transcript();
    std::this_thread::sleep_for(7s);
    ASSERT_TRUE(m_server->Running()) << "the server ended while a client was connected\n" << ServerStderr();
    for (const Event& e : m_clients[0]->Events()) EXPECT_NE(e.Kind(), "lost") << m_clients[0]->Transcript();

    ASSERT_EQ(m_clients[0]->Close(), 0) << m_clients[0]->Transcript();
    const auto closed = std::chrono::steady_clock::now();
    ExitStatus status;
    ASSERT_TRUE(m_server->WaitFor(12s, &status)) << "the server still runs after its last client";
    const double after = Seconds(std::chrono::steady_clock::now() - closed);
    EXPECT_TRUE(status.exited && status.exitCode == 0) << ServerStderr();
    EXPECT_LT(after, 10.5);
    RecordProperty("seconds_from_last_close_to_exit", std::to_string(after));
}

TEST_F(RealServerTest, ClientGetsItsItemsBackAfterTheServerProcessIsRestarted) {
    SqliteDataSource db;
    Configure({{db.Dsn(), "", ""}});
    TraceClient& client = AddClient("reconnect", {"--subscribe"});
    StartServer();
    const std::string watched = WatchedNode(db.Dsn());
    ASSERT_TRUE(client.WaitFor([&](const Event& e) { return IsChange(e, watched, "4.5", "Good"); }, 60s))
        << client.Transcript();

    // The process dies with the client's session and subscription in it.
    m_server->Kill(SIGKILL);
    ASSERT_TRUE(m_server->WaitFor(5s));
    ASSERT_TRUE(client.WaitForKind("lost", 10s)) << client.Transcript();
    ASSERT_EQ(
        db.Execute(
            "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 11:00:00', 9.25);"),
        "");
    StartServer();

    // Back on a new session, with the same items, and the row added meanwhile.
    const auto back = client.WaitForKind("reconnected", 60s);
    ASSERT_TRUE(back) << client.Transcript();
    EXPECT_TRUE(
        client.WaitFor([&](const Event& e) { return IsChange(e, watched, "9.25", "Good"); }, 15s, *back))
        << client.Transcript();
    auto itemsBack = [&] {
        std::set<std::string> nodes;
        const auto events = client.Events();
        for (std::size_t i = *back; i < events.size(); ++i)
            if (events[i].Kind() == "change") nodes.insert(events[i].Field(1));
        return nodes.size();
    };
    EXPECT_TRUE(WaitUntil([&] { return itemsBack() == std::size(kFixtureItems); }, 5s))
        << client.Transcript();
    EXPECT_EQ(client.Close(), 0) << client.Transcript();
}

// Adding an item that is already active (here held by the session's read
// group; the same with another client's subscription) keeps its tag's archive
// time: the new subscription's first notification carries the row's time.
TEST_F(RealServerTest, SubscriptionToAnItemAlreadyReadGetsTheArchiveTimeStamp) {
    SqliteDataSource db;
    Configure({{db.Dsn(), "", ""}});
    TraceClient& client = AddClient("stamp", {"--read", "--subscribe"});
    StartServer();
    const std::string watched = WatchedNode(db.Dsn());
    ASSERT_TRUE(client.WaitFor([&](const Event& e) { return IsChange(e, watched, "4.5", "Good"); }, 60s))
        << client.Transcript();
    std::this_thread::sleep_for(1s);  // several polls
    std::string last;
    for (const Event& e : client.Events())
        if (IsChange(e, watched, "", "")) last = e.Field(4);
    EXPECT_EQ(last, "2024-03-15T09:05:00.000Z") << client.Transcript();
    EXPECT_EQ(client.Close(), 0);
}

}  // namespace
