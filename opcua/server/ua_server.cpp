#include "kits/opcua/ua_server.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "kits/opcua/ua_server_request.h"
#include "platform/text.h"

namespace opcua {

ByteString RandomBytes(std::size_t n) {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard lock(mutex);
    ByteString bytes(n, '\0');
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t r = device();
        for (std::size_t j = 0; j < 4 && i + j < n; ++j) bytes[i + j] = static_cast<char>(r >> (8 * j));
    }
    return bytes;
}

namespace {

// The host a client wrote in its endpoint URL, if it is a plain host name or
// address that is not a wildcard.
std::string HostOfUrl(const std::string& url) {
    const std::string scheme = "opc.tcp://";
    if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) return {};
    std::string rest = url.substr(scheme.size());
    std::string host;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos) return {};
        host = rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    if (host.empty() || host.size() > 255) return {};
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' ||
              c == '[' || c == ']'))
            return {};
    if (host == "0.0.0.0" || host == "[::]" || host == "[::0]") return {};
    return host;
}

}  // namespace

UaServer::UaServer(ServerConfig config) : m_config(std::move(config)), m_startTime(UaNow()) {
    m_space = AddressSpace::Build({}, 0);
}

UaServer::~UaServer() {
    CloseAllSessions();
}

std::size_t UaServer::SessionCount() const {
    std::lock_guard lock(m_sessionsMutex);
    return m_sessions.size();
}

std::shared_ptr<const AddressSpace> UaServer::Space() const {
    std::lock_guard lock(m_spaceMutex);
    return m_space;
}

std::unique_ptr<HistoryCatalog> UaServer::ReadHistoryCatalog() const {
    if (!m_config.makeHistoryClient) return nullptr;
    // A connection for the moment of the look: the kit counts it as a client
    // only while the address space is built.
    std::unique_ptr<HDAClient> hda = m_config.makeHistoryClient();
    if (!hda || !hda->IsConnected()) return nullptr;
    auto catalog = std::make_unique<HistoryCatalog>();
    catalog->generation = hda->ItemsGeneration();
    for (std::u16string& name : hda->BrowseItems()) catalog->items.insert(std::move(name));
    for (const HDAAggregateInfo& a : hda->Aggregates())
        catalog->aggregates.push_back({a.id, a.name, a.description});
    return catalog;
}

void UaServer::RefreshAddressSpace(DAClient& client) {
    std::uint64_t generation = client.AddressSpaceGeneration();
    std::unique_ptr<HistoryCatalog> history = ReadHistoryCatalog();
    const std::uint64_t historyGeneration = history ? history->generation : 0;
    auto current = [&] {
        return m_spaceBuilt && m_space->Generation() == generation &&
               m_space->HistoryGeneration() == historyGeneration;
    };
    {
        std::lock_guard lock(m_spaceMutex);
        if (current()) return;
    }
    auto space = AddressSpace::Build(client.BrowseItemIDs(), generation, history.get());
    std::lock_guard lock(m_spaceMutex);
    if (!current()) {
        m_space = std::move(space);
        m_spaceBuilt = true;
    }
}

// ------------------------------------------------------------------ dispatch

void UaServer::HandleRequest(UaChannel& channel, std::uint32_t requestId, std::uint32_t typeId,
                             Decoder& body) {
    Request r{channel, requestId, typeId, body, {}};
    // Every request starts with its header; the services decode it again with the rest.
    Decoder peek = body;
    Decode(peek, r.header);
    if (!peek.Ok()) {
        channel.SendErrorAndClose(status::BadDecodingError, "malformed request header");
        return;
    }
    Dispatch(r);
}

void UaServer::SendFault(Request& r, StatusCode code) {
    ResponseHeader header;
    header.timestamp = UaNow();
    header.requestHandle = r.header.requestHandle;
    header.serviceResult = code;
    std::vector<std::uint8_t> body;
    Encoder e(body);
    Encode(e, header);
    r.channel.SendResponse(r.requestId, r.header.requestHandle, encoding_id::ServiceFault, body);
}

void UaServer::Dispatch(Request& r) {
    using SessionService = void (UaServer::*)(Request&, Session&);
    struct Entry {
        std::uint32_t typeId;
        SessionService service;
        bool takesOpLock;
    };
    static const Entry kSessionServices[] = {
        {encoding_id::BrowseRequest, &UaServer::Browse, true},
        {encoding_id::BrowseNextRequest, &UaServer::BrowseNext, true},
        {encoding_id::TranslateBrowsePathsRequest, &UaServer::TranslateBrowsePaths, true},
        {encoding_id::ReadRequest, &UaServer::Read, true},
        {encoding_id::WriteRequest, &UaServer::Write, true},
        {encoding_id::HistoryReadRequest, &UaServer::HistoryRead, true},
        {encoding_id::CreateSubscriptionRequest, &UaServer::CreateSubscription, true},
        {encoding_id::ModifySubscriptionRequest, &UaServer::ModifySubscription, true},
        {encoding_id::SetPublishingModeRequest, &UaServer::SetPublishingMode, true},
        {encoding_id::DeleteSubscriptionsRequest, &UaServer::DeleteSubscriptions, true},
        {encoding_id::CreateMonitoredItemsRequest, &UaServer::CreateMonitoredItems, true},
        {encoding_id::ModifyMonitoredItemsRequest, &UaServer::ModifyMonitoredItems, true},
        {encoding_id::SetMonitoringModeRequest, &UaServer::SetMonitoringMode, true},
        {encoding_id::DeleteMonitoredItemsRequest, &UaServer::DeleteMonitoredItems, true},
        {encoding_id::PublishRequest, &UaServer::Publish, false},
        {encoding_id::RepublishRequest, &UaServer::Republish, false},
    };
    switch (r.typeId) {
        case encoding_id::GetEndpointsRequest:
            return GetEndpoints(r);
        case encoding_id::FindServersRequest:
            return FindServers(r);
        case encoding_id::CreateSessionRequest:
            return CreateSession(r);
        case encoding_id::ActivateSessionRequest:
            return ActivateSession(r);
        case encoding_id::CloseSessionRequest:
            return CloseSession(r);
        default:
            break;
    }
    const Entry* entry = nullptr;
    for (const Entry& e : kSessionServices)
        if (e.typeId == r.typeId) entry = &e;
    if (!entry) return SendFault(r, status::BadServiceUnsupported);

    SessionPtr session = FindSession(r.header.authenticationToken);
    if (!session) return SendFault(r, status::BadSessionIdInvalid);
    {
        std::lock_guard lock(session->publishMutex);
        if (session->closed) return SendFault(r, status::BadSessionClosed);
        if (!session->activated) return SendFault(r, status::BadSessionNotActivated);
        if (session->channel.lock().get() != &r.channel)
            return SendFault(r, status::BadSecureChannelIdInvalid);
        session->lastActivity = Clock::now();
    }
    if (entry->takesOpLock) {
        std::lock_guard op(session->opMutex);
        if (session->closed) return SendFault(r, status::BadSessionClosed);
        (this->*entry->service)(r, *session);
        // A long request (a history read of a large archive) is activity to its end.
        std::lock_guard lock(session->publishMutex);
        session->lastActivity = Clock::now();
    } else {
        (this->*entry->service)(r, *session);
    }
}

// ------------------------------------------------------------------ discovery

ApplicationDescription UaServer::Application(const std::string& endpointUrl) const {
    ApplicationDescription app;
    app.applicationUri = kApplicationUri;
    app.productUri = kProductUri;
    app.applicationName = LocalizedText::Of(kProductName);
    app.applicationType = 0;
    app.discoveryUrls = {endpointUrl};
    return app;
}

std::vector<EndpointDescription> UaServer::Endpoints(const UaChannel& channel,
                                                     const std::string& requestedUrl) const {
    std::string host = HostOfUrl(requestedUrl);
    if (host.empty()) host = HostOfUrl(channel.EndpointUrl());
    if (host.empty()) host = channel.localHost.empty() ? "127.0.0.1" : channel.localHost;
    std::string url = "opc.tcp://" + host + ":" + std::to_string(channel.localPort);

    EndpointDescription ep;
    ep.endpointUrl = url;
    ep.server = Application(url);
    ep.securityMode = MessageSecurityMode::None;
    ep.securityPolicyUri = kSecurityPolicyNone;
    UserTokenPolicy anonymous;
    anonymous.policyId = kAnonymousPolicyId;
    anonymous.tokenType = 0;
    ep.userIdentityTokens = {anonymous};
    ep.transportProfileUri = kTransportProfileBinary;
    ep.securityLevel = 0;
    return {ep};
}

void UaServer::GetEndpoints(Request& r) {
    GetEndpointsRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    GetEndpointsResponse response;
    bool profileOk = request.profileUris.empty() ||
                     std::find(request.profileUris.begin(), request.profileUris.end(),
                               std::string(kTransportProfileBinary)) != request.profileUris.end();
    if (profileOk) response.endpoints = Endpoints(r.channel, request.endpointUrl);
    Send(r, encoding_id::GetEndpointsResponse, response);
}

void UaServer::FindServers(Request& r) {
    FindServersRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    FindServersResponse response;
    bool wanted =
        request.serverUris.empty() || std::find(request.serverUris.begin(), request.serverUris.end(),
                                                std::string(kApplicationUri)) != request.serverUris.end();
    if (wanted) response.servers = {Application(Endpoints(r.channel, request.endpointUrl)[0].endpointUrl)};
    Send(r, encoding_id::FindServersResponse, response);
}

// ------------------------------------------------------------------ sessions

UaServer::SessionPtr UaServer::FindSession(const NodeId& token) {
    std::lock_guard lock(m_sessionsMutex);
    auto it = m_sessions.find(token);
    return it == m_sessions.end() ? nullptr : it->second;
}

void UaServer::CreateSession(Request& r) {
    CreateSessionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    {
        std::lock_guard lock(m_sessionsMutex);
        if (m_sessions.size() >= m_config.maxSessions) return SendFault(r, status::BadTooManySessions);
    }
    std::unique_ptr<DAClient> client = m_config.makeClient ? m_config.makeClient() : nullptr;
    if (!client || !client->IsConnected()) return SendFault(r, status::BadResourceUnavailable);
    RefreshAddressSpace(*client);

    auto session = std::make_shared<Session>();
    session->authenticationToken.kind = NodeId::Kind::Opaque;
    session->authenticationToken.ns = 0;
    session->authenticationToken.text = RandomBytes(32);
    session->name = request.sessionName.substr(0, 256);
    session->timeoutMs = std::isnan(request.requestedSessionTimeout)
                             ? m_config.maxSessionTimeoutMs
                             : std::clamp(request.requestedSessionTimeout, m_config.minSessionTimeoutMs,
                                          m_config.maxSessionTimeoutMs);
    session->serverNonce = RandomBytes(32);
    session->maxResponseMessageSize = request.maxResponseMessageSize;
    session->lastActivity = Clock::now();
    session->channel = r.channel.weak_from_this();

    std::weak_ptr<Session> weak = session;
    client->SetAddressSpaceSink([this, weak](std::uint64_t) {
        if (auto s = weak.lock())
            if (s->da) RefreshAddressSpace(*s->da);
    });
    session->da = std::move(client);
    bool admitted = false;
    {
        std::lock_guard lock(m_sessionsMutex);
        if (m_sessions.size() < m_config.maxSessions) {
            session->sessionId = NodeId::Numeric(kItemNamespace, 0x10000 + m_nextSessionId++);
            m_sessions.emplace(session->authenticationToken, session);
            admitted = true;
        }
    }
    if (!admitted) {
        session->da.reset();
        return SendFault(r, status::BadTooManySessions);
    }

    CreateSessionResponse response;
    response.sessionId = session->sessionId;
    response.authenticationToken = session->authenticationToken;
    response.revisedSessionTimeout = session->timeoutMs;
    response.serverNonce = session->serverNonce;
    response.serverEndpoints = Endpoints(r.channel, request.endpointUrl);
    response.maxRequestMessageSize = TransportLimits{}.maxMessageSize;
    Send(r, encoding_id::CreateSessionResponse, response);
}

void UaServer::ActivateSession(Request& r) {
    ActivateSessionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    SessionPtr session = FindSession(r.header.authenticationToken);
    if (!session) return SendFault(r, status::BadSessionIdInvalid);

    const ExtensionObject& token = request.userIdentityToken;
    bool anonymous = token.encoding == ExtensionObject::Encoding::None && token.typeId.IsNull();
    if (token.encoding == ExtensionObject::Encoding::Binary &&
        token.typeId == NodeId::Numeric(0, encoding_id::AnonymousIdentityToken)) {
        Decoder d(std::span(reinterpret_cast<const std::uint8_t*>(token.body.data()), token.body.size()));
        std::string policyId = d.String();
        anonymous = d.Ok() && (policyId.empty() || policyId == kAnonymousPolicyId);
    }
    if (!anonymous) return SendFault(r, status::BadIdentityTokenInvalid);

    ActivateSessionResponse response;
    {
        std::lock_guard lock(session->publishMutex);
        if (session->closed) return SendFault(r, status::BadSessionClosed);
        session->activated = true;
        session->channel = r.channel.weak_from_this();
        session->lastActivity = Clock::now();
        session->serverNonce = RandomBytes(32);
        response.serverNonce = session->serverNonce;
    }
    Send(r, encoding_id::ActivateSessionResponse, response);
}

void UaServer::CloseSession(Request& r) {
    CloseSessionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    SessionPtr session = FindSession(r.header.authenticationToken);
    if (!session) return SendFault(r, status::BadSessionIdInvalid);
    if (session->channel.lock().get() != &r.channel) return SendFault(r, status::BadSecureChannelIdInvalid);
    DestroySession(session);
    struct {
        ResponseHeader header;
    } response;
    response.header.timestamp = UaNow();
    response.header.requestHandle = r.header.requestHandle;
    std::vector<std::uint8_t> body;
    Encoder e(body);
    Encode(e, response.header);
    r.channel.SendResponse(r.requestId, r.header.requestHandle, encoding_id::CloseSessionResponse, body);
}

void UaServer::DestroySession(const SessionPtr& session) {
    {
        std::lock_guard lock(m_sessionsMutex);
        m_sessions.erase(session->authenticationToken);
    }
    std::deque<QueuedPublish> orphans;
    {
        std::lock_guard lock(session->publishMutex);
        session->closed = true;
        orphans.swap(session->publishQueue);
    }
    {
        // Ending the DA connection removes its groups and waits for their sinks.
        std::lock_guard op(session->opMutex);
        session->da.reset();
        std::lock_guard lock(session->publishMutex);
        session->subscriptions.clear();
        session->continuations.clear();
        session->readItems.clear();
    }
    {
        // The history reads that would go on, and the session's HDA connection.
        std::lock_guard op(session->opMutex);
        session->historyContinuations.clear();
        session->hda.reset();
    }
    for (QueuedPublish& p : orphans) {
        auto channel = p.channel.lock();
        if (!channel) continue;
        ResponseHeader header;
        header.timestamp = UaNow();
        header.requestHandle = p.requestHandle;
        header.serviceResult = status::BadSessionClosed;
        std::vector<std::uint8_t> body;
        Encoder e(body);
        Encode(e, header);
        channel->SendResponse(p.requestId, p.requestHandle, encoding_id::ServiceFault, body);
    }
}

void UaServer::CloseAllSessions() {
    std::vector<SessionPtr> all;
    {
        std::lock_guard lock(m_sessionsMutex);
        for (auto& [token, session] : m_sessions) all.push_back(session);
    }
    for (const SessionPtr& s : all) DestroySession(s);
}

void UaServer::ChannelClosed(UaChannel& channel) {
    // Sessions outlive their channel until they time out: a client may come back
    // on a new channel and activate them there.
    std::vector<SessionPtr> all;
    {
        std::lock_guard lock(m_sessionsMutex);
        for (auto& [token, session] : m_sessions) all.push_back(session);
    }
    for (const SessionPtr& s : all) {
        std::lock_guard lock(s->publishMutex);
        std::erase_if(s->publishQueue, [&](const QueuedPublish& p) {
            auto c = p.channel.lock();
            return !c || c.get() == &channel;
        });
    }
}

// ------------------------------------------------------------------ timer

void UaServer::Tick() {
    std::vector<SessionPtr> all;
    {
        std::lock_guard lock(m_sessionsMutex);
        for (auto& [token, session] : m_sessions) all.push_back(session);
    }
    auto now = Clock::now();
    for (const SessionPtr& s : all) PublishSession(*s, now);
}

void UaServer::Maintain() {
    std::vector<SessionPtr> all;
    {
        std::lock_guard lock(m_sessionsMutex);
        for (auto& [token, session] : m_sessions) all.push_back(session);
    }
    auto now = Clock::now();
    for (const SessionPtr& s : all) {
        bool timedOut = false;
        {
            std::lock_guard lock(s->publishMutex);
            timedOut = now - s->lastActivity > std::chrono::duration<double, std::milli>(s->timeoutMs);
        }
        if (timedOut) {
            // A session busy with a request has not timed out.
            std::unique_lock busy(s->opMutex, std::try_to_lock);
            if (!busy.owns_lock()) continue;
            busy.unlock();
            DestroySession(s);
            continue;
        }
        // A session busy with a request is looked at next time.
        std::unique_lock op(s->opMutex, std::try_to_lock);
        if (!op.owns_lock()) continue;
        std::vector<std::uint32_t> expired;
        {
            std::lock_guard lock(s->publishMutex);
            for (auto& [id, sub] : s->subscriptions)
                if (sub->expired) expired.push_back(id);
        }
        for (std::uint32_t id : expired) RemoveSubscription(*s, id);
        ExpireReadItems(*s);
    }
}

}  // namespace opcua
