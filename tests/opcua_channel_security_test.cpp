// The RSA policies' channel security against a client made of the same
// OpenSSL primitives: an OPN and symmetric chunks it protects are opened, and
// tampered, truncated or wrongly keyed ones are refused with the right code.
#include <gtest/gtest.h>

#include "opcua/encoding/ua_binary.h"
#include "opcua/security/policy_rsa.h"
#include "opcua/transport/ua_transport.h"
#include "tests/support/client_channel_security.h"
#include "tests/support/test_pki.h"

namespace {

using namespace opcua;
using namespace opcua::security;

constexpr std::size_t kSymmetricHeader = orvet::test::kSymmetricHeaderEnd;

class RsaChannelSecurity : public ::testing::TestWithParam<std::string_view> {
protected:
    static void SetUpTestSuite() {
        s_folder = new orvet::test::ScopedTempFolder("orvet-channel-security");
        s_pki = new PkiStore(s_folder->Path());
        CertificateRequest request;
        request.applicationUri = "urn:orvet:opcserver";
        request.commonName = "server";
        std::string error;
        ASSERT_TRUE(s_pki->Open(request, error)) << error;
        s_client = new KeyedCertificate(orvet::test::Issue({}));
        ASSERT_TRUE(SaveDer(s_client->certificate, s_pki->Applications().TrustedCerts() / "client.der"));
    }
    static void TearDownTestSuite() {
        delete s_client;
        delete s_pki;
        delete s_folder;
    }

    void SetUp() override {
        algorithms = FindAlgorithms(GetParam());
        ASSERT_TRUE(algorithms);
        server.pki = s_pki;
        for (MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt})
            server.offers.push_back({algorithms, mode});
    }

    AsymmetricHeader Header() const {
        const Bytes& der = s_client->certificate.Der();
        auto thumbprint = s_pki->Own().Thumbprint();
        return {std::string(algorithms->uri), ByteString(der.begin(), der.end()),
                ByteString(thumbprint.begin(), thumbprint.end())};
    }

    orvet::test::ClientChannelSecurity Client(MessageSecurityMode mode) const {
        return orvet::test::ClientChannelSecurity(*algorithms, mode, s_client->privateKey.get(),
                                                  s_pki->Own().PublicKey());
    }

    // The client's OPN chunk: padded for our key, signed with its key, encrypted for ours.
    Bytes ClientOpen(const Bytes& seqAndBody, std::size_t* headerEnd) const {
        AsymmetricHeader header = Header();
        Bytes chunk;
        WriteFrameHeader(chunk, MessageType::Open, 'F', 0);
        Encoder e(chunk);
        e.UInt32(0);
        e.String(header.policyUri);
        e.ByteString(header.senderCertificate);
        e.ByteString(header.receiverThumbprint);
        *headerEnd = chunk.size();
        chunk.insert(chunk.end(), seqAndBody.begin(), seqAndBody.end());
        EXPECT_TRUE(Client(MessageSecurityMode::SignAndEncrypt).SealOpen(chunk, *headerEnd));
        return chunk;
    }

    // A symmetric chunk as the client sends it under its keys of the token.
    static Bytes ClientMessage(const orvet::test::ClientChannelSecurity& client, const Bytes& seqAndBody) {
        Bytes chunk;
        WriteFrameHeader(chunk, MessageType::Message, 'F', 0);
        Encoder e(chunk);
        e.UInt32(1);
        e.UInt32(1);
        chunk.insert(chunk.end(), seqAndBody.begin(), seqAndBody.end());
        EXPECT_TRUE(client.SealMessage(chunk));
        return chunk;
    }

    const PolicyAlgorithms* algorithms = nullptr;
    ServerSecurity server;
    static orvet::test::ScopedTempFolder* s_folder;
    static PkiStore* s_pki;
    static KeyedCertificate* s_client;
};
orvet::test::ScopedTempFolder* RsaChannelSecurity::s_folder = nullptr;
PkiStore* RsaChannelSecurity::s_pki = nullptr;
KeyedCertificate* RsaChannelSecurity::s_client = nullptr;

TEST_P(RsaChannelSecurity, OpenChunksAreCheckedAndTamperedOnesRefused) {
    StatusCode why = status::Good;
    auto channel = CreateRsaSecurity(server, *algorithms, Header(), &why);
    ASSERT_TRUE(channel) << why;
    Bytes seqAndBody(300, 0x42);
    std::size_t headerEnd = 0;
    Bytes chunk = ClientOpen(seqAndBody, &headerEnd);
    Bytes plain;
    ASSERT_EQ(channel->UnprotectChunk(true, false, chunk, headerEnd, plain), status::Good);
    EXPECT_EQ(plain, seqAndBody);

    Bytes flipped = chunk;
    flipped[headerEnd + 10] ^= 1;
    Bytes truncated(chunk.begin(), chunk.end() - 1);
    Bytes oversized = chunk;
    oversized.insert(oversized.end(), 256, 0);  // a block more than was encrypted for our key
    for (const Bytes* bad : {&flipped, &truncated, &oversized})
        EXPECT_EQ(channel->UnprotectChunk(true, false, *bad, headerEnd, plain),
                  status::BadSecurityChecksFailed);

    AsymmetricHeader wrongThumbprint = Header();
    wrongThumbprint.receiverThumbprint[0] ^= 1;
    EXPECT_FALSE(CreateRsaSecurity(server, *algorithms, wrongThumbprint, &why));
    EXPECT_EQ(why, status::BadSecurityChecksFailed);
}

TEST_P(RsaChannelSecurity, SymmetricChunksNeedTheTokenKeysAndAnIntactSignature) {
    for (MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
        StatusCode why = status::Good;
        auto channel = CreateRsaSecurity(server, *algorithms, Header(), &why);
        ASSERT_TRUE(channel) << why;
        EXPECT_EQ(channel->AcceptOpen(mode, ByteString(31, 'n')), status::BadNonceInvalid);
        EXPECT_EQ(channel->AcceptOpen(MessageSecurityMode::None, ByteString(32, 'n')),
                  status::BadSecurityModeRejected);
        ByteString clientNonce(32, 'c');
        ASSERT_EQ(channel->AcceptOpen(mode, clientNonce), status::Good);
        ByteString serverNonce = channel->ServerNonce();
        ASSERT_EQ(serverNonce.size(), 32u);
        auto client = Client(mode);
        ASSERT_TRUE(client.DeriveKeys(AsBytes(clientNonce), AsBytes(serverNonce)));
        Bytes seqAndBody(100, 0x17);
        Bytes chunk = ClientMessage(client, seqAndBody);
        Bytes plain;
        ASSERT_EQ(channel->UnprotectChunk(false, false, chunk, kSymmetricHeader, plain), status::Good);
        EXPECT_EQ(plain, seqAndBody);

        Bytes flipped = chunk;
        flipped[kSymmetricHeader + 20] ^= 0x01;
        Bytes wrongSignature = chunk;
        wrongSignature.back() ^= 0x80;
        Bytes truncated(chunk.begin(), chunk.end() - 16);
        auto otherClient = Client(mode);
        ByteString otherNonce = serverNonce;
        otherNonce[0] ^= 1;
        ASSERT_TRUE(otherClient.DeriveKeys(AsBytes(clientNonce), AsBytes(otherNonce)));
        Bytes wrongKey = ClientMessage(otherClient, seqAndBody);
        for (const Bytes* bad : {&flipped, &wrongSignature, &truncated, &wrongKey})
            EXPECT_EQ(channel->UnprotectChunk(false, false, *bad, kSymmetricHeader, plain),
                      status::BadSecurityChecksFailed);
        // No token before the newest exists yet.
        EXPECT_EQ(channel->UnprotectChunk(false, true, chunk, kSymmetricHeader, plain),
                  status::BadSecureChannelTokenUnknown);
    }
}

// A chunk filled to the body size the policy reports is no larger than the
// peer's receive buffer once padded, signed and encrypted: a peer drops a
// chunk one byte too large.
TEST_P(RsaChannelSecurity, AFullChunkFitsTheBufferItWasSizedFor) {
    std::size_t asymmetricHeaderEnd = 0;
    ClientOpen(Bytes(100, 0), &asymmetricHeaderEnd);
    for (MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
        StatusCode why = status::Good;
        auto channel = CreateRsaSecurity(server, *algorithms, Header(), &why);
        ASSERT_TRUE(channel) << why;
        ASSERT_EQ(channel->AcceptOpen(mode, ByteString(32, 'c')), status::Good);
        for (bool asymmetric : {false, true})
            for (std::size_t bufferSize : {8192u, 8199u, 65535u, 65536u}) {
                const std::size_t headerEnd = asymmetric ? asymmetricHeaderEnd : kSymmetricHeader;
                const std::size_t body = channel->MaxBodySize(asymmetric, bufferSize, headerEnd);
                Bytes chunk;
                WriteFrameHeader(chunk, asymmetric ? MessageType::Open : MessageType::Message, 'C', 0);
                chunk.resize(headerEnd + 8 + body, 0x5a);
                ASSERT_EQ(channel->ProtectChunk(asymmetric, chunk, headerEnd), status::Good);
                EXPECT_LE(chunk.size(), bufferSize)
                    << (asymmetric ? "OPN" : "MSG")
                    << (mode == MessageSecurityMode::Sign ? " Sign" : " SignAndEncrypt") << ", body " << body;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRsaPolicy, RsaChannelSecurity,
                         ::testing::Values(kPolicyBasic256Sha256Uri, kPolicyAes128Sha256RsaOaepUri,
                                           kPolicyAes256Sha256RsaPssUri));

}  // namespace
