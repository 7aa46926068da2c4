// The endpoint end to end with the real peer: node-opcua clients (installed by
// `npm ci` at the version the lock file pins) against the DA kit with simulated
// items behind OpcUaEndpoint, in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kits/da/da.h"
#include "opcua/endpoint.h"
#include "opcua/transport/net.h"
#include "platform/registry.h"
#include "tests/opcua/simulated_callback.h"
#include "tests/support/child_process.h"
#include "tests/support/installed_server.h"
#include "tests/support/node_clients.h"
#include "tests/support/odbc_env.h"
#include "tests/support/raw_ua_client.h"

namespace {

using namespace std::chrono_literals;
using orvet::test::ChildProcess;
using orvet::test::ExitStatus;
using orvet::test::RawUaClient;
using orvet::test::WaitUntil;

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

// One node-opcua client run; the JSON report lands in a file of its own.
class Client {
public:
    Client(const std::string& label, std::vector<std::string> args) : m_report(Report(label)) {
        std::vector<std::string> argv = {FindOnPath("node"), (kClientDir / "check_endpoint.js").string(),
                                         "--label",          label,
                                         "--report",         m_report.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::filesystem::remove(m_report);
        m_process = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, kClientDir);
    }
    // The exit code (0: every check passed), after at most `limit`.
    int Wait(std::chrono::milliseconds limit = 90s) {
        ExitStatus status;
        if (!m_process->WaitFor(limit, &status)) return -1;
        return status.exited ? status.exitCode : -1;
    }
    std::string ReportText() const { return ReadFile(m_report); }
    std::string Stderr() const { return m_process->StderrText(); }

private:
    static std::filesystem::path Report(const std::string& label) {
        return std::filesystem::temp_directory_path() /
               ("orvet-opcua-" + std::to_string(getpid()) + "-" + label + ".json");
    }
    std::filesystem::path m_report;
    std::unique_ptr<ChildProcess> m_process;
};

class OpcUaEndpointTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string whyNot;
        ASSERT_TRUE(orvet::test::PrepareNodeClients(&whyNot)) << whyNot;
    }

    void SetUp() override {
        ASSERT_FALSE(FindOnPath("node").empty()) << "node is needed for the OPC UA client";
        callback = opcua_test::StartSimulatedKit(2, 2, 3);
        ASSERT_TRUE(callback);
        StartEndpoint(0);
    }
    void TearDown() override {
        endpoint.Stop();
        opcua_test::StopSimulatedKit(callback);
    }
    void StartEndpoint(std::uint16_t port, opcua::EndpointOptions options = {}) {
        options.addresses = {{"127.0.0.1", port}};
        options.acceptActivatedSocket = false;
        std::string error;
        ASSERT_TRUE(endpoint.Start(options, &error)) << error;
    }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(endpoint.Port()); }
    std::vector<std::string> Args(std::vector<std::string> more) const {
        std::vector<std::string> args = {"--endpoint", Url(), "--items", "12"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    std::unique_ptr<opcua_test::SimulatedCallback> callback;
    opcua::OpcUaEndpoint endpoint;
};

TEST_F(OpcUaEndpointTest, ClientBrowsesReadsIsRefusedWritesAndGetsChanges) {
    Client client("full", Args({"--read", "--write", "--subscribe", "60000", "--min-changes", "2"}));
    ASSERT_EQ(client.Wait(), 0) << client.ReportText() << client.Stderr();
    std::string report = client.ReportText();
    EXPECT_NE(report.find("\"readStatuses\":{\"Good\":12}"), std::string::npos) << report;
    EXPECT_NE(report.find("\"write\":\"BadNotWritable\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"endpointUrls\":[\"" + Url() + "\"]"), std::string::npos) << report;
    // The session's groups are gone with the session: no item stays in use.
    EXPECT_TRUE(WaitUntil([&] { return callback->ActiveCount() == 0; }, 3s));
    EXPECT_EQ(DAServerInUse(), 0u);
}

TEST_F(OpcUaEndpointTest, ValuesGoBadWhileTheDatabaseIsDownAndGoodAfter) {
    const std::filesystem::path states =
        std::filesystem::temp_directory_path() / ("orvet-opcua-outage-" + std::to_string(getpid()));
    std::filesystem::remove(states);
    Client client("outage", Args({"--subscribe", "60000", "--expect-transition", "Good,Bad,Good",
                                  "--states-file", states.string()}));
    // The outage starts once the client has seen every item Good, and ends once
    // it has seen every one Bad.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(states) == "Good"; }, 60s)) << client.Stderr();
    callback->SetDatabaseUp(false);
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(states) == "Bad"; }, 60s)) << client.Stderr();
    callback->SetDatabaseUp(true);
    ASSERT_EQ(client.Wait(), 0) << client.ReportText() << client.Stderr();
    std::filesystem::remove(states);
}

TEST_F(OpcUaEndpointTest, TenClientsAtOnceEachWithItsOwnSubscription) {
    // Every client keeps its session until the test has counted all ten: on a
    // busy machine they start seconds apart.
    const auto allSeen =
        std::filesystem::temp_directory_path() / ("orvet-opcua-ten-" + std::to_string(getpid()));
    std::filesystem::remove(allSeen);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(std::make_unique<Client>(
            "many" + std::to_string(i), Args({"--read", "--subscribe", "60000", "--min-changes", "2", "--hold",
                                              "500", "--hold-until", allSeen.string()})));
    // Each session is one DA client of the kit.
    EXPECT_TRUE(WaitUntil([&] { return DAServerInUse() == 10; }, 120s)) << DAServerInUse();
    EXPECT_EQ(endpoint.SessionCount(), DAServerInUse());
    std::ofstream(allSeen).put('\n');
    for (auto& c : clients) EXPECT_EQ(c->Wait(), 0) << c->ReportText() << c->Stderr();
    std::filesystem::remove(allSeen);
    // So the main-mode check finds no client once the last session has closed.
    EXPECT_TRUE(WaitUntil([] { return DAServerInUse() == 0; }, 10s));
}

// The demo's client: an item the server has not polled yet shows as waiting,
// not as a 0 of uncertain quality, and then its value once it has one.
TEST_F(OpcUaEndpointTest, TheDemoClientShowsAnItemNotYetPolledAsWaiting) {
    callback->HoldFirstValues(true);
    orvet::test::ChildOptions captured;
    captured.captureStdout = true;
    ChildProcess watch({FindOnPath("node"), (kClientDir / "watch_values.js").string(), Url(), "6", "4"}, {},
                       kClientDir, captured);
    // The first poll comes once the client has shown all four items waiting.
    const auto waitingShown = [&] {
        std::istringstream lines(watch.StdoutText());
        std::set<std::string> waiting;
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 9 && line.ends_with("  waiting"))
                waiting.insert(line.substr(0, line.size() - 9));
        return waiting.size() == 4u;
    };
    EXPECT_TRUE(WaitUntil(waitingShown, 60s)) << watch.StdoutText() << watch.StderrText();
    callback->StepValues();
    ExitStatus status;
    ASSERT_TRUE(watch.WaitFor(60s, &status));
    const std::string out = watch.StdoutText();
    ASSERT_TRUE(status.exited && status.exitCode == 0) << out << watch.StderrText();
    std::istringstream lines(out);
    std::map<std::string, std::vector<std::string>> shown;  // item → what it showed, in order
    for (std::string line; std::getline(lines, line);) {
        const std::size_t gap = line.find("  ");
        if (gap != std::string::npos) shown[line.substr(0, gap)].push_back(line.substr(gap + 2));
    }
    ASSERT_EQ(shown.size(), 4u) << out;
    for (const auto& [item, states] : shown) {
        ASSERT_GE(states.size(), 2u) << item << "\n" << out;
        EXPECT_EQ(states.front(), "waiting") << item;
        EXPECT_NE(states.back().find("  Good  "), std::string::npos) << item << ": " << states.back();
        for (const std::string& state : states) EXPECT_EQ(state.find("Uncertain"), std::string::npos) << item;
    }
}

TEST_F(OpcUaEndpointTest, ClientGetsItsItemsBackAfterTheServerRestarts) {
    std::uint16_t port = endpoint.Port();
    Client client("reconnect", Args({"--subscribe", "1500", "--reconnect-wait", "30000"}));
    // The restart comes while the client's subscription is in place.
    ASSERT_TRUE(WaitUntil([&] { return callback->ActiveCount() == 12; }, 30s));
    std::this_thread::sleep_for(1000ms);
    endpoint.Stop();
    std::this_thread::sleep_for(1000ms);
    StartEndpoint(port);
    ASSERT_EQ(client.Wait(), 0) << client.ReportText() << client.Stderr();
}

std::uint32_t ReadCount(orvet::test::RawUaClient& c, std::uint32_t node) {
    opcua::DataValue v;
    if (c.Read(opcua::NodeId::Numeric(0, node), &v) != opcua::status::Good) return ~0u;
    return static_cast<std::uint32_t>(opcua::ScalarAsUInt(v.value.scalar));
}

TEST_F(OpcUaEndpointTest, DiagnosticsSummaryCountsSessionsSubscriptionsAndRejectedRequestsLive) {
    namespace id = opcua::id;
    const auto node = [](opcua::DiagnosticCount c) { return id::kDiagnosticCountNodes[static_cast<int>(c)]; };
    orvet::test::RawUaClient a, b;
    ASSERT_TRUE(a.Open(endpoint.Port()));
    ASSERT_EQ(a.CreateSession(), opcua::status::Good);
    ASSERT_EQ(a.ActivateSession(), opcua::status::Good);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::CurrentSession)), 1u);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::CumulatedSession)), 1u);
    const std::uint32_t rejectedBefore = ReadCount(a, node(opcua::DiagnosticCount::RejectedRequests));

    ASSERT_TRUE(b.Open(endpoint.Port()));
    EXPECT_EQ(b.Read(opcua::NodeId::Numeric(0, id::CurrentTime)), opcua::status::BadSessionIdInvalid);
    ASSERT_EQ(b.CreateSession(), opcua::status::Good);
    ASSERT_EQ(b.ActivateSession(), opcua::status::Good);
    std::uint32_t sub = 0;
    ASSERT_EQ(b.CreateSubscription(500, &sub), opcua::status::Good);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::CurrentSession)), 2u);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::CurrentSubscription)), 1u);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::CumulatedSubscription)), 1u);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::RejectedRequests)), rejectedBefore + 1);

    ASSERT_EQ(b.CloseSession(), opcua::status::Good);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::CurrentSession)), 1u);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::CurrentSubscription)), 0u);
    EXPECT_EQ(ReadCount(a, node(opcua::DiagnosticCount::CumulatedSession)), 2u);

    // The structure carries the same counts, in their order.
    opcua::DataValue summary;
    ASSERT_EQ(a.Read(opcua::NodeId::Numeric(0, id::ServerDiagnosticsSummary), &summary), opcua::status::Good);
    const auto& x = std::get<opcua::ExtensionObject>(summary.value.scalar);
    EXPECT_EQ(x.typeId, opcua::NodeId::Numeric(0, opcua::encoding_id::ServerDiagnosticsSummaryDataType));
    opcua::Decoder d(std::span(reinterpret_cast<const std::uint8_t*>(x.body.data()), x.body.size()));
    for (std::size_t i = 0; i < opcua::kDiagnosticCounts; ++i)
        EXPECT_EQ(d.UInt32(), ReadCount(a, id::kDiagnosticCountNodes[i])) << i;
}

TEST_F(OpcUaEndpointTest, ChannelWithoutSessionActivityIsClosedButNotWhileItsPublishWaits) {
    endpoint.Stop();
    opcua::EndpointOptions options;
    options.connections.idleTimeout = 1500ms;
    StartEndpoint(0, options);
    orvet::test::RawUaClient silent, subscribed;
    ASSERT_TRUE(silent.Open(endpoint.Port()));
    ASSERT_TRUE(subscribed.Open(endpoint.Port()));
    ASSERT_EQ(subscribed.CreateSession(), opcua::status::Good);
    ASSERT_EQ(subscribed.ActivateSession(), opcua::status::Good);
    std::uint32_t sub = 0;
    // A keep-alive only every 10 s: the channel is quiet while its publish waits.
    ASSERT_EQ(subscribed.CreateSubscription(1000, &sub), opcua::status::Good);
    ASSERT_TRUE(subscribed.SendPublish());
    ASSERT_TRUE(subscribed.NextPublishResponse(5s));  // the first keep-alive goes at once
    ASSERT_TRUE(subscribed.SendPublish());

    EXPECT_TRUE(silent.WaitForClose(10s));
    EXPECT_EQ(silent.LastError(), opcua::status::BadTimeout);
    EXPECT_TRUE(subscribed.IsConnected());
    EXPECT_EQ(subscribed.Read(opcua::NodeId::Numeric(0, opcua::id::CurrentTime)), opcua::status::Good);
}

TEST_F(OpcUaEndpointTest, StopWithANoticeShowsTheShutdownStateBeforeSessionsClose) {
    orvet::test::RawUaClient c;
    ASSERT_TRUE(c.Open(endpoint.Port()));
    ASSERT_EQ(c.CreateSession(), opcua::status::Good);
    ASSERT_EQ(c.ActivateSession(), opcua::status::Good);
    EXPECT_EQ(ReadCount(c, opcua::id::State), 0u);  // Running
    std::thread stopping([&] { endpoint.Stop(1500ms); });
    // Shutdown, seen while the notice lasts however late this thread looks.
    bool shutdownSeen = false;
    EXPECT_TRUE(WaitUntil(
        [&] { return (shutdownSeen = ReadCount(c, opcua::id::State) == 4) || !c.IsConnected(); }, 30s));
    EXPECT_TRUE(shutdownSeen) << "the sessions closed before the client saw the shutdown";
    EXPECT_EQ(ReadCount(c, opcua::id::SecondsTillShutdown), 2u);
    stopping.join();
    EXPECT_TRUE(c.WaitForClose(5s));
}

TEST(OpcUaEndpointAddress, UrlsParseToAListenAddress) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"opc.tcp://127.0.0.1:4841", true, "127.0.0.1", 4841},
        {"opc.tcp://0.0.0.0:4840/", true, "0.0.0.0", 4840},
        {"opc.tcp://[::1]:4842", true, "::1", 4842},
        {"opc.tcp://localhost:4843", true, "localhost", 4843},
        {"opc.tcp://127.0.0.1", false, "", 0},
        {"opc.tcp://127.0.0.1:0", false, "", 0},
        {"opc.tcp://127.0.0.1:70000", false, "", 0},
        {"opc.tcp://example.com:4840", false, "", 0},  // no name lookups
        {"http://127.0.0.1:4840", false, "", 0},
    };
    for (const Case& c : cases) {
        auto parsed = opcua::ParseEndpointAddress(c.url);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.url;
        if (parsed && c.ok) {
            EXPECT_EQ(parsed->host, c.host) << c.url;
            EXPECT_EQ(parsed->port, c.port) << c.url;
        }
    }
}

TEST(OpcUaEndpointAddress, RegistryValueUnderTheAppIdChoosesTheAddress) {
    auto file = std::filesystem::temp_directory_path() / ("orvet-opcua-registry-" + std::to_string(getpid()));
    std::filesystem::remove(file);
    setenv("ORVET_REGISTRY_FILE", file.c_str(), 1);
    ASSERT_EQ(opcua::ConfiguredEndpointAddresses().size(), 1u);
    EXPECT_EQ(opcua::ConfiguredEndpointAddresses()[0].port, 4840);
    EXPECT_EQ(opcua::ConfiguredEndpointAddresses()[0].host, "127.0.0.1");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"AppID\\{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string url = u"opc.tcp://127.0.0.1:4841";
    RegSetValueExW(key, u"OpcUaEndpoint", 0, REG_SZ, reinterpret_cast<const BYTE*>(url.c_str()),
                   static_cast<DWORD>((url.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    const auto addresses = opcua::ConfiguredEndpointAddresses();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].host, "127.0.0.1");
    EXPECT_EQ(addresses[0].port, 4841);
    unsetenv("ORVET_REGISTRY_FILE");
    std::filesystem::remove(file);
}

// A plant server listens on its plant-network address and on loopback (here
// two loopback addresses, the whole 127/8 being loopback on Linux).
class TwoAddressEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        callback = opcua_test::StartSimulatedKit(1, 1, 1);
        ASSERT_TRUE(callback);
        opcua::EndpointOptions options;
        options.addresses = {{"127.0.0.1", 0}, {"127.0.0.2", 0}};
        options.acceptActivatedSocket = false;
        std::string error;
        ASSERT_TRUE(endpoint.Start(options, &error)) << error;
        ASSERT_EQ(endpoint.Urls().size(), 2u);
        for (const std::string& url : endpoint.Urls()) {
            auto address = opcua::ParseEndpointAddress(url);
            ASSERT_TRUE(address) << url;
            ports.push_back(address->port);
        }
    }
    void TearDown() override {
        endpoint.Stop();
        opcua_test::StopSimulatedKit(callback);
    }
    std::string UrlOf(const std::string& host, int which) const {
        return "opc.tcp://" + host + ":" + std::to_string(ports[which]);
    }

    std::unique_ptr<opcua_test::SimulatedCallback> callback;
    opcua::OpcUaEndpoint endpoint;
    std::vector<std::uint16_t> ports;
};

TEST_F(TwoAddressEndpoint, EachClientIsToldTheUrlOfTheAddressItCameInOn) {
    EXPECT_EQ(endpoint.Url(), UrlOf("127.0.0.1", 0));
    EXPECT_EQ(endpoint.Urls()[1], UrlOf("127.0.0.2", 1));
    EXPECT_NE(ports[0], ports[1]);  // port 0 taken anew for each address
    struct Case {
        const char* reached;
        int which;
        std::string written;  // the endpoint URL the client sends
        std::string told;
    } cases[] = {
        {"127.0.0.1", 0, "opc.tcp://127.0.0.1/", UrlOf("127.0.0.1", 0)},
        {"127.0.0.2", 1, "opc.tcp://127.0.0.2/", UrlOf("127.0.0.2", 1)},
        // Another of our addresses may be out of this client's reach.
        {"127.0.0.2", 1, "opc.tcp://127.0.0.1/", UrlOf("127.0.0.2", 1)},
        {"127.0.0.2", 1, "opc.tcp://0.0.0.0/", UrlOf("127.0.0.2", 1)},
        // An address not ours (a NAT's, say) and a name are how the client reached us.
        {"127.0.0.2", 1, "opc.tcp://198.51.100.7:4840/", UrlOf("198.51.100.7", 1)},
        {"127.0.0.1", 0, "opc.tcp://plant-opc.example:4840/", UrlOf("plant-opc.example", 0)},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.reached) + " as " + c.written;
        RawUaClient client;
        client.ServerAt(c.reached);
        client.NameEndpointUrl(c.written);
        ASSERT_TRUE(client.Open(ports[c.which])) << what;
        std::vector<opcua::EndpointDescription> endpoints;
        ASSERT_EQ(client.GetEndpoints(&endpoints), opcua::status::Good) << what;
        ASSERT_FALSE(endpoints.empty()) << what;
        for (const auto& e : endpoints) EXPECT_EQ(e.endpointUrl, c.told) << what;

        std::vector<opcua::ApplicationDescription> servers;
        ASSERT_EQ(client.FindServers(&servers), opcua::status::Good) << what;
        ASSERT_EQ(servers.size(), 1u) << what;
        const auto& urls = servers[0].discoveryUrls;
        ASSERT_FALSE(urls.empty()) << what;
        EXPECT_EQ(urls[0], c.told) << what;
        for (const std::string& listening : endpoint.Urls())
            EXPECT_NE(std::find(urls.begin(), urls.end(), listening), urls.end())
                << what << ": " << listening;
    }
}

// Every address or none: an address the host does not have leaves no other listening.
TEST(OpcUaEndpointAddress, AnAddressThatCannotBeBoundStartsNoneAndIsNamed) {
    std::string error;
    std::uint16_t port = 0;
    {
        auto probe = opcua::net::Listener::Open("127.0.0.1", 0, &error);
        ASSERT_TRUE(probe) << error;
        port = probe->Port();
    }
    opcua::OpcUaEndpoint endpoint;
    opcua::EndpointOptions options;
    options.addresses = {{"127.0.0.1", port}, {"192.0.2.1", port}};
    options.acceptActivatedSocket = false;
    ASSERT_FALSE(endpoint.Start(options, &error));
    EXPECT_EQ(error.rfind(opcua::kAddressErrorPrefix, 0), 0u) << error;
    EXPECT_NE(error.find("opc.tcp://192.0.2.1:" + std::to_string(port)), std::string::npos) << error;
    EXPECT_FALSE(endpoint.IsRunning());
    EXPECT_EQ(endpoint.Port(), 0);
    RawUaClient client;
    EXPECT_FALSE(client.Connect(port)) << "127.0.0.1 was left listening";

    options.addresses = {{"127.0.0.1", port}};
    EXPECT_TRUE(endpoint.Start(options, &error)) << error;
    EXPECT_TRUE(client.Connect(port));
    endpoint.Stop();
}

// Under systemd-socket-activate the server takes the sockets it is handed.
TEST(OpcUaEndpointActivation, ServerUsesTheActivatedSockets) {
    std::string activate = FindOnPath("systemd-socket-activate");
    if (activate.empty()) GTEST_SKIP() << "systemd-socket-activate is not installed";
    std::string error;
    std::uint16_t port = 0, second = 0;
    {
        auto probe = opcua::net::Listener::Open("127.0.0.1", 0, &error);
        auto other = opcua::net::Listener::Open("127.0.0.2", 0, &error);
        ASSERT_TRUE(probe && other) << error;
        port = probe->Port();
        second = other->Port();
    }
    ChildProcess server({activate, "-l", "127.0.0.1:" + std::to_string(port), "-l",
                         "127.0.0.2:" + std::to_string(second), ORVET_OPCUA_FIXTURE, "--serve-seconds",
                         "30"});
    // The sockets are bound before the fixture runs: a connection waits in their queue.
    ASSERT_TRUE(WaitUntil([&] { return RawUaClient().Connect(port); }, 30s)) << server.StderrText();
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    Client client("activated", {"--endpoint", url, "--items", "12", "--read"});
    ASSERT_EQ(client.Wait(), 0) << client.ReportText() << client.Stderr() << server.StderrText();
    EXPECT_NE(client.ReportText().find("\"endpointUrls\":[\"" + url + "\"]"), std::string::npos)
        << client.ReportText();
    RawUaClient raw;
    raw.ServerAt("127.0.0.2");
    ASSERT_TRUE(raw.Open(second)) << server.StderrText();
    std::vector<opcua::EndpointDescription> endpoints;
    ASSERT_EQ(raw.GetEndpoints(&endpoints), opcua::status::Good);
    ASSERT_FALSE(endpoints.empty());
    EXPECT_EQ(endpoints[0].endpointUrl, "opc.tcp://127.0.0.2:" + std::to_string(second));
    server.Kill(SIGTERM);
}

}  // namespace
