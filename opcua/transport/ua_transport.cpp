/*
 * Turns the received byte stream into whole frames and chunks into whole requests, and encodes the
 * handshake replies. FrameReader cuts frames by the size in their header, Negotiate derives the
 * limits both sides keep from the client's hello, and MessageAssembler joins chunk bodies under
 * those limits. Nothing here locks, so callers must not share a reader or assembler between
 * threads unsynchronized.
 */
#include "opcua/transport/ua_transport.h"

#include <algorithm>
#include <cstring>

#include "opcua/encoding/ua_binary.h"

namespace opcua {

namespace {

struct TypeName {
    const char* text;
    MessageType type;
};
// Searched in both directions, by text when parsing and by type when writing. Invalid has no row,
// so a parsed header keeps it when no text matches.
constexpr TypeName kTypeNames[] = {
    {"HEL", MessageType::Hello},        {"ACK", MessageType::Acknowledge}, {"ERR", MessageType::Error},
    {"RHE", MessageType::ReverseHello}, {"MSG", MessageType::Message},     {"OPN", MessageType::Open},
    {"CLO", MessageType::Close},
};

constexpr std::uint32_t kLastSequenceBeforeWrap = 4294966271u;

}  // namespace

std::optional<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
    FrameHeader h;
    for (const TypeName& t : kTypeNames)
        if (std::memcmp(bytes.data(), t.text, 3) == 0) h.type = t.type;
    if (h.type == MessageType::Invalid) return std::nullopt;
    h.chunkType = static_cast<char>(bytes[3]);
    // Little-endian, and counting the header itself: 1C 00 00 00 is a frame of 28 bytes, 20 of
    // them body.
    h.size = static_cast<std::uint32_t>(bytes[4]) | (static_cast<std::uint32_t>(bytes[5]) << 8) |
             (static_cast<std::uint32_t>(bytes[6]) << 16) | (static_cast<std::uint32_t>(bytes[7]) << 24);
    return h;
}

void WriteFrameHeader(std::vector<std::uint8_t>& out, MessageType type, char chunkType, std::uint32_t size) {
    for (const TypeName& t : kTypeNames)
        if (t.type == type) out.insert(out.end(), t.text, t.text + 3);
    out.push_back(static_cast<std::uint8_t>(chunkType));
    Encoder e(out);
    e.UInt32(size);
}

std::optional<HelloMessage> DecodeHello(std::span<const std::uint8_t> body) {
    DecodeLimits limits;
    limits.maxStringLength = kMaxEndpointUrlLength;
    Decoder d(body, limits);
    HelloMessage h;
    h.protocolVersion = d.UInt32();
    h.receiveBufferSize = d.UInt32();
    h.sendBufferSize = d.UInt32();
    h.maxMessageSize = d.UInt32();
    h.maxChunkCount = d.UInt32();
    h.endpointUrl = d.String();
    // One check covers all the reads above; trailing bytes make the hello malformed too.
    if (!d.Ok() || d.Remaining() != 0) return std::nullopt;
    return h;
}

StatusCode Negotiate(const HelloMessage& hello, const TransportLimits& ours, NegotiatedLimits& out) {
    if (hello.receiveBufferSize < kMinBufferSize || hello.sendBufferSize < kMinBufferSize)
        return status::BadTcpInternalError;
    // The directions cross over: what the client sends is what we receive. With our 65535 and a
    // client sendBufferSize of 8192, we accept chunks of up to 8192 bytes.
    out.receiveBufferSize = std::min(ours.receiveBufferSize, hello.sendBufferSize);
    out.sendBufferSize = std::min(ours.sendBufferSize, hello.receiveBufferSize);
    out.maxRequestSize = ours.maxMessageSize;
    out.maxRequestChunks = ours.maxChunkCount;
    out.maxResponseSize = hello.maxMessageSize;
    out.maxResponseChunks = hello.maxChunkCount;
    return status::Good;
}

std::vector<std::uint8_t> EncodeAcknowledge(const NegotiatedLimits& limits) {
    std::vector<std::uint8_t> out;
    // 28 is the 8-byte header plus the five 4-byte fields below.
    WriteFrameHeader(out, MessageType::Acknowledge, 'F', 28);
    Encoder e(out);
    e.UInt32(0);  // protocol version
    e.UInt32(limits.receiveBufferSize);
    e.UInt32(limits.sendBufferSize);
    e.UInt32(limits.maxRequestSize);
    e.UInt32(limits.maxRequestChunks);
    return out;
}

std::vector<std::uint8_t> EncodeError(StatusCode code, const std::string& reason) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.StatusCode(code);
    e.String(reason.substr(0, 4096));
    std::vector<std::uint8_t> out;
    WriteFrameHeader(out, MessageType::Error, 'F',
                     static_cast<std::uint32_t>(kFrameHeaderSize + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void FrameReader::Append(std::span<const std::uint8_t> bytes) {
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

// False with error still Good means more bytes are needed. A bad header is not consumed, so
// another call meets it again.
bool FrameReader::Next(std::vector<std::uint8_t>& frame, StatusCode& error) {
    error = status::Good;
    if (Buffered() < kFrameHeaderSize) return false;
    std::span<const std::uint8_t, kFrameHeaderSize> head(m_buffer.data() + m_start, kFrameHeaderSize);
    auto header = ParseFrameHeader(head);
    if (!header) {
        error = status::BadTcpMessageTypeInvalid;
        return false;
    }
    // Checked before waiting for the body, so an oversized frame is refused as soon as its header
    // is in.
    if (header->size < kFrameHeaderSize || header->size > m_maxFrameSize) {
        error = status::BadTcpMessageTooLarge;
        return false;
    }
    if (Buffered() < header->size) return false;
    frame.assign(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start),
                 m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start + header->size));
    m_start += header->size;
    // Compacts only when over half the buffer is consumed, so an erase moves fewer bytes than it
    // drops: with m_start 70000 of 100000, 30000 move.
    if (m_start > 65536 && m_start * 2 > m_buffer.size()) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    return true;
}

MessageAssembler::Result MessageAssembler::Add(std::uint32_t requestId, char chunkType,
                                               std::span<const std::uint8_t> body) {
    if (chunkType == static_cast<char>(ChunkType::Abort)) {
        m_active = false;
        m_chunks = 0;
        m_message.clear();
        return Result::Aborted;
    }
    if (chunkType != static_cast<char>(ChunkType::Final) &&
        chunkType != static_cast<char>(ChunkType::Intermediate))
        return Result::Malformed;
    // Chunks of two requests never interleave on one channel.
    if (m_active && requestId != m_requestId) return Result::Malformed;
    if (!m_active) {
        m_active = true;
        m_requestId = requestId;
        m_chunks = 0;
        // Complete leaves the message here for Take, so whatever remains of it is dropped before a
        // new request starts.
        m_message.clear();
    }
    ++m_chunks;
    // Zero switches the count limit off; with 128, the 129th chunk fails. The size limit below has
    // no such exception.
    if (m_limits->maxRequestChunks != 0 && m_chunks > m_limits->maxRequestChunks) {
        m_active = false;
        m_message.clear();
        return Result::TooManyChunks;
    }
    if (m_message.size() + body.size() > m_limits->maxRequestSize) {
        m_active = false;
        m_message.clear();
        return Result::TooLarge;
    }
    m_message.insert(m_message.end(), body.begin(), body.end());
    if (chunkType == static_cast<char>(ChunkType::Intermediate)) return Result::Incomplete;
    m_active = false;
    return Result::Complete;
}

bool IsNextSequenceNumber(std::uint32_t previous, std::uint32_t next) {
    // Restarting is optional at first: after 4294966271, both 4294966272 and any value from 0 to
    // 1023 are accepted, while after 5 only 6 is.
    if (previous >= kLastSequenceBeforeWrap) return next == previous + 1 || next < 1024;
    return next == previous + 1;
}

std::uint32_t NextSequenceNumber(std::uint32_t current) {
    // Our own numbers restart at 1 right at the threshold, within the range IsNextSequenceNumber
    // accepts.
    return current >= kLastSequenceBeforeWrap ? 1 : current + 1;
}

}  // namespace opcua
