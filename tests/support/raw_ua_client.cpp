/*
 * A small OPC UA client for tests that builds and reads the binary frames itself, so a test can
 * also send what an ordinary client would not. The usual path is Connect, OpenChannel,
 * CreateSession and ActivateSession, then the service calls; Secure must come before OpenChannel
 * when the channel is to be protected. Requests pass through BuildMessage and WriteAll, responses
 * through ReadFrame and Receive, and Call pairs the two by request id. The channel ids, counters,
 * session token and nonce are members that later steps rely on.
 */
#include "tests/support/raw_ua_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "opcua/encoding/ua_binary.h"
#include "opcua/server/session_security.h"
#include "opcua/transport/ua_channel.h"
#include "tests/support/client_channel_security.h"

namespace orvet::test {

using namespace opcua;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Three type letters, the chunk letter and the frame size in four bytes.
constexpr std::size_t kHeader = 8;

void PutHeader(Bytes& out, const char* type, char chunk) {
    out.insert(out.end(), type, type + 3);
    out.push_back(static_cast<std::uint8_t>(chunk));
    out.insert(out.end(), 4, 0);
}

// Writes the length of the whole frame, header included, low byte first: 300 bytes give 2C 01 00
// 00. Must run after the last field has been added.
void PatchSize(Bytes& out) {
    const auto size = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

// Reverse of PatchSize: 2C 01 00 00 gives 300. There is no range check, so b must hold at least at
// + 4 bytes.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void EncodeSignature(Encoder& e) {
    e.NullString();  // algorithm
    e.NullString();  // signature
}

std::string AsString(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The OPN response from its sequence header on; the server's nonce when asked.
void DecodeOpenBody(Decoder& d, OpenReply& reply, ByteString* serverNonce) {
    // The fields have to be read in wire order even where the value is dropped, as the next field
    // is found by reading the one before. reply.decoded is taken after the last field, so the
    // other values count only when it is true.
    d.UInt32();  // sequence number
    d.UInt32();  // request id
    d.NodeId();
    ResponseHeader header;
    Decode(d, header);
    reply.serviceResult = header.serviceResult;
    d.UInt32();  // protocol version
    reply.channelId = d.UInt32();
    reply.tokenId = d.UInt32();
    d.DateTime();
    d.UInt32();  // revised lifetime
    ByteString nonce = d.ByteString();
    if (serverNonce) *serverNonce = std::move(nonce);
    reply.decoded = d.Ok();
}

// Skips the asymmetric security header; where it ends in the frame.
std::size_t AsymmetricHeaderEnd(std::span<const std::uint8_t> frame, std::uint32_t* channelId) {
    // The result counts from the start of the frame: 200 bytes with 68 left to read give 132. For
    // a damaged header it is 0, which cannot be a real end because the frame header alone takes 8
    // bytes.
    Decoder d(frame.subspan(kHeader));
    *channelId = d.UInt32();
    d.String();      // policy
    d.ByteString();  // certificate
    d.ByteString();  // thumbprint
    return d.Ok() ? frame.size() - d.Remaining() : 0;
}

EndpointDescription DecodeEndpoint(Decoder& d) {
    EndpointDescription ep;
    ep.endpointUrl = d.String();
    Decode(d, ep.server);
    ep.serverCertificate = d.ByteString();
    ep.securityMode = static_cast<MessageSecurityMode>(d.Int32());
    ep.securityPolicyUri = d.String();
    ep.userIdentityTokens = d.Array<UserTokenPolicy>([](Decoder& x) {
        UserTokenPolicy p;
        p.policyId = x.String();
        p.tokenType = x.Int32();
        p.issuedTokenType = x.String();
        p.issuerEndpointUrl = x.String();
        p.securityPolicyUri = x.String();
        return p;
    });
    ep.transportProfileUri = d.String();
    ep.securityLevel = d.Byte();
    return ep;
}

}  // namespace

// Keeps pointers to own and server, so both must outlive the client that is given these options.
// Secure dereferences the policy, so policyUri has to be one that FindAlgorithms knows.
SecureChannelOptions ChannelOptions(std::string_view policyUri, MessageSecurityMode mode,
                                    const security::KeyedCertificate& own,
                                    const security::Certificate& server, std::string applicationUri) {
    SecureChannelOptions options;
    options.policy = security::FindAlgorithms(policyUri);
    options.mode = mode;
    options.own = &own;
    options.server = &server;
    options.applicationUri = std::move(applicationUri);
    return options;
}

// Takes the reply without its 8-byte frame header and decodes the body as it stands, so it suits a
// reply that is not encrypted. The channel id of the security header is kept apart from the one in
// the body, so a test can compare them.
OpenReply DecodeOpenReply(std::span<const std::uint8_t> afterFrameHeader) {
    OpenReply reply;
    Decoder d(afterFrameHeader);
    reply.headerChannelId = d.UInt32();
    d.String();      // policy
    d.ByteString();  // certificate
    d.ByteString();  // thumbprint
    DecodeOpenBody(d, reply, nullptr);
    return reply;
}

// Must be called before OpenChannel: from here on the presence of m_security decides whether
// frames are sealed and opened. The options are stored first because the security object is built
// from the stored copy.
void RawUaClient::Secure(SecureChannelOptions options) {
    m_options = std::move(options);
    m_security = std::make_unique<ClientChannelSecurity>(*m_options->policy, m_options->mode,
                                                         m_options->own->privateKey.get(),
                                                         m_options->server->PublicKey());
}

RawUaClient::RawUaClient() = default;

RawUaClient::~RawUaClient() {
    Close();
}

// Also drops bytes already received, so that a new connection does not start in the middle of an
// old frame. The channel and session values stay, and with m_fd at -1 a second call changes
// nothing more.
void RawUaClient::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_buffer.clear();
}

bool RawUaClient::Connect(std::uint16_t port, const std::string& source, int receiveBuffer) {
    Close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    // Set before connect, since TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            Close();
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, m_serverHost.c_str(), &address.sin_addr) != 1 ||
        connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    return true;
}

bool RawUaClient::WriteAll(const Bytes& bytes) {
    std::size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a server that has closed the connection could kill the
        // test with SIGPIPE instead of returning false.
        const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return m_fd >= 0;
}

// TCP does not keep frames apart, so received bytes gather in m_buffer until a frame is whole.
// With 100 bytes there and a size of 60, the first 60 are returned and 40 wait for the next call.
// A whole frame is served before the deadline is looked at, so a late call still gets what has
// already been read.
std::optional<Bytes> RawUaClient::ReadFrame(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (m_buffer.size() >= kHeader) {
            const std::uint32_t size = U32At(m_buffer, 4);
            // A size below 8 would not even cover the header, and callers compare the first three
            // bytes without a length check of their own.
            if (size < kHeader) return std::nullopt;
            if (m_buffer.size() >= size) {
                Bytes frame(m_buffer.begin(), m_buffer.begin() + size);
                m_buffer.erase(m_buffer.begin(), m_buffer.begin() + size);
                return frame;
            }
        }
        if (m_fd < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        // A timeout, or a poll cut short by a signal, goes round again; the deadline check above
        // then decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t chunk[65536];
        const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        // 0 means that the server closed the connection. Close sets m_fd to -1, which is what
        // WaitForClose looks for.
        if (n <= 0) {
            Close();
            return std::nullopt;
        }
        m_buffer.insert(m_buffer.end(), chunk, chunk + n);
    }
}

bool RawUaClient::Hello() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Bytes hello;
    PutHeader(hello, "HEL", 'F');
    Encoder h(hello);
    // Protocol version, receive and send buffer sizes, then the largest message and the chunk
    // count, where 0 sets no limit.
    h.UInt32(0);
    h.UInt32(65536);
    h.UInt32(65536);
    h.UInt32(0);
    h.UInt32(0);
    h.String(m_endpointUrl);
    PatchSize(hello);
    if (!WriteAll(hello)) return false;
    auto ack = ReadFrame(deadline);
    return ack && std::memcmp(ack->data(), "ACK", 3) == 0;
}

bool RawUaClient::OpenChannel(std::uint32_t lifetimeMs) {
    // Kept for Renew, which asks for the same lifetime again.
    m_lifetimeMs = lifetimeMs;
    return Hello() && SendOpen(BuildOpen(false));
}

// Builds an OPN request without sending it, so a test can alter the frame before SendOpen. A
// secured request replaces m_clientNonce, which SendOpen needs later to derive the keys, so send
// one frame before building the next. Empty bytes mean that sealing failed.
OpenFrame RawUaClient::BuildOpen(bool renew, std::optional<std::size_t> nonceSize) {
    OpenFrame open;
    PutHeader(open.bytes, "OPN", 'F');
    Encoder o(open.bytes);
    o.UInt32(renew ? m_channelId : 0);
    OpenSecureChannelRequest request;
    if (m_security) {
        const Bytes& own = m_options->own->certificate.Der();
        o.String(m_options->policy->uri);
        // senderCertificate replaces the certificate in the header while the private key stays
        // that of own, so the two can be made to disagree.
        o.ByteString(AsString(m_options->senderCertificate.empty() ? own : m_options->senderCertificate));
        o.ByteString(AsString(m_options->server->Thumbprint()));
        request.securityMode = m_options->mode;
        auto nonce = security::RandomBytes(nonceSize.value_or(m_options->policy->nonceSize));
        m_clientNonce = nonce ? AsString(*nonce) : ByteString();
        request.clientNonce = m_clientNonce;
    } else {
        o.String(kSecurityPolicyNone);
        o.NullString();
        o.NullString();
    }
    // The sequence header that follows is the first part SealOpen has to protect; what comes
    // before it must stay readable for the server.
    open.headerEnd = open.bytes.size();
    o.UInt32(++m_sequence);
    o.UInt32(++m_requestId);
    o.NodeId(NodeId::Numeric(0, encoding_id::OpenSecureChannelRequest));
    request.header = Header();
    request.requestType = renew ? 1 : 0;
    request.requestedLifetime = m_lifetimeMs;
    Encode(o, request);
    if (!m_security) {
        PatchSize(open.bytes);
    } else if (!m_security->SealOpen(open.bytes, open.headerEnd)) {
        open.bytes.clear();
    }
    return open;
}

// Sends the frame and adopts the channel from the reply. The new ids are stored after the result
// has been checked, so a refused renewal leaves the old ones in place. Last come the new keys,
// derived from this request's nonce and the server's.
bool RawUaClient::SendOpen(const OpenFrame& open) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (open.bytes.empty() || !WriteAll(open.bytes)) return false;
    auto reply = ReadFrame(deadline);
    if (reply && std::memcmp(reply->data(), "ERR", 3) == 0) {
        if (reply->size() >= kHeader + 4) m_error = U32At(*reply, kHeader);
        Close();
        return false;
    }
    if (!reply || std::memcmp(reply->data(), "OPN", 3) != 0) return false;
    std::uint32_t headerChannelId = 0;
    const std::size_t headerEnd = AsymmetricHeaderEnd(*reply, &headerChannelId);
    if (headerEnd == 0) return false;
    std::optional<Bytes> plain =
        m_security ? m_security->OpenReply(*reply, headerEnd)
                   : Bytes(reply->begin() + static_cast<std::ptrdiff_t>(headerEnd), reply->end());
    if (!plain) return false;
    Decoder d(*plain);
    OpenReply opened;
    ByteString serverNonce;
    DecodeOpenBody(d, opened, &serverNonce);
    if (!opened.decoded || opened.serviceResult != status::Good) return false;
    m_channelId = opened.channelId;
    m_tokenId = opened.tokenId;
    return !m_security ||
           m_security->DeriveKeys(security::AsBytes(m_clientNonce), security::AsBytes(serverNonce));
}

bool RawUaClient::Renew(std::optional<std::size_t> nonceSize) {
    return SendOpen(BuildOpen(true, nonceSize));
}

bool RawUaClient::Open(std::uint16_t port, const std::string& source) {
    return Connect(port, source) && OpenChannel();
}

// m_token keeps its initial value until CreateSession fills it in, so the same header serves
// requests outside a session. The timeout hint is in milliseconds, here one minute.
RequestHeader RawUaClient::Header() {
    RequestHeader header;
    header.authenticationToken = m_token;
    header.timestamp = UaNow();
    header.requestHandle = m_requestId + 1;
    header.timeoutHint = 60'000;
    return header;
}

// The frame has the 8-byte header, channel id and token id up to byte 16, the sequence header up
// to 24, then type, request header and body. The sequence number and request id are used up even
// when the caller does not send the result, so a dropped message leaves a gap. An empty result
// means that sealing failed.
Bytes RawUaClient::BuildMessage(std::uint32_t typeId, const Bytes& body, std::uint32_t* requestId) {
    Bytes message;
    PutHeader(message, "MSG", 'F');
    Encoder e(message);
    e.UInt32(m_channelId);
    e.UInt32(m_tokenId);
    e.UInt32(++m_sequence);
    const std::uint32_t id = ++m_requestId;
    e.UInt32(id);
    e.NodeId(NodeId::Numeric(0, typeId));
    Encode(e, Header());
    e.Raw(body);
    if (!m_security) {
        PatchSize(message);
    } else if (!m_security->SealMessage(message)) {
        message.clear();
    }
    if (requestId) *requestId = id;
    return message;
}

// Returns the request id, or 0 when sealing or writing failed.
std::uint32_t RawUaClient::Send(std::uint32_t typeId, const Bytes& body) {
    std::uint32_t requestId = 0;
    const Bytes message = BuildMessage(typeId, body, &requestId);
    return !message.empty() && WriteAll(message) ? requestId : 0;
}

// Gives the frame from its sequence header on; Receive relies on that when it takes the request id
// at offset 4.
std::optional<Bytes> RawUaClient::MessagePlain(const Bytes& frame) const {
    if (frame.size() < kSymmetricHeaderEnd + kSequenceHeader) return std::nullopt;
    if (m_security) return m_security->OpenMessage(frame);
    return Bytes(frame.begin() + kSymmetricHeaderEnd, frame.end());
}

// Joins the chunks of one response: C adds to assembled, A throws away what has come so far, and F
// completes it. A chunk brings its own 8-byte sequence header, which is cut off, so a C chunk of
// 108 plain bytes and an F chunk of 58 give 150 bytes.
std::optional<RawUaClient::Response> RawUaClient::Receive(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes assembled;
    for (;;) {
        auto frame = ReadFrame(deadline);
        if (!frame) return std::nullopt;
        if (std::memcmp(frame->data(), "ERR", 3) == 0) {
            if (frame->size() >= kHeader + 4) m_error = U32At(*frame, kHeader);
            Close();
            return std::nullopt;
        }
        if (std::memcmp(frame->data(), "MSG", 3) != 0) continue;
        auto plain = MessagePlain(*frame);
        if (!plain) return std::nullopt;  // not what the server would send
        const char chunk = static_cast<char>((*frame)[3]);
        if (chunk == 'A') {
            assembled.clear();
            continue;
        }
        assembled.insert(assembled.end(), plain->begin() + kSequenceHeader, plain->end());
        if (chunk != 'F') continue;
        Response r;
        r.requestId = U32At(*plain, 4);
        Decoder d(assembled, DecodeLimits{.maxArrayLength = 1u << 20});
        r.typeId = d.NodeId().numeric;
        ResponseHeader header;
        Decode(d, header);
        r.serviceResult = header.serviceResult;
        // What is left after the type and the response header is the service's own body: 150 bytes
        // with 120 unread means that 30 are dropped.
        const std::size_t used = assembled.size() - d.Remaining();
        r.body.assign(assembled.begin() + static_cast<std::ptrdiff_t>(used), assembled.end());
        return r;
    }
}

// Responses to other requests that arrive meanwhile are dropped, so a publish response read during
// a Call is lost to NextPublishResponse. The limit starts after the request has been written.
std::optional<RawUaClient::Response> RawUaClient::Call(std::uint32_t typeId, const Bytes& body,
                                                       std::chrono::milliseconds limit) {
    const std::uint32_t requestId = Send(typeId, body);
    if (requestId == 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!r) return std::nullopt;
        if (r->requestId == requestId) return r;
    }
    return std::nullopt;
}

// Reading is what notices the close: ReadFrame calls Close when recv reports the end. Frames still
// on their way are read and dropped, except that the code of an ERR frame goes to m_error.
bool RawUaClient::WaitForClose(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        auto frame = ReadFrame(deadline);
        if (frame && std::memcmp(frame->data(), "ERR", 3) == 0 && frame->size() >= kHeader + 4)
            m_error = U32At(*frame, kHeader);
    }
    return m_fd < 0;
}

// Turns a missing response into a ServiceFault with BadCommunicationError, so the result always
// holds a value and callers dereference it without a check.
std::optional<RawUaClient::Response> RawUaClient::Expect(std::uint32_t typeId, const Bytes& body) {
    auto r = Call(typeId, body);
    if (!r) return Response{0, encoding_id::ServiceFault, status::BadCommunicationError, {}};
    return r;
}

Bytes RawUaClient::CreateSessionBody(double timeoutMs) const {
    Bytes body;
    Encoder e(body);
    // A server may compare this URI with the one in the client's certificate, so a secured client
    // sends the URI from its options.
    e.String(m_security ? m_options->applicationUri : "urn:orvet:test:raw");  // client description
    e.String("urn:orvet:test");
    e.LocalizedText(LocalizedText::Of("raw test client"));
    e.Int32(1);  // client
    e.NullString();
    e.NullString();
    e.Int32(0);      // discovery urls
    e.NullString();  // server uri
    e.String(m_endpointUrl);
    e.String("raw");
    auto nonce = security::RandomBytes(32);
    e.ByteString(nonce ? AsString(*nonce) : std::string(32, 'n'));
    if (m_security) {
        e.ByteString(AsString(m_options->own->certificate.Der()));
    } else {
        e.NullString();  // certificate
    }
    e.Double(timeoutMs);
    e.UInt32(0);
    return body;
}

// Stores the two values that later calls need: the token goes into the header of further requests,
// and Activate signs the server's nonce. Rely on both only when the result is Good.
StatusCode RawUaClient::CreateSession(double timeoutMs) {
    auto r = Expect(encoding_id::CreateSessionRequest, CreateSessionBody(timeoutMs));
    if (r->serviceResult != status::Good) return r->serviceResult;
    Decoder d(r->body);
    d.NodeId();
    m_token = d.NodeId();
    d.Double();  // revised timeout
    m_sessionNonce = d.ByteString();
    return d.Ok() ? status::Good : status::BadDecodingError;
}

// CreateSession has to come first, for the token and the nonce. Without security the proof is not
// filled in. alter gets the finished proof just before it is encoded, so a test can damage the
// signature or name another algorithm.
StatusCode RawUaClient::Activate(const ExtensionObject& identity,
                                 const std::function<void(SignatureData&)>& alter) {
    SignatureData proof;
    if (m_security) {
        // The client's proof: its signature over the server's certificate and nonce.
        Bytes data = m_options->server->Der();
        data.insert(data.end(), m_sessionNonce.begin(), m_sessionNonce.end());
        auto signature =
            security::RsaSign(m_options->own->privateKey.get(), m_options->policy->asymmetricSignature, data);
        if (!signature) return status::BadInternalError;
        proof.algorithm = m_options->policy->asymmetricSignatureUri;
        proof.signature = AsString(*signature);
    }
    if (alter) alter(proof);
    Bytes body;
    Encoder e(body);
    e.String(proof.algorithm);
    e.ByteString(proof.signature);
    e.Int32(0);  // software certificates
    e.Int32(0);  // locales
    e.ExtensionObject(identity);
    EncodeSignature(e);
    return Expect(encoding_id::ActivateSessionRequest, body)->serviceResult;
}

namespace {

ExtensionObject AnonymousToken(const std::string& policyId) {
    Bytes token;
    Encoder t(token);
    t.String(policyId);
    ExtensionObject identity;
    identity.typeId = NodeId::Numeric(0, encoding_id::AnonymousIdentityToken);
    identity.encoding = ExtensionObject::Encoding::Binary;
    identity.body.assign(token.begin(), token.end());
    return identity;
}

}  // namespace

StatusCode RawUaClient::ActivateSession(const std::string& anonymousPolicyId) {
    return Activate(AnonymousToken(anonymousPolicyId));
}

StatusCode RawUaClient::ActivateSessionSigned(const std::function<void(SignatureData&)>& alter) {
    return Activate(AnonymousToken("anonymous"), alter);
}

StatusCode RawUaClient::ActivateSession(const std::string& user, const std::string& password) {
    if (!m_security) return status::BadIdentityTokenInvalid;  // no password in the clear
    return ActivateSession(user, password, m_options->policy, m_options->server);
}

// With a null policy the password goes into the token as it is and server is not used; otherwise
// server must not be null.
StatusCode RawUaClient::ActivateSession(const std::string& user, const std::string& password,
                                        const security::PolicyAlgorithms* policy,
                                        const security::Certificate* server) {
    std::string secret = password;
    if (policy) {
        // Length, password, then the server's nonce, encrypted for the server's key.
        Bytes plain(4);
        // The length counts password and nonce but not its own four bytes: 8 characters and a
        // 32-byte nonce give 40, written as 28 00 00 00.
        const std::uint32_t length = static_cast<std::uint32_t>(password.size() + m_sessionNonce.size());
        for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(length >> (8 * i));
        plain.insert(plain.end(), password.begin(), password.end());
        plain.insert(plain.end(), m_sessionNonce.begin(), m_sessionNonce.end());
        auto cipher = security::RsaOaepEncrypt(server->PublicKey(), policy->asymmetricEncryption, plain);
        security::Wipe(plain.data(), plain.size());
        if (!cipher) return status::BadInternalError;
        secret = AsString(*cipher);
    }
    Bytes token;
    Encoder t(token);
    t.String(kUserNamePolicyId);
    t.String(user);
    t.ByteString(secret);
    if (policy) {
        t.String(policy->asymmetricEncryptionUri);
    } else {
        t.NullString();
    }
    ExtensionObject identity;
    identity.typeId = NodeId::Numeric(0, encoding_id::UserNameIdentityToken);
    identity.encoding = ExtensionObject::Encoding::Binary;
    identity.body.assign(token.begin(), token.end());
    return Activate(identity);
}

// Lets this client activate, over its own channel, a session that another one created. The values
// are copied once, so call it after the other's CreateSession.
void RawUaClient::UseSessionOf(const RawUaClient& other) {
    m_token = other.m_token;
    m_sessionNonce = other.m_sessionNonce;
}

StatusCode RawUaClient::GetEndpoints(std::vector<EndpointDescription>* endpoints) {
    Bytes body;
    Encoder e(body);
    e.String(m_endpointUrl);
    e.Int32(0);  // locales
    e.Int32(0);  // profiles
    auto r = Expect(encoding_id::GetEndpointsRequest, body);
    if (r->serviceResult != status::Good) return r->serviceResult;
    Decoder d(r->body);
    *endpoints = d.Array<EndpointDescription>([](Decoder& x) { return DecodeEndpoint(x); });
    return d.Ok() ? status::Good : status::BadDecodingError;
}

StatusCode RawUaClient::FindServers(std::vector<ApplicationDescription>* servers) {
    Bytes body;
    Encoder e(body);
    e.String(m_endpointUrl);
    e.Int32(0);  // locales
    e.Int32(0);  // server uris
    auto r = Expect(encoding_id::FindServersRequest, body);
    if (r->serviceResult != status::Good) return r->serviceResult;
    Decoder d(r->body);
    *servers = d.Array<ApplicationDescription>([](Decoder& x) {
        ApplicationDescription app;
        Decode(x, app);
        return app;
    });
    return d.Ok() ? status::Good : status::BadDecodingError;
}

StatusCode RawUaClient::CloseSession() {
    Bytes body;
    Encoder e(body);
    // Asks the server to delete the session's subscriptions too.
    e.Boolean(true);
    return Expect(encoding_id::CloseSessionRequest, body)->serviceResult;
}

StatusCode RawUaClient::CreateSubscription(double publishingIntervalMs, std::uint32_t* subscriptionId) {
    Bytes body;
    Encoder e(body);
    e.Double(publishingIntervalMs);
    // Both numbers count publishing intervals: at 100 ms, an idle subscription sends a keep-alive
    // after about 1 second and expires after about 100 seconds without publish requests.
    e.UInt32(1000);  // lifetime count
    e.UInt32(10);    // keep-alive count
    e.UInt32(0);
    e.Boolean(true);
    e.Byte(0);
    auto r = Expect(encoding_id::CreateSubscriptionRequest, body);
    if (r->serviceResult != status::Good) return r->serviceResult;
    Decoder d(r->body);
    *subscriptionId = d.UInt32();
    return status::Good;
}

// Asks for count items on the same node, told apart by client handles 1 to count. Results are
// appended, so pass empty vectors to see this call alone; either may be null.
StatusCode RawUaClient::CreateMonitoredItems(std::uint32_t subscriptionId, const NodeId& node,
                                             std::uint32_t count, std::uint32_t queueSize, double samplingMs,
                                             std::vector<StatusCode>* results,
                                             std::vector<std::uint32_t>* revisedQueueSizes) {
    Bytes body;
    Encoder e(body);
    e.UInt32(subscriptionId);
    e.Int32(static_cast<std::int32_t>(TimestampsToReturn::Both));
    e.Int32(static_cast<std::int32_t>(count));
    for (std::uint32_t i = 0; i < count; ++i) {
        ReadValueId target;
        target.nodeId = node;
        target.attributeId = static_cast<std::uint32_t>(AttributeId::Value);
        Encode(e, target);
        e.Int32(static_cast<std::int32_t>(MonitoringMode::Reporting));
        e.UInt32(i + 1);  // client handle
        e.Double(samplingMs);
        e.ExtensionObject({});
        e.UInt32(queueSize);
        e.Boolean(true);
    }
    auto r = Call(encoding_id::CreateMonitoredItemsRequest, body, std::chrono::seconds(60));
    if (!r) return status::BadCommunicationError;
    if (r->serviceResult != status::Good) return r->serviceResult;
    Decoder d(r->body, DecodeLimits{.maxArrayLength = 1u << 20});
    const std::int32_t n = d.Int32();
    // Stops at the first item that does not decode, so a count larger than the data does not keep
    // the loop running.
    for (std::int32_t i = 0; i < n && d.Ok(); ++i) {
        const StatusCode code = d.StatusCode();
        d.UInt32();
        d.Double();
        const std::uint32_t revised = d.UInt32();
        d.ExtensionObject();
        if (results) results->push_back(code);
        if (revisedQueueSizes) revisedQueueSizes->push_back(revised);
    }
    return d.Ok() ? status::Good : status::BadDecodingError;
}

StatusCode RawUaClient::Read(const NodeId& node, DataValue* value) {
    Bytes body;
    Encoder e(body);
    // A maximum age of 0 asks for a fresh value rather than a cached one.
    e.Double(0);
    e.Int32(static_cast<std::int32_t>(TimestampsToReturn::Both));
    e.Int32(1);
    ReadValueId target;
    target.nodeId = node;
    target.attributeId = static_cast<std::uint32_t>(AttributeId::Value);
    Encode(e, target);
    auto r = Expect(encoding_id::ReadRequest, body);
    if (r->serviceResult != status::Good) return r->serviceResult;
    Decoder d(r->body);
    const std::int32_t n = d.Int32();
    if (n != 1) return status::BadDecodingError;
    DataValue v = d.DataValue();
    // Written before the final check, so the value counts only when the result is Good.
    if (value) *value = v;
    return d.Ok() ? status::Good : status::BadDecodingError;
}

// Asks for raw values of several nodes in one request. *results is replaced only after the whole
// answer has decoded, so on an error it keeps what it held.
StatusCode RawUaClient::HistoryRead(const std::vector<NodeId>& nodes, DateTime start, DateTime end,
                                    std::vector<DecodedHistoryResult>* results,
                                    std::chrono::milliseconds limit) {
    ReadRawModifiedDetails details;
    details.startTime = start;
    details.endTime = end;
    Bytes body;
    Encoder e(body);
    e.ExtensionObject(EncodeHistoryReadDetails(details));
    e.Int32(static_cast<std::int32_t>(TimestampsToReturn::Source));
    e.Boolean(false);
    e.Int32(static_cast<std::int32_t>(nodes.size()));
    for (const NodeId& node : nodes) {
        e.NodeId(node);
        e.NullString();  // index range
        e.QualifiedName({});
        e.NullString();  // continuation point
    }
    auto r = Call(encoding_id::HistoryReadRequest, body, limit);
    if (!r) return status::BadCommunicationError;
    if (r->serviceResult != status::Good) return r->serviceResult;
    DecodeLimits limits;
    // Raw history can be long, so up to 1,048,576 elements are allowed in one array and 4,194,304
    // together.
    limits.maxArrayLength = 1u << 20;
    limits.maxTotalElements = 1u << 22;
    Decoder d(r->body, limits);
    std::vector<DecodedHistoryResult> decoded = DecodeHistoryReadResults(d);
    if (!d.Ok()) return status::BadDecodingError;
    if (results) *results = std::move(decoded);
    return status::Good;
}

// Does not wait: a server may hold a publish request until it has something to report, and
// NextPublishResponse collects the answer later.
bool RawUaClient::SendPublish() {
    Bytes body;
    Encoder e(body);
    e.Int32(0);  // acknowledgements
    return Send(encoding_id::PublishRequest, body) != 0;
}

std::optional<RawUaClient::Response> RawUaClient::NextPublishResponse(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!r) return std::nullopt;
        // A ServiceFault is returned as well, so that a refused publish request ends the wait;
        // other responses are dropped.
        if (r->typeId == encoding_id::PublishResponse || r->typeId == encoding_id::ServiceFault) return r;
    }
    return std::nullopt;
}

}  // namespace orvet::test
