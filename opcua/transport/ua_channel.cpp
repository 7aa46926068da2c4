/*
 * Turns one client's bytes into service requests and the answers into protected chunks. OnBytes
 * cuts the bytes into frames, and HandleFrame admits them by state: a hello, then an open request,
 * then messages and renewals. A message passes the token, security and sequence checks and is
 * assembled before DispatchMessage hands it to the handler, whose answer leaves through
 * SendResponse and SendChunks. m_mutex guards the state, the tokens, the sequence numbers and the
 * writes to the sink. Fail, MarkClosed and SendChunks take it themselves, so they are called with
 * it released.
 */
#include "opcua/transport/ua_channel.h"

#include <algorithm>
#include <chrono>

#include "opcua/encoding/ua_services.h"

namespace opcua {

namespace {

constexpr std::size_t kSymmetricHeaderSize = kFrameHeaderSize + 4 + 4;  // + channel id + token id
constexpr std::size_t kSequenceHeaderSize = 8;
constexpr std::int32_t kRequestTypeIssue = 0;
constexpr std::int32_t kRequestTypeRenew = 1;

// Reads low byte first: 01 02 00 00 gives 513. The caller must have checked that four bytes are
// there. Each byte is widened before its shift, so that a high top byte does not run into the sign
// of an int.
std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

DateTime UaNow() {
    using namespace std::chrono;
    auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // OPC UA counts time in steps of 100 ns from the start of 1601. A microsecond is ten steps,
    // and the constant is the distance from 1601 to 1970 in the same unit.
    return static_cast<DateTime>(since1970) * 10 + 116'444'736'000'000'000ll;
}

// The assembler keeps a pointer to m_limits, so the values negotiated later by HandleHello reach
// it without another call. The reader starts with the configured size until then.
UaChannel::UaChannel(std::uint32_t channelId, ByteSink& sink, ServiceHandler* handler,
                     ChannelSettings settings)
    : m_channelId(channelId),
      m_sink(sink),
      m_handler(handler),
      m_settings(settings),
      m_reader(settings.transport.receiveBufferSize),
      m_assembler(&m_limits),
      m_lastSessionActivity(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void UaChannel::NoteSessionActivity() {
    m_carriedSession = true;
    // Stored as a bare tick count so that LastSessionActivity can read it without the mutex and
    // rebuild the time point.
    m_lastSessionActivity.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::chrono::steady_clock::time_point UaChannel::LastSessionActivity() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_lastSessionActivity.load()));
}

// May still call the handler's ChannelClosed if nothing closed the channel before, so the handler
// must outlive the channel.
UaChannel::~UaChannel() {
    Shutdown();
}

bool UaChannel::IsOpen() const {
    MutexLock lock(m_mutex);
    return m_state != State::Closed;
}

// Before the first accepted OPN there is no security object yet, and the channel reports the
// algorithms of policy None.
const security::PolicyAlgorithms& UaChannel::Policy() const {
    if (m_security == nullptr) return security::AlgorithmsNone();
    const security::PolicyAlgorithms* algorithms = security::FindAlgorithms(m_security->PolicyUri());
    return algorithms ? *algorithms : security::AlgorithmsNone();
}

MessageSecurityMode UaChannel::Mode() const {
    MutexLock lock(m_mutex);
    return m_mode;
}

std::optional<security::Certificate> UaChannel::PeerCertificate() const {
    if (m_senderCertificate.empty()) return std::nullopt;
    return security::Certificate::FromDerChain(security::AsBytes(m_senderCertificate), nullptr);
}

bool UaChannel::HasSecureChannel() const {
    MutexLock lock(m_mutex);
    return m_state == State::Open;
}

// May be called repeatedly and from several paths. The flag is tested and set under one lock, so
// exactly one call notifies the handler.
void UaChannel::MarkClosed() {
    bool notify = false;
    {
        MutexLock lock(m_mutex);
        m_state = State::Closed;
        notify = !m_closedNotified;
        m_closedNotified = true;
    }
    // Called with the mutex released, because a handler that asks the channel for its state,
    // through IsOpen for instance, takes the same mutex.
    if (notify && m_handler) m_handler->ChannelClosed(*this);
}

void UaChannel::Shutdown() {
    MarkClosed();
}

void UaChannel::SendErrorAndClose(StatusCode code, const std::string& reason) {
    {
        MutexLock lock(m_mutex);
        // A channel that is already closed sends no further error, so a second failure does not
        // write after the first.
        if (m_state != State::Closed) m_sink.Write(EncodeError(code, reason));
    }
    MarkClosed();
}

// Returns false so that a frame handler can report and stop in one statement.
bool UaChannel::Fail(StatusCode code, const char* reason) {
    SendErrorAndClose(code, reason);
    return false;
}

bool UaChannel::OnBytes(std::span<const std::uint8_t> bytes) {
    if (!IsOpen()) return false;
    m_reader.Append(bytes);
    std::vector<std::uint8_t> frame;
    StatusCode error = status::Good;
    // One call may bring several frames or only a part of one; what is incomplete waits in the
    // reader. The state is checked after each frame because handling it can close the channel.
    while (m_reader.Next(frame, error)) {
        if (!HandleFrame(frame)) return false;
        if (!IsOpen()) return false;
    }
    // Next leaves the loop both when it needs more bytes and when a header is bad, and only error
    // tells them apart. Good frames ahead of the bad one have been handled by now.
    if (error != status::Good) return Fail(error, "bad message header");
    return IsOpen();
}

bool UaChannel::HandleFrame(std::span<const std::uint8_t> frame) {
    auto header = ParseFrameHeader(frame.first<kFrameHeaderSize>());
    State state;
    {
        MutexLock lock(m_mutex);
        // Copied so that the mutex is free again when the handlers below, or Fail, take it.
        state = m_state;
    }
    if (state == State::AwaitHello) {
        if (header->type != MessageType::Hello || header->chunkType != 'F')
            return Fail(status::BadTcpMessageTypeInvalid, "expected HEL");
        return HandleHello(frame.subspan(kFrameHeaderSize));
    }
    // An open frame is let through both before and after the channel is open, since renewals use
    // it too; HandleOpen decides which request type fits the state.
    switch (header->type) {
        case MessageType::Open:
            return HandleOpen(frame);
        case MessageType::Message:
        case MessageType::Close:
            if (state != State::Open) return Fail(status::BadTcpSecureChannelUnknown, "no secure channel");
            return HandleSymmetric(frame, header->type);
        default:
            return Fail(status::BadTcpMessageTypeInvalid, "unexpected message type");
    }
}

bool UaChannel::HandleHello(std::span<const std::uint8_t> body) {
    auto hello = DecodeHello(body);
    if (!hello) return Fail(status::BadDecodingError, "malformed HEL");
    StatusCode negotiated = Negotiate(*hello, m_settings.transport, m_limits);
    if (negotiated != status::Good) return Fail(negotiated, "buffer sizes too small");
    m_endpointUrl = hello->endpointUrl;
    // From here on a frame may be no larger than what was agreed with this client.
    m_reader.SetMaxFrameSize(m_limits.receiveBufferSize);
    MutexLock lock(m_mutex);
    m_state = State::AwaitOpen;
    return m_sink.Write(EncodeAcknowledge(m_limits));
}

// Open requests and ordinary chunks share one run of numbers. The first number received is taken
// as it is, each later one must follow its predecessor, and a refused number leaves the stored one
// unchanged.
bool UaChannel::CheckSequence(std::uint32_t sequenceNumber) {
    MutexLock lock(m_mutex);
    if (m_haveReceivedSequence && !IsNextSequenceNumber(m_lastReceivedSequence, sequenceNumber)) return false;
    m_haveReceivedSequence = true;
    m_lastReceivedSequence = sequenceNumber;
    return true;
}

// Handles both the first open and a renewal. The clear header settles policy and certificate, then
// the protected part is unwrapped and decoded, and only after every check has passed does the
// channel take a new token.
bool UaChannel::HandleOpen(std::span<const std::uint8_t> frame) {
    if (frame[3] != 'F') return Fail(status::BadTcpMessageTypeInvalid, "OPN must be one chunk");
    DecodeLimits limits = m_settings.decode;
    // Caps strings for this message at 16384 even if the settings allow more, because the header
    // is decoded before anything is known about the sender.
    limits.maxStringLength = std::min<std::uint32_t>(limits.maxStringLength, 16384);
    Decoder header(frame.subspan(kFrameHeaderSize), limits);
    const std::uint32_t channelId = header.UInt32();
    AsymmetricHeader security;
    security.policyUri = header.String();
    security.senderCertificate = header.ByteString();
    security.receiverThumbprint = header.ByteString();
    if (!header.Ok()) return Fail(status::BadDecodingError, "malformed OPN");
    // Marks where the clear header ends and the protected part begins: in a frame of 500 bytes
    // with 360 left to decode, that is 140.
    const std::size_t headerEnd = frame.size() - header.Remaining();
    // The first open fixes policy and certificate for the life of the channel; the branches below
    // hold each renewal to the same two.
    if (m_security == nullptr) {
        const SecurityPolicy* policy = FindPolicy(m_settings.policies, security.policyUri);
        if (policy == nullptr) return Fail(status::BadSecurityPolicyRejected, "security policy not offered");
        StatusCode why = status::BadSecurityChecksFailed;
        m_security = policy->create(security, &why);
        if (m_security == nullptr) return Fail(why, "security header refused");
        m_senderCertificate = security.senderCertificate;
    } else if (security.policyUri != m_security->PolicyUri()) {
        return Fail(status::BadSecurityPolicyRejected, "renewal under another policy");
    } else if (security.senderCertificate != m_senderCertificate) {
        return Fail(status::BadSecurityChecksFailed, "renewal from another certificate");
    }
    std::vector<std::uint8_t> plain;
    if (StatusCode code = m_security->UnprotectChunk(true, false, frame, headerEnd, plain);
        code != status::Good)
        return Fail(code, "OPN security checks");
    Decoder d(plain, limits);
    std::uint32_t sequenceNumber = d.UInt32();
    std::uint32_t requestId = d.UInt32();
    NodeId typeId = d.NodeId();
    OpenSecureChannelRequest request;
    Decode(d, request);
    if (!d.Ok()) return Fail(status::BadDecodingError, "malformed OPN");
    if (!(typeId == NodeId::Numeric(0, encoding_id::OpenSecureChannelRequest)))
        return Fail(status::BadTcpMessageTypeInvalid, "OPN without an open request");

    State state;
    {
        MutexLock lock(m_mutex);
        state = m_state;
    }
    // Issue is valid once, right after the hello, so a connection carries a single channel. Renew
    // needs that channel open and named by its own id.
    if (request.requestType == kRequestTypeIssue) {
        if (state != State::AwaitOpen) return Fail(status::BadTcpMessageTypeInvalid, "channel already open");
    } else if (request.requestType == kRequestTypeRenew) {
        if (state != State::Open || channelId != m_channelId)
            return Fail(status::BadTcpSecureChannelUnknown, "renew of an unknown channel");
    } else {
        return Fail(status::BadRequestTypeInvalid, "bad request type");
    }
    if (!CheckSequence(sequenceNumber)) return Fail(status::BadSequenceNumberInvalid, "sequence number");
    if (StatusCode code = m_security->AcceptOpen(request.securityMode, request.clientNonce);
        code != status::Good)
        return Fail(code, "security mode refused");

    OpenSecureChannelResponse response;
    response.serverNonce = m_security->ServerNonce();
    response.header.timestamp = UaNow();
    response.header.requestHandle = request.header.requestHandle;
    {
        MutexLock lock(m_mutex);
        m_mode = request.securityMode;
        // The replaced id stays valid for chunks that the client protected before it learned of
        // the new token. Renewing token 1 leaves 1 as the previous and 2 as the current one.
        m_previousTokenId = m_tokenId;
        m_tokenId = m_tokenId + 1;
        m_tokenCreated = response.header.timestamp;
        // The client's wish is moved into the configured range, and the response tells it the
        // value that really applies.
        m_tokenLifetimeMs = std::clamp(request.requestedLifetime, m_settings.minTokenLifetimeMs,
                                       m_settings.maxTokenLifetimeMs);
        m_state = State::Open;
        response.securityToken.channelId = m_channelId;
        response.securityToken.tokenId = m_tokenId;
        response.securityToken.createdAt = m_tokenCreated;
        response.securityToken.revisedLifetime = m_tokenLifetimeMs;
    }
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.NodeId(NodeId::Numeric(0, encoding_id::OpenSecureChannelResponse));
    Encode(e, response);
    // Sent with the asymmetric header, which carries the policy and certificates in place of a
    // token id.
    return SendChunks(MessageType::Open, requestId, body, true);
}

bool UaChannel::HandleSymmetric(std::span<const std::uint8_t> frame, MessageType type) {
    // Guarantees the bytes that the fixed offsets below read. Channel id and token id lie at 8 and
    // 12, right behind the frame header.
    if (frame.size() < kSymmetricHeaderSize + kSequenceHeaderSize)
        return Fail(status::BadDecodingError, "chunk too short");
    std::uint32_t channelId = ReadU32(frame, 8);
    std::uint32_t tokenId = ReadU32(frame, 12);
    if (channelId != m_channelId) return Fail(status::BadTcpSecureChannelUnknown, "unknown channel id");
    bool previousToken = false;
    {
        MutexLock lock(m_mutex);
        // A previous id of 0 means there is none, so a chunk that names token 0 is not taken for
        // the previous token.
        bool known = tokenId == m_tokenId || (m_previousTokenId != 0 && tokenId == m_previousTokenId);
        if (!known) {
            m_state = State::Closed;
        } else if (tokenId == m_tokenId) {
            if (m_previousTokenId != 0) m_security->DropPreviousKeys();
            m_previousTokenId = 0;  // the client has moved to the new token
        } else {
            previousToken = true;
        }
    }
    if (!IsOpen()) {
        {
            MutexLock lock(m_mutex);
            // Written directly, because the state is already Closed and SendErrorAndClose would
            // then send nothing. MarkClosed must still follow to notify the handler.
            m_sink.Write(EncodeError(status::BadSecureChannelTokenUnknown, "unknown token"));
        }
        MarkClosed();
        return false;
    }
    std::vector<std::uint8_t> plain;
    if (StatusCode code =
            m_security->UnprotectChunk(false, previousToken, frame, kSymmetricHeaderSize, plain);
        code != status::Good)
        return Fail(code, "security checks");
    // The length is tested again, since the unwrapped text can be shorter than the chunk it came
    // from and both numbers are read from its first eight bytes.
    if (plain.size() < kSequenceHeaderSize) return Fail(status::BadDecodingError, "chunk too short");
    std::uint32_t sequenceNumber = ReadU32(plain, 0);
    std::uint32_t requestId = ReadU32(plain, 4);
    if (!CheckSequence(sequenceNumber)) return Fail(status::BadSequenceNumberInvalid, "sequence number");
    auto body = std::span<const std::uint8_t>(plain).subspan(kSequenceHeaderSize);
    // An incomplete or aborted message is no error, and the channel goes on with the next chunk.
    // The other failures end the connection.
    switch (m_assembler.Add(requestId, static_cast<char>(frame[3]), body)) {
        case MessageAssembler::Result::Incomplete:
        case MessageAssembler::Result::Aborted:
            return true;
        case MessageAssembler::Result::TooLarge:
        case MessageAssembler::Result::TooManyChunks:
            return Fail(status::BadRequestTooLarge, "request too large");
        case MessageAssembler::Result::Malformed:
            return Fail(status::BadTcpMessageTypeInvalid, "bad chunk");
        case MessageAssembler::Result::Complete:
            break;
    }
    DispatchMessage(requestId, m_assembler.Take(), type);
    // The handler may have closed the channel while it dealt with the request.
    return IsOpen();
}

void UaChannel::DispatchMessage(std::uint32_t requestId, std::vector<std::uint8_t> message,
                                MessageType type) {
    Decoder d(message, m_settings.decode);
    NodeId typeId = d.NodeId();
    // Service ids are numeric and in namespace 0; anything else cannot be matched to a request and
    // closes the channel.
    if (!d.Ok() || typeId.kind != NodeId::Kind::Numeric || typeId.ns != 0) {
        Fail(status::BadDecodingError, "bad request type id");
        return;
    }
    if (type == MessageType::Close) {
        // CLO: the client is done; no response.
        MarkClosed();
        return;
    }
    if (typeId.numeric == encoding_id::CloseSecureChannelRequest) {
        MarkClosed();
        return;
    }
    // The decoder stands just behind the type id, at the start of the request. It and the message
    // end with this function, so the handler must finish decoding before it returns.
    if (m_handler) m_handler->HandleRequest(*this, requestId, typeId.numeric, d);
}

// Grants a quarter of the lifetime on top, so that a late renewal still finds the channel open. A
// lifetime of 3,600,000 ms is 36,000,000,000 ticks, and the channel expires once 75 minutes have
// passed since the token was created.
bool UaChannel::CloseIfExpired(DateTime now) {
    bool expired = false;
    {
        MutexLock lock(m_mutex);
        if (m_state == State::Open) {
            DateTime lifetime = static_cast<DateTime>(m_tokenLifetimeMs) * 10'000;
            expired = now > m_tokenCreated + lifetime + lifetime / 4;
        }
    }
    // Done after the lock is released, since closing takes it again.
    if (expired) SendErrorAndClose(status::BadSecureChannelClosed, "security token expired");
    return expired;
}

// Builds the whole message first, because its size decides whether the response or a fault is
// sent. False means that the channel was not open or a chunk could not be sent.
bool UaChannel::SendResponse(std::uint32_t requestId, std::uint32_t requestHandle, std::uint32_t typeId,
                             std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> message;
    message.reserve(body.size() + 4);
    Encoder e(message);
    e.NodeId(NodeId::Numeric(0, typeId));
    e.Raw(body);

    std::size_t chunkBody = 0;
    {
        MutexLock lock(m_mutex);
        if (m_state != State::Open) return false;
        chunkBody = m_security->MaxBodySize(false, m_limits.sendBufferSize, kSymmetricHeaderSize);
    }
    // Rounds up: 10,000 bytes with room for 4,000 in a chunk make 3 chunks.
    std::size_t chunks = (message.size() + chunkBody - 1) / chunkBody;
    // A limit of 0 means that there is none.
    bool tooLarge = (m_limits.maxResponseSize != 0 && message.size() > m_limits.maxResponseSize) ||
                    (m_limits.maxResponseChunks != 0 && chunks > m_limits.maxResponseChunks);
    // The oversized body is replaced by a short fault with the same request handle, so the
    // client's call ends with an error instead of waiting for an answer.
    if (tooLarge) {
        message.clear();
        Encoder fault(message);
        fault.NodeId(NodeId::Numeric(0, encoding_id::ServiceFault));
        ResponseHeader header;
        header.timestamp = UaNow();
        header.requestHandle = requestHandle;
        header.serviceResult = status::BadResponseTooLarge;
        Encode(fault, header);
    }
    return SendChunks(MessageType::Message, requestId, message, false);
}

bool UaChannel::SendChunks(MessageType type, std::uint32_t requestId, std::span<const std::uint8_t> body,
                           bool asymmetric) {
    // Held for all chunks of the message, so that two responses cannot mix their chunks and the
    // sequence numbers reach the sink in order.
    MutexLock lock(m_mutex);
    if (m_state == State::Closed) return false;
    std::vector<std::uint8_t> securityHeader;
    Encoder sh(securityHeader);
    sh.UInt32(m_channelId);
    if (asymmetric) {
        sh.String(m_security->PolicyUri());
        sh.ByteString(m_security->LocalCertificate());
        sh.ByteString(m_security->RemoteThumbprint());
    } else {
        sh.UInt32(m_tokenId);
    }
    const std::size_t headerEnd = kFrameHeaderSize + securityHeader.size();
    const std::size_t room = m_security->MaxBodySize(asymmetric, m_limits.sendBufferSize, headerEnd);
    std::size_t offset = 0;
    std::vector<std::uint8_t> chunk;
    // Runs at least once, so an empty body still yields a final chunk. With room for 4,000, a body
    // of 10,000 goes out as 4,000 and 4,000 marked C, then 2,000 marked F.
    do {
        std::size_t part = std::min(room, body.size() - offset);
        bool last = offset + part == body.size();
        chunk.clear();
        WriteFrameHeader(chunk, type, last ? 'F' : 'C', 0);
        chunk.insert(chunk.end(), securityHeader.begin(), securityHeader.end());
        // One counter numbers the chunks of both kinds, open responses and messages, and it
        // advances before each use.
        m_sendSequence = NextSequenceNumber(m_sendSequence);
        Encoder seq(chunk);
        seq.UInt32(m_sendSequence);
        seq.UInt32(requestId);
        chunk.insert(chunk.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                     body.begin() + static_cast<std::ptrdiff_t>(offset + part));
        if (m_security->ProtectChunk(asymmetric, chunk, headerEnd) != status::Good || !m_sink.Write(chunk)) {
            // Only the state is set, since MarkClosed would take the mutex held here. The notice
            // to the handler is still due and goes out with the next MarkClosed.
            m_state = State::Closed;
            return false;
        }
        offset += part;
    } while (offset < body.size());
    return true;
}

}  // namespace opcua
