// The secured endpoint (in this process, over real loopback sockets) against a
// client of our own codec and crypto that opens a secured channel and then
// breaks it on purpose: each attack must end its channel with the right ERR,
// reach no service, and leave a normal client on the same server served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "opcua/address_space/ua_address_space.h"
#include "opcua/endpoint.h"
#include "tests/opcua/secured_endpoint.h"
#include "tests/opcua/simulated_callback.h"
#include "tests/support/client_channel_security.h"
#include "tests/support/installed_server.h"
#include "tests/support/raw_ua_client.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace opcua;
using orvet::test::RawUaClient;
using orvet::test::SecureChannelOptions;
using security::Bytes;
using security::KeyedCertificate;

constexpr const char* kClientUri = "urn:test:attacker";
const NodeId kCurrentTime = NodeId::Numeric(0, id::CurrentTime);

// A client with its own secured channel and activated session that reads all
// along, counting what it was served.
class NormalReader {
public:
    NormalReader(std::uint16_t port, SecureChannelOptions options) {
        m_client.Secure(std::move(options));
        m_ready = m_client.Open(port) && m_client.CreateSession() == status::Good &&
                  m_client.ActivateSession() == status::Good;
        if (m_ready) m_thread = std::thread([this] { Loop(); });
    }
    ~NormalReader() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool Ready() const { return m_ready; }
    int Failures() const { return m_failures.load(); }
    // True once `more` further reads succeeded.
    bool ServedAgain(int more) {
        const int target = m_reads.load() + more;
        return orvet::test::WaitUntil([&] { return m_reads.load() >= target || m_failures.load() > 0; },
                                      30s) &&
               m_failures.load() == 0;
    }

private:
    void Loop() {
        while (!m_stop) {
            if (m_client.Read(kCurrentTime) == status::Good) {
                ++m_reads;
            } else {
                ++m_failures;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    RawUaClient m_client;
    bool m_ready = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reads{0};
    std::atomic<int> m_failures{0};
    std::thread m_thread;
};

class SecureChannelAttacks : public opcua_test::SecuredKitTest {
protected:
    SecureChannelAttacks() : SecuredKitTest("orvet-attacks") {}
    static void SetUpTestSuite() {
        s_client = new KeyedCertificate(
            orvet::test::Issue({.commonName = "attack client", .applicationUri = kClientUri}));
    }
    static void TearDownTestSuite() { delete s_client; }

    void SetUp() override {
        EndpointSecurityOptions security;
        security.offers = opcua_test::AllSecuredOffers();
        security.anonymous = true;
        security.userName = false;
        StartWith(std::move(security));
        ASSERT_FALSE(HasFatalFailure());
        Trust(s_client->certificate, "client.der");
    }
    SecureChannelOptions Options(MessageSecurityMode mode, const KeyedCertificate& own = *s_client,
                                 std::string_view policy = security::kPolicyBasic256Sha256Uri) const {
        return orvet::test::ChannelOptions(policy, mode, own, *server, kClientUri);
    }
    std::uint32_t SessionsCreated() const {
        return endpoint.Server()->Diagnostic(DiagnosticCount::CumulatedSession);
    }

    static KeyedCertificate* s_client;
};
KeyedCertificate* SecureChannelAttacks::s_client = nullptr;

// Opens what an attack needs on the client and returns the bytes that break its channel.
using Prepare = std::function<Bytes(RawUaClient& client)>;

struct Attack {
    const char* name;
    StatusCode expected;  // of the ERR that ends the channel
    Prepare prepare;
};

// A CreateSession chunk, valid but for what `tamper` does to it.
Prepare TamperedRequest(std::uint16_t port, std::function<void(Bytes&)> tamper) {
    return [port, tamper](RawUaClient& client) {
        if (!client.Open(port)) return Bytes();
        Bytes chunk = client.BuildMessage(encoding_id::CreateSessionRequest, client.CreateSessionBody());
        tamper(chunk);
        return chunk;
    };
}

// Two certificates that issue each other (each one's key checks the other's
// signature), the leaf signed by one of them: the chain a client sends after its own.
struct ChainLoop {
    KeyedCertificate leaf;
    Bytes chain;  // leaf, then the two
};

ChainLoop MakeChainLoop() {
    auto a = orvet::test::Issue({.commonName = "Loop A", .ca = true});
    auto b = orvet::test::Issue({.commonName = "Loop B", .ca = true}, &a);
    auto aByB = orvet::test::Issue({.commonName = "Loop A", .ca = true, .key = a.privateKey.get()}, &b);
    ChainLoop loop{orvet::test::Issue({.commonName = "looped", .applicationUri = kClientUri}, &aByB), {}};
    for (const KeyedCertificate* part : {&loop.leaf, &aByB, &b})
        loop.chain.insert(loop.chain.end(), part->certificate.Der().begin(), part->certificate.Der().end());
    return loop;
}

TEST_F(SecureChannelAttacks, EachAttackEndsItsChannelWithTheRightCodeAndOthersAreServed) {
    NormalReader reader(endpoint.Port(), Options(MessageSecurityMode::SignAndEncrypt));
    ASSERT_TRUE(reader.Ready());
    const std::uint16_t port = endpoint.Port();
    const ChainLoop loop = MakeChainLoop();
    using Mode = MessageSecurityMode;

    struct Row {
        Attack attack;
        Mode mode;
        const KeyedCertificate* own;
        const Bytes* sentChain;
    } rows[] = {
        {{"a flipped byte in an encrypted body", status::BadSecurityChecksFailed,
          TamperedRequest(port, [](Bytes& c) { c[orvet::test::kSymmetricHeaderEnd + 40] ^= 0x01; })},
         Mode::SignAndEncrypt,
         s_client,
         nullptr},
        {{"a wrong signature", status::BadSecurityChecksFailed,
          TamperedRequest(port, [](Bytes& c) { c.back() ^= 0x80; })},
         Mode::Sign,
         s_client,
         nullptr},
        {{"a replayed sequence number (a valid chunk sent again)", status::BadSequenceNumberInvalid,
          [port](RawUaClient& client) {
              if (!client.Open(port)) return Bytes();
              std::uint32_t requestId = 0;
              Bytes chunk = client.BuildMessage(encoding_id::CreateSessionRequest, client.CreateSessionBody(),
                                                &requestId);
              auto answer = client.SendFrame(chunk) ? client.Receive(10s) : std::nullopt;
              if (!answer || answer->requestId != requestId || answer->serviceResult != status::Good)
                  return Bytes();
              return chunk;
          }},
         Mode::SignAndEncrypt,
         s_client,
         nullptr},
        {{"a renewal with a nonce one byte short", status::BadNonceInvalid,
          [port](RawUaClient& client) {
              if (!client.Open(port)) return Bytes();
              return client.BuildOpen(true, 31).bytes;
          }},
         Mode::SignAndEncrypt,
         s_client,
         nullptr},
        {{"an asymmetric block beyond the modulus of the server's key", status::BadSecurityChecksFailed,
          [port](RawUaClient& client) {
              if (!client.Connect(port) || !client.Hello()) return Bytes();
              orvet::test::OpenFrame open = client.BuildOpen(false);
              std::fill(open.bytes.begin() + static_cast<std::ptrdiff_t>(open.headerEnd), open.bytes.end(),
                        0xFF);
              return open.bytes;
          }},
         Mode::SignAndEncrypt,
         s_client,
         nullptr},
        {{"a certificate chain loop", status::BadSecurityChecksFailed,
          [port](RawUaClient& client) {
              if (!client.Connect(port) || !client.Hello()) return Bytes();
              return client.BuildOpen(false).bytes;
          }},
         Mode::Sign,
         &loop.leaf,
         &loop.chain},
    };

    for (Row& row : rows) {
        SCOPED_TRACE(row.attack.name);
        RawUaClient client;
        SecureChannelOptions options = Options(row.mode, *row.own);
        if (row.sentChain) options.senderCertificate = *row.sentChain;
        client.Secure(std::move(options));
        Bytes frame = row.attack.prepare(client);
        ASSERT_FALSE(frame.empty()) << "the attack's set-up failed";
        const std::uint32_t sessions = SessionsCreated();
        ASSERT_TRUE(client.SendFrame(frame));
        auto answer = client.Receive(10s);
        EXPECT_FALSE(answer) << "a response came: the message reached a service";
        EXPECT_TRUE(client.WaitForClose(10s));
        EXPECT_EQ(client.LastError(), row.attack.expected);
        EXPECT_EQ(SessionsCreated(), sessions);
        EXPECT_TRUE(reader.ServedAgain(2)) << reader.Failures() << " reads failed";
    }
    EXPECT_EQ(reader.Failures(), 0);
}

TEST_F(SecureChannelAttacks, ARenewalWithTheRightNonceKeepsTheChannelServing) {
    RawUaClient client;
    client.Secure(Options(MessageSecurityMode::SignAndEncrypt));
    ASSERT_TRUE(client.Open(endpoint.Port()));
    ASSERT_EQ(client.CreateSession(), status::Good);
    ASSERT_EQ(client.ActivateSession(), status::Good);
    ASSERT_TRUE(client.Renew());
    EXPECT_EQ(client.Read(kCurrentTime), status::Good);
}

TEST_F(SecureChannelAttacks, ASessionForAnotherApplicationUriThanTheCertificatesIsRefused) {
    SecureChannelOptions options = Options(MessageSecurityMode::SignAndEncrypt);
    options.applicationUri = "urn:someone:else";
    RawUaClient client;
    client.Secure(std::move(options));
    ASSERT_TRUE(client.Open(endpoint.Port()));
    const std::uint32_t sessions = SessionsCreated();
    testing::internal::CaptureStderr();
    const StatusCode result = client.CreateSession();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, status::BadCertificateUriInvalid);
    EXPECT_EQ(SessionsCreated(), sessions);
    EXPECT_NE(log.find("BadCertificateUriInvalid"), std::string::npos) << log;
    EXPECT_NE(log.find("urn:someone:else"), std::string::npos) << log;
}

TEST_F(SecureChannelAttacks, AClientCertificateNotMadeForClientsIsRefusedLoggedAndKept) {
    auto serverOnly = orvet::test::Issue(
        {.commonName = "server only", .applicationUri = kClientUri, .extendedKeyUsage = "serverAuth"});
    Trust(serverOnly.certificate, "server-only.der");  // trusted: only its use is wrong
    RawUaClient client;
    client.Secure(Options(MessageSecurityMode::SignAndEncrypt, serverOnly));
    testing::internal::CaptureStderr();
    const bool opened = client.Open(endpoint.Port());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    EXPECT_EQ(client.LastError(), status::BadSecurityChecksFailed);  // the client learns no more
    EXPECT_NE(log.find("BadCertificateUseNotAllowed"), std::string::npos) << log;
    EXPECT_NE(log.find(serverOnly.certificate.ThumbprintHex()), std::string::npos) << log;
    std::vector<fs::path> rejected(fs::directory_iterator(Pki("rejected/certs")), fs::directory_iterator());
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_NE(rejected[0].filename().string().find(serverOnly.certificate.ThumbprintHex()),
              std::string::npos);
}

}  // namespace
