// The secured endpoint end to end with node-opcua (the version the lock file
// pins) against the DA and HDA kits over a SQLite telemetry archive, in this
// process: every policy and mode (with a history read and token renewals),
// client certificate trust through the PKI folders, user names through PAM
// (pam_wrapper's pam_matrix) and X509 user tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "opcua/endpoint.h"
#include "tests/opcua/secured_endpoint.h"
#include "tests/support/child_process.h"
#include "tests/support/odbc_env.h"
#include "tests/support/pam_test_env.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace opcua;
using orvet::test::ChildProcess;
using orvet::test::ExitStatus;

// Set by the build. The folder holds the client script and the node_modules it is run with.
const fs::path kClientDir = ORVET_OPCUA_CLIENT_DIR;
constexpr const char* kClientUri = "urn:test:node-client";
// The fixture archive's Point7/Line 2 holds three samples on 2024-03-15; the
// day either side covers them in any time zone.
constexpr const char* kArchivedNode = "ns=1;s=SecureBase.Point7.Pressure Line 2.VAL";

// exitCode stays -1 unless the client exits by itself, so a run that times out or is killed by a
// signal never counts as Ok. The report is the client's JSON followed by its stderr, to be
// searched and shown on failure.
struct ClientRun {
    int exitCode = -1;
    std::string report;
    bool Ok() const { return exitCode == 0; }
};

class SecureEndpoint : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        orvet::test::PamTestFolder();
        // Installed only when missing, so later runs need no network. npm ci installs exactly what
        // the lock file names.
        if (!fs::exists(kClientDir / "node_modules" / "node-opcua")) {
            std::string command =
                "cd '" + kClientDir.string() + "' && npm ci --no-audit --no-fund >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << "npm ci failed in " << kClientDir;
        }
        s_client = new security::KeyedCertificate(
            orvet::test::Issue({.commonName = "node client", .applicationUri = kClientUri}));
        orvet::test::SqliteDataSource::Options archive;
        archive.dsn = "SecureBase";
        // Created for the whole suite, under the same name that SetUp gives the database of each
        // test's server.
        s_archive = new orvet::test::SqliteDataSource(archive);
    }
    static void TearDownTestSuite() {
        delete s_client;
        delete s_archive;
    }

    void SetUp() override {
        app = std::make_unique<orvet::test::InProcessServer>(
            std::vector<orvet::test::ConfiguredDatabase>{{u"SecureBase", u"", u""}});
        ASSERT_TRUE(app->LoadResult());
    }
    void TearDown() override {
        // The endpoint is stopped first, while the server in this process that it draws on still
        // exists.
        endpoint.Stop();
        app.reset();
    }
    void Start(EndpointSecurityOptions security) {
        // The PKI folder lies in the test's own temporary folder, so no trusted or rejected
        // certificate carries over between tests.
        security.pkiFolder = folder.Path() / "pki";
        // A short delay after a failed login keeps the wrong password case quick.
        security.pam.failureDelay = 100ms;
        ASSERT_TRUE(opcua_test::StartSecured(endpoint, std::move(security)));
    }
    // Sets the offers and nothing else. Which kinds of login are accepted stays at the defaults of
    // EndpointSecurityOptions, and the anonymous and X509 tests rely on that.
    static EndpointSecurityOptions Offering(std::vector<security::SecurityOffer> offers) {
        EndpointSecurityOptions security;
        security.offers = std::move(offers);
        return security;
    }
    fs::path Pki(const char* sub) const { return folder.Path() / "pki" / sub; }
    // Called once the endpoint is running: a file put into the folder takes effect without a
    // restart.
    void TrustClient(const security::Certificate& cert) {
        ASSERT_TRUE(security::SaveDer(cert, Pki("trusted/certs") / "client.der"));
    }
    // One node-opcua session with these certificate files and extra arguments.
    ClientRun Connect(const std::string& policy, const std::string& mode,
                      const security::KeyedCertificate& client, std::vector<std::string> more = {},
                      const std::string& appUri = kClientUri) {
        // Runs of one test share these file names and each call overwrites them, so clients must
        // run one after the other.
        fs::path cert = folder.Path() / "client.pem", key = folder.Path() / "client-key.pem";
        orvet::test::WritePem(client, cert, key);
        std::vector<std::string> argv = {
            "/usr/bin/node", (kClientDir / "secure_session.js").string(),
            "--endpoint",    "opc.tcp://127.0.0.1:" + std::to_string(endpoint.Port()),
            "--policy",      policy,
            "--mode",        mode,
            "--cert",        cert.string(),
            "--key",         key.string(),
            "--app-uri",     appUri,
            "--pki",         (folder.Path() / "client-pki").string()};
        fs::path report = folder.Path() / "report.json";
        // Without this, a client that dies before it writes its report would be judged by the
        // report of the run before.
        fs::remove(report);
        argv.insert(argv.end(), {"--report", report.string()});
        argv.insert(argv.end(), more.begin(), more.end());
        // pam_wrapper is loaded through LD_PRELOAD. The variable is emptied for the child, so node
        // starts without the wrapper this process may run under.
        ChildProcess process(argv, {{"LD_PRELOAD", ""}}, kClientDir);
        ExitStatus status;
        ClientRun run;
        // A timeout or a death by signal leaves the exit code at -1.
        if (process.WaitFor(120s, &status) && status.exited) run.exitCode = status.exitCode;
        // If the client wrote no report, the stream yields nothing and the text below holds only
        // its stderr.
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        run.report = text.str() + "\n" + process.StderrText();
        return run;
    }
    // The identity arguments for a user name login. Without an argument the password is the valid
    // one, and a test passes another to be refused.
    std::vector<std::string> Operator(const char* password = orvet::test::kTestUserPassword) {
        return {"--user", "operator", "--password", password};
    }

    // Declared first and so destroyed last, after the server and the endpoint whose files lie in
    // it.
    orvet::test::ScopedTempFolder folder{"orvet-secure-e2e"};
    std::unique_ptr<orvet::test::InProcessServer> app;
    OpcUaEndpoint endpoint;
    static security::KeyedCertificate* s_client;
    static orvet::test::SqliteDataSource* s_archive;
};
security::KeyedCertificate* SecureEndpoint::s_client = nullptr;
orvet::test::SqliteDataSource* SecureEndpoint::s_archive = nullptr;

TEST_F(SecureEndpoint, EveryPolicyAndModeServesAUserNameSessionWithHistoryAcrossTokenRenewals) {
    Start(Offering(opcua_test::AllSecuredOffers()));
    TrustClient(s_client->certificate);
    std::vector<std::string> steps = Operator();
    // The same steps are given to each run below, so a run passes only if login, history read and
    // token renewals all work under that policy and mode.
    steps.insert(steps.end(), {"--history", kArchivedNode, "--history-start", "2024-03-14T00:00:00Z",
                               "--history-end", "2024-03-16T00:00:00Z", "--renew-every", "300"});
    for (const char* policy : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
        for (const char* mode : {"Sign", "SignAndEncrypt"}) {
            ClientRun run = Connect(policy, mode, *s_client, steps);
            EXPECT_TRUE(run.Ok()) << policy << " " << mode << "\n" << run.report;
            // The text is matched with its brackets, so a missing, extra or reordered sample fails
            // the test.
            EXPECT_NE(run.report.find("\"history\":[1.5,2.5,3.5]"), std::string::npos) << run.report;
        }
}

TEST_F(SecureEndpoint, UntrustedClientIsRefusedKeptInRejectedAndServedOnceItsFileIsMoved) {
    Start(Offering(opcua_test::AllSecuredOffers()));
    ClientRun refused = Connect("Basic256Sha256", "SignAndEncrypt", *s_client, Operator());
    EXPECT_FALSE(refused.Ok()) << refused.report;
    // The refused run must have left exactly one file behind: the certificate of this client. The
    // next line is fatal because the first entry is used after it.
    std::vector<fs::path> rejected(fs::directory_iterator(Pki("rejected/certs")), fs::directory_iterator());
    ASSERT_EQ(rejected.size(), 1u);
    // Moves the file as an administrator would. The next run meets the same running endpoint, so
    // it also shows that the new trust is seen without a restart.
    fs::rename(rejected[0], Pki("trusted/certs") / rejected[0].filename());
    ClientRun trusted = Connect("Basic256Sha256", "SignAndEncrypt", *s_client, Operator());
    EXPECT_TRUE(trusted.Ok()) << trusted.report;
}

TEST_F(SecureEndpoint, ExpiredCertificatesWrongPasswordsAndAnonymousAreRefused) {
    Start(Offering(opcua_test::AllSecuredOffers()));  // anonymous is off by default here
    // Valid from 48 hours ago until one hour ago. It is saved as trusted below, so its age is the
    // only ground left for refusing it.
    auto expired = orvet::test::Issue({.applicationUri = kClientUri,
                                       .notBefore = std::chrono::hours(-48),
                                       .notAfter = std::chrono::hours(-1)});
    ASSERT_TRUE(security::SaveDer(expired.certificate, Pki("trusted/certs") / "expired.der"));
    // For the other two cases the certificate is good, so the channel opens and only the identity
    // can be refused.
    TrustClient(s_client->certificate);
    // The stage separates the reasons: a bad certificate already stops the client while it
    // connects, a bad identity only once it asks for a session. A refusal at the wrong stage fails
    // the test.
    struct Case {
        const char* name;
        const security::KeyedCertificate& client;
        std::vector<std::string> identity;
        std::string appUri;
        const char* stage;  // where node-opcua stops
    } cases[] = {
        {"expired certificate", expired, Operator(), kClientUri, "\"stage\":\"connect\""},
        {"wrong password", *s_client, Operator("wrong horse"), kClientUri, "\"stage\":\"session\""},
        {"anonymous", *s_client, {}, kClientUri, "\"stage\":\"session\""},
    };
    for (const Case& c : cases) {
        ClientRun run = Connect("Basic256Sha256", "Sign", c.client, c.identity, c.appUri);
        EXPECT_FALSE(run.Ok()) << c.name << "\n" << run.report;
        EXPECT_NE(run.report.find(c.stage), std::string::npos) << c.name << "\n" << run.report;
    }
}

// node-opcua sends its certificate's URI whatever applicationUri it is given,
// and that option only for a certificate that names no URI: how a session for
// another application than the certificate's reaches us from it.
TEST_F(SecureEndpoint, ASessionForAnotherApplicationThanTheCertificatesIsRefusedLoggedAndTheNextServed) {
    Start(Offering(opcua_test::AllSecuredOffers()));
    TrustClient(s_client->certificate);
    auto unnamed = orvet::test::Issue({.commonName = "unnamed client", .applicationUri = ""});
    // Trusted, so that the channel opens and the refusal comes from the comparison of URIs when
    // the session is created.
    ASSERT_TRUE(security::SaveDer(unnamed.certificate, Pki("trusted/certs") / "unnamed.der"));

    // The endpoint runs in this process and logs to its stderr. The capture covers the refused run
    // alone and ends before the checks, so their messages are not swallowed.
    testing::internal::CaptureStderr();
    ClientRun refused = Connect("Basic256Sha256", "SignAndEncrypt", unnamed, Operator(), kClientUri);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(refused.Ok()) << refused.report;
    EXPECT_NE(refused.report.find("\"stage\":\"session\""), std::string::npos) << refused.report;
    EXPECT_NE(refused.report.find("BadCertificateUriInvalid"), std::string::npos) << refused.report;
    std::vector<std::string> lines;
    std::stringstream in(log);
    // Only the lines about a refused certificate are kept, and there must be exactly one: a
    // refusal is logged, but not repeatedly.
    for (std::string line; std::getline(in, line);)
        if (line.find("refused client certificate") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << log;
    // The line has to say who was refused and why: the certificate's name and thumbprint, the
    // status, and the URI the client claimed.
    for (const std::string& part : {std::string("unnamed client"), unnamed.certificate.ThumbprintHex(),
                                    std::string("BadCertificateUriInvalid"), std::string(kClientUri)})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];

    ClientRun next = Connect("Basic256Sha256", "SignAndEncrypt", *s_client, Operator());
    EXPECT_TRUE(next.Ok()) << next.report;
    // This certificate names its own URI, so the differing option must have no effect. If
    // node-opcua began to send the option instead, this run would be refused and show that the
    // premise of the test no longer holds.
    ClientRun otherOption =
        Connect("Basic256Sha256", "SignAndEncrypt", *s_client, Operator(), "urn:someone:else");
    EXPECT_TRUE(otherOption.Ok()) << "node-opcua sent its applicationUri option, not its certificate's URI\n"
                                  << otherOption.report;
}

TEST_F(SecureEndpoint, X509UserTokenIsCheckedAgainstTheUsersTrustList) {
    Start(Offering(opcua_test::AllSecuredOffers()));
    TrustClient(s_client->certificate);
    // A certificate of its own for the user, distinct from the one that secures the channel.
    auto user = orvet::test::Issue({.commonName = "shift engineer", .applicationUri = "urn:test:user"});
    fs::path cert = folder.Path() / "user.pem", key = folder.Path() / "user-key.pem";
    orvet::test::WritePem(user, cert, key);
    std::vector<std::string> identity = {"--user-cert", cert.string(), "--user-key", key.string()};
    // The client certificate is trusted already, so this refusal concerns the user's certificate
    // alone.
    ClientRun untrusted = Connect("Aes256_Sha256_RsaPss", "SignAndEncrypt", *s_client, identity);
    EXPECT_FALSE(untrusted.Ok()) << untrusted.report;
    // User certificates have their own trust folder, apart from the one for client applications.
    // Adding the file there is all that changes between the two runs.
    ASSERT_TRUE(security::SaveDer(user.certificate, Pki("users/trusted/certs") / "user.der"));
    ClientRun trusted = Connect("Aes256_Sha256_RsaPss", "SignAndEncrypt", *s_client, identity);
    EXPECT_TRUE(trusted.Ok()) << trusted.report;
}

}  // namespace
