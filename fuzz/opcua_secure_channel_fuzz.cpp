// libFuzzer target: the secure channel with its security on. Every input runs
// on a channel that a client of fixed test-only keys (fuzz/keys/) has opened
// under Basic256Sha256 or Aes256_Sha256_RsaPss, Sign or SignAndEncrypt; the
// server's reply is opened for its nonce, so the harness holds the token's keys.
// The first byte picks policy, mode and form; the rest is cut into parts at
// 0xFF 0xFE, and each part goes in as
//   raw:    bytes of the stream as they are (the checks that refuse them), or
//   sealed: the body of a MSG chunk (its first byte the chunk type, F C A F by
//           its low bits, CLO for 0x80; the next four the request id) that the harness numbers, signs and
//           encrypts with the token's keys (what lies behind the checks), or
//   renew:  the body of an OPN renewal request, signed and encrypted for the
//           server's key (the asymmetric path).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "fuzz/channel_fuzz_support.h"
#include "opcua/encoding/ua_binary.h"
#include "opcua/security/pki_store.h"
#include "opcua/security/server_security.h"
#include "tests/support/client_channel_security.h"

namespace {

namespace fs = std::filesystem;
using namespace opcua_fuzz;
using security::Bytes;

constexpr std::size_t kHeader = 8;

void PutHeader(Bytes& out, const char* type, char chunk) {
    out.insert(out.end(), type, type + 3);
    out.push_back(static_cast<std::uint8_t>(chunk));
    out.insert(out.end(), 4, 0);
}

std::string AsString(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void Copy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The server's PKI in a folder of its own, from the checked-in test keys, and what it offers.
struct Server {
    Server() {
        char pattern[] = "/tmp/orvet-secure-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        root = pattern;
        const fs::path keys = ORVET_FUZZ_KEYS_DIR;
        Copy(keys / "server.der", root / "own/certs/orvet-opcserver.der");
        Copy(keys / "server-key.pem", root / "own/private/orvet-opcserver.pem");
        Copy(keys / "client.der", root / "trusted/certs/client.der");
        pki = std::make_unique<security::PkiStore>(root);
        security::CertificateRequest request;
        request.applicationUri = "urn:orvet:opcserver";
        std::string error;
        if (!pki->Open(request, error)) std::abort();
        security.pki = pki.get();
        for (std::string_view uri :
             {security::kPolicyBasic256Sha256Uri, security::kPolicyAes256Sha256RsaPssUri})
            for (MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt})
                security.offers.push_back({security::FindAlgorithms(uri), mode});
        policies = security::SecuredPolicies(security);
        client = security::Certificate::Load(keys / "client.der");
        clientKey = security::LoadPrivateKey(keys / "client-key.pem");
        if (!client || !clientKey) std::abort();
    }
    ~Server() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path root;
    std::unique_ptr<security::PkiStore> pki;
    security::ServerSecurity security;
    std::vector<SecurityPolicy> policies;
    std::optional<security::Certificate> client;
    security::PkeyPtr clientKey;
};

Server& TheServer() {
    static Server server;
    return server;
}

// One connection: the channel, and the client's side of its security.
class Connection {
public:
    Connection(Server& server, const security::PolicyAlgorithms& policy, MessageSecurityMode mode)
        : m_server(server),
          m_client(policy, mode, server.clientKey.get(), server.pki->Own().PublicKey()),
          m_policy(policy),
          m_mode(mode) {
        ChannelSettings settings;
        settings.transport.maxMessageSize = 1 << 18;
        settings.transport.maxChunkCount = 16;
        settings.security = &server.security;
        settings.policies.clear();
        for (const SecurityPolicy& p : server.policies) settings.policies.push_back(&p);
        m_channel = std::make_shared<UaChannel>(1, m_sink, &m_handler, settings);
    }
    ~Connection() { m_channel->Shutdown(); }

    // HEL and the first OPN; false when the channel did not open (a harness fault).
    bool Open() {
        Bytes hello;
        PutHeader(hello, "HEL", 'F');
        Encoder h(hello);
        for (std::uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) h.UInt32(v);
        h.String("opc.tcp://fuzz/");
        PatchSize(hello);
        Bytes open = OpenRequest();
        if (open.empty() || !m_channel->OnBytes(hello) || !m_channel->OnBytes(open)) return false;
        return TakeOpenReply();
    }

    bool Feed(std::span<const std::uint8_t> bytes) { return bytes.empty() || m_channel->OnBytes(bytes); }

    // A MSG chunk around the fuzzer's body: its chunk type and request id from
    // the part's first five bytes, the next sequence number, protected with the token's keys.
    bool FeedSealed(std::span<const std::uint8_t> part) {
        if (part.size() < 5) return Feed(part);
        static constexpr char kTypes[] = {'F', 'C', 'A', 'F'};
        Bytes chunk;
        PutHeader(chunk, part[0] & 0x80 ? "CLO" : "MSG", kTypes[part[0] & 3]);
        Encoder e(chunk);
        e.UInt32(1);
        e.UInt32(m_tokenId);
        e.UInt32(++m_sequence);
        e.Raw(part.subspan(1, 4));
        e.Raw(part.subspan(5));
        return m_client.SealMessage(chunk) && Feed(chunk);
    }

    // An OPN renewal whose request body (after its type id) is the fuzzer's.
    bool FeedRenewal(std::span<const std::uint8_t> body) {
        std::size_t headerEnd = 0;
        Bytes chunk = OpenChunkUpToRequest(&headerEnd);
        chunk.insert(chunk.end(), body.begin(), body.end());
        return m_client.SealOpen(chunk, headerEnd) && Feed(chunk);
    }

private:
    static void PatchSize(Bytes& out) {
        const auto size = static_cast<std::uint32_t>(out.size());
        for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }

    // An OPN chunk up to its request's type id; *headerEnd where its security header ends.
    Bytes OpenChunkUpToRequest(std::size_t* headerEnd) {
        Bytes chunk;
        PutHeader(chunk, "OPN", 'F');
        Encoder e(chunk);
        e.UInt32(m_tokenId == 0 ? 0 : 1);
        e.String(m_policy.uri);
        e.ByteString(AsString(m_server.client->Der()));
        e.ByteString(AsString(m_server.pki->Own().Thumbprint()));
        *headerEnd = chunk.size();
        e.UInt32(++m_sequence);
        e.UInt32(++m_requestId);
        e.NodeId(NodeId::Numeric(0, encoding_id::OpenSecureChannelRequest));
        return chunk;
    }

    Bytes OpenRequest() {
        std::size_t headerEnd = 0;
        Bytes chunk = OpenChunkUpToRequest(&headerEnd);
        Encoder e(chunk);
        OpenSecureChannelRequest request;
        request.securityMode = m_mode;
        m_clientNonce.assign(m_policy.nonceSize, 'c');
        request.clientNonce = m_clientNonce;
        request.requestedLifetime = 600'000;
        Encode(e, request);
        if (!m_client.SealOpen(chunk, headerEnd)) chunk.clear();
        return chunk;
    }

    // The server's OPN reply, opened as the client would: the token id and the server's nonce.
    bool TakeOpenReply() {
        const Bytes& out = m_sink.written;
        std::size_t at = 0;
        while (at + kHeader <= out.size()) {
            std::uint32_t size = static_cast<std::uint32_t>(out[at + 4]) | out[at + 5] << 8 |
                                 out[at + 6] << 16 | static_cast<std::uint32_t>(out[at + 7]) << 24;
            if (size < kHeader || at + size > out.size()) return false;
            std::span<const std::uint8_t> frame(out.data() + at, size);
            at += size;
            if (frame[0] != 'O') continue;
            Decoder header(frame.subspan(kHeader));
            header.UInt32();
            header.String();
            header.ByteString();
            header.ByteString();
            if (!header.Ok()) return false;
            auto plain = m_client.OpenReply(frame, frame.size() - header.Remaining());
            if (!plain) return false;
            Decoder d(*plain);
            d.UInt32();
            d.UInt32();
            d.NodeId();
            ResponseHeader response;
            Decode(d, response);
            d.UInt32();
            d.UInt32();  // channel id
            m_tokenId = d.UInt32();
            d.DateTime();
            d.UInt32();
            std::string serverNonce = d.ByteString();
            return d.Ok() &&
                   m_client.DeriveKeys(security::AsBytes(m_clientNonce), security::AsBytes(serverNonce));
        }
        return false;
    }

    Server& m_server;
    KeepingSink m_sink;
    DecodingHandler m_handler;
    orvet::test::ClientChannelSecurity m_client;
    const security::PolicyAlgorithms& m_policy;
    MessageSecurityMode m_mode;
    std::shared_ptr<UaChannel> m_channel;
    std::string m_clientNonce;
    std::uint32_t m_tokenId = 0;
    std::uint32_t m_sequence = 0;
    std::uint32_t m_requestId = 0;
};

enum class Form { Raw, Sealed, Renew };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Server& server = TheServer();
    const std::uint8_t choice = data[0];
    const auto* policy = security::FindAlgorithms((choice & 1) ? security::kPolicyAes256Sha256RsaPssUri
                                                               : security::kPolicyBasic256Sha256Uri);
    const MessageSecurityMode mode =
        (choice & 2) ? MessageSecurityMode::Sign : MessageSecurityMode::SignAndEncrypt;
    const Form form = static_cast<Form>((choice >> 2) % 3);
    Connection session(server, *policy, mode);
    if (!session.Open()) std::abort();  // the harness itself is wrong
    ForEachPart(std::span(data + 1, size - 1), [&](std::span<const std::uint8_t> part) {
        switch (form) {
            case Form::Raw:
                return session.Feed(part);
            case Form::Sealed:
                return session.FeedSealed(part);
            case Form::Renew:
                return session.FeedRenewal(part);
        }
        return false;
    });
    return 0;
}
