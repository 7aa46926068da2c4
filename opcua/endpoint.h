// The OPC UA endpoint as the application starts it: after StartDAServer it
// listens (on 127.0.0.1:4840, on the addresses the registry store's
// Orvet.OpcUa\Endpoint lists, or on the socket that socket activation hands
// over) and serves each client's session through a DAClient
// of its own, so DAServerInUse counts the open sessions, and the history reads
// of a session through an HDAClient of its own, so NumbrHDAClientConnections
// counts the sessions that read history.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opcua/security/pam_authenticator.h"
#include "opcua/security/pki_store.h"
#include "opcua/security/server_security.h"
#include "opcua/server/ua_server.h"
#include "opcua/transport/ua_send_queue.h"
#include "platform/mutex.h"

namespace opcua {

namespace net {
class ListenerSet;
class Stream;
}  // namespace net

struct EndpointAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 4840;
};

// "opc.tcp://host:port" with a numeric host or "localhost"; nothing when the
// text is no such URL.
std::optional<EndpointAddress> ParseEndpointAddress(const std::string& url);
// The addresses the registry store sets (see endpoint_settings.h), else the default.
std::vector<EndpointAddress> ConfiguredEndpointAddresses();
bool AllLoopback(const std::vector<EndpointAddress>& addresses);

// The secured endpoint: the PKI folder with our certificate, the policies and
// modes offered (None only when listed), and who may log in.
struct EndpointSecurityOptions {
    std::filesystem::path pkiFolder;
    std::vector<security::SecurityOffer> offers;
    std::size_t minKeyBits = 2048;
    bool anonymous = false;
    bool userName = true;
    bool x509 = true;
    security::PamSettings pam;
};

// How Start's error begins when the PKI folder or its files are unusable.
inline constexpr const char* kPkiErrorPrefix = "PKI folder: ";
// How Start's error begins when an address to listen on is none of the host's.
inline constexpr const char* kAddressErrorPrefix = "Endpoint: ";
// How Start's error begins when the socket activation hands over listens
// beyond loopback while the options were made for a loopback address, whose
// defaults (None, anonymous) must not reach a network.
inline constexpr const char* kActivationErrorPrefix = "activated socket: ";

// How many connections the endpoint holds and how long it keeps one that does nothing.
struct ConnectionLimits {
    std::uint32_t maxConnections = kMaxConnections;
    std::uint32_t maxPerAddress = kMaxConnectionsPerAddress;
    // A connection without a secure channel this long is closed.
    std::chrono::milliseconds openTimeout{10'000};
    // A channel that carries no session's service this long (and has no
    // publish request waiting) is closed.
    std::chrono::milliseconds idleTimeout{30'000};
    // When the table is full, the connection idle longest, if idle this long,
    // makes room for a new one.
    std::chrono::milliseconds evictableAfter{1'000};
    SendQueueLimits sendQueue;
};

struct EndpointOptions {
    // One listening socket each; the limits below hold for them all together.
    std::vector<EndpointAddress> addresses = ConfiguredEndpointAddresses();
    bool acceptActivatedSocket = true;  // LISTEN_FDS wins over the address
    ConnectionLimits connections;
    ServerConfig server;  // makeClient and makeHistoryClient default to a plain DAClient and HDAClient
    // Absent: SecurityPolicy None with anonymous access alone.
    std::optional<EndpointSecurityOptions> security;
};

class OpcUaEndpoint {
public:
    OpcUaEndpoint();
    ~OpcUaEndpoint();
    OpcUaEndpoint(const OpcUaEndpoint&) = delete;
    OpcUaEndpoint& operator=(const OpcUaEndpoint&) = delete;

    // False (with a reason naming the address) when any socket cannot be had;
    // then it listens on none.
    bool Start(EndpointOptions options = {}, std::string* error = nullptr);
    // Closes every connection and session and joins the threads. With a notice,
    // clients first see ServerStatus' State Shutdown and SecondsTillShutdown for
    // that long (when any session is open).
    void Stop(std::chrono::milliseconds notice = std::chrono::milliseconds(0));

    bool IsRunning() const { return m_running.load(); }
    // Of the first socket it listens on; 0 and empty when stopped.
    std::uint16_t Port() const;
    std::string Url() const;
    // "opc.tcp://host:port" of every socket it listens on, in the order configured.
    std::vector<std::string> Urls() const;
    std::size_t SessionCount() const;
    std::size_t ConnectionCount() const;
    // Values the sessions' history continuation points hold ahead.
    std::size_t HistoryValuesHeld() const;
    // The services behind the endpoint (null until started).
    const UaServer* Server() const { return m_server.get(); }

private:
    struct Connection;
    void AcceptLoop();
    void TimerLoop();
    void MaintenanceLoop();
    void Serve(Connection& connection);
    void ReapFinished();
    bool Admit(const net::Stream& stream);
    bool IsIdle(Connection& connection, std::chrono::steady_clock::time_point now,
                std::chrono::milliseconds idleFor) const;

    bool StartSecurity(const EndpointSecurityOptions& options, ServerConfig& server, std::string* error);
    bool Listen(const std::vector<EndpointAddress>& addresses, std::string* error);

    std::unique_ptr<security::PkiStore> m_pki;
    std::unique_ptr<security::PamAuthenticator> m_pam;
    security::ServerSecurity m_security;
    std::vector<SecurityPolicy> m_policies;  // the secured ones offered; channels point at them
    bool m_secured = false;
    std::unique_ptr<UaServer> m_server;
    std::unique_ptr<net::ListenerSet> m_listeners;
    ConnectionLimits m_limits;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::thread m_timerThread;
    std::thread m_maintenanceThread;
    mutable Mutex m_connectionsMutex;
    std::list<std::unique_ptr<Connection>> m_connections GUARDED_BY(m_connectionsMutex);
    std::atomic<std::uint32_t> m_nextChannelId{1};
};

}  // namespace opcua
