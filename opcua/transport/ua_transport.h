// Layer opcua/transport: the socket seam (net.h, the front's only OS includes), TCP framing and the secure channel.
//
// UA TCP framing: message headers, HEL/ACK/ERR, and the assembly of chunked
// messages under the negotiated limits. No sockets here: bytes in, frames out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/encoding/ua_status.h"

namespace opcua {

enum class MessageType : std::uint32_t {
    Invalid = 0,
    Hello,
    Acknowledge,
    Error,
    ReverseHello,
    Message,
    Open,
    Close,
};

enum class ChunkType : char { Final = 'F', Intermediate = 'C', Abort = 'A' };

inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::uint32_t kMinBufferSize = 8192;
inline constexpr std::size_t kMaxEndpointUrlLength = 4096;

struct FrameHeader {
    MessageType type = MessageType::Invalid;
    char chunkType = 0;
    std::uint32_t size = 0;
};

// Parses the 8-byte header; nullopt when the type is unknown.
std::optional<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes);
void WriteFrameHeader(std::vector<std::uint8_t>& out, MessageType type, char chunkType, std::uint32_t size);

struct TransportLimits {
    std::uint32_t receiveBufferSize = 65535;
    std::uint32_t sendBufferSize = 65535;
    std::uint32_t maxMessageSize = 4u << 20;  // of a request, assembled
    std::uint32_t maxChunkCount = 128;        // of a request
};

struct HelloMessage {
    std::uint32_t protocolVersion = 0;
    std::uint32_t receiveBufferSize = 0;
    std::uint32_t sendBufferSize = 0;
    std::uint32_t maxMessageSize = 0;
    std::uint32_t maxChunkCount = 0;
    std::string endpointUrl;
};

// The body of a HEL frame (after the header); nullopt when malformed.
std::optional<HelloMessage> DecodeHello(std::span<const std::uint8_t> body);

// What both sides use after HEL/ACK: our buffers bounded by the client's.
struct NegotiatedLimits {
    std::uint32_t receiveBufferSize = 0;  // largest chunk we accept
    std::uint32_t sendBufferSize = 0;     // largest chunk we send
    std::uint32_t maxRequestSize = 0;     // assembled request body
    std::uint32_t maxRequestChunks = 0;
    std::uint32_t maxResponseSize = 0;    // 0: the client set no limit
    std::uint32_t maxResponseChunks = 0;  // 0: the client set no limit
};

// Negotiates from a hello; a status instead when the client's buffers are too small.
StatusCode Negotiate(const HelloMessage& hello, const TransportLimits& ours, NegotiatedLimits& out);
std::vector<std::uint8_t> EncodeAcknowledge(const NegotiatedLimits& limits);
std::vector<std::uint8_t> EncodeError(StatusCode code, const std::string& reason);

// Splits a byte stream into whole frames; a frame larger than the limit or
// smaller than a header is an error the caller answers with ERR.
class FrameReader {
public:
    explicit FrameReader(std::uint32_t maxFrameSize) : m_maxFrameSize(maxFrameSize) {}
    void SetMaxFrameSize(std::uint32_t size) { m_maxFrameSize = size; }

    void Append(std::span<const std::uint8_t> bytes);
    // Next whole frame (header included) or nothing yet; sets error on a bad header.
    bool Next(std::vector<std::uint8_t>& frame, StatusCode& error);
    std::size_t Buffered() const { return m_buffer.size() - m_start; }

private:
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;
    std::uint32_t m_maxFrameSize;
};

// Collects the chunks of one request per request id under the size and count limits.
class MessageAssembler {
public:
    enum class Result { Incomplete, Complete, Aborted, TooLarge, TooManyChunks, Malformed };

    explicit MessageAssembler(const NegotiatedLimits* limits) : m_limits(limits) {}

    // body: the chunk body after the sequence header.
    Result Add(std::uint32_t requestId, char chunkType, std::span<const std::uint8_t> body);
    // The assembled message after Complete.
    std::vector<std::uint8_t> Take() { return std::move(m_message); }
    std::size_t PendingBytes() const { return m_message.size(); }

private:
    const NegotiatedLimits* m_limits;
    bool m_active = false;
    std::uint32_t m_requestId = 0;
    std::uint32_t m_chunks = 0;
    std::vector<std::uint8_t> m_message;
};

// Sequence numbers: each one the previous plus 1, wrapping below 1024 after
// passing 4294966271.
bool IsNextSequenceNumber(std::uint32_t previous, std::uint32_t next);
std::uint32_t NextSequenceNumber(std::uint32_t current);

}  // namespace opcua
