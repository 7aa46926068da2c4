// A day of a thousand nodes in one HistoryRead, on a SQLite and a PostgreSQL
// archive: one sample a minute each (1,440 a node, 1,440,000 in all), far more
// than one response holds. Every node that does not fit gets a continuation
// point, and a client that pages through them gets every value once, in order.
// The zone has no daylight saving (UTC+3), so the local day is 1,440 minutes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "opcua/encoding/ua_history_codec.h"
#include "opcua/server/ua_server.h"
#include "tests/opcua/history_test_client.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_time.h"

namespace {

using namespace opcua;
using opcua_test::HistoryTestClient;
using orvet::test::ConfiguredDatabase;
using orvet::test::InProcessServer;
using orvet::test::PostgresServer;
using orvet::test::SqliteDataSource;

const bool kZoneSet = orvet::test::UseTimeZone("Europe/Moscow");

constexpr int kNodes = static_cast<int>(kMaxNodesPerHistoryRead);
constexpr int kMinutes = 1440;
constexpr int kFirstPoint = 1000;
constexpr DateTime kMinute = 600'000'000;

// 2024-03-15 00:00 Moscow time, as UTC.
DateTime DayStart() {
    return static_cast<DateTime>(FileTimeToTicks(orvet::test::UtcTime(2024, 3, 14, 21, 0)));
}

// Point kFirstPoint + p, "Day<p>", has channel 1 "Main"; its sample of minute
// m of the day is (kFirstPoint + p) * 10,000 + m.
std::string SqliteDaySql() {
    const std::string points = "WITH RECURSIVE p(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM p WHERE i < " +
                               std::to_string(kNodes - 1) + ")\n";
    return "INSERT INTO POINTNAMES (ID_POINT, NAME)\n" + points + "SELECT " + std::to_string(kFirstPoint) +
           " + i, 'Day' || i FROM p;\n"
           "INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME)\n"
           "SELECT 1, ID_POINT, 1, 'Main' FROM POINTNAMES WHERE ID_POINT >= " +
           std::to_string(kFirstPoint) +
           ";\n"
           "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)\n"
           "WITH RECURSIVE m(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM m WHERE j < " +
           std::to_string(kMinutes - 1) +
           ")\n"
           "SELECT ID_POINT, 1, datetime('2024-03-15 00:00:00', '+' || j || ' minutes'), ID_POINT * 10000 + "
           "j\n"
           "FROM POINTNAMES, m WHERE ID_POINT >= " +
           std::to_string(kFirstPoint) + ";\n";
}

std::string PostgresDaySql() {
    const std::string last = std::to_string(kNodes - 1), first = std::to_string(kFirstPoint);
    return "INSERT INTO POINTNAMES SELECT " + first + " + i, 'Day' || i FROM generate_series(0, " + last +
           ") i;\n"
           "INSERT INTO CHANNAMES SELECT 1, ID_POINT, 1, 'Main' FROM POINTNAMES WHERE ID_POINT >= " +
           first +
           ";\n"
           "INSERT INTO HARHIV SELECT ID_POINT, 1, TIMESTAMP '2024-03-15 00:00:00' + j * INTERVAL '1 "
           "minute', "
           "ID_POINT * 10000 + j FROM POINTNAMES, generate_series(0, " +
           std::to_string(kMinutes - 1) + ") j WHERE ID_POINT >= " + first + ";\n";
}

enum class Archive { Sqlite, Postgres };

class HistoryPagingTest : public ::testing::TestWithParam<Archive> {
protected:
    void SetUp() override {
        ASSERT_TRUE(kZoneSet);
        ConfiguredDatabase source;
        if (GetParam() == Archive::Sqlite) {
            SqliteDataSource::Options options;
            options.extraSql = SqliteDaySql();
            m_sqlite = std::make_unique<SqliteDataSource>(options);
            source = {m_sqlite->DsnW(), u"", u""};
            m_dsn = m_sqlite->Dsn();
        } else {
            std::string why;
            m_pg = PostgresServer::Start(&why);
            if (!m_pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
            ASSERT_EQ(m_pg->RunSql(PostgresDaySql()), "");
            source = {m_pg->DsnW(), orvet::test::Widen(m_pg->Login()), orvet::test::Widen(m_pg->Password())};
            m_dsn = m_pg->Dsn();
        }
        m_app = std::make_unique<InProcessServer>(std::vector<ConfiguredDatabase>{source});
        ASSERT_TRUE(m_app->LoadResult());
        MakeServer({});
    }
    void MakeServer(ServerConfig config) {
        m_client.reset();
        m_server.reset();
        m_roomPerResponse = config.historyValuesPerResponse;
        m_server = opcua_test::KitServer(std::move(config));
        m_client = std::make_unique<HistoryTestClient>(*m_server);
        ASSERT_EQ(m_client->OpenSession(), status::Good);
    }
    void TearDown() override {
        m_client.reset();
        m_server.reset();
        m_app.reset();
    }

    NodeId Node(int p) const {
        return NodeId::String(1, m_dsn + ".Day" + std::to_string(p) + ".Pressure Main.VAL");
    }
    HistoryReadRequest Request(const ExtensionObject& details) const {
        HistoryReadRequest request;
        request.historyReadDetails = details;
        request.timestampsToReturn = static_cast<std::int32_t>(TimestampsToReturn::Source);
        for (int p = 0; p < kNodes; ++p) request.nodesToRead.push_back({Node(p), {}, {}, {}});
        return request;
    }

    // The read of every node, then again with the continuation points of those
    // that did not finish, until none did. Each node's values in the order
    // they came; a failed node or request fails the test.
    std::vector<std::vector<DataValue>> PageThrough(HistoryReadRequest request, int* firstPoints,
                                                    int* responses) {
        std::vector<std::vector<DataValue>> values(kNodes);
        std::vector<int> asked(kNodes);
        for (int p = 0; p < kNodes; ++p) asked[static_cast<std::size_t>(p)] = p;
        *responses = 0;
        while (!asked.empty()) {
            std::vector<DecodedHistoryResult> results;
            EXPECT_EQ(m_client->HistoryRead(request, &results), status::Good);
            if (results.size() != asked.size()) {
                ADD_FAILURE() << results.size() << " results for " << asked.size() << " nodes";
                break;
            }
            ++*responses;
            HistoryReadRequest next = request;
            next.nodesToRead.clear();
            std::vector<int> goOn;
            std::size_t inResponse = 0;
            for (std::size_t i = 0; i < results.size(); ++i) {
                const DecodedHistoryResult& r = results[i];
                const int p = asked[i];
                EXPECT_EQ(r.statusCode, status::Good) << "node " << p << ", response " << *responses;
                auto& mine = values[static_cast<std::size_t>(p)];
                mine.insert(mine.end(), r.dataValues.begin(), r.dataValues.end());
                inResponse += r.dataValues.size();
                if (r.continuationPoint.empty()) continue;
                goOn.push_back(p);
                next.nodesToRead.push_back({Node(p), {}, {}, r.continuationPoint});
            }
            EXPECT_LE(inResponse, m_roomPerResponse);
            if (*responses == 1) *firstPoints = static_cast<int>(goOn.size());
            if (goOn.size() == asked.size() && inResponse == 0) {
                ADD_FAILURE() << "a response without values or an end";
                break;
            }
            asked = std::move(goOn);
            request = std::move(next);
        }
        return values;
    }

    // Each node's samples of every `step` minutes of the day, in order, once each.
    static void ExpectEveryMinuteOnce(const std::vector<std::vector<DataValue>>& values, int step = 1) {
        int wrongNodes = 0;
        for (int p = 0; p < kNodes; ++p) {
            const auto& mine = values[static_cast<std::size_t>(p)];
            bool right = mine.size() == static_cast<std::size_t>(kMinutes / step);
            for (std::size_t i = 0; right && i < mine.size(); ++i) {
                const int m = static_cast<int>(i) * step;
                right = mine[i].sourceTimestamp == DayStart() + m * kMinute &&
                        ScalarAsDouble(mine[i].value.scalar) == (kFirstPoint + p) * 10000.0 + m;
            }
            if (!right && ++wrongNodes <= 3)
                ADD_FAILURE() << "node " << p << ": " << mine.size() << " values, not its " << kMinutes / step
                              << " samples in order";
        }
        EXPECT_EQ(wrongNodes, 0);
    }

    std::unique_ptr<SqliteDataSource> m_sqlite;
    std::unique_ptr<PostgresServer> m_pg;
    std::string m_dsn;
    std::unique_ptr<InProcessServer> m_app;
    std::unique_ptr<UaServer> m_server;
    std::unique_ptr<HistoryTestClient> m_client;
    std::uint32_t m_roomPerResponse = 0;
};

TEST_P(HistoryPagingTest, ARawReadOfADayOfEveryNodeGivesAPointToEachUnfinishedNodeAndEveryValueOnce) {
    ReadRawModifiedDetails details;
    details.startTime = DayStart();
    details.endTime = DayStart() + kMinutes * kMinute;
    int firstPoints = 0, responses = 0;
    const auto values = PageThrough(Request(EncodeHistoryReadDetails(details)), &firstPoints, &responses);
    ExpectEveryMinuteOnce(values);
    // The nodes the first response finished; every other one went on.
    const int finishedFirst = static_cast<int>(kMaxHistoryValuesPerResponse) / kMinutes;
    EXPECT_EQ(firstPoints, kNodes - finishedFirst);
    EXPECT_EQ(responses,
              (kNodes * kMinutes + kMaxHistoryValuesPerResponse - 1) / kMaxHistoryValuesPerResponse);
    EXPECT_EQ(m_server->HistoryValuesHeld(), 0u);
}

// At-time reads keep their request's times once for all their nodes; the
// session's end lets go of what its points held. The kit reads values at given
// times one at a time, so a response holds a thousand here, and each node asks
// for four times of its day.
TEST_P(HistoryPagingTest, AnAtTimeReadGoesOnForEveryUnfinishedNodeAndHoldsItsTimesOnce) {
    ServerConfig config;
    config.historyValuesPerResponse = 1000;
    MakeServer(std::move(config));
    constexpr int kStep = kMinutes / 4;
    ReadAtTimeDetails details;
    for (int m = 0; m < kMinutes; m += kStep) details.reqTimes.push_back(DayStart() + m * kMinute);
    const HistoryReadRequest request = Request(EncodeHistoryReadDetails(details));
    std::vector<DecodedHistoryResult> first;
    ASSERT_EQ(m_client->HistoryRead(request, &first), status::Good);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(kNodes));
    int points = 0;
    for (const DecodedHistoryResult& r : first) points += !r.continuationPoint.empty();
    EXPECT_EQ(points, kNodes - 1000 / 4);
    EXPECT_EQ(m_server->HistoryValuesHeld(), details.reqTimes.size());
    EXPECT_EQ(m_client->CloseSession(), status::Good);
    EXPECT_EQ(m_server->HistoryValuesHeld(), 0u);

    ASSERT_EQ(m_client->OpenSession(), status::Good);
    int firstPoints = 0, responses = 0;
    ExpectEveryMinuteOnce(PageThrough(request, &firstPoints, &responses), kStep);
    EXPECT_EQ(firstPoints, points);
    EXPECT_EQ(responses, 4);
    EXPECT_EQ(m_server->HistoryValuesHeld(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Archives, HistoryPagingTest, ::testing::Values(Archive::Sqlite, Archive::Postgres),
                         [](const auto& info) {
                             return info.param == Archive::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
