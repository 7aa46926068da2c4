// History end to end with the real peer: node-opcua clients (history_reads.js)
// against OpcUaEndpoint in this process, over the real DA and HDA callbacks on
// SQLite telemetry databases (one of them on Firebird too), the configuration
// loaded as start-up loads it.
// The process is in a zone with daylight saving (Europe/Berlin).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kits/hda/hda.h"
#include "opcua/endpoint.h"
#include "tests/support/child_process.h"
#include "tests/support/firebird_server.h"
#include "tests/support/node_clients.h"
#include "tests/support/odbc_env.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_archive.h"

namespace {

using namespace std::chrono_literals;
using orvet::test::ArchiveDriver;
using orvet::test::ArchiveDriverName;
using orvet::test::ChildProcess;
using orvet::test::ConfiguredDatabase;
using orvet::test::ExitStatus;
using orvet::test::FirebirdDatabase;
using orvet::test::FixturePath;
using orvet::test::InProcessServer;
using orvet::test::SqliteDataSource;

const bool kZoneSet = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

const std::filesystem::path kClientDir = ORVET_OPCUA_CLIENT_DIR;

std::string FindOnPath(const std::string& program) {
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    std::string dir;
    while (std::getline(path, dir, ':'))
        if (std::filesystem::exists(std::filesystem::path(dir) / program))
            return (std::filesystem::path(dir) / program).string();
    return {};
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text of the JSON value under "label" in a report, by bracket matching.
std::string Entry(const std::string& report, const std::string& label) {
    const std::string key = "\"" + label + "\":";
    std::size_t at = report.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    int depth = 0;
    bool inString = false;
    for (std::size_t i = at; i < report.size(); ++i) {
        const char c = report[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return report.substr(at, i - at + 1);
        }
    }
    return {};
}

// The JSON array of a report entry's "values".
std::string Values(const std::string& entry) {
    return Entry(entry, "values");
}

std::string JsonList(const std::vector<std::string>& items) {
    std::string text = "[";
    for (const std::string& item : items) text += (text.size() > 1 ? ",\"" : "\"") + item + "\"";
    return text + "]";
}

// One node-opcua client run of a plan (JSON text), its report in a file.
class HistoryClient {
public:
    HistoryClient(const std::string& label, const std::string& url, const std::string& plan) {
        const auto base = std::filesystem::temp_directory_path() /
                          ("orvet-history-" + std::to_string(getpid()) + "-" + label);
        m_plan = base.string() + "-plan.json";
        m_report = base.string() + "-report.json";
        std::ofstream(m_plan) << plan;
        std::filesystem::remove(m_report);
        m_process = std::make_unique<ChildProcess>(
            std::vector<std::string>{FindOnPath("node"), (kClientDir / "history_reads.js").string(),
                                     "--endpoint", url, "--plan", m_plan, "--report", m_report},
            std::map<std::string, std::string>{}, kClientDir);
    }
    ~HistoryClient() {
        std::filesystem::remove(m_plan);
        std::filesystem::remove(m_report);
    }
    int Wait(std::chrono::milliseconds limit = 120s) {
        ExitStatus status;
        if (!m_process->WaitFor(limit, &status)) return -1;
        return status.exited ? status.exitCode : -1;
    }
    std::string Report() const { return ReadFile(m_report); }
    std::string Stderr() const { return m_process->StderrText(); }

private:
    std::string m_plan;
    std::string m_report;
    std::unique_ptr<ChildProcess> m_process;
};

// Catalogue rows for the fixture's daylight-saving channel and a generated
// archive of 300 samples a minute apart (local 00:00 to 04:59 on 2024-03-15,
// values 0 to 299).
const char* const kExtraSql = R"(
INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (50, 'DST');
INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (1, 50, 1, 'Line 9');
INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (60, 'Paged');
INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (60, 60, 1, 'Main');
INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
  SELECT 60, 60, datetime('2024-03-15 00:00:00', '+' || i || ' minutes'), i FROM n;
)";

// The same rows for Firebird.
const std::string kFirebirdExtraSql = R"(
INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (50, 'DST');
INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (1, 50, 1, 'Line 9');
INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (60, 'Paged');
INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (60, 60, 1, 'Main');
)" + orvet::test::FirebirdMinuteRowsSql(60, 60, 300, "2024-03-15 00:00:00");

class HistoryEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string whyNot;
        ASSERT_TRUE(orvet::test::PrepareNodeClients(&whyNot)) << whyNot;
        SqliteDataSource::Options base1;
        base1.scripts.push_back(FixturePath("history_edge_rows.sql"));
        base1.extraSql = kExtraSql;
        base1.dsn = "Base1";
        s_base1 = new SqliteDataSource(base1);
        // The same catalogue; every archived value 100 higher.
        SqliteDataSource::Options base2;
        base2.extraSql = "UPDATE HARHIV SET VAL = VAL + 100;";
        base2.dsn = "Base2";
        s_base2 = new SqliteDataSource(base2);
    }
    static void TearDownTestSuite() {
        // A derived suite sets them up again.
        delete s_base1;
        delete s_base2;
        delete s_firebirdBase1;
        s_base1 = s_base2 = nullptr;
        s_firebirdBase1 = nullptr;
    }

    // Base1 through our Firebird driver (the embedded engine), made at first use.
    static const FirebirdDatabase& FirebirdBase1() {
        if (!s_firebirdBase1) {
            FirebirdDatabase::Options options;
            options.scripts.push_back(FixturePath("history_edge_rows.sql"));
            options.extraSql = kFirebirdExtraSql;
            options.dsn = "FbBase1";
            s_firebirdBase1 = new FirebirdDatabase(options);
        }
        return *s_firebirdBase1;
    }

    void Start(const std::vector<ConfiguredDatabase>& databases) {
        ASSERT_FALSE(FindOnPath("node").empty()) << "node is needed for the OPC UA client";
        app = std::make_unique<InProcessServer>(databases);
        ASSERT_TRUE(app->LoadResult());
        opcua::EndpointOptions options;
        options.addresses = {{"127.0.0.1", 0}};
        options.acceptActivatedSocket = false;
        std::string error;
        ASSERT_TRUE(endpoint.Start(options, &error)) << error;
    }
    void TearDown() override {
        endpoint.Stop();
        app.reset();
    }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(endpoint.Port()); }
    static bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    }

    static SqliteDataSource* s_base1;
    static SqliteDataSource* s_base2;
    static FirebirdDatabase* s_firebirdBase1;
    std::unique_ptr<InProcessServer> app;
    opcua::OpcUaEndpoint endpoint;
};

SqliteDataSource* HistoryEndToEndTest::s_base1 = nullptr;
SqliteDataSource* HistoryEndToEndTest::s_base2 = nullptr;
FirebirdDatabase* HistoryEndToEndTest::s_firebirdBase1 = nullptr;

class HistoryEndToEndOnDriverTest : public HistoryEndToEndTest,
                                    public ::testing::WithParamInterface<ArchiveDriver> {};

// Point7/Line 2: 10:00, 10:30 and 11:00 local on 2024-03-15 (09:00, 09:30 and
// 10:00 UTC) with 1.5, 2.5 and 3.5.

TEST_P(HistoryEndToEndOnDriverTest, ANodeOpcuaClientReadsTheArchive) {
    const bool firebird = GetParam() == ArchiveDriver::Firebird;
    if (firebird) {
        Start({{FirebirdBase1().DsnW(), u"SYSDBA", u""}});
    } else {
        Start({{u"Base1", u"", u""}});
    }
    const std::string node = std::string("ns=1;s=") + (firebird ? "FbBase1" : "Base1") + ".";
    const std::string point7 = node + "Point7.Pressure Line 2.VAL", paged = node + "Paged.Pressure Main.VAL",
                      dst = node + "DST.Pressure Line 9.VAL";
    const std::string from = "2024-03-14T23:00:00Z",
                      to = "2024-03-15T04:00:00Z";  // the paged archive, local 00:00 to 05:00
    std::string plan =
        std::string("[") + R"({"label":"describe","op":"describe","node":")" + point7 + R"("},)" +
        R"({"label":"forward","op":"raw","node":")" + point7 +
        R"(","start":"2024-03-15T09:00:00Z","end":"2024-03-15T10:00:00Z"},)" +
        R"({"label":"forwardBounds","op":"raw","node":")" + point7 +
        R"(","start":"2024-03-15T09:15:00Z","end":"2024-03-15T09:45:00Z","bounds":true},)" +
        R"({"label":"backward","op":"raw","node":")" + point7 +
        R"(","start":"2024-03-15T10:00:00Z","end":"2024-03-15T09:00:00Z"},)" +
        R"({"label":"backwardBounds","op":"raw","node":")" + point7 +
        R"(","start":"2024-03-15T09:45:00Z","end":"2024-03-15T09:15:00Z","bounds":true},)" +
        R"({"label":"noStartBound","op":"raw","node":")" + point7 +
        R"(","start":"2024-03-15T08:00:00Z","end":"2024-03-15T09:15:00Z","bounds":true},)" +
        R"({"label":"onlyEnd","op":"raw","node":")" + point7 +
        R"(","start":null,"end":"2024-03-15T09:30:00Z","numValues":5},)" +
        R"({"label":"whole","op":"raw","node":")" + paged + R"(","start":")" + from + R"(","end":")" + to +
        R"(","follow":true},)" + R"({"label":"paged","op":"raw","node":")" + paged + R"(","start":")" + from +
        R"(","end":")" + to + R"(","numValues":10,"follow":true},)" +
        R"({"label":"wholeBack","op":"raw","node":")" + paged + R"(","start":")" + to + R"(","end":")" +
        from + R"(","bounds":true,"follow":true},)" + R"({"label":"pagedBack","op":"raw","node":")" + paged +
        R"(","start":")" + to + R"(","end":")" + from + R"(","bounds":true,"numValues":10,"follow":true},)" +
        R"({"label":"release","op":"release","node":")" + paged + R"(","start":")" + from + R"(","end":")" +
        to + R"(","numValues":10},)" + R"({"label":"atTime","op":"attime","node":")" + point7 +
        R"(","times":["2024-03-15T09:30:00Z","2024-03-15T09:45:00Z","2024-03-15T08:00:00Z","2024-03-15T12:00:00Z"]},)" +
        R"({"label":"hours","op":"count","node":")" + paged + R"(","start":")" + from +
        R"(","end":"2024-03-15T05:00:00Z","intervalMs":3600000},)" +
        R"({"label":"hoursOwnNode","op":"count","node":")" + paged + R"(","start":")" + from +
        R"(","end":")" + to + R"(","intervalMs":3600000,"aggregate":"ns=1;i=105"},)" +
        R"({"label":"spring","op":"raw","node":")" + dst +
        R"(","start":"2024-03-30T23:00:00Z","end":"2024-03-31T03:00:00Z"},)" +
        R"({"label":"autumn","op":"raw","node":")" + dst +
        R"(","start":"2024-10-26T22:00:00Z","end":"2024-10-27T04:00:00Z","bounds":true})" + "]";
    HistoryClient client("reads", Url(), plan);
    ASSERT_EQ(client.Wait(), 0) << client.Report() << client.Stderr();
    const std::string report = client.Report();

    // A historizing variable with its stepped configuration; Count under its
    // HDA name in both aggregate folders.
    EXPECT_EQ(
        Entry(report, "describe"),
        R"({"historizing":true,"accessLevel":5,"userAccessLevel":5,"stepped":true,"accessHistoryData":true,)"
        R"("serverAggregates":["ns=1;i=105 1:Количество"],"historyAggregates":["ns=1;i=105 1:Количество"]})");

    EXPECT_EQ(Values(Entry(report, "forward")),
              JsonList({"2024-03-15T09:00:00.000Z=1.5 Good", "2024-03-15T09:30:00.000Z=2.5 Good"}));
    EXPECT_EQ(Values(Entry(report, "forwardBounds")),
              JsonList({"2024-03-15T09:00:00.000Z=1.5 Good", "2024-03-15T09:30:00.000Z=2.5 Good",
                        "2024-03-15T10:00:00.000Z=3.5 Good"}));
    EXPECT_EQ(Values(Entry(report, "backward")),
              JsonList({"2024-03-15T10:00:00.000Z=3.5 Good", "2024-03-15T09:30:00.000Z=2.5 Good"}));
    EXPECT_EQ(Values(Entry(report, "backwardBounds")),
              JsonList({"2024-03-15T10:00:00.000Z=3.5 Good", "2024-03-15T09:30:00.000Z=2.5 Good",
                        "2024-03-15T09:00:00.000Z=1.5 Good"}));
    EXPECT_EQ(Values(Entry(report, "noStartBound")),
              JsonList({"2024-03-15T08:00:00.000Z BadBoundNotFound", "2024-03-15T09:00:00.000Z=1.5 Good",
                        "2024-03-15T09:30:00.000Z=2.5 Good"}));
    EXPECT_EQ(Values(Entry(report, "onlyEnd")),
              JsonList({"2024-03-15T09:30:00.000Z=2.5 Good", "2024-03-15T09:00:00.000Z=1.5 Good"}));

    // Pages of ten through the continuation points: the values of one read.
    const std::string whole = Entry(report, "whole"), pagedRead = Entry(report, "paged");
    EXPECT_NE(whole.find("\"pages\":1,"), std::string::npos) << whole;
    EXPECT_NE(pagedRead.find("\"pages\":30,"), std::string::npos) << pagedRead;
    EXPECT_NE(whole.find("\"count\":300"), std::string::npos) << whole;
    EXPECT_EQ(Values(pagedRead), Values(whole));
    EXPECT_NE(Values(whole).find("\"2024-03-14T23:00:00.000Z=0 Good\",\"2024-03-14T23:01:00.000Z=1 Good\""),
              std::string::npos);
    const std::string wholeBack = Entry(report, "wholeBack"), pagedBack = Entry(report, "pagedBack");
    EXPECT_NE(pagedBack.find("\"pages\":31,"), std::string::npos) << pagedBack;
    EXPECT_EQ(Values(pagedBack), Values(wholeBack));
    EXPECT_EQ(Values(wholeBack).rfind(
                  R"(["2024-03-15T04:00:00.000Z BadBoundNotFound","2024-03-15T03:59:00.000Z=299 Good",)", 0),
              0u);
    EXPECT_EQ(Entry(report, "release"),
              R"({"first":"Good","hadPoint":true,"released":"Good","after":"BadContinuationPointInvalid"})");

    // At a sample its value; between samples the one before (stepped); none
    // before the first; past the last the last one, uncertain.
    const std::string atTime = Values(Entry(report, "atTime"));
    EXPECT_NE(atTime.find("\"2024-03-15T09:30:00.000Z=2.5 Good\",\"2024-03-15T09:45:00.000Z=2.5 Good"),
              std::string::npos)
        << atTime;
    EXPECT_NE(atTime.find("\"2024-03-15T08:00:00.000Z BadNoData\""), std::string::npos) << atTime;
    EXPECT_NE(atTime.find("\"2024-03-15T12:00:00.000Z=3.5 UncertainDataSubNormal"), std::string::npos)
        << atTime;

    // The rows per hour: 60 in each of the five, none after the last sample.
    const std::string hours = Values(Entry(report, "hours"));
    for (const char* hour :
         {"2024-03-14T23:00:00.000Z=60", "2024-03-15T00:00:00.000Z=60", "2024-03-15T01:00:00.000Z=60",
          "2024-03-15T02:00:00.000Z=60", "2024-03-15T03:00:00.000Z=60"})
        EXPECT_NE(hours.find(hour), std::string::npos) << hour << " in " << hours;
    EXPECT_NE(hours.find("\"2024-03-15T04:00:00.000Z BadNoData\""), std::string::npos) << hours;
    EXPECT_EQ(hours.find("=0 "), std::string::npos) << hours;
    EXPECT_EQ(Values(Entry(report, "hoursOwnNode")).substr(0, 40), hours.substr(0, 40));

    // 01:30 winter and 03:30 summer time; 01:30 summer, 02:30 (taken as winter
    // time) and 03:30 winter time, and the bounds beyond.
    EXPECT_EQ(Values(Entry(report, "spring")),
              JsonList({"2024-03-31T00:30:00.000Z=1 Good", "2024-03-31T01:30:00.000Z=2 Good"}));
    EXPECT_EQ(Values(Entry(report, "autumn")),
              JsonList({"2024-03-31T01:30:00.000Z=2 Good", "2024-10-26T23:30:00.000Z=3 Good",
                        "2024-10-27T01:30:00.000Z=4 Good", "2024-10-27T02:30:00.000Z=5 Good",
                        "2024-10-27T04:00:00.000Z BadBoundNotFound"}));

    // The session was an HDA client while it was open.
    EXPECT_TRUE(WaitUntil([] { return NumbrHDAClientConnections() == 0; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Drivers, HistoryEndToEndOnDriverTest,
                         ::testing::Values(ArchiveDriver::Sqlite, ArchiveDriver::Firebird),
                         ArchiveDriverName);

// Names that nest (an unnamed channel before a named one of the same kind, T1
// beside T10): each variable serves its own channel's value and history.
TEST_F(HistoryEndToEndTest, EachVariableServesItsOwnChannelWhereNamesNest) {
    SqliteDataSource::Options options;
    options.scripts.push_back(FixturePath("nested_names.sql"));
    options.dsn = "Nested";
    SqliteDataSource nested(options);
    Start({{u"Nested", u"", u""}});
    struct Item {
        const char* node;
        const char* current;   // the OZARHIV row at 10:00 local, 09:00 UTC
        const char* archived;  // the HARHIV row at the same time
    };
    const Item items[] = {
        {"ns=1;s=Nested.Насос.Pressure.VAL", "1.25", "5"},
        {"ns=1;s=Nested.Насос.Pressure Выход.VAL", "2.75", "6"},
        {"ns=1;s=Nested.T1.Pressure Line 2.VAL", "101", "101.5"},
        {"ns=1;s=Nested.T10.Pressure Line 2.VAL", "110", "110.5"},
    };
    std::string nodes, reads;
    std::vector<std::string> current;
    for (std::size_t i = 0; i < std::size(items); ++i) {
        nodes += std::string(i ? "," : "") + "\"" + items[i].node + "\"";
        reads += R"(,{"label":"raw)" + std::to_string(i) + R"(","op":"raw","node":")" + items[i].node +
                 R"(","start":"2024-03-15T08:00:00Z","end":"2024-03-15T10:00:00Z"})";
        current.push_back(std::string("2024-03-15T09:00:00.000Z=") + items[i].current + " Good");
    }
    HistoryClient client("nested", Url(),
                         R"([{"label":"current","op":"value","nodes":[)" + nodes + "]}" + reads + "]");
    ASSERT_EQ(client.Wait(), 0) << client.Report() << client.Stderr();
    const std::string report = client.Report();
    EXPECT_EQ(Values(Entry(report, "current")), JsonList(current));
    for (std::size_t i = 0; i < std::size(items); ++i)
        EXPECT_EQ(Values(Entry(report, "raw" + std::to_string(i))),
                  JsonList({std::string("2024-03-15T09:00:00.000Z=") + items[i].archived + " Good"}))
            << items[i].node;
}

// Two clients at once, each reading an item of its own database over and over:
// each only ever gets its own database's rows.
TEST_F(HistoryEndToEndTest, TwoClientsReadTwoDatabasesAtOnce) {
    Start({{u"Base1", u"", u""}, {u"Base2", u"", u""}});
    auto plan = [](const std::string& db) {
        return R"([{"label":"reads","op":"raw","repeat":25,"node":"ns=1;s=)" + db +
               R"(.Point7.Pressure Line 2.VAL","start":"2024-03-15T08:00:00Z","end":"2024-03-15T11:00:00Z","bounds":true},)" +
               R"({"label":"atTime","op":"attime","repeat":25,"node":"ns=1;s=)" + db +
               R"(.Point7.Pressure Line 2.VAL","times":["2024-03-15T09:45:00Z"]}])";
    };
    HistoryClient first("base1", Url(), plan("Base1")), second("base2", Url(), plan("Base2"));
    ASSERT_EQ(first.Wait(), 0) << first.Report() << first.Stderr();
    ASSERT_EQ(second.Wait(), 0) << second.Report() << second.Stderr();
    auto expect = [](double offset) {
        auto v = [&](const char* t, double value) {
            std::ostringstream s;
            s << t << "=" << value + offset << " Good";
            return s.str();
        };
        return "{\"distinct\":[{\"pages\":1,\"values\":" +
               JsonList({"2024-03-15T08:00:00.000Z BadBoundNotFound", v("2024-03-15T09:00:00.000Z", 1.5),
                         v("2024-03-15T09:30:00.000Z", 2.5), v("2024-03-15T10:00:00.000Z", 3.5),
                         "2024-03-15T11:00:00.000Z BadBoundNotFound"});
    };
    EXPECT_EQ(Entry(first.Report(), "reads").substr(0, expect(0).size()), expect(0)) << first.Report();
    EXPECT_EQ(Entry(second.Report(), "reads").substr(0, expect(100).size()), expect(100)) << second.Report();
    EXPECT_NE(
        first.Report().find(
            R"("atTime":{"distinct":[{"status":"Good","values":["2024-03-15T09:45:00.000Z=2.5 Good#InfoTypeDataValue|HistorianInterpolated"]}]})"),
        std::string::npos)
        << first.Report();
    EXPECT_NE(
        second.Report().find(
            R"("atTime":{"distinct":[{"status":"Good","values":["2024-03-15T09:45:00.000Z=102.5 Good#InfoTypeDataValue|HistorianInterpolated"]}]})"),
        std::string::npos)
        << second.Report();
}

// The high-water mark of this process's resident memory (VmHWM), which no
// peak can slip past however seldom it is looked at, and the values the
// endpoint's continuation points hold, sampled while a read pages through.
class ResidentMemory {
public:
    explicit ResidentMemory(const opcua::OpcUaEndpoint& endpoint) : m_endpoint(endpoint) {
        // From here on: the peak before (the set-up's) is not the read's.
        std::ofstream("/proc/self/clear_refs") << "5";
        m_thread = std::thread([this] { Sample(); });
    }
    ~ResidentMemory() {
        m_stop = true;
        m_thread.join();
    }
    static long Now() {
        long pages = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> pages >> resident;
        return resident * sysconf(_SC_PAGESIZE);
    }
    static long HighWaterMark() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
        return 0;
    }
    std::size_t MostHeld() const { return m_mostHeld.load(); }
    // The highest resident memory up to a wall-clock time (ms since the epoch):
    // the mark as the last sample before it saw it.
    long PeakBy(long long when) const {
        std::lock_guard lock(m_mutex);
        long peak = 0;
        for (const auto& [at, bytes] : m_samples)
            if (at <= when) peak = std::max(peak, bytes);
        return peak;
    }

private:
    void Sample() {
        while (!m_stop) {
            const long long at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            const long bytes = HighWaterMark();
            m_mostHeld = std::max(m_mostHeld.load(), m_endpoint.HistoryValuesHeld());
            {
                std::lock_guard lock(m_mutex);
                m_samples.emplace_back(at, bytes);
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    const opcua::OpcUaEndpoint& m_endpoint;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_mostHeld{0};
    mutable std::mutex m_mutex;
    std::vector<std::pair<long long, long>> m_samples;
    std::thread m_thread;  // last: it starts once the rest is made
};

// 1,000,000 samples ten seconds apart from 2024-04-01 00:00 local (summer
// time all through, so every local time is a real one), values 0 to 999,999,
// read in pages of 100,000. Each read through the kit fetches the whole
// archive (the driver and the sample cache take most of the memory then);
// between them the pages come from a block of at most 100,000 values held
// ahead, never the whole result, and resident memory stays level once the
// allocator has been through three such fetches.
TEST_F(HistoryEndToEndTest, AMillionRowArchiveIsReadInPagesWithBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator (its quarantine, its shadow) is what resident
    // memory would measure, and its fetches of the million rows take minutes.
    GTEST_SKIP() << "resident memory means nothing under a sanitizer";
#endif
    SqliteDataSource::Options big;
    big.scripts = {FixturePath("telemetry_schema.sql")};
    big.extraSql = R"(
INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (90, 'Big');
INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (1, 90, 1, 'Main');
INSERT INTO CHANKINDS (ID_CHANKIDS, NAME) VALUES (1, 'Pressure');
INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
  SELECT 90, 1, datetime('2024-04-01 00:00:00', '+' || (i * 10) || ' seconds'), i FROM n;
)";
    big.dsn = "Big";
    SqliteDataSource source(big);
    Start({{u"Big", u"", u""}});

    const long baseline = ResidentMemory::Now();
    ResidentMemory memory(endpoint);
    HistoryClient client("million", Url(),
                         R"([{"label":"million","op":"raw","node":"ns=1;s=Big.Big.Pressure Main.VAL",)"
                         R"("start":"2024-03-31T22:00:00Z","end":"2024-08-01T00:00:00Z","numValues":100000,)"
                         R"("follow":true,"summary":true,"step":1}])");
    ASSERT_EQ(client.Wait(300s), 0) << client.Report() << client.Stderr();
    const std::string result = Entry(client.Report(), "million");
    EXPECT_NE(result.find("\"pages\":10,"), std::string::npos) << result;
    EXPECT_NE(result.find("\"count\":1000000,"), std::string::npos) << result;
    EXPECT_NE(result.find("\"ordered\":true"), std::string::npos) << result;
    EXPECT_NE(result.find("\"first\":\"2024-03-31T22:00:00.000Z=0 Good\""), std::string::npos) << result;
    EXPECT_NE(result.find("\"last\":\"2024-07-25T15:46:30.000Z=999999 Good\""), std::string::npos) << result;

    // Page times from the client's report (epoch ms).
    std::vector<long long> pages;
    std::stringstream times(Entry(result, "pageTimes"));
    times.ignore(1);
    for (long long t; times >> t; times.ignore(1)) pages.push_back(t);
    ASSERT_EQ(pages.size(), 10u);
    const long early = memory.PeakBy(pages[5]);
    const long late = ResidentMemory::HighWaterMark();
    const double mb = 1024.0 * 1024.0;
    std::printf(
        "resident: %.1f MB before, peak %.1f MB over the first three fetches, %.1f MB over all; "
        "at most %zu values held ahead\n",
        baseline / mb, early / mb, late / mb, memory.MostHeld());
    EXPECT_LT(late - early, static_cast<long>(8 * mb));
    EXPECT_LE(memory.MostHeld(), opcua::kHistoryBlockValues);
    EXPECT_GT(memory.MostHeld(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return endpoint.HistoryValuesHeld() == 0; }, 5s));
}

}  // namespace
