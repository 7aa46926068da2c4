// User name logins through PAM (libpam-wrapper's private service folder) over
// a secured channel of our raw client: the client's address reaches PAM as
// PAM_RHOST, and the real server's output and a core of it hold no password
// it was sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "opcua/endpoint.h"
#include "opcua/endpoint_settings.h"
#include "tests/opcua/secured_endpoint.h"
#include "tests/opcua/simulated_callback.h"
#include "tests/support/installed_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/pam_test_env.h"
#include "tests/support/raw_ua_client.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace opcua;
using orvet::test::RawUaClient;
using orvet::test::SecureChannelOptions;

constexpr const char* kClientUri = "urn:test:pam-client";
constexpr const char* kRightPassword = "Right-Horse-4410";
constexpr const char* kWrongPassword = "Wrong-Staple-7731";

SecureChannelOptions Options(const security::KeyedCertificate& own, const security::Certificate& server) {
    return orvet::test::ChannelOptions(security::kPolicyBasic256Sha256Uri,
                                       MessageSecurityMode::SignAndEncrypt, own, server, kClientUri);
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PamLogins : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        orvet::test::PamTestFolder();
        s_client = new security::KeyedCertificate(
            orvet::test::Issue({.commonName = "pam client", .applicationUri = kClientUri}));
    }
    static void TearDownTestSuite() { delete s_client; }

    static security::KeyedCertificate* s_client;
};
security::KeyedCertificate* PamLogins::s_client = nullptr;

TEST_F(PamLogins, TheClientsAddressReachesPamAsItsRemoteHost) {
    auto callback = opcua_test::StartSimulatedKit(1, 1, 1);
    ASSERT_TRUE(callback);
    orvet::test::ScopedTempFolder folder("orvet-pam-rhost");
    EndpointSecurityOptions security;
    security.pkiFolder = folder.Path() / "pki";
    security.offers = {
        {security::FindAlgorithms(security::kPolicyBasic256Sha256Uri), MessageSecurityMode::SignAndEncrypt}};
    security.pam = {.service = orvet::test::kRhostService, .failureDelay = 10ms};
    EndpointOptions options;
    options.addresses = {{"127.0.0.1", 0}};
    options.acceptActivatedSocket = false;
    options.security = std::move(security);
    OpcUaEndpoint endpoint;
    std::string error;
    ASSERT_TRUE(endpoint.Start(options, &error)) << error;
    auto server = security::Certificate::Load(folder.Path() / "pki/own/certs/orvet-opcserver.der");
    ASSERT_TRUE(server);
    ASSERT_TRUE(security::SaveDer(s_client->certificate, folder.Path() / "pki/trusted/certs/client.der"));

    RawUaClient client;
    client.Secure(Options(*s_client, *server));
    // From another loopback address than the one listened on, so the address is the client's.
    ASSERT_TRUE(client.Connect(endpoint.Port(), "127.0.0.2") && client.OpenChannel());
    ASSERT_EQ(client.CreateSession(), status::Good);
    EXPECT_EQ(client.ActivateSession("remote", orvet::test::kTestUserPassword), status::Good);
    endpoint.Stop();
    opcua_test::StopSimulatedKit(callback);
    // pam_exec's log: a time stamp line, then what printenv printed.
    const std::string log = ReadAll(orvet::test::PamTestFolder() / orvet::test::kRhostLog);
    EXPECT_NE(log.find("\n127.0.0.2\n"), std::string::npos) << log;
}

// None offered beside two secured policies: a user name session on a None
// channel, whose password only the token policy's encryption may carry.
class NoneChannelLogins : public opcua_test::SecuredKitTest {
protected:
    NoneChannelLogins() : SecuredKitTest("orvet-pam-none") {}
    void SetUp() override {
        orvet::test::PamTestFolder();
        EndpointSecurityOptions security;
        security.offers = {{&security::AlgorithmsNone(), MessageSecurityMode::None},
                           {security::FindAlgorithms(security::kPolicyBasic256Sha256Uri),
                            MessageSecurityMode::SignAndEncrypt},
                           {security::FindAlgorithms(security::kPolicyAes256Sha256RsaPssUri),
                            MessageSecurityMode::SignAndEncrypt}};
        security.userName = true;
        security.x509 = false;
        security.pam.failureDelay = 10ms;
        StartWith(std::move(security));
        ASSERT_FALSE(HasFatalFailure());
        Trust(client.certificate, "client.der");
    }

    security::KeyedCertificate client =
        orvet::test::Issue({.commonName = "none channel client", .applicationUri = kClientUri});
};

// The policy the None endpoint names for user name tokens.
const security::PolicyAlgorithms* NoneEndpointTokenPolicy(const std::vector<EndpointDescription>& endpoints) {
    for (const EndpointDescription& ep : endpoints)
        if (ep.securityMode == MessageSecurityMode::None)
            for (const UserTokenPolicy& token : ep.userIdentityTokens)
                if (token.policyId == kUserNamePolicyId)
                    return security::FindAlgorithms(token.securityPolicyUri);
    return nullptr;
}

TEST_F(NoneChannelLogins, APasswordIsTakenOnlyEncryptedWithTheTokenPolicyTheEndpointNames) {
    RawUaClient discovery;
    ASSERT_TRUE(discovery.Open(endpoint.Port()));
    std::vector<EndpointDescription> endpoints;
    ASSERT_EQ(discovery.GetEndpoints(&endpoints), status::Good);
    const security::PolicyAlgorithms* named = NoneEndpointTokenPolicy(endpoints);
    ASSERT_TRUE(named);
    ASSERT_EQ(named->uri, security::kPolicyAes256Sha256RsaPssUri);  // the strongest offered
    const security::PolicyAlgorithms* weaker = security::FindAlgorithms(security::kPolicyBasic256Sha256Uri);

    struct Row {
        const char* name;
        bool secureChannel;
        const security::PolicyAlgorithms* encryption;  // null: the password in the clear
        StatusCode expected;
    } rows[] = {
        {"in the clear on a None channel", false, nullptr, status::BadIdentityTokenInvalid},
        {"in the clear on an encrypted channel", true, nullptr, status::BadIdentityTokenInvalid},
        {"encrypted with another policy than the one named", false, weaker, status::BadIdentityTokenInvalid},
        {"encrypted with the policy named", false, named, status::Good},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawUaClient user;
        if (row.secureChannel) user.Secure(Options(client, *server));
        ASSERT_TRUE(user.Open(endpoint.Port()));
        ASSERT_EQ(user.CreateSession(), status::Good);
        EXPECT_EQ(user.ActivateSession("operator", orvet::test::kTestUserPassword, row.encryption, &*server),
                  row.expected);
        EXPECT_EQ(user.Read(NodeId::Numeric(0, id::CurrentTime)),
                  row.expected == status::Good ? status::Good : status::BadSessionNotActivated);
    }
}

// Where the kernel writes a core: the process's working folder when core_pattern is a plain file name.
bool CoresLandInTheWorkingFolder() {
    std::ifstream in("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(in, pattern);
    return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

// The core of the running server: SIGABRT with cores allowed, or gcore where
// the system sends cores elsewhere (the process then ends by SIGKILL).
fs::path DumpCore(orvet::test::InstalledServer& server, bool toWorkingFolder) {
    orvet::test::ChildProcess& process = *server.Process();
    const fs::path work = server.Folder() / "work";
    if (!toWorkingFolder) {
        const fs::path prefix = server.Folder() / "gcore";
        orvet::test::ChildProcess gcore(
            {"/usr/bin/gcore", "-o", prefix.string(), std::to_string(process.Pid())}, {{"LD_PRELOAD", ""}});
        orvet::test::ExitStatus status;
        EXPECT_TRUE(gcore.WaitFor(120s, &status) && status.exited && status.exitCode == 0)
            << gcore.StderrText();
        process.Kill(SIGKILL);
        process.WaitFor(30s);
        return prefix.string() + "." + std::to_string(process.Pid());
    }
    process.Kill(SIGABRT);
    orvet::test::ExitStatus status;
    EXPECT_TRUE(process.WaitFor(60s, &status));
    EXPECT_EQ(status.signal, SIGABRT);
    for (const auto& entry : fs::directory_iterator(work))
        if (entry.path().filename().string().rfind("core", 0) == 0) return entry.path();
    return {};
}

// Through pam_unix and a local account: pam_matrix keeps its password file's
// text in memory, which would be found whatever the server does.
TEST_F(PamLogins, NoPasswordInTheServersOutputOrItsCore) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a local account";
    const bool toWorkingFolder = CoresLandInTheWorkingFolder();
    if (!toWorkingFolder && !fs::exists("/usr/bin/gcore"))
        GTEST_SKIP() << "cores go elsewhere and gdb is missing";
    orvet::test::LocalTestAccount account("orvetcore" + std::to_string(getpid()), kRightPassword);
    ASSERT_TRUE(account.Made());
    orvet::test::InstalledServer server("pam-core");
    ASSERT_FALSE(HasFatalFailure());
    orvet::test::SqliteDataSource db;
    server.Configure({{db.Dsn(), "", ""}});
    const fs::path pki = server.Folder() / "pki";
    fs::create_directories(pki / "trusted/certs");
    ASSERT_TRUE(security::SaveDer(s_client->certificate, pki / "trusted/certs/client.der"));
    for (auto [name, value] : {std::pair{u"Endpoint", server.Url()},
                               {u"SecurityPolicies", "Basic256Sha256:SignAndEncrypt"},
                               {u"UserTokens", "UserName"},
                               {u"PkiFolder", pki.string()},
                               {u"PamService", orvet::test::kUnixService}})
        server.SetValue(kEndpointSettingsKey, name, value);

    // Cores allowed in the server (the limit is inherited), not left on in this process.
    rlimit saved{};
    getrlimit(RLIMIT_CORE, &saved);
    if (toWorkingFolder) {
        if (saved.rlim_max == 0) GTEST_SKIP() << "core files are disabled here";
        rlimit allowed = saved;
        allowed.rlim_cur = saved.rlim_max;
        setrlimit(RLIMIT_CORE, &allowed);
    }
    orvet::test::ChildOptions capture;
    capture.captureStdout = true;
    server.Start({}, capture);
    setrlimit(RLIMIT_CORE, &saved);
    ASSERT_FALSE(HasFatalFailure());

    auto own = security::Certificate::Load(pki / "own/certs/orvet-opcserver.der");
    ASSERT_TRUE(own);
    RawUaClient refused;
    refused.Secure(Options(*s_client, *own));
    ASSERT_TRUE(refused.Open(server.Port()));
    ASSERT_EQ(refused.CreateSession(), status::Good);
    EXPECT_EQ(refused.ActivateSession(account.Name(), kWrongPassword), status::BadUserAccessDenied);
    // The session stays open, so the process is alive and its memory in use when the core is made.
    RawUaClient client;
    client.Secure(Options(*s_client, *own));
    ASSERT_TRUE(client.Open(server.Port()));
    ASSERT_EQ(client.CreateSession(), status::Good);
    ASSERT_EQ(client.ActivateSession(account.Name(), kRightPassword), status::Good);

    const fs::path core = DumpCore(server, toWorkingFolder);
    ASSERT_FALSE(core.empty()) << "no core in " << (server.Folder() / "work");
    const std::string coreBytes = ReadAll(core);
    // A core that holds the session's user name holds the memory the password passed through.
    ASSERT_NE(coreBytes.find(account.Name()), std::string::npos)
        << core << ", " << coreBytes.size() << " bytes";
    std::string output = server.Process()->StdoutText() + server.Process()->StderrText();
    for (const auto& entry : fs::directory_iterator(server.Folder() / "install"))
        if (entry.path().extension() == ".RPT") output += ReadAll(entry.path());
    for (const std::string password : {kRightPassword, kWrongPassword}) {
        EXPECT_EQ(coreBytes.find(password), std::string::npos) << "in the core: " << password;
        EXPECT_EQ(output.find(password), std::string::npos) << "in the output: " << password;
    }
}

}  // namespace
