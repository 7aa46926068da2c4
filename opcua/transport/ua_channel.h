// One UA TCP connection with its secure channel under one security policy: the
// HEL/ACK handshake, OPN issue and renew, CLO, and the chunked service
// messages in both directions. Bytes come in through OnBytes; what goes out is
// handed to a ByteSink, so the same object runs over a socket, in tests and
// under the fuzzer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/encoding/ua_binary.h"
#include "opcua/security/policy_none.h"
#include "opcua/security/security_policy.h"
#include "opcua/security/server_security.h"
#include "opcua/transport/ua_transport.h"
#include "platform/mutex.h"

namespace opcua {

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
    // The policies a client may open the channel under.
    std::vector<const SecurityPolicy*> policies{&kPolicyNone};
    // The secured endpoint's PKI and offers, for the sessions' checks; null: None alone.
    const security::ServerSecurity* security = nullptr;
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
    // The algorithms of the policy the channel was opened under, its mode, and
    // the client's certificate (none under None).
    const security::PolicyAlgorithms& Policy() const;
    MessageSecurityMode Mode() const;
    std::optional<security::Certificate> PeerCertificate() const;
    const security::ServerSecurity* Security() const { return m_settings.security; }

    // A service of an activated session ran on this channel; a channel that
    // carries none for a while is idle (its creation counts as the first).
    void NoteSessionActivity();
    std::chrono::steady_clock::time_point LastSessionActivity() const;
    bool CarriedSession() const { return m_carriedSession.load(); }

    // Opaque per-connection data for the services: the local address the client
    // reached, and the client's own address (without its port).
    std::string localHost;
    std::uint16_t localPort = 0;
    std::string peerHost;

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
    // Set by the first OPN; the policy stays for the channel's life.
    std::unique_ptr<ChannelSecurity> m_security;
    ByteString m_senderCertificate;  // as the first OPN sent it; renewals send the same

    mutable Mutex m_mutex;  // guards what follows and every write to the sink
    State m_state GUARDED_BY(m_mutex) = State::AwaitHello;
    std::uint32_t m_tokenId GUARDED_BY(m_mutex) = 0;
    std::uint32_t m_previousTokenId GUARDED_BY(m_mutex) = 0;
    DateTime m_tokenCreated GUARDED_BY(m_mutex) = 0;
    std::uint32_t m_tokenLifetimeMs GUARDED_BY(m_mutex) = 0;
    bool m_haveReceivedSequence GUARDED_BY(m_mutex) = false;
    std::uint32_t m_lastReceivedSequence GUARDED_BY(m_mutex) = 0;
    std::uint32_t m_sendSequence GUARDED_BY(m_mutex) = 0;
    bool m_closedNotified GUARDED_BY(m_mutex) = false;
    MessageSecurityMode m_mode GUARDED_BY(m_mutex) = MessageSecurityMode::None;
    std::atomic<std::chrono::steady_clock::rep> m_lastSessionActivity;
    std::atomic<bool> m_carriedSession{false};
};

DateTime UaNow();

}  // namespace opcua
