// A small OPC UA client over a plain socket, for tests that must do what a
// library client never does: hold sessions it does not activate, stay silent
// on an open channel, send requests and never read the answers, or send
// chunks of a secured channel broken on purpose. Every call waits with a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/address_space/ua_address_space.h"
#include "opcua/encoding/ua_history_codec.h"
#include "opcua/encoding/ua_services.h"
#include "opcua/security/certificate.h"
#include "opcua/security/policy_algorithms.h"

namespace orvet::test {

class ClientChannelSecurity;

// What a secured channel is opened with; the certificates and keys are borrowed.
struct SecureChannelOptions {
    const opcua::security::PolicyAlgorithms* policy = nullptr;
    opcua::MessageSecurityMode mode = opcua::MessageSecurityMode::SignAndEncrypt;
    const opcua::security::KeyedCertificate* own = nullptr;
    const opcua::security::Certificate* server = nullptr;
    // What the OPN's security header carries as the client's certificate (a
    // chain, say); empty: own's certificate alone.
    opcua::security::Bytes senderCertificate;
    // The ApplicationUri of CreateSession's client description.
    std::string applicationUri = "urn:test:client";
};

// A channel of `own`, for the application it names, to `server` under the policy of this URI.
SecureChannelOptions ChannelOptions(std::string_view policyUri, opcua::MessageSecurityMode mode,
                                    const opcua::security::KeyedCertificate& own,
                                    const opcua::security::Certificate& server, std::string applicationUri);

// An OPN chunk as the client sends it, and where its security header ends.
struct OpenFrame {
    std::vector<std::uint8_t> bytes;
    std::size_t headerEnd = 0;
};

// An OPN response after its frame header: the asymmetric header, the sequence
// header and the OpenSecureChannelResponse, of which the channel id and token id.
struct OpenReply {
    std::uint32_t headerChannelId = 0;
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    opcua::StatusCode serviceResult = 0;
    bool decoded = false;
};
OpenReply DecodeOpenReply(std::span<const std::uint8_t> afterFrameHeader);

class RawUaClient {
public:
    struct Response {
        std::uint32_t requestId = 0;
        std::uint32_t typeId = 0;  // encoding id; ServiceFault for a fault
        opcua::StatusCode serviceResult = 0;
        std::vector<std::uint8_t> body;  // after the response header
    };

    RawUaClient();
    ~RawUaClient();
    RawUaClient(const RawUaClient&) = delete;
    RawUaClient& operator=(const RawUaClient&) = delete;

    // Connects to the server's host (127.0.0.1 unless set) on the port from
    // `source` (another loopback address, or "" for any); a receive buffer > 0
    // is set before connecting.
    bool Connect(std::uint16_t port, const std::string& source = "", int receiveBuffer = 0);
    // Where Connect goes (a numeric IPv4 address), and the endpoint URL that
    // Hello, CreateSession and discovery name ("opc.tcp://127.0.0.1/" unless set).
    void ServerAt(const std::string& host) { m_serverHost = host; }
    void NameEndpointUrl(const std::string& url) { m_endpointUrl = url; }
    // The next channel is secured (call before OpenChannel).
    void Secure(SecureChannelOptions options);
    // HEL/ACK, then OPN with the token lifetime asked for.
    bool OpenChannel(std::uint32_t lifetimeMs = 3'600'000);
    bool Hello();
    // An OPN request (issue or renew) with a client nonce of this size (the
    // policy's when nullopt), protected as the channel's policy asks.
    OpenFrame BuildOpen(bool renew, std::optional<std::size_t> nonceSize = std::nullopt);
    // Sends an OPN and takes the token of its reply; false on an ERR or a bad reply.
    bool SendOpen(const OpenFrame& open);
    // A new token for the open channel.
    bool Renew(std::optional<std::size_t> nonceSize = std::nullopt);
    // Connect and OpenChannel.
    bool Open(std::uint16_t port, const std::string& source = "");

    // A CreateSession request's body (after its header), as CreateSession sends it.
    std::vector<std::uint8_t> CreateSessionBody(double timeoutMs = 10'000) const;
    // CreateSession; the token is kept for what follows. Returns the service result.
    opcua::StatusCode CreateSession(double timeoutMs = 10'000);
    // Anonymous, or a user name whose password travels encrypted for the server's key.
    // Anonymous under the policy id the server's endpoint names.
    opcua::StatusCode ActivateSession(const std::string& anonymousPolicyId = "anonymous");
    opcua::StatusCode ActivateSession(const std::string& user, const std::string& password);
    // A user name whose password is encrypted with `policy` for `server`'s key,
    // or travels in the clear (no algorithm named) when policy is null.
    opcua::StatusCode ActivateSession(const std::string& user, const std::string& password,
                                      const opcua::security::PolicyAlgorithms* policy,
                                      const opcua::security::Certificate* server);
    // Anonymous, with the client's signature changed by `alter` before it is sent.
    opcua::StatusCode ActivateSessionSigned(const std::function<void(opcua::SignatureData&)>& alter);
    // Takes another client's session (its token and the server's nonce) to activate it on this channel.
    void UseSessionOf(const RawUaClient& other);
    // Discovery, without a session: the service result.
    opcua::StatusCode GetEndpoints(std::vector<opcua::EndpointDescription>* endpoints);
    opcua::StatusCode FindServers(std::vector<opcua::ApplicationDescription>* servers);
    opcua::StatusCode CloseSession();
    opcua::StatusCode CreateSubscription(double publishingIntervalMs, std::uint32_t* subscriptionId);
    // `count` items on the Value of `node`, each with its own client handle;
    // the per-item results and the revised queue sizes.
    opcua::StatusCode CreateMonitoredItems(std::uint32_t subscriptionId, const opcua::NodeId& node,
                                           std::uint32_t count, std::uint32_t queueSize, double samplingMs,
                                           std::vector<opcua::StatusCode>* results,
                                           std::vector<std::uint32_t>* revisedQueueSizes = nullptr);
    // Reads the Value of a node: the service result, and the value's status.
    opcua::StatusCode Read(const opcua::NodeId& node, opcua::DataValue* value = nullptr);
    // A raw HistoryRead of the nodes over [start, end]: the service result, and
    // the results when it is Good.
    opcua::StatusCode HistoryRead(const std::vector<opcua::NodeId>& nodes, opcua::DateTime start,
                                  opcua::DateTime end, std::vector<opcua::DecodedHistoryResult>* results,
                                  std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Queues a Publish request and does not wait.
    bool SendPublish();
    // The next Publish response: whether it carried notifications.
    std::optional<Response> NextPublishResponse(std::chrono::milliseconds limit);

    // Sends one request (the body after its header) and waits for its response.
    std::optional<Response> Call(std::uint32_t typeId, const std::vector<std::uint8_t>& body,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::uint32_t Send(std::uint32_t typeId, const std::vector<std::uint8_t>& body);
    // The chunk Send would send (it takes the next sequence number and request id), not sent.
    std::vector<std::uint8_t> BuildMessage(std::uint32_t typeId, const std::vector<std::uint8_t>& body,
                                           std::uint32_t* requestId = nullptr);
    bool SendFrame(const std::vector<std::uint8_t>& frame) { return WriteAll(frame); }
    // The next whole response, or nothing when the channel ended or the limit passed.
    std::optional<Response> Receive(std::chrono::milliseconds limit);
    // True once the server has ended the connection (ERR or close) within the limit.
    bool WaitForClose(std::chrono::milliseconds limit);
    // The status of the ERR the server sent, if any.
    opcua::StatusCode LastError() const { return m_error; }

    void Close();
    bool IsConnected() const { return m_fd >= 0; }

private:
    bool WriteAll(const std::vector<std::uint8_t>& bytes);
    // One whole frame (header included), or nothing within the limit.
    std::optional<std::vector<std::uint8_t>> ReadFrame(std::chrono::steady_clock::time_point deadline);
    opcua::RequestHeader Header();
    std::optional<Response> Expect(std::uint32_t typeId, const std::vector<std::uint8_t>& body);
    opcua::StatusCode Activate(const opcua::ExtensionObject& identity,
                               const std::function<void(opcua::SignatureData&)>& alter = nullptr);
    // The sequence header and body of a received MSG chunk (checked and decrypted on a secured channel).
    std::optional<std::vector<std::uint8_t>> MessagePlain(const std::vector<std::uint8_t>& frame) const;

    std::optional<SecureChannelOptions> m_options;
    std::unique_ptr<ClientChannelSecurity> m_security;
    opcua::ByteString m_clientNonce;   // of the last OPN
    opcua::ByteString m_sessionNonce;  // the server's, from CreateSession
    std::string m_serverHost = "127.0.0.1";
    std::string m_endpointUrl = "opc.tcp://127.0.0.1/";
    int m_fd = -1;
    std::vector<std::uint8_t> m_buffer;
    std::uint32_t m_lifetimeMs = 3'600'000;
    std::uint32_t m_channelId = 0;
    std::uint32_t m_tokenId = 0;
    std::uint32_t m_sequence = 0;
    std::uint32_t m_requestId = 0;
    opcua::NodeId m_token;
    opcua::StatusCode m_error = 0;
};

}  // namespace orvet::test
