// HistoryRead over a PostgreSQL archive. While the server is down, a node whose
// archive could not be read is Bad (BadNoCommunication), never an empty Good
// result, which is what a channel without rows gives (GoodNoData). Many reads
// of many nodes at once share one database connection.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "opcua/encoding/ua_history_codec.h"
#include "opcua/server/ua_server.h"
#include "tests/opcua/history_test_client.h"
#include "tests/support/installed_server.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"
#include "tests/support/server_fixture.h"
#include "tests/support/slow_database.h"

namespace {

using namespace opcua;
using opcua_test::HistoryTestClient;
using orvet::test::InProcessServer;
using orvet::test::PostgresServer;
using orvet::test::Widen;
using namespace std::chrono_literals;

const bool kZoneSet = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

DateTime March15Utc(WORD hour) {
    SYSTEMTIME st{};
    st.wYear = 2024;
    st.wMonth = 3;
    st.wDay = 15;
    st.wHour = hour;
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return static_cast<DateTime>(FileTimeToTicks(ft));
}

class HistoryOnPostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kZoneSet);
        std::string why;
        m_pg = PostgresServer::Start(&why);
        if (!m_pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
        ASSERT_EQ(PrepareArchive(&m_dsn), "");
        m_app = std::make_unique<InProcessServer>(std::vector<orvet::test::ConfiguredDatabase>{
            {Widen(m_dsn), Widen(m_pg->Login()), Widen(m_pg->Password())}});
        ASSERT_TRUE(m_app->LoadResult());
        ServerConfig config;
        config.makeClient = [] { return std::make_unique<DAClient>(); };
        config.makeHistoryClient = [] { return std::make_unique<HDAClient>(); };
        m_server = std::make_unique<UaServer>(std::move(config));
        m_client = std::make_unique<HistoryTestClient>(*m_server);
        ASSERT_EQ(m_client->OpenSession(), status::Good);
    }
    void TearDown() override {
        m_client.reset();
        m_server.reset();
        m_app.reset();
    }

    // The data source the server reads history from, in *dsn; "" or the error.
    virtual std::string PrepareArchive(std::string* dsn) {
        *dsn = m_pg->Dsn();
        return "";
    }

    NodeId Item(const std::string& rest) const { return NodeId::String(1, m_dsn + "." + rest); }

    // One raw read over 2024-03-15 07:00-11:00 UTC (or another window) of every node.
    std::vector<DecodedHistoryResult> Read(const std::vector<NodeId>& nodes) {
        return Read(*m_client, nodes, March15Utc(7), March15Utc(11));
    }
    static std::vector<DecodedHistoryResult> Read(HistoryTestClient& client, const std::vector<NodeId>& nodes,
                                                  DateTime start, DateTime end) {
        ReadRawModifiedDetails details;
        details.startTime = start;
        details.endTime = end;
        HistoryReadRequest request;
        request.historyReadDetails = EncodeHistoryReadDetails(details);
        request.timestampsToReturn = static_cast<std::int32_t>(TimestampsToReturn::Source);
        for (const NodeId& n : nodes) request.nodesToRead.push_back({n, {}, {}, {}});
        std::vector<DecodedHistoryResult> results;
        EXPECT_EQ(client.HistoryRead(request, &results), status::Good);
        EXPECT_EQ(results.size(), nodes.size());
        return results;
    }

    std::unique_ptr<PostgresServer> m_pg;
    std::string m_dsn;
    std::unique_ptr<InProcessServer> m_app;
    std::unique_ptr<UaServer> m_server;
    std::unique_ptr<HistoryTestClient> m_client;
};

TEST_F(HistoryOnPostgresTest, ANodeWhoseArchiveCannotBeReadIsBadAndAnEmptyArchiveIsGoodNoData) {
    const NodeId withRows = Item("Point7.Pressure Line 2.VAL");
    const NodeId withoutRows = Item("T1.Pressure Line 2.VAL");
    auto up = Read({withRows, withoutRows});
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].statusCode, status::Good);
    EXPECT_EQ(up[0].dataValues.size(), 3u);
    EXPECT_EQ(up[1].statusCode, status::GoodNoData);

    ASSERT_TRUE(m_pg->Stop());
    for (const DecodedHistoryResult& r : Read({withRows, withoutRows}))
        EXPECT_EQ(r.statusCode, status::BadNoCommunication);

    ASSERT_TRUE(m_pg->Restart());
    auto again = Read({withRows, withoutRows});
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].dataValues.size(), 3u);
    EXPECT_EQ(again[1].statusCode, status::GoodNoData);
}

// The same archive in a database whose history queries after the first few
// wait at a gate that never opens: a read is held there, partway through its
// nodes, for as long as the test needs.
class HistoryOnHeldPostgresTest : public HistoryOnPostgresTest {
protected:
    static constexpr const char* kHeldDatabase = "telemetry_held_history";
    // A node's read asks a few queries; these let several nodes through.
    static constexpr unsigned kQueriesLetThrough = 40;

    std::string PrepareArchive(std::string* dsn) override {
        return MakeGatedDatabase(*m_pg, kHeldDatabase, "HARHIV", dsn, kQueriesLetThrough);
    }
};

// The server stops while a read of many nodes is held at the database: each
// node has either its rows or a Bad status, never an empty Good answer.
TEST_F(HistoryOnHeldPostgresTest, AServerStoppedDuringAManyNodeReadLeavesNoNodeEmptyAndGood) {
    constexpr std::size_t kNodes = 1000;
    const NodeId withRows = Item("Point7.Pressure Line 2.VAL");
    const std::vector<NodeId> nodes(kNodes, withRows);
    std::thread stopper([&] {
        EXPECT_TRUE(orvet::test::WaitUntil(
            [&] { return orvet::test::GateHoldsAQuery(*m_pg, kHeldDatabase).value_or(false); }, 60s))
            << "the read never reached the held query";
        EXPECT_TRUE(m_pg->Stop());
    });
    const auto results = Read(nodes);
    stopper.join();
    int good = 0, bad = 0;
    for (const DecodedHistoryResult& r : results) {
        if (r.statusCode == status::Good && r.dataValues.size() == 3u) {
            ++good;
        } else {
            EXPECT_EQ(r.statusCode, status::BadNoCommunication)
                << "with " << r.dataValues.size() << " values";
            ++bad;
        }
    }
    EXPECT_EQ(good + bad, static_cast<int>(kNodes));
    EXPECT_GT(good, 0) << "no node was read before the server stopped";
    EXPECT_GT(bad, 0) << "the read ended before the server stopped";
}

// Sessions the PostgreSQL server has seen for its telemetry database so far.
long Logins(const PostgresServer& pg) {
    const auto value =
        pg.QueryValue("SELECT sessions FROM pg_stat_database WHERE datname = '" + pg.Database() + "'");
    return value ? std::stol(*value) : -1;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long OpenDescriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Four clients each read 1,000 nodes over a ten-second window at once. The
// reads log in once between them (not once a node), and a client reading
// values meanwhile gets every answer promptly.
TEST_F(HistoryOnPostgresTest, FourReadsOfAThousandNodesLogInOnceEachAndAValueReaderIsServedThroughout) {
    constexpr int kAttackers = 4;
    constexpr std::size_t kNodes = 1000;
    const NodeId withRows = Item("Point7.Pressure Line 2.VAL");
    const std::vector<NodeId> nodes(kNodes, withRows);
    // The window holds the 10:00 local sample (09:00 UTC) and nothing else.
    const DateTime start = March15Utc(9) - 5 * 10'000'000LL, end = March15Utc(9) + 5 * 10'000'000LL;
    (void)Read({withRows});  // the first connection, and the state the counts start from
    const long loginsBefore = Logins(*m_pg);
    const long fdBefore = OpenDescriptors(), rssBefore = ResidentKiB();

    std::vector<std::unique_ptr<HistoryTestClient>> attackers;
    for (int i = 0; i < kAttackers; ++i) {
        attackers.push_back(std::make_unique<HistoryTestClient>(*m_server, 20 + i));
        ASSERT_EQ(attackers.back()->OpenSession(), status::Good);
    }
    std::atomic<int> running{kAttackers};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (auto& attacker : attackers) {
        threads.emplace_back([&, client = attacker.get()] {
            for (const DecodedHistoryResult& r : Read(*client, nodes, start, end))
                if (r.statusCode != status::Good || r.dataValues.size() != 1u) ++wrong;
            --running;
        });
    }
    // The value reader, until the attack is over.
    HistoryTestClient reader(*m_server, 40);
    ASSERT_EQ(reader.OpenSession(), status::Good);
    ReadValueId value;
    value.nodeId = withRows;
    value.attributeId = 13;  // Value
    std::chrono::steady_clock::duration slowest{};
    int answered = 0;
    long fdPeak = fdBefore, rssPeak = rssBefore;
    while (running.load() > 0) {
        const auto asked = std::chrono::steady_clock::now();
        if (reader.Read({value}).size() == 1u) ++answered;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        fdPeak = std::max(fdPeak, OpenDescriptors());
        rssPeak = std::max(rssPeak, ResidentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& t : threads) t.join();
    attackers.clear();
    const long loginsAfter = Logins(*m_pg);
    const long fdAfter = OpenDescriptors(), rssAfter = ResidentKiB();
    std::printf(
        "logins %ld; descriptors %ld -> peak %ld -> %ld; RSS KiB %ld -> peak %ld -> %ld; "
        "value reads %d, slowest %lld ms\n",
        loginsAfter - loginsBefore, fdBefore, fdPeak, fdAfter, rssBefore, rssPeak, rssAfter, answered,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));

    EXPECT_EQ(wrong.load(), 0);
    // Each read borrows a connection for its nodes (the warm-up's is kept); the
    // polling thread that the value reads start may log in once too.
    EXPECT_LE(loginsAfter - loginsBefore, kAttackers + 1);
    EXPECT_GT(answered, 0);
    EXPECT_LT(slowest, std::chrono::seconds(2));
    EXPECT_LE(fdAfter, fdBefore + 4) << "descriptors were left open";
}

}  // namespace
