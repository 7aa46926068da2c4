// HistoryRead of the OPC UA endpoint over the real HDA callbacks: the server's
// objects made as start-up makes them on a SQLite telemetry database, the
// services fed by a client without a socket. The process is in a zone with
// daylight saving (Europe/Berlin), so 2024-03-15 local is UTC + 1 h.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kits/hda/hda.h"
#include "model/db_runtime.h"
#include "model/single_vectors.h"
#include "opcua/encoding/ua_history_codec.h"
#include "opcua/server/ua_server.h"
#include "platform/filetime.h"
#include "tests/opcua/history_test_client.h"
#include "tests/support/installed_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace opcua;
using opcua_test::HistoryTestClient;
using orvet::test::ConfiguredDatabase;
using orvet::test::FixturePath;
using orvet::test::InProcessServer;
using orvet::test::SqliteDataSource;

const bool kZoneSet = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

constexpr DateTime kSecond = 10'000'000;
constexpr DateTime kMinute = 60 * kSecond;
constexpr DateTime kHour = 60 * kMinute;

DateTime Utc(int year, int month, int day, int hour, int minute, int second = 0, int ms = 0) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    st.wMilliseconds = static_cast<WORD>(ms);
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return static_cast<DateTime>(FileTimeToTicks(ft));
}
// 2024-03-15, a winter day: local = UTC + 1 h.
DateTime March15(int hour, int minute, int second = 0, int ms = 0) {
    return Utc(2024, 3, 15, hour, minute, second, ms);
}

const char* StatusName(StatusCode code) {
    switch (code & 0xFFFF0000u) {
        case status::BadBoundNotFound:
            return "BoundNotFound";
        case status::BadNoData:
            return "NoData";
        case status::UncertainDataSubNormal:
            return "SubNormal";
        default:
            return nullptr;
    }
}

// "HH:MM:SS=value" per value (UTC, the date when it is not 2024-03-15),
// "-" for DateTime.MinValue, a status name where it is not Good.
std::string Dump(const std::vector<DataValue>& values) {
    std::string text;
    for (const DataValue& v : values) {
        if (!text.empty()) text += ", ";
        if (!v.hasSourceTimestamp || v.sourceTimestamp == 0) {
            text += "-";
        } else {
            SYSTEMTIME st{};
            FILETIME ft = TicksToFileTime(static_cast<std::uint64_t>(v.sourceTimestamp));
            FileTimeToSystemTime(&ft, &st);
            char buffer[48];
            if (st.wYear == 2024 && st.wMonth == 3 && st.wDay == 15)
                std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", st.wHour, st.wMinute, st.wSecond);
            else
                std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth,
                              st.wDay, st.wHour, st.wMinute, st.wSecond);
            text += buffer;
        }
        if (v.hasValue) {
            char value[32];
            std::snprintf(value, sizeof value, "=%g", ScalarAsDouble(v.value.scalar));
            text += value;
        }
        if (v.hasStatus && (v.status & 0xFFFF0000u) != 0) {
            const char* name = StatusName(v.status);
            text += std::string(" ") + (name ? name : "status");
        }
    }
    return text;
}

// Catalogue rows for the archive channels the Parts' fixtures leave without
// one, a generated archive of 300 samples a minute apart (local time 00:00 to
// 04:59 on 2024-03-15, values 0 to 299), and one of 200,000 a second apart
// that takes a while to fetch.
const char* const kExtraSql = R"(
CREATE INDEX HARHIV_CHANNEL ON HARHIV (NPOINT, CHAN);
INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (50, 'DST');
INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (1, 50, 1, 'Line 9');
INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (60, 'Paged');
INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (60, 60, 1, 'Main');
INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
  SELECT 60, 60, datetime('2024-03-15 00:00:00', '+' || i || ' minutes'), i FROM n;
)";

const NodeId kPoint7 = NodeId::String(1, "Base1.Point7.Pressure Line 2.VAL");
const NodeId kDst = NodeId::String(1, "Base1.DST.Pressure Line 9.VAL");
const NodeId kPaged = NodeId::String(1, "Base1.Paged.Pressure Main.VAL");

class HistoryServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SqliteDataSource::Options options;
        options.scripts = orvet::test::TelemetryFixtureScripts();
        options.scripts.push_back(FixturePath("history_edge_rows.sql"));
        options.extraSql = kExtraSql;
        options.dsn = "Base1";
        s_source = new SqliteDataSource(options);
    }
    static void TearDownTestSuite() {
        delete s_source;
        s_source = nullptr;
    }
    void SetUp() override {
        app = std::make_unique<InProcessServer>(std::vector<ConfiguredDatabase>{{u"Base1", u"", u""}});
        ASSERT_TRUE(app->LoadResult());
        MakeServer({});
    }
    void MakeServer(ServerConfig config) {
        client.reset();
        server.reset();
        server = opcua_test::KitServer(std::move(config));
        client = std::make_unique<HistoryTestClient>(*server);
        ASSERT_EQ(client->OpenSession(), status::Good);
    }
    void TearDown() override {
        client.reset();
        server.reset();
        app.reset();
    }

    static HistoryReadRequest Request(ExtensionObject details, std::vector<NodeId> nodes,
                                      TimestampsToReturn timestamps = TimestampsToReturn::Source) {
        HistoryReadRequest request;
        request.historyReadDetails = std::move(details);
        request.timestampsToReturn = static_cast<std::int32_t>(timestamps);
        for (NodeId& n : nodes) request.nodesToRead.push_back({std::move(n), {}, {}, {}});
        return request;
    }
    static ExtensionObject Raw(DateTime start, DateTime end, std::uint32_t n = 0, bool bounds = false) {
        ReadRawModifiedDetails details;
        details.startTime = start;
        details.endTime = end;
        details.numValuesPerNode = n;
        details.returnBounds = bounds;
        return EncodeHistoryReadDetails(details);
    }
    // One raw read of one node, followed through its continuation points.
    // The pages are counted; a failed page stops it.
    DecodedHistoryResult ReadAll(HistoryTestClient& c, HistoryReadRequest request, int* pages = nullptr) {
        DecodedHistoryResult all;
        int count = 0;
        for (;;) {
            std::vector<DecodedHistoryResult> results;
            EXPECT_EQ(c.HistoryRead(request, &results), status::Good);
            if (results.size() != 1) break;
            ++count;
            all.statusCode = results[0].statusCode;
            all.dataValues.insert(all.dataValues.end(), results[0].dataValues.begin(),
                                  results[0].dataValues.end());
            if (results[0].continuationPoint.empty() || IsBad(results[0].statusCode)) break;
            request.nodesToRead[0].continuationPoint = results[0].continuationPoint;
        }
        if (pages) *pages = count;
        return all;
    }
    DecodedHistoryResult ReadOne(const HistoryReadRequest& request) {
        std::vector<DecodedHistoryResult> results;
        EXPECT_EQ(client->HistoryRead(request, &results), status::Good);
        return results.size() == 1 ? results[0] : DecodedHistoryResult{0xFFFFFFFF, {}, {}, {}};
    }

    static SqliteDataSource* s_source;
    std::unique_ptr<InProcessServer> app;
    std::unique_ptr<UaServer> server;
    std::unique_ptr<HistoryTestClient> client;
};

SqliteDataSource* HistoryServiceTest::s_source = nullptr;

TEST_F(HistoryServiceTest, ItemVariablesAreHistorizingWithOneSteppedConfiguration) {
    std::vector<DataValue> values = client->Read({
        {kPoint7, 20, {}, {}},                                    // Historizing
        {kPoint7, 17, {}, {}},                                    // AccessLevel
        {kPoint7, 18, {}, {}},                                    // UserAccessLevel
        {NodeId::Numeric(1, history_node::Stepped), 13, {}, {}},  // HA Configuration/Stepped
        {NodeId::Numeric(0, id::AccessHistoryDataCapability), 13, {}, {}},
        {NodeId::Numeric(1, history_node::kAggregateNodeBase + 5), 3, {}, {}},  // BrowseName
        {NodeId::Numeric(1, history_node::kAggregateNodeBase + 5), 5, {}, {}},  // Description
        {NodeId::Numeric(0, id::MaxHistoryContinuationPoints), 13, {}, {}},
    });
    ASSERT_EQ(values.size(), 8u);
    EXPECT_TRUE(std::get<bool>(values[0].value.scalar));
    EXPECT_EQ(ScalarAsUInt(values[1].value.scalar), 0x05u);  // CurrentRead | HistoryRead
    EXPECT_EQ(ScalarAsUInt(values[2].value.scalar), 0x05u);
    EXPECT_TRUE(std::get<bool>(values[3].value.scalar));
    EXPECT_TRUE(std::get<bool>(values[4].value.scalar));
    EXPECT_EQ(std::get<QualifiedName>(values[5].value.scalar), (QualifiedName{1, "Количество"}));
    EXPECT_EQ(std::get<LocalizedText>(values[6].value.scalar).text, "Количество точек архива");
    EXPECT_EQ(ScalarAsUInt(values[7].value.scalar), kMaxHistoryContinuationPoints);

    // Every item refers to the one configuration; the aggregate sits in both
    // aggregate folders.
    auto space = server->Space();
    auto refersTo = [&](const NodeId& from, std::uint32_t type, const NodeId& to) {
        const Node* node = space->Find(from);
        if (!node) return false;
        for (const Reference& r : node->references)
            if (r.isForward && r.referenceType == type && r.target == to) return true;
        return false;
    };
    const NodeId configuration = NodeId::Numeric(1, history_node::Configuration);
    const NodeId count = NodeId::Numeric(1, history_node::kAggregateNodeBase + 5);
    EXPECT_TRUE(refersTo(kPoint7, id::HasHistoricalConfiguration, configuration));
    EXPECT_TRUE(refersTo(kPaged, id::HasHistoricalConfiguration, configuration));
    EXPECT_TRUE(refersTo(NodeId::Numeric(0, id::ServerAggregateFunctions), id::Organizes, count));
    EXPECT_TRUE(refersTo(NodeId::Numeric(0, id::HistoryAggregateFunctions), id::Organizes, count));
    EXPECT_TRUE(refersTo(NodeId::Numeric(0, id::ServerCapabilities), id::HasComponent,
                         NodeId::Numeric(0, id::HistoryServerCapabilities)));
    EXPECT_EQ(space->HistoryAggregate(NodeId::Numeric(0, id::CountAggregate)), 5u);
    // The look at the kit's items while building was a passing connection.
    EXPECT_EQ(NumbrHDAClientConnections(), 0u);
}

// Point7/Line 2 has samples at 09:00, 09:30 and 10:00 UTC (10:00, 10:30 and
// 11:00 local) of 1.5, 2.5 and 3.5.
TEST_F(HistoryServiceTest, RawReadsFollowTheTimeDomainOfTheStandard) {
    struct Case {
        const char* what;
        DateTime start, end;
        std::uint32_t n;
        bool bounds;
        const char* expected;
        bool more;  // a continuation point
    };
    const Case cases[] = {
        {"forward", March15(9, 0), March15(10, 0), 0, false, "09:00:00=1.5, 09:30:00=2.5", false},
        {"forward, a sample at the end is its bound", March15(9, 0), March15(10, 0), 0, true,
         "09:00:00=1.5, 09:30:00=2.5, 10:00:00=3.5", false},
        {"forward, bounds outside", March15(9, 15), March15(9, 45), 0, true,
         "09:00:00=1.5, 09:30:00=2.5, 10:00:00=3.5", false},
        {"forward, no start bound", March15(8, 0), March15(9, 15), 0, true,
         "08:00:00 BoundNotFound, 09:00:00=1.5, 09:30:00=2.5", false},
        {"forward, no end bound", March15(9, 45), March15(11, 0), 0, true,
         "09:30:00=2.5, 10:00:00=3.5, 11:00:00 BoundNotFound", false},
        {"forward, bounds count", March15(8, 0), March15(11, 0), 2, true,
         "08:00:00 BoundNotFound, 09:00:00=1.5", true},
        {"backward", March15(10, 0), March15(9, 0), 0, false, "10:00:00=3.5, 09:30:00=2.5", false},
        {"backward, bounds", March15(10, 0), March15(9, 0), 0, true,
         "10:00:00=3.5, 09:30:00=2.5, 09:00:00=1.5", false},
        {"backward, bounds outside", March15(9, 45), March15(9, 15), 0, true,
         "10:00:00=3.5, 09:30:00=2.5, 09:00:00=1.5", false},
        {"backward within one second", March15(9, 30, 0, 700), March15(9, 30, 0, 200), 0, true,
         "10:00:00=3.5, 09:30:00=2.5", false},
        {"only a start", March15(9, 15), 0, 5, false, "09:30:00=2.5, 10:00:00=3.5", false},
        {"only a start, bounds", March15(9, 15), 0, 5, true,
         "09:00:00=1.5, 09:30:00=2.5, 10:00:00=3.5, - BoundNotFound", false},
        {"only a start, the count reached", March15(9, 0), 0, 2, false, "09:00:00=1.5, 09:30:00=2.5", true},
        {"only an end, backwards from it", 0, March15(9, 30), 5, false, "09:30:00=2.5, 09:00:00=1.5", false},
        {"only an end, bounds", 0, March15(9, 30), 5, true, "09:30:00=2.5, 09:00:00=1.5, - BoundNotFound",
         false},
        {"one instant", March15(9, 30), March15(9, 30), 0, false, "09:30:00=2.5", false},
        {"one instant, bounds", March15(9, 30), March15(9, 30), 0, true, "09:30:00=2.5, 10:00:00=3.5", false},
        {"one instant between samples, bounds", March15(9, 31), March15(9, 31), 0, true,
         "09:30:00=2.5, 10:00:00=3.5", false},
        {"a start within a second", March15(9, 0, 0, 1), March15(10, 0), 0, true,
         "09:00:00=1.5, 09:30:00=2.5, 10:00:00=3.5", false},
        {"an empty range, bounds", March15(10, 30), March15(11, 0), 0, true,
         "10:00:00=3.5, 11:00:00 BoundNotFound", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodedHistoryResult result = ReadOne(Request(Raw(c.start, c.end, c.n, c.bounds), {kPoint7}));
        EXPECT_EQ(result.statusCode, status::Good);
        EXPECT_EQ(Dump(result.dataValues), c.expected);
        EXPECT_EQ(!result.continuationPoint.empty(), c.more);
        if (!result.continuationPoint.empty()) {
            HistoryReadRequest release = Request(Raw(c.start, c.end, c.n, c.bounds), {kPoint7});
            release.releaseContinuationPoints = true;
            release.nodesToRead[0].continuationPoint = result.continuationPoint;
            ReadOne(release);
        }
    }
    // No values at all, and the reads that are none.
    EXPECT_EQ(ReadOne(Request(Raw(March15(10, 30), March15(11, 0)), {kPoint7})).statusCode,
              status::GoodNoData);
    EXPECT_EQ(ReadOne(Request(Raw(March15(9, 31), March15(9, 31)), {kPoint7})).statusCode,
              status::GoodNoData);
    EXPECT_EQ(ReadOne(Request(Raw(March15(9, 0), 0, 0), {kPoint7})).statusCode,
              status::BadHistoryOperationInvalid);
    ReadRawModifiedDetails modified;
    modified.isReadModified = true;
    modified.startTime = March15(9, 0);
    modified.endTime = March15(10, 0);
    EXPECT_EQ(ReadOne(Request(EncodeHistoryReadDetails(modified), {kPoint7})).statusCode,
              status::BadHistoryOperationUnsupported);
}

TEST_F(HistoryServiceTest, PagesOfTenGiveTheValuesOfOneRead) {
    const DateTime from = Utc(2024, 3, 14, 23, 0), to = March15(4, 0);  // local 00:00 to 05:00
    // Forwards the 300 samples from 00:00 local; backwards those after 00:00
    // back from 05:00; with bounds the one at 00:00 and a missing one at 05:00.
    struct Direction {
        DateTime start, end;
        bool bounds;
        std::size_t values;
    };
    for (const Direction& d : {Direction{from, to, false, 300}, Direction{to, from, false, 299},
                               Direction{from, to, true, 301}, Direction{to, from, true, 301}}) {
        SCOPED_TRACE(std::to_string(d.values) + (d.bounds ? " with bounds" : " without bounds"));
        int pages = 0;
        DecodedHistoryResult whole =
            ReadAll(*client, Request(Raw(d.start, d.end, 0, d.bounds), {kPaged}), &pages);
        EXPECT_EQ(pages, 1);
        ASSERT_EQ(whole.dataValues.size(), d.values);
        DecodedHistoryResult paged =
            ReadAll(*client, Request(Raw(d.start, d.end, 10, d.bounds), {kPaged}), &pages);
        EXPECT_EQ(pages, static_cast<int>((d.values + 9) / 10));
        EXPECT_EQ(Dump(paged.dataValues), Dump(whole.dataValues));
        // Nothing is held once the read is through.
        EXPECT_EQ(server->HistoryValuesHeld(), 0u);
    }
    // Forwards from 00:00 local: 0, 1, 2, ...; backwards from 05:00: 299, 298, ...
    DecodedHistoryResult first = ReadOne(Request(Raw(from, to, 3), {kPaged}));
    EXPECT_EQ(Dump(first.dataValues), "2024-03-14 23:00:00=0, 2024-03-14 23:01:00=1, 2024-03-14 23:02:00=2");
    DecodedHistoryResult last = ReadOne(Request(Raw(to, from, 2), {kPaged}));
    EXPECT_EQ(Dump(last.dataValues), "03:59:00=299, 03:58:00=298");
}

// Each page of a paged read goes on from the continuation time through the kit,
// which fetches only the next block of the archive: about the page and the
// block behind it, never the rest of the window.
TEST_F(HistoryServiceTest, APagedReadFetchesOnlyTheNextBlockForEachPage) {
    const DateTime from = Utc(2024, 3, 14, 23, 0), to = March15(4, 0);
    CDBRuntime* runtime = CSingleVectors::GetInstance()->FindRuntime(u"Base1");
    ASSERT_NE(runtime, nullptr);
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        const DateTime start = forward ? from : to, end = forward ? to : from;
        MakeServer({});
        const DecodedHistoryResult whole = ReadAll(*client, Request(Raw(start, end, 0, true), {kPaged}));
        ASSERT_GE(whole.dataValues.size(), 300u);

        ServerConfig config;
        config.historyBlockValues = 20;
        MakeServer(std::move(config));
        // A page of 10 and a block of 20 ask the kit for 31 values at most.
        constexpr std::size_t kFetchBlock = 40;
        runtime->m_fetchBlockSamples = kFetchBlock;
        runtime->m_largestFetch = 0;
        int pages = 0;
        const DecodedHistoryResult paged =
            ReadAll(*client, Request(Raw(start, end, 10, true), {kPaged}), &pages);
        const std::size_t largestFetch = runtime->m_largestFetch;
        runtime->m_fetchBlockSamples = CDBRuntime::kFetchBlockSamples;
        EXPECT_EQ(pages, static_cast<int>((whole.dataValues.size() + 9) / 10));
        EXPECT_EQ(Dump(paged.dataValues), Dump(whole.dataValues)) << "every value once, in order";
        // The block, the rest of its last second and the sample next to the window.
        EXPECT_LE(largestFetch, kFetchBlock + 4);
        EXPECT_GT(largestFetch, 0u);
    }
}

TEST_F(HistoryServiceTest, ContinuationPointsAreOpaqueBoundedReleasedAndSingleUse) {
    const DateTime from = Utc(2024, 3, 14, 23, 0), to = March15(4, 0);
    auto request = Request(Raw(from, to, 10), {kPaged});
    DecodedHistoryResult page = ReadOne(request);
    const ByteString point = page.continuationPoint;
    ASSERT_EQ(point.size(), 8u);
    EXPECT_GT(server->HistoryValuesHeld(), 0u);

    // For another node, it is no continuation point.
    auto other = request;
    other.nodesToRead[0] = {kPoint7, {}, {}, point};
    EXPECT_EQ(ReadOne(other).statusCode, status::BadContinuationPointInvalid);
    // Used once, it is gone: the next page has a point of its own.
    request.nodesToRead[0].continuationPoint = point;
    DecodedHistoryResult second = ReadOne(request);
    EXPECT_EQ(Dump({second.dataValues.front()}), "2024-03-14 23:10:00=10");
    EXPECT_NE(second.continuationPoint, point);
    EXPECT_EQ(ReadOne(request).statusCode, status::BadContinuationPointInvalid);
    // Released on request.
    auto release = request;
    release.releaseContinuationPoints = true;
    release.nodesToRead[0].continuationPoint = second.continuationPoint;
    DecodedHistoryResult released = ReadOne(release);
    EXPECT_EQ(released.statusCode, status::Good);
    EXPECT_TRUE(released.dataValues.empty());
    request.nodesToRead[0].continuationPoint = second.continuationPoint;
    EXPECT_EQ(ReadOne(request).statusCode, status::BadContinuationPointInvalid);
    EXPECT_EQ(server->HistoryValuesHeld(), 0u);

    // At most kMaxHistoryContinuationPoints at once: as many as one read of
    // the most nodes it may name.
    static_assert(kMaxHistoryContinuationPoints >= kMaxNodesPerHistoryRead);
    request.nodesToRead[0].continuationPoint.clear();
    auto widest = request;
    widest.nodesToRead.assign(kMaxNodesPerHistoryRead, request.nodesToRead[0]);
    std::vector<DecodedHistoryResult> pages;
    ASSERT_EQ(client->HistoryRead(widest, &pages), status::Good);
    std::vector<ByteString> held;
    for (const DecodedHistoryResult& p : pages) {
        EXPECT_EQ(p.statusCode, status::Good);
        held.push_back(p.continuationPoint);
    }
    for (std::size_t i = pages.size(); i < kMaxHistoryContinuationPoints; ++i)
        held.push_back(ReadOne(request).continuationPoint);
    EXPECT_EQ(std::set<ByteString>(held.begin(), held.end()).size(), kMaxHistoryContinuationPoints);
    EXPECT_EQ(ReadOne(request).statusCode, status::BadNoContinuationPoints);
    // A point of this session means nothing to another one.
    HistoryTestClient stranger(*server, 8);
    ASSERT_EQ(stranger.OpenSession(), status::Good);
    auto foreign = request;
    foreign.nodesToRead[0].continuationPoint = held[0];
    std::vector<DecodedHistoryResult> results;
    ASSERT_EQ(stranger.HistoryRead(foreign, &results), status::Good);
    EXPECT_EQ(results.at(0).statusCode, status::BadContinuationPointInvalid);
    // The session's end releases them all.
    EXPECT_GT(server->HistoryValuesHeld(), 0u);
    EXPECT_EQ(client->CloseSession(), status::Good);
    EXPECT_EQ(server->HistoryValuesHeld(), 0u);
}

TEST_F(HistoryServiceTest, AtTimeGivesOneSteppedValuePerTimeInRequestOrder) {
    ReadAtTimeDetails details;
    details.useSimpleBounds = true;
    details.reqTimes = {March15(9, 45), March15(9, 30), March15(8, 0),
                        March15(12, 0), March15(9, 0),  March15(9, 30, 0, 500)};
    DecodedHistoryResult result = ReadOne(Request(EncodeHistoryReadDetails(details), {kPoint7}));
    EXPECT_EQ(result.statusCode, status::Good);
    // Between samples the one before holds; before the first there is none;
    // after the last it is extrapolated, uncertain.
    EXPECT_EQ(
        Dump(result.dataValues),
        "09:45:00=2.5, 09:30:00=2.5, 08:00:00 NoData, 12:00:00=3.5 SubNormal, 09:00:00=1.5, 09:30:00=2.5");
    ASSERT_EQ(result.dataValues.size(), 6u);
    EXPECT_EQ(result.dataValues[0].status, status::Good | status::kHistorianInterpolated);
    EXPECT_FALSE(result.dataValues[1].hasStatus);  // raw, Good
    EXPECT_EQ(result.dataValues[3].status, status::UncertainDataSubNormal | status::kHistorianInterpolated);
    // Without simple bounds the stepped values are the same: no sample is bad.
    details.useSimpleBounds = false;
    EXPECT_EQ(Dump(ReadOne(Request(EncodeHistoryReadDetails(details), {kPoint7})).dataValues),
              Dump(result.dataValues));
}

TEST_F(HistoryServiceTest, CountsTheSamplesOfEachInterval) {
    auto count = [&](DateTime start, DateTime end, double intervalMs,
                     NodeId aggregate = NodeId::Numeric(0, 2352)) {
        ReadProcessedDetails details;
        details.startTime = start;
        details.endTime = end;
        details.processingInterval = intervalMs;
        details.aggregateType = {std::move(aggregate)};
        return ReadOne(Request(EncodeHistoryReadDetails(details), {kPaged}));
    };
    const double hour = 3'600'000;
    const DateTime midnight = Utc(2024, 3, 14, 23, 0);  // local 00:00; samples 00:00 to 04:59 local
    EXPECT_EQ(Dump(count(midnight, midnight + 5 * kHour, hour).dataValues),
              "2024-03-14 23:00:00=60, 00:00:00=60, 01:00:00=60, 02:00:00=60, 03:00:00=60");
    // Intervals before the first and after the last sample have no data; a
    // shorter last interval is partial.
    DecodedHistoryResult wide = count(midnight - kHour, midnight + 6 * kHour + 30 * kMinute, hour);
    EXPECT_EQ(Dump(wide.dataValues),
              "2024-03-14 22:00:00 NoData, 2024-03-14 23:00:00=60, 00:00:00=60, 01:00:00=60, 02:00:00=60, "
              "03:00:00=60, 04:00:00 NoData, 05:00:00 NoData");
    ASSERT_EQ(wide.dataValues.size(), 8u);
    EXPECT_EQ(wide.dataValues[1].status, status::kHistorianCalculated);
    EXPECT_EQ(Dump(count(midnight, midnight + 4 * kHour + 30 * kMinute, hour).dataValues),
              "2024-03-14 23:00:00=60, 00:00:00=60, 01:00:00=60, 02:00:00=60, 03:00:00=30");
    EXPECT_EQ(count(midnight, midnight + 4 * kHour + 30 * kMinute, hour).dataValues.back().status,
              status::kHistorianCalculated | status::kHistorianPartial);
    // 0: one interval for the whole range; the HDA aggregate's own node counts the same.
    EXPECT_EQ(Dump(count(midnight, midnight + 5 * kHour, 0).dataValues), "2024-03-14 23:00:00=300");
    EXPECT_EQ(Dump(count(midnight, midnight + 5 * kHour, 0, NodeId::Numeric(1, 105)).dataValues),
              "2024-03-14 23:00:00=300");
    // Backwards: each interval holds its start (the later end), not its end.
    EXPECT_EQ(Dump(count(March15(4, 0), midnight, hour).dataValues),
              "04:00:00=59, 03:00:00=60, 02:00:00=60, 01:00:00=60, 00:00:00=60");
    // Refused reads.
    EXPECT_EQ(count(midnight, midnight, hour).statusCode, status::BadInvalidArgument);
    EXPECT_EQ(count(midnight, midnight + kHour, hour, NodeId::Numeric(0, 2342)).statusCode,
              status::BadAggregateNotSupported);
    ReadProcessedDetails two;
    two.startTime = midnight;
    two.endTime = midnight + kHour;
    two.aggregateType = {NodeId::Numeric(0, 2352), NodeId::Numeric(0, 2352)};
    EXPECT_EQ(client->HistoryRead(Request(EncodeHistoryReadDetails(two), {kPaged}), nullptr),
              status::BadAggregateListMismatch);
}

TEST_F(HistoryServiceTest, TimestampsFaultsAndNodesWithoutHistory) {
    auto raw = Raw(March15(9, 0), March15(9, 1));
    EXPECT_EQ(client->HistoryRead(Request(raw, {kPoint7}, TimestampsToReturn::Neither), nullptr),
              status::BadTimestampsToReturnInvalid);
    auto both = ReadOne(Request(raw, {kPoint7}, TimestampsToReturn::Both));
    ASSERT_EQ(both.dataValues.size(), 1u);
    EXPECT_EQ(both.dataValues[0].sourceTimestamp, March15(9, 0));
    EXPECT_EQ(both.dataValues[0].serverTimestamp, March15(9, 0));
    auto serverOnly = ReadOne(Request(raw, {kPoint7}, TimestampsToReturn::Server));
    ASSERT_EQ(serverOnly.dataValues.size(), 1u);
    EXPECT_FALSE(serverOnly.dataValues[0].hasSourceTimestamp);
    EXPECT_TRUE(serverOnly.dataValues[0].hasServerTimestamp);

    ExtensionObject garbage;
    garbage.typeId = NodeId::Numeric(0, encoding_id::ReadRawModifiedDetails);
    garbage.encoding = ExtensionObject::Encoding::Binary;
    garbage.body = "\x01";
    EXPECT_EQ(client->HistoryRead(Request(garbage, {kPoint7}), nullptr), status::BadHistoryOperationInvalid);
    ExtensionObject events;
    events.typeId = NodeId::Numeric(0, encoding_id::ReadEventDetails);
    events.encoding = ExtensionObject::Encoding::Binary;
    EXPECT_EQ(ReadOne(Request(events, {kPoint7})).statusCode, status::BadHistoryOperationUnsupported);

    std::vector<DecodedHistoryResult> results;
    ASSERT_EQ(client->HistoryRead(Request(raw, {NodeId::Numeric(0, id::Server),
                                                NodeId::String(1, "no.such.item.VAL"), kPoint7}),
                                  &results),
              status::Good);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].statusCode, status::BadHistoryOperationUnsupported);
    EXPECT_EQ(results[1].statusCode, status::BadNodeIdUnknown);
    EXPECT_EQ(results[2].statusCode, status::Good);
    EXPECT_EQ(results[2].dataType, NodeId::Numeric(0, encoding_id::HistoryData));
}

TEST_F(HistoryServiceTest, ASessionReadingHistoryIsAnHdaClientUntilItCloses) {
    EXPECT_EQ(NumbrHDAClientConnections(), 0u);
    ReadOne(Request(Raw(March15(9, 0), March15(10, 0)), {kPoint7}));
    EXPECT_EQ(NumbrHDAClientConnections(), 1u);
    HistoryTestClient second(*server, 9);
    ASSERT_EQ(second.OpenSession(), status::Good);
    std::vector<DecodedHistoryResult> results;
    second.HistoryRead(Request(Raw(March15(9, 0), March15(10, 0)), {kPoint7}), &results);
    EXPECT_EQ(NumbrHDAClientConnections(), 2u);
    EXPECT_EQ(client->CloseSession(), status::Good);
    EXPECT_EQ(NumbrHDAClientConnections(), 1u);
    EXPECT_EQ(second.CloseSession(), status::Good);
    EXPECT_EQ(NumbrHDAClientConnections(), 0u);
}

// A read that takes longer than the session's timeout does not end the
// session: it was busy, not silent. The read's HDA connection comes only once
// the timeout has passed and the maintenance has looked at the session since.
TEST_F(HistoryServiceTest, ASessionBusyWithALongReadDoesNotTimeOut) {
    std::atomic<int> maintained{0};
    std::atomic<bool> holdNextConnection{false}, held{false};
    ServerConfig config;
    config.minSessionTimeoutMs = 100;
    config.maxSessionTimeoutMs = 100;
    config.makeHistoryClient = [&] {
        if (holdNextConnection.exchange(false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the timeout
            // A whole pass that began after the timeout (the one under way may not have).
            const int seen = maintained.load();
            held = orvet::test::WaitUntil([&] { return maintained.load() >= seen + 2; },
                                          std::chrono::seconds(30));
        }
        return std::make_unique<HDAClient>();
    };
    MakeServer(std::move(config));
    std::atomic<bool> reading{true};
    std::thread maintenance([&] {
        while (reading) {
            server->Maintain();
            ++maintained;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    holdNextConnection = true;
    const DecodedHistoryResult result = ReadOne(Request(Raw(March15(9, 0), March15(10, 0)), {kPoint7}));
    server->Maintain();
    reading = false;
    maintenance.join();
    EXPECT_TRUE(held) << "the read did not wait out the timeout";
    EXPECT_EQ(result.statusCode, status::Good);
    EXPECT_EQ(server->SessionCount(), 1u);
    EXPECT_EQ(ReadOne(Request(Raw(March15(9, 0), March15(10, 0)), {kPoint7})).statusCode, status::Good);
}

// Point 50: 01:30 and 03:30 local on 31 March (winter, then summer time) and
// 01:30, 02:30 (read as winter time) and 03:30 on 27 October.
TEST_F(HistoryServiceTest, ReadsAcrossDaylightSavingChanges) {
    DecodedHistoryResult spring =
        ReadOne(Request(Raw(Utc(2024, 3, 30, 23, 0), Utc(2024, 3, 31, 3, 0)), {kDst}));
    EXPECT_EQ(Dump(spring.dataValues), "2024-03-31 00:30:00=1, 2024-03-31 01:30:00=2");
    DecodedHistoryResult autumn =
        ReadOne(Request(Raw(Utc(2024, 10, 26, 22, 0), Utc(2024, 10, 27, 4, 0)), {kDst}));
    EXPECT_EQ(Dump(autumn.dataValues), "2024-10-26 23:30:00=3, 2024-10-27 01:30:00=4, 2024-10-27 02:30:00=5");
    // Backwards over the whole year, in pages.
    DecodedHistoryResult year =
        ReadAll(*client, Request(Raw(Utc(2025, 1, 1, 0, 0), Utc(2024, 1, 1, 0, 0), 2), {kDst}));
    EXPECT_EQ(Dump(year.dataValues),
              "2024-10-27 02:30:00=5, 2024-10-27 01:30:00=4, 2024-10-26 23:30:00=3, 2024-03-31 01:30:00=2, "
              "2024-03-31 00:30:00=1");
}

}  // namespace
