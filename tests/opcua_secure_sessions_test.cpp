// What a client learns before it secures anything (GetEndpoints and
// FindServers on a None channel) and the rules of ActivateSession on a secured
// endpoint, against the endpoint in this process over real loopback sockets,
// with our raw client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "opcua/address_space/ua_address_space.h"
#include "opcua/encoding/ua_limits.h"
#include "opcua/endpoint.h"
#include "opcua/server/session_security.h"
#include "tests/opcua/secured_endpoint.h"
#include "tests/opcua/simulated_callback.h"
#include "tests/support/raw_ua_client.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace opcua;
using orvet::test::RawUaClient;
using orvet::test::SecureChannelOptions;
using security::KeyedCertificate;
using security::PolicyAlgorithms;
using Mode = MessageSecurityMode;

// Both test certificates carry this one application URI, so swapping them changes the certificate
// and nothing else about the client.
constexpr const char* kClientUri = "urn:test:session-client";
// The number the OPC UA standard gives the user name kind of identity token, compared below with
// the tokenType the server sends.
constexpr std::int32_t kUserNameToken = 1;
const NodeId kCurrentTime = NodeId::Numeric(0, id::CurrentTime);

// Every secured policy in Sign and SignAndEncrypt, and None; anonymous and user name logins.
class SecureSessions : public opcua_test::SecuredKitTest {
protected:
    SecureSessions() : SecuredKitTest("orvet-sessions") {}
    static void SetUpTestSuite() {
        // Issued once for the suite and shared by its tests. They sit behind raw pointers so that
        // TearDownTestSuite decides when they are destroyed.
        s_client =
            new KeyedCertificate(orvet::test::Issue({.commonName = "client", .applicationUri = kClientUri}));
        // The same application URI as the first certificate on purpose: when a session is refused
        // to this one, a differing URI cannot be the reason.
        s_other =
            new KeyedCertificate(orvet::test::Issue({.commonName = "other", .applicationUri = kClientUri}));
    }
    static void TearDownTestSuite() {
        delete s_client;
        delete s_other;
    }

    void SetUp() override {
        EndpointSecurityOptions security;
        security.offers = opcua_test::AllSecuredOffers();
        security.offers.push_back({&security::AlgorithmsNone(), Mode::None});
        // Copied before the options are moved into StartWith, because the GetEndpoints test
        // compares the server's list with it.
        offers = security.offers;
        security.anonymous = true;
        security.userName = true;
        security.x509 = false;
        StartWith(std::move(security));
        // A fatal failure inside StartWith returns from StartWith alone. Without this check SetUp
        // would go on with an endpoint that never started.
        ASSERT_FALSE(HasFatalFailure());
        // Both certificates are trusted, so a refusal of the second one comes from the session
        // rules and not from the trust list.
        Trust(s_client->certificate, "client.der");
        Trust(s_other->certificate, "other.der");
    }

    // A default argument is evaluated at each call, so s_client is dereferenced only after
    // SetUpTestSuite has filled it, not while it is still null.
    SecureChannelOptions Options(Mode mode, const KeyedCertificate& own = *s_client,
                                 std::string_view policy = security::kPolicyBasic256Sha256Uri) const {
        return orvet::test::ChannelOptions(policy, mode, own, *server, kClientUri);
    }
    // A secured channel of this client with a session created on it, not activated.
    ::testing::AssertionResult OpenSession(RawUaClient& client, SecureChannelOptions options) {
        // The security is set before Open. A client that opens without this call gets a None
        // channel, as the discovery tests do.
        client.Secure(std::move(options));
        if (!client.Open(endpoint.Port())) return ::testing::AssertionFailure() << "no channel";
        const StatusCode created = client.CreateSession();
        if (created != status::Good) return ::testing::AssertionFailure() << "CreateSession: " << created;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult ANormalClientIsServed() {
        // Goes the whole way with a fresh client: channel, session, activation and one read. It is
        // called after a refused attempt to show that the endpoint still serves others, and its
        // message names the step that failed.
        RawUaClient normal;
        if (auto opened = OpenSession(normal, Options(Mode::SignAndEncrypt)); !opened) return opened;
        if (normal.ActivateSession() != status::Good) return ::testing::AssertionFailure() << "not activated";
        if (normal.Read(kCurrentTime) != status::Good) return ::testing::AssertionFailure() << "no read";
        return ::testing::AssertionSuccess();
    }

    std::vector<security::SecurityOffer> offers;
    static KeyedCertificate* s_client;
    static KeyedCertificate* s_other;
};
KeyedCertificate* SecureSessions::s_client = nullptr;
KeyedCertificate* SecureSessions::s_other = nullptr;

// Builds a short key from the part after the '#' and the mode's number: a URI ending in
// "#Basic256Sha256" with mode 3 gives "Basic256Sha256/3". Without a '#', find returns npos, npos +
// 1 wraps to 0, and the whole text is kept.
std::string OfferName(const std::string& policyUri, Mode mode) {
    return policyUri.substr(policyUri.find('#') + 1) + "/" + std::to_string(static_cast<int>(mode));
}

TEST_F(SecureSessions, GetEndpointsOnANoneChannelListsEachOfferOnceWithTheServersCertificateAndRanks) {
    RawUaClient client;
    ASSERT_TRUE(client.Open(endpoint.Port()));
    std::vector<EndpointDescription> endpoints;
    ASSERT_EQ(client.GetEndpoints(&endpoints), status::Good);

    // The map points into the endpoints vector, which must therefore stay unchanged for the rest
    // of the test.
    std::map<std::string, const EndpointDescription*> listed;
    for (const EndpointDescription& ep : endpoints) {
        const std::string name = OfferName(ep.securityPolicyUri, ep.securityMode);
        // emplace leaves an existing key alone and returns false in second, which is how a
        // repeated policy and mode shows up.
        EXPECT_TRUE(listed.emplace(name, &ep).second) << name << " listed twice";
    }
    // Equal counts here, together with the lookup of each offer below, also prove that the server
    // lists nothing beyond its offers.
    ASSERT_EQ(listed.size(), offers.size());
    const std::string serverDer(server->Der().begin(), server->Der().end());
    for (const security::SecurityOffer& offer : offers) {
        const std::string name = OfferName(std::string(offer.policy->uri), offer.mode);
        SCOPED_TRACE(name);
        ASSERT_TRUE(listed.count(name)) << "not listed";
        const EndpointDescription& ep = *listed[name];
        EXPECT_EQ(ep.serverCertificate, serverDer);
        EXPECT_EQ(ep.endpointUrl, "opc.tcp://127.0.0.1:" + std::to_string(endpoint.Port()));
        // A password is never sent in the clear: on the None endpoint it is
        // encrypted with a secured policy, on the others with their own.
        auto userName = std::find_if(ep.userIdentityTokens.begin(), ep.userIdentityTokens.end(),
                                     [](const UserTokenPolicy& p) { return p.tokenType == kUserNameToken; });
        // Fatal, since userName is dereferenced next and would be the end iterator if the endpoint
        // took no user names.
        ASSERT_NE(userName, ep.userIdentityTokens.end());
        const PolicyAlgorithms* tokenPolicy = security::FindAlgorithms(userName->securityPolicyUri);
        ASSERT_TRUE(tokenPolicy) << "\"" << userName->securityPolicyUri << "\"";
        EXPECT_TRUE(tokenPolicy->secured);
        // The pointers are compared, so the looked-up policy must be the very object the offer
        // refers to. The None offer is left out here: for it, whichever secured policy the server
        // names will do.
        if (offer.policy->secured) {
            EXPECT_EQ(tokenPolicy, offer.policy);
        }
    }

    // Higher for SignAndEncrypt than for Sign, and within a mode for the stronger policy.
    auto rank = [](const EndpointDescription& ep) {
        const PolicyAlgorithms* policy = security::FindAlgorithms(ep.securityPolicyUri);
        // A pair compares its first member first, so the mode decides and the strength only breaks
        // ties: SignAndEncrypt with the weakest policy outranks Sign with the strongest. A policy
        // that is not found gets -1.
        return std::pair{static_cast<int>(ep.securityMode), policy ? policy->strength : -1};
    };
    // Both orders of a pair are visited, so two endpoints of different rank are compared exactly
    // once, with the higher one as a. Endpoints of equal rank are not compared.
    for (const EndpointDescription& a : endpoints)
        for (const EndpointDescription& b : endpoints)
            if (rank(a) > rank(b)) {
                EXPECT_GT(a.securityLevel, b.securityLevel)
                    << OfferName(a.securityPolicyUri, a.securityMode) << " against "
                    << OfferName(b.securityPolicyUri, b.securityMode);
            }
}

TEST_F(SecureSessions, FindServersOnANoneChannelNamesTheApplicationOfTheServersCertificate) {
    RawUaClient client;
    ASSERT_TRUE(client.Open(endpoint.Port()));
    std::vector<ApplicationDescription> servers;
    ASSERT_EQ(client.FindServers(&servers), status::Good);
    // Fatal, because the lines below index the first entry.
    ASSERT_EQ(servers.size(), 1u);
    // The fallback text is no application URI, so a server certificate without one fails here with
    // a readable message.
    EXPECT_EQ(servers[0].applicationUri, server->ApplicationUri().value_or("none in the certificate"));
    EXPECT_EQ(servers[0].applicationType, 0);  // a server
    EXPECT_EQ(servers[0].discoveryUrls,
              std::vector<std::string>{"opc.tcp://127.0.0.1:" + std::to_string(endpoint.Port())});
}

TEST_F(SecureSessions, ActivateSessionOnAChannelOfOtherSecurityIsRefusedAndTheOwnerStillActivates) {
    // The session is always created with SignAndEncrypt, Basic256Sha256 and the first certificate.
    // Each refused row differs from that in one respect, the None channel in having no security at
    // all.
    struct Row {
        const char* name;
        std::optional<SecureChannelOptions> channel;  // nullopt: a None channel
        StatusCode expected;
    } rows[] = {
        {"the same security on a new channel", Options(Mode::SignAndEncrypt), status::Good},
        {"Sign for a SignAndEncrypt session", Options(Mode::Sign), status::BadSecurityChecksFailed},
        {"another policy", Options(Mode::SignAndEncrypt, *s_client, security::kPolicyAes256Sha256RsaPssUri),
         status::BadSecurityChecksFailed},
        {"another client's certificate", Options(Mode::SignAndEncrypt, *s_other),
         status::BadSecurityChecksFailed},
        {"a None channel", std::nullopt, status::BadSecurityChecksFailed},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawUaClient owner;
        // A new session for each row, so that a session taken over or refused in one row has no
        // effect on the next.
        ASSERT_TRUE(OpenSession(owner, Options(Mode::SignAndEncrypt)));
        RawUaClient thief;
        if (row.channel) thief.Secure(*row.channel);
        ASSERT_TRUE(thief.Open(endpoint.Port()));
        // From here on the second client names the owner's session in its requests, while they
        // still travel over its own channel.
        thief.UseSessionOf(owner);
        EXPECT_EQ(thief.ActivateSession(), row.expected);
        // The session serves the one channel it was last activated on.
        RawUaClient& holder = row.expected == status::Good ? thief : owner;
        RawUaClient& other = row.expected == status::Good ? owner : thief;
        // After a refusal the owner's activation must still succeed, which shows that the failed
        // attempt neither closed nor moved the session. In the Good row it is skipped, because it
        // could move the session back from the channel that has just taken it.
        if (&holder == &owner) {
            EXPECT_EQ(owner.ActivateSession(), status::Good);
        }
        EXPECT_EQ(holder.Read(kCurrentTime), status::Good);
        // The client without the session is refused because of its channel, whether it lost the
        // session or never got it.
        EXPECT_EQ(other.Read(kCurrentTime), status::BadSecureChannelIdInvalid);
    }
}

TEST_F(SecureSessions, AWrongClientSignatureIsRefusedAndLeavesTheSessionUnusable) {
    // The signature URI of a policy other than the session's Basic256Sha256. The last row changes
    // this name alone and leaves the signature bytes as they were, so the server has to compare
    // the algorithm too.
    const std::string pssUri(
        security::FindAlgorithms(security::kPolicyAes256Sha256RsaPssUri)->asymmetricSignatureUri);
    // Each row edits the client's signature data through a function, so the rest of the request
    // stays that of a normal activation.
    struct Row {
        const char* name;
        std::function<void(SignatureData&)> alter;
    } rows[] = {
        {"a flipped bit", [](SignatureData& s) { s.signature.back() ^= 0x01; }},
        {"no signature", [](SignatureData& s) { s = {}; }},
        {"the signature under another algorithm", [&](SignatureData& s) { s.algorithm = pssUri; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawUaClient client;
        ASSERT_TRUE(OpenSession(client, Options(Mode::Sign)));
        EXPECT_EQ(client.ActivateSessionSigned(row.alter), status::BadApplicationSignatureInvalid);
        // The status tells that the session still exists but was not activated. A refused
        // signature must not leave it half open for reads.
        EXPECT_EQ(client.Read(kCurrentTime), status::BadSessionNotActivated);
        EXPECT_TRUE(ANormalClientIsServed());
    }
}

}  // namespace
