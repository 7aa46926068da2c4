/*
 * Runs the OPC UA server over TCP: it takes over or opens the listening sockets, prepares
 * certificates and logins when security is asked for, and serves each accepted connection on a
 * thread of its own. Received bytes go from the stream into the connection's channel, which works
 * on the one UaServer, and replies leave through the send queue. Start sets all this up before it
 * launches the accept, timer and maintenance threads, which run until m_stopping is set. Stop
 * takes it down in a fixed order. Only the accept thread adds connections, and m_connectionsMutex
 * guards their list.
 */
#include "opcua/endpoint.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "opcua/endpoint_settings.h"
#include "opcua/transport/net.h"

namespace opcua {

namespace {

// The accept loop looks at m_stopping and reaps finished connections between waits, so this bounds
// how late it does either when no client comes.
constexpr int kAcceptPollMs = 200;
// Also the grain of the checks in Serve: on a silent connection they run about twice a second, so
// a 30 s idle limit can take effect half a second late.
constexpr int kReadPollMs = 500;
constexpr auto kTickPeriod = std::chrono::milliseconds(10);
// Ten steps of 50 ms make 500 ms between passes, while Stop waits for no more than about one step.
constexpr auto kMaintenanceStep = std::chrono::milliseconds(50);  // ten steps between passes
constexpr auto kDrainOnClose = std::chrono::milliseconds(500);
constexpr std::size_t kReadBufferSize = 65536;

// Tests the characters, not the form of the address: "::1" passes, while "server" fails at its
// 's'. No host name but "localhost" is meant to get through.
bool IsHostText(const std::string& host) {
    if (host == "localhost") return true;
    if (host.empty() || host.size() > 64) return false;
    for (char c : host)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
    return true;
}

std::string UrlOf(const EndpointAddress& address) {
    const bool ipv6 = address.host.find(':') != std::string::npos;
    return "opc.tcp://" + (ipv6 ? "[" + address.host + "]" : address.host) + ":" +
           std::to_string(address.port);
}

// The defaults of a loopback endpoint (None, anonymous) must not reach a network.
std::string ActivationRefusal(const net::Listener& socket) {
    const std::string port = std::to_string(socket.Port());
    return std::string(kActivationErrorPrefix) + "it listens on " + socket.Host() + ":" + port +
           ", beyond loopback, but the endpoint is set for loopback; set Endpoint under Orvet.OpcUa to "
           "opc.tcp://<address>:" +
           port;
}

}  // namespace

std::optional<EndpointAddress> ParseEndpointAddress(const std::string& url) {
    const std::string scheme = "opc.tcp://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    // Drops a single slash only. Any longer path stays in the port text and fails the length or
    // digit check there.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        std::size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // At most five characters, all digits by the next check, so std::stoul can neither throw nor
    // overflow. A port such as 99999 gets that far and is refused by the range check.
    if (!IsHostText(host) || port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return std::nullopt;
    return EndpointAddress{host, static_cast<std::uint16_t>(number)};
}

// When the settings cannot be loaded, the error text is dropped and the default address is
// returned. A caller that needs the reason must call LoadEndpointSettings itself.
std::vector<EndpointAddress> ConfiguredEndpointAddresses() {
    EndpointSettings settings;
    std::string error;
    return LoadEndpointSettings(settings, error) ? settings.addresses
                                                 : std::vector<EndpointAddress>{EndpointAddress{}};
}

// True for an empty list too, so in Start a list without addresses also refuses an activated
// socket beyond loopback.
bool AllLoopback(const std::vector<EndpointAddress>& addresses) {
    return std::all_of(addresses.begin(), addresses.end(),
                       [](const EndpointAddress& a) { return IsLoopbackHost(a.host); });
}

// The order of the members matters: they are destroyed from the bottom up, so the channel goes
// before the queue it writes to, and the queue before its stream. The thread must be joined before
// that, since destroying a joinable std::thread ends the process.
struct OpcUaEndpoint::Connection {
    std::unique_ptr<net::Stream> stream;
    std::unique_ptr<SendQueue> queue;  // between the channel and the stream
    std::shared_ptr<UaChannel> channel;
    std::string peer;
    std::thread thread;
    std::atomic<bool> finished{false};
    // Set by Admit, which then neither counts nor picks this connection again while its thread is
    // still winding down. ConnectionCount goes on counting it until finished is set.
    std::atomic<bool> evicted{false};
};

OpcUaEndpoint::OpcUaEndpoint() = default;

// A joinable thread member may not be destroyed, so an endpoint that still runs is stopped here,
// without notice to its clients.
OpcUaEndpoint::~OpcUaEndpoint() {
    Stop();
}

std::uint16_t OpcUaEndpoint::Port() const {
    return m_listeners && !m_listeners->Empty() ? m_listeners->Listeners().front()->Port() : 0;
}

std::string OpcUaEndpoint::Url() const {
    return m_listeners && !m_listeners->Empty() ? m_listeners->Listeners().front()->Url() : std::string();
}

std::vector<std::string> OpcUaEndpoint::Urls() const {
    std::vector<std::string> urls;
    if (m_listeners)
        for (const auto& listener : m_listeners->Listeners()) urls.push_back(listener->Url());
    return urls;
}

std::size_t OpcUaEndpoint::SessionCount() const {
    return m_server ? m_server->SessionCount() : 0;
}

std::size_t OpcUaEndpoint::HistoryValuesHeld() const {
    return m_server ? m_server->HistoryValuesHeld() : 0;
}

std::size_t OpcUaEndpoint::ConnectionCount() const {
    MutexLock lock(m_connectionsMutex);
    std::size_t n = 0;
    for (const auto& c : m_connections)
        if (!c->finished) ++n;
    return n;
}

// The checks that can refuse come before the threads, so a false return leaves nothing to join and
// m_running unset. While the endpoint runs, a further call returns true and ignores its options.
bool OpcUaEndpoint::Start(EndpointOptions options, std::string* error) {
    if (m_running) return true;
    if (!options.server.makeClient) options.server.makeClient = [] { return std::make_unique<DAClient>(); };
    if (!options.server.makeHistoryClient)
        options.server.makeHistoryClient = [] { return std::make_unique<HDAClient>(); };
    std::vector<std::unique_ptr<net::Listener>> activated;
    if (options.acceptActivatedSocket) activated = net::Listener::FromActivation();
    // Applies only when every configured address is loopback; one address beyond it in the list
    // skips the check, and the activated sockets are taken as they are.
    if (AllLoopback(options.addresses))
        for (const auto& socket : activated)
            if (!IsLoopbackHost(socket->Host())) {
                if (error) *error = ActivationRefusal(*socket);
                return false;
            }
    // Cleared first because an earlier run may have set it, and this one may come without security
    // options.
    m_secured = false;
    // Must run before options.server is moved into the UaServer, since it writes the login rules
    // into server.identity.
    if (options.security && !StartSecurity(*options.security, options.server, error)) return false;
    m_listeners = std::make_unique<net::ListenerSet>();
    for (auto& socket : activated) m_listeners->Add(std::move(socket));
    // The configured addresses are opened only when activation gave no socket; the two sources are
    // never mixed.
    if (m_listeners->Empty() && !Listen(options.addresses, error)) {
        m_listeners.reset();  // every address or none
        return false;
    }
    // Taken from the sockets rather than from the options, so activated ones are reported with
    // their real host and port.
    for (const auto& listener : m_listeners->Listeners())
        options.server.listening.push_back({listener->Host(), listener->Port()});
    m_limits = options.connections;
    m_server = std::make_unique<UaServer>(std::move(options.server));
    // Has to be cleared before the threads start: after an earlier Stop it is still true, and
    // every loop would end at once.
    m_stopping = false;
    m_running = true;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    m_timerThread = std::thread([this] { TimerLoop(); });
    m_maintenanceThread = std::thread([this] { MaintenanceLoop(); });
    return true;
}

// Adds the sockets in the order configured, on which Port() and Url() rely when they report the
// first. On failure the ones already opened stay in m_listeners, and Start drops them.
bool OpcUaEndpoint::Listen(const std::vector<EndpointAddress>& addresses, std::string* error) {
    if (addresses.empty()) {
        if (error) *error = std::string(kAddressErrorPrefix) + "no address to listen on";
        return false;
    }
    for (const EndpointAddress& address : addresses) {
        std::string why;
        net::ListenFailure failure = net::ListenFailure::Other;
        auto listener = net::Listener::Open(address.host, address.port, &why, &failure);
        if (!listener) {
            if (error)
                *error = (failure == net::ListenFailure::NoSuchAddress ? kAddressErrorPrefix : "") +
                         std::string("cannot listen on ") + UrlOf(address) + ": " + why;
            return false;
        }
        m_listeners->Add(std::move(listener));
    }
    return true;
}

bool OpcUaEndpoint::StartSecurity(const EndpointSecurityOptions& options, ServerConfig& server,
                                  std::string* error) {
    security::CertificateRequest request;
    request.applicationUri = kApplicationUri;
    request.commonName = kProductName;
    request.organization = kManufacturerName;
    request.dnsNames = {net::HostName()};
    // Our own key follows a stricter minimum, so it meets the length asked of clients: 3072 gives
    // 3072, while 1024 still gives 2048.
    request.keyBits = std::max<std::size_t>(options.minKeyBits, 2048);
    auto pki = std::make_unique<security::PkiStore>(options.pkiFolder);
    std::string why;
    if (!pki->Open(request, why)) {
        if (error) *error = kPkiErrorPrefix + why;
        return false;
    }
    m_pki = std::move(pki);
    m_pam = std::make_unique<security::PamAuthenticator>(options.pam);
    m_security.pki = m_pki.get();
    m_security.offers = options.offers;
    m_security.minKeyBits = options.minKeyBits;
    // Derived from m_security, so its store, offers and key length have to be set by now.
    m_policies = security::SecuredPolicies(m_security);
    m_secured = true;
    server.identity = IdentityConfig{options.anonymous, options.userName, options.x509, m_pam.get()};
    return true;
}

// The accept thread ends first, so that the list can no longer grow; then the streams are shut and
// the connection threads joined, then the timer and maintenance threads. Only when none of them
// can call the server any more are the sessions closed. m_server itself stays, so Server() is not
// null after a stop.
void OpcUaEndpoint::Stop(std::chrono::milliseconds notice) {
    if (!m_running) return;
    if (notice.count() > 0 && m_server->SessionCount() > 0) {
        // Rounds up to whole seconds, so a short notice is not announced as 0: 1 ms gives 1 s, and
        // 1500 ms becomes 2499 ms and gives 2 s.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(notice + std::chrono::milliseconds(999));
        m_server->BeginShutdown(static_cast<std::uint32_t>(seconds.count()));
        std::this_thread::sleep_for(notice);
    }
    m_stopping = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    {
        MutexLock lock(m_connectionsMutex);
        for (auto& c : m_connections) c->stream->Shutdown();
    }
    // The threads are joined from a local list without the mutex, because each may take up to the
    // drain time and ConnectionCount would wait for all of them.
    std::list<std::unique_ptr<Connection>> connections;
    {
        MutexLock lock(m_connectionsMutex);
        connections.swap(m_connections);
    }
    for (auto& c : connections)
        if (c->thread.joinable()) c->thread.join();
    if (m_timerThread.joinable()) m_timerThread.join();
    if (m_maintenanceThread.joinable()) m_maintenanceThread.join();
    m_server->CloseAllSessions();
    // The channels are destroyed only now, so they still exist while CloseAllSessions runs.
    connections.clear();
    m_listeners.reset();
    m_running = false;
}

// Finished connections leave the list under the lock and are joined and destroyed outside it. The
// join is short, because setting finished is the last thing Serve does.
void OpcUaEndpoint::ReapFinished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        MutexLock lock(m_connectionsMutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished) {
                done.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done)
        if (c->thread.joinable()) c->thread.join();
}

// Not a pure test: a channel that waits for a publish response has its clock restarted here, so
// its idle time counts from the last check that found it waiting. Serve and Admit ask with
// different limits.
bool OpcUaEndpoint::IsIdle(Connection& c, std::chrono::steady_clock::time_point now,
                           std::chrono::milliseconds idleFor) const {
    if (now - c.channel->LastSessionActivity() < idleFor) return false;
    // A client that waits for its next publish response is not idle.
    if (m_server->AwaitsPublish(*c.channel)) {
        c.channel->NoteSessionActivity();
        return false;
    }
    return true;
}

// Room for one more connection from the stream's address: within the limits,
// or made by closing the connection idle longest, one that never carried a
// session first (of that address when it is the address's limit that is reached).
bool OpcUaEndpoint::Admit(const net::Stream& stream) {
    // Runs on the accept thread, the only one that adds connections, so the room found here cannot
    // be taken before the new one is in the list.
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(m_connectionsMutex);
    std::size_t total = 0, fromPeer = 0;
    for (const auto& c : m_connections) {
        if (c->finished || c->evicted) continue;
        ++total;
        if (c->peer == stream.PeerHost()) ++fromPeer;
    }
    const bool peerFull = fromPeer >= m_limits.maxPerAddress;
    if (!peerFull && total < m_limits.maxConnections) return true;
    Connection* oldest = nullptr;
    for (const auto& c : m_connections) {
        if (c->finished || c->evicted || (peerFull && c->peer != stream.PeerHost())) continue;
        if (!IsIdle(*c, now, m_limits.evictableAfter)) continue;
        // A channel that never carried a session goes before one that did.
        auto rank = [](const Connection& x) {
            // Pairs compare false before true, then the earlier time first: a channel without a
            // session that is idle for 2 s goes before one with a session that is idle for 20 s.
            return std::pair(x.channel->CarriedSession(), x.channel->LastSessionActivity());
        };
        if (!oldest || rank(*c) < rank(*oldest)) oldest = c.get();
    }
    // Every candidate was active lately, so the newcomer is turned away rather than a working
    // client cut off.
    if (!oldest) return false;
    // Its own thread sees the socket end and closes the channel.
    oldest->evicted = true;
    oldest->stream->Shutdown();
    return true;
}

void OpcUaEndpoint::AcceptLoop() {
    while (!m_stopping) {
        ReapFinished();
        std::unique_ptr<net::Stream> stream = m_listeners->Accept(kAcceptPollMs);
        if (!stream) continue;
        if (!Admit(*stream)) {
            // There is no channel or queue yet, so the error message is written straight to the
            // stream, which is then dropped.
            stream->Write(EncodeError(status::BadTcpServerTooBusy, "too many connections"));
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->stream = std::move(stream);
        net::Stream* socket = connection->stream.get();
        connection->peer = socket->PeerHost();
        connection->queue = std::make_unique<SendQueue>(
            *socket, [socket] { socket->Shutdown(); }, m_limits.sendQueue);
        ChannelSettings settings;
        if (m_secured) {
            // The channels keep pointers to m_security and to the elements of m_policies, so
            // neither may change while a connection lives.
            settings.security = &m_security;
            // None stays for discovery; sessions on it need None among the offers.
            for (const SecurityPolicy& policy : m_policies) settings.policies.push_back(&policy);
        }
        connection->channel =
            std::make_shared<UaChannel>(m_nextChannelId++, *connection->queue, m_server.get(), settings);
        // Filled in before the connection's thread starts, so that thread reads them without a
        // lock.
        connection->channel->localHost = socket->LocalHost();
        connection->channel->localPort = socket->LocalPort();
        connection->channel->peerHost = socket->PeerHost();
        Connection* raw = connection.get();
        {
            MutexLock lock(m_connectionsMutex);
            m_connections.push_back(std::move(connection));
        }
        // Starting the thread after the connection is listed is sound because ReapFinished runs on
        // this same thread: it cannot meet a finished connection whose thread member is not yet
        // set.
        raw->thread = std::thread([this, raw] { Serve(*raw); });
    }
}

void OpcUaEndpoint::Serve(Connection& c) {
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    // The time to open a channel counts from here, not from the last byte, so a client that sends
    // a little now and then gets no longer.
    const auto started = std::chrono::steady_clock::now();
    bool opened = false;
    while (!m_stopping) {
        // Negative ends the connection; 0 means nothing arrived in time and falls through to the
        // checks below, which is how a silent connection is noticed.
        int n = c.stream->Read(buffer, kReadPollMs);
        if (n < 0) break;
        if (n > 0 && !c.channel->OnBytes(std::span(buffer.data(), static_cast<std::size_t>(n)))) break;
        const auto now = std::chrono::steady_clock::now();
        if (c.queue->CheckStalled(now)) break;  // the client does not read what it is sent
        // A connection that does not open its secure channel soon is let go.
        opened = opened || c.channel->HasSecureChannel();
        if (!opened && now - started > m_limits.openTimeout) {
            c.channel->SendErrorAndClose(status::BadTimeout, "no secure channel opened");
            break;
        }
        if (opened && IsIdle(c, now, m_limits.idleTimeout)) {
            c.channel->SendErrorAndClose(status::BadTimeout, "no session activity");
            break;
        }
        if (c.channel->CloseIfExpired(UaNow())) break;
    }
    // No write reaches the queue once Shutdown has returned; what is queued
    // (an ERR) gets a moment to leave.
    c.channel->Shutdown();
    c.queue->Drain(kDrainOnClose);
    c.stream->Shutdown();
    // Must stay the last step: from here on the accept thread may join this thread and destroy c.
    c.finished = true;
}

void OpcUaEndpoint::MaintenanceLoop() {
    while (!m_stopping) {
        m_server->Maintain();
        for (int i = 0; i < 10 && !m_stopping; ++i) std::this_thread::sleep_for(kMaintenanceStep);
    }
}

void OpcUaEndpoint::TimerLoop() {
    auto next = std::chrono::steady_clock::now();
    while (!m_stopping) {
        m_server->Tick();
        next += kTickPeriod;
        auto now = std::chrono::steady_clock::now();
        // The ticks follow a fixed grid, so the time a tick takes is not added to the period.
        // After a delay the grid moves instead of catching up: with next at 10 ms and now at 25
        // ms, one tick follows at once and the one after it is due at 35 ms.
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace opcua
