// The OPC UA endpoint as the application starts it: after StartDAServer it
// listens (on 127.0.0.1:4840, on the address of the registry-store value
// "OpcUaEndpoint" under the server's AppID, or on the socket that socket
// activation hands over) and serves each client's session through a DAClient
// of its own, so DAServerInUse counts the open sessions, and the history reads
// of a session through an HDAClient of its own, so NumbrHDAClientConnections
// counts the sessions that read history.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kits/opcua/ua_server.h"

namespace opcua {

namespace net {
class Listener;
class Stream;
}  // namespace net

struct EndpointAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 4840;
};

// "opc.tcp://host:port" with a numeric host or "localhost"; nothing when the
// text is no such URL.
std::optional<EndpointAddress> ParseEndpointAddress(const std::string& url);
// The registry-store value AppID\{DA CLSID}\OpcUaEndpoint, else the default.
EndpointAddress ConfiguredEndpointAddress();

struct EndpointOptions {
    EndpointAddress address = ConfiguredEndpointAddress();
    bool acceptActivatedSocket = true;  // LISTEN_FDS wins over the address
    ServerConfig server;  // makeClient and makeHistoryClient default to a plain DAClient and HDAClient
};

class OpcUaEndpoint {
public:
    OpcUaEndpoint();
    ~OpcUaEndpoint();
    OpcUaEndpoint(const OpcUaEndpoint&) = delete;
    OpcUaEndpoint& operator=(const OpcUaEndpoint&) = delete;

    // False (with a reason) when the socket cannot be had.
    bool Start(EndpointOptions options = {}, std::string* error = nullptr);
    // Closes every connection and session and joins the threads.
    void Stop();

    bool IsRunning() const { return m_running.load(); }
    std::uint16_t Port() const;
    std::size_t SessionCount() const;
    std::size_t ConnectionCount() const;
    // Values the sessions' history continuation points hold ahead.
    std::size_t HistoryValuesHeld() const;

private:
    struct Connection;
    void AcceptLoop();
    void TimerLoop();
    void MaintenanceLoop();
    void Serve(Connection& connection);
    void ReapFinished();

    std::unique_ptr<UaServer> m_server;
    std::unique_ptr<net::Listener> m_listener;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::thread m_timerThread;
    std::thread m_maintenanceThread;
    mutable std::mutex m_connectionsMutex;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::atomic<std::uint32_t> m_nextChannelId{1};
};

}  // namespace opcua
