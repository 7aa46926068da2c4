// The endpoint's seam to the operating system's sockets: a listening socket
// (bound by us or handed over by socket activation) and one stream per client.
// net_posix.cpp is the only file of the endpoint that includes OS headers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "opcua/transport/ua_channel.h"

namespace opcua::net {

class Stream : public ByteSink {
public:
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool Write(std::span<const std::uint8_t> bytes) override;
    // Bytes read (> 0), 0 when nothing came within timeoutMs, -1 when the peer
    // closed the connection or it failed.
    int Read(std::span<std::uint8_t> buffer, int timeoutMs);
    // Wakes a blocked Read and stops further traffic; safe from another thread.
    void Shutdown();

    const std::string& LocalHost() const { return m_localHost; }
    // The client's address, without its port.
    const std::string& PeerHost() const { return m_peerHost; }
    std::uint16_t LocalPort() const { return m_localPort; }

private:
    friend class ListenerSet;
    explicit Stream(int fd);
    int m_fd;
    std::string m_localHost;
    std::string m_peerHost;
    std::uint16_t m_localPort = 0;
};

// Why a listening socket could not be had: the host has no such address (a
// setting to correct), or something else (the port taken, say).
enum class ListenFailure { NoSuchAddress, Other };

class Listener {
public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens on host:port (host a numeric IPv4 or IPv6 address or
    // "localhost"); port 0 takes a free one. Null with a reason on failure.
    static std::unique_ptr<Listener> Open(const std::string& host, std::uint16_t port, std::string* error,
                                          ListenFailure* failure = nullptr);
    // The sockets of socket activation (LISTEN_PID is this process, LISTEN_FDS
    // >= 1: descriptors 3 on, those that are listening stream sockets), or none
    // when the process was not started that way. The variables are taken out of
    // the environment either way.
    static std::vector<std::unique_ptr<Listener>> FromActivation();

    std::uint16_t Port() const { return m_port; }
    // The numeric address it listens on ("[...]" for IPv6).
    const std::string& Host() const { return m_host; }
    // "opc.tcp://host:port".
    std::string Url() const;
    void Close();

private:
    friend class ListenerSet;
    explicit Listener(int fd);
    int m_fd;
    std::uint16_t m_port = 0;
    std::string m_host;
};

// The sockets an endpoint listens on, served by one accept path.
class ListenerSet {
public:
    void Add(std::unique_ptr<Listener> listener) { m_listeners.push_back(std::move(listener)); }
    const std::vector<std::unique_ptr<Listener>>& Listeners() const { return m_listeners; }
    bool Empty() const { return m_listeners.empty(); }
    // The next client of any of the sockets within timeoutMs, or null; sockets
    // with clients waiting take turns, so that a busy one does not starve the others.
    std::unique_ptr<Stream> Accept(int timeoutMs);

private:
    std::vector<std::unique_ptr<Listener>> m_listeners;
    std::size_t m_next = 0;
};

// The host's name, for the DNS name of the application instance certificate.
std::string HostName();

}  // namespace opcua::net
