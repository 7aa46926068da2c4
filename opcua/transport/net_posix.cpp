// POSIX sockets for the endpoint (see net.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "opcua/transport/net.h"

namespace opcua::net {

namespace {

constexpr int kActivationFirstFd = 3;
constexpr long kMaxActivatedSockets = 64;
constexpr int kListenBacklog = 64;
constexpr int kSendTimeoutSeconds = 10;

void SetCloseOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Asks the system instead of trusting the requested port, because a request for port 0 is bound to
// a free one. Returns 0 on failure or for another address family.
std::uint16_t BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

using NameQuery = int (*)(int, sockaddr*, socklen_t*);

// The query is getsockname for the local end or getpeername for the client's. A failed query gives
// an empty string.
std::string AddressText(int fd, NameQuery query) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof(text));
        return text;
    }
    if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
            return text;
        }
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        return std::string("[") + text + "]";
    }
    return {};
}

// Also false for a descriptor that is closed or is no socket, since getsockopt fails on it.
bool IsListeningStream(int fd) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
    length = sizeof(listening);
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
}

}  // namespace

// Takes ownership of a connected descriptor, which the destructor closes. Both addresses are read
// once here, so they stay available after the peer has gone.
Stream::Stream(int fd) : m_fd(fd) {
    SetCloseOnExec(fd);
    int one = 1;
    // Sends small responses at once instead of holding them back to be merged with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval timeout{kSendTimeoutSeconds, 0};
    // Bounds how long one send may block on a client that has stopped reading; after that send
    // fails and Write returns false.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    m_localHost = AddressText(fd, getsockname);
    m_peerHost = AddressText(fd, getpeername);
    m_localPort = BoundPort(fd);
}

Stream::~Stream() {
    if (m_fd >= 0) close(m_fd);
}

// Loops because send may take only part of the bytes. False can come after some were sent, so the
// stream cannot be resumed at a message boundary.
bool Stream::Write(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int Stream::Read(std::span<std::uint8_t> buffer, int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    // An interrupted wait counts as a timeout, so the caller gets control back and can simply call
    // again.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    if (ready < 0) return -1;
    ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    // recv gives 0 when the peer has closed in an orderly way; it is turned into -1 because 0
    // already means that nothing came.
    return n <= 0 ? -1 : static_cast<int>(n);
}

void Stream::Shutdown() {
    // The descriptor stays open until the destructor runs, so its number cannot be reused while
    // another thread is still in Read.
    shutdown(m_fd, SHUT_RDWR);
}

Listener::Listener(int fd) : m_fd(fd), m_port(BoundPort(fd)), m_host(AddressText(fd, getsockname)) {
    SetCloseOnExec(fd);
}

Listener::~Listener() {
    Close();
}

void Listener::Close() {
    if (m_fd >= 0) {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        // Makes a second Close, such as the destructor's, do nothing, and lets Accept skip this
        // listener.
        m_fd = -1;
    }
}

std::string Listener::Url() const {
    return "opc.tcp://" + m_host + ":" + std::to_string(m_port);
}

// Tries the addresses found in turn and keeps the first that binds and listens. If none does, the
// reason reported is that of the last attempt.
std::unique_ptr<Listener> Listener::Open(const std::string& host, std::uint16_t port, std::string* error,
                                         ListenFailure* failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (host != "localhost") hints.ai_flags |= AI_NUMERICHOST;  // no name lookups
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        if (error) *error = std::string("bad listen address: ") + gai_strerror(rc);
        if (failure) *failure = ListenFailure::NoSuchAddress;
        return nullptr;
    }
    std::unique_ptr<Listener> listener;
    std::string reason = "no usable address";
    ListenFailure why = ListenFailure::Other;
    for (addrinfo* a = found; a && !listener; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int one = 1;
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
            // errno is read before close, which may overwrite it.
            why = errno == EADDRNOTAVAIL ? ListenFailure::NoSuchAddress : ListenFailure::Other;
            reason = std::strerror(errno);
            close(fd);
            continue;
        }
        listener.reset(new Listener(fd));
    }
    freeaddrinfo(found);
    if (!listener && error) *error = reason;
    if (!listener && failure) *failure = why;
    return listener;
}

std::vector<std::unique_ptr<Listener>> Listener::FromActivation() {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    const long pid = pidText ? std::strtol(pidText, nullptr, 10) : 0;
    const long fds = fdsText ? std::strtol(fdsText, nullptr, 10) : 0;
    // Children must not take the sockets for theirs.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    std::vector<std::unique_ptr<Listener>> listeners;
    // Absent or unreadable numbers parse as 0 and end here, as do variables meant for another
    // process.
    if (pid != static_cast<long>(getpid()) || fds < 1 || fds > kMaxActivatedSockets) return listeners;
    // LISTEN_FDS of 2 means descriptors 3 and 4. One that is not a listening stream socket is left
    // open and untouched.
    for (int fd = kActivationFirstFd; fd < kActivationFirstFd + fds; ++fd)
        if (IsListeningStream(fd)) listeners.push_back(std::unique_ptr<Listener>(new Listener(fd)));
    return listeners;
}

std::unique_ptr<Stream> ListenerSet::Accept(int timeoutMs) {
    std::vector<pollfd> polled;
    for (const auto& listener : m_listeners)
        if (listener->m_fd >= 0) polled.push_back({listener->m_fd, POLLIN, 0});
    // A timeout, an interrupted wait and a poll error all look the same to the caller: no client
    // yet.
    if (polled.empty() || poll(polled.data(), polled.size(), timeoutMs) <= 0) return nullptr;
    for (std::size_t i = 0; i < polled.size(); ++i) {
        const pollfd& ready = polled[(m_next + i) % polled.size()];
        if ((ready.revents & POLLIN) == 0) continue;
        // The next search starts after the socket served now. With three sockets, m_next at 1 and
        // only the last one ready, i is 1, index 2 is served and m_next becomes 0. It moves on
        // even if accept then fails.
        m_next = (m_next + i + 1) % polled.size();
        int fd = accept(ready.fd, nullptr, nullptr);
        return fd < 0 ? nullptr : std::unique_ptr<Stream>(new Stream(fd));
    }
    return nullptr;
}

std::string HostName() {
    // Zero-filled and one byte longer than gethostname may write, so a cut-off name is still
    // terminated.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

}  // namespace opcua::net
