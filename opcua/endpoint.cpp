#include "kits/opcua/opcua_endpoint.h"

#include <chrono>

#include "kits/opcua/net.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace opcua {

namespace {

constexpr const WCHAR* kAppIdKey = u"AppID\\{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}";
constexpr const WCHAR* kEndpointValue = u"OpcUaEndpoint";
constexpr int kAcceptPollMs = 200;
constexpr int kReadPollMs = 500;
constexpr auto kTickPeriod = std::chrono::milliseconds(10);
constexpr auto kMaintenanceStep = std::chrono::milliseconds(50);  // ten steps between passes
constexpr auto kOpenTimeout = std::chrono::seconds(10);
constexpr std::size_t kReadBufferSize = 65536;

bool IsHostText(const std::string& host) {
    if (host == "localhost") return true;
    if (host.empty() || host.size() > 64) return false;
    for (char c : host)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return false;
    return true;
}

}  // namespace

std::optional<EndpointAddress> ParseEndpointAddress(const std::string& url) {
    const std::string scheme = "opc.tcp://";
    if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string rest = url.substr(scheme.size());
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
    if (!IsHostText(host) || port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    unsigned long number = std::stoul(port);
    if (number == 0 || number > 65535) return std::nullopt;
    return EndpointAddress{host, static_cast<std::uint16_t>(number)};
}

EndpointAddress ConfiguredEndpointAddress() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return EndpointAddress{};
    ScopedHKey scoped(key);
    WCHAR buffer[512] = {};
    DWORD size = sizeof(buffer) - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, kEndpointValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return EndpointAddress{};
    auto parsed = ParseEndpointAddress(Utf16ToUtf8(buffer));
    return parsed ? *parsed : EndpointAddress{};
}

struct OpcUaEndpoint::Connection {
    std::unique_ptr<net::Stream> stream;
    std::shared_ptr<UaChannel> channel;
    std::thread thread;
    std::atomic<bool> finished{false};
};

OpcUaEndpoint::OpcUaEndpoint() = default;

OpcUaEndpoint::~OpcUaEndpoint() {
    Stop();
}

std::uint16_t OpcUaEndpoint::Port() const {
    return m_listener ? m_listener->Port() : 0;
}

std::size_t OpcUaEndpoint::SessionCount() const {
    return m_server ? m_server->SessionCount() : 0;
}

std::size_t OpcUaEndpoint::HistoryValuesHeld() const {
    return m_server ? m_server->HistoryValuesHeld() : 0;
}

std::size_t OpcUaEndpoint::ConnectionCount() const {
    std::lock_guard lock(m_connectionsMutex);
    std::size_t n = 0;
    for (const auto& c : m_connections)
        if (!c->finished) ++n;
    return n;
}

bool OpcUaEndpoint::Start(EndpointOptions options, std::string* error) {
    if (m_running) return true;
    if (!options.server.makeClient) options.server.makeClient = [] { return std::make_unique<DAClient>(); };
    if (!options.server.makeHistoryClient)
        options.server.makeHistoryClient = [] { return std::make_unique<HDAClient>(); };
    std::unique_ptr<net::Listener> listener;
    if (options.acceptActivatedSocket) listener = net::Listener::FromActivation();
    if (!listener) listener = net::Listener::Open(options.address.host, options.address.port, error);
    if (!listener) return false;
    m_listener = std::move(listener);
    m_server = std::make_unique<UaServer>(std::move(options.server));
    m_stopping = false;
    m_running = true;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    m_timerThread = std::thread([this] { TimerLoop(); });
    m_maintenanceThread = std::thread([this] { MaintenanceLoop(); });
    return true;
}

void OpcUaEndpoint::Stop() {
    if (!m_running) return;
    m_stopping = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    {
        std::lock_guard lock(m_connectionsMutex);
        for (auto& c : m_connections) c->stream->Shutdown();
    }
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_connectionsMutex);
        connections.swap(m_connections);
    }
    for (auto& c : connections)
        if (c->thread.joinable()) c->thread.join();
    if (m_timerThread.joinable()) m_timerThread.join();
    if (m_maintenanceThread.joinable()) m_maintenanceThread.join();
    m_server->CloseAllSessions();
    connections.clear();
    m_listener.reset();
    m_running = false;
}

void OpcUaEndpoint::ReapFinished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard lock(m_connectionsMutex);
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

void OpcUaEndpoint::AcceptLoop() {
    while (!m_stopping) {
        ReapFinished();
        std::unique_ptr<net::Stream> stream = m_listener->Accept(kAcceptPollMs);
        if (!stream) continue;
        if (ConnectionCount() >= kMaxConnections) {
            stream->Write(EncodeError(status::BadTcpServerTooBusy, "too many connections"));
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->stream = std::move(stream);
        connection->channel =
            std::make_shared<UaChannel>(m_nextChannelId++, *connection->stream, m_server.get());
        connection->channel->localHost = connection->stream->LocalHost();
        connection->channel->localPort = connection->stream->LocalPort();
        Connection* raw = connection.get();
        {
            std::lock_guard lock(m_connectionsMutex);
            m_connections.push_back(std::move(connection));
        }
        raw->thread = std::thread([this, raw] { Serve(*raw); });
    }
}

void OpcUaEndpoint::Serve(Connection& c) {
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    auto started = std::chrono::steady_clock::now();
    bool opened = false;
    while (!m_stopping) {
        int n = c.stream->Read(buffer, kReadPollMs);
        if (n < 0) break;
        if (n > 0 && !c.channel->OnBytes(std::span(buffer.data(), static_cast<std::size_t>(n)))) break;
        // A connection that does not open its secure channel soon is let go.
        opened = opened || c.channel->HasSecureChannel();
        if (!opened && std::chrono::steady_clock::now() - started > kOpenTimeout) {
            c.channel->SendErrorAndClose(status::BadTimeout, "no secure channel opened");
            break;
        }
        if (c.channel->CloseIfExpired(UaNow())) break;
    }
    // No write reaches the stream once Shutdown has returned.
    c.channel->Shutdown();
    c.stream->Shutdown();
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
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace opcua
