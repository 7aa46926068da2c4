// One UA TCP connection with its secure channel (SecurityPolicy None): the
// HEL/ACK handshake, OPN issue and renew, CLO, and the chunked service
// messages in both directions. Bytes come in through OnBytes; what goes out is
// handed to a ByteSink, so the same object runs over a socket, in tests and
// under the fuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kits/opcua/ua_binary.h"
#include "kits/opcua/ua_transport.h"

namespace opcua {

inline constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all bytes or fails; false closes the connection.
    virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
};

class UaChannel;

// What a channel hands to the services.
class ServiceHandler {
public:
    virtual ~ServiceHandler() = default;
    // body: the request after its type id. Called on the connection's thread.
    virtual void HandleRequest(UaChannel& channel, std::uint32_t requestId, std::uint32_t typeId,
                               Decoder& body) = 0;
    // The channel is gone (CLO, error, socket closed): no more responses on it.
    virtual void ChannelClosed(UaChannel& channel) = 0;
};

struct ChannelSettings {
    TransportLimits transport;
    std::uint32_t minTokenLifetimeMs = 10'000;
    std::uint32_t maxTokenLifetimeMs = 3'600'000;
    DecodeLimits decode;
};

class UaChannel : public std::enable_shared_from_this<UaChannel> {
public:
    UaChannel(std::uint32_t channelId, ByteSink& sink, ServiceHandler* handler,
              ChannelSettings settings = {});
    ~UaChannel();
    UaChannel(const UaChannel&) = delete;
    UaChannel& operator=(const UaChannel&) = delete;

    // Feeds received bytes; false once the channel is closed (ERR sent or CLO received).
    bool OnBytes(std::span<const std::uint8_t> bytes);
    // Closes when the security token has run out without a renewal; true if it did.
    bool CloseIfExpired(DateTime now);
    // Ends the channel without an ERR (the socket went away).
    void Shutdown();

    // Sends one response (its type id first, then the body) in chunks. A response
    // beyond the client's limits goes out as a ServiceFault BadResponseTooLarge.
    // Thread-safe; false when the channel is closed.
    bool SendResponse(std::uint32_t requestId, std::uint32_t requestHandle, std::uint32_t typeId,
                      std::span<const std::uint8_t> body);
    // Sends ERR and closes.
    void SendErrorAndClose(StatusCode code, const std::string& reason);

    bool IsOpen() const;
    // True once OPN has opened the secure channel (and it has not closed).
    bool HasSecureChannel() const;
    std::uint32_t ChannelId() const { return m_channelId; }
    const std::string& EndpointUrl() const { return m_endpointUrl; }  // as sent in HEL

    // Opaque per-connection data for the services (the local address the client reached).
    std::string localHost;
    std::uint16_t localPort = 0;

private:
    enum class State { AwaitHello, AwaitOpen, Open, Closed };

    bool HandleFrame(std::span<const std::uint8_t> frame);
    bool HandleHello(std::span<const std::uint8_t> body);
    bool HandleOpen(std::span<const std::uint8_t> frame);
    bool HandleSymmetric(std::span<const std::uint8_t> frame, MessageType type);
    bool CheckSequence(std::uint32_t sequenceNumber);
    void DispatchMessage(std::uint32_t requestId, std::vector<std::uint8_t> message, MessageType type);
    bool SendChunks(MessageType type, std::uint32_t requestId, std::span<const std::uint8_t> body,
                    bool asymmetric);
    bool Fail(StatusCode code, const char* reason);
    void MarkClosed();

    std::uint32_t m_channelId;
    ByteSink& m_sink;
    ServiceHandler* m_handler;
    ChannelSettings m_settings;
    FrameReader m_reader;
    NegotiatedLimits m_limits;
    MessageAssembler m_assembler;
    std::string m_endpointUrl;

    mutable std::mutex m_mutex;  // guards what follows and every write to the sink
    State m_state = State::AwaitHello;
    std::uint32_t m_tokenId = 0;
    std::uint32_t m_previousTokenId = 0;
    DateTime m_tokenCreated = 0;
    std::uint32_t m_tokenLifetimeMs = 0;
    bool m_haveReceivedSequence = false;
    std::uint32_t m_lastReceivedSequence = 0;
    std::uint32_t m_sendSequence = 0;
    bool m_closedNotified = false;
};

DateTime UaNow();

}  // namespace opcua
