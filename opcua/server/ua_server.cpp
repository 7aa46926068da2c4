/*
 * Takes requests from the channels to their services, keeps the shared address space in step with
 * the kit and runs the two periodic passes over the sessions. HandleRequest reads a request's
 * header and passes it to Dispatch, which calls discovery and session services directly and the
 * others through a table, after checking the session. The session list, a session's state and the
 * address space have separate mutexes; AllSessions and Space hand out snapshots, so that callers
 * work without holding the list's or the space's mutex. Tick publishes without taking opMutex
 * here, while Maintain takes it for work in the kit.
 */
#include "opcua/server/ua_server.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "opcua/server/ua_database_status.h"
#include "opcua/server/ua_server_request.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace opcua {

// Each draw of the device fills four bytes, low byte first, and the inner bound cuts the last draw
// short: for n = 6 the second draw fills bytes 4 and 5 and its upper half is dropped. The mutex is
// there because threads share the one device, whose calls the standard library does not
// synchronize.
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

// Starts with an empty space, so Space() has something to return before the first refresh.
// m_spaceBuilt stays false, which keeps this placeholder from passing as current.
UaServer::UaServer(ServerConfig config)
    : m_config(std::move(config)),
      m_startTime(UaNow()),
      m_space(AddressSpace::Build({}, 0, m_config.monitoredItems)) {}

UaServer::~UaServer() {
    CloseAllSessions();
}

std::size_t UaServer::SessionCount() const {
    MutexLock lock(m_sessionsMutex);
    return m_sessions.size();
}

// The copies keep the sessions alive and let callers lock a session without holding
// m_sessionsMutex. A session may be closed after the snapshot, so a caller that cares checks its
// closed flag.
std::vector<UaServer::SessionPtr> UaServer::AllSessions() const {
    std::vector<SessionPtr> all;
    MutexLock lock(m_sessionsMutex);
    all.reserve(m_sessions.size());
    for (const auto& [token, session] : m_sessions) all.push_back(session);
    return all;
}

bool UaServer::AwaitsPublish(const UaChannel& channel) const {
    for (const SessionPtr& s : AllSessions()) {
        MutexLock lock(s->publishMutex);
        for (const QueuedPublish& p : s->publishQueue)
            if (p.channel.lock().get() == &channel) return true;
    }
    return false;
}

void UaServer::BeginShutdown(std::uint32_t secondsTillShutdown) {
    // The seconds are stored before the flag, so a thread that sees the flag set also finds the
    // seconds.
    m_secondsTillShutdown = secondsTillShutdown;
    m_shuttingDown = true;
}

std::uint32_t UaServer::Diagnostic(DiagnosticCount which) const {
    return m_counts[static_cast<std::size_t>(which)].load();
}

// The caller's pointer keeps its space alive and unchanged even when a refresh puts another in its
// place.
std::shared_ptr<const AddressSpace> UaServer::Space() const {
    MutexLock lock(m_spaceMutex);
    return m_space;
}

std::unique_ptr<HDAClient> UaServer::ConnectForHistoryCatalog() const {
    if (!m_config.makeHistoryClient) return nullptr;
    // A connection for the moment of the look: the kit counts it as a client
    // only while the address space is built.
    std::unique_ptr<HDAClient> hda = m_config.makeHistoryClient();
    if (!hda || !hda->IsConnected()) return nullptr;
    return hda;
}

std::unique_ptr<HistoryCatalog> UaServer::ReadHistoryCatalog(HDAClient& hda) {
    auto catalog = std::make_unique<HistoryCatalog>();
    // Read before the browse: if the items change meanwhile, the catalog carries the older number,
    // not a newer one that its names may not match.
    catalog->generation = hda.ItemsGeneration();
    for (std::u16string& name : hda.BrowseItems()) catalog->items.insert(std::move(name));
    for (const HDAAggregateInfo& a : hda.Aggregates())
        catalog->aggregates.push_back({a.id, a.name, a.description});
    return catalog;
}

// The generations alone do not decide: the constructor's empty space has generation 0, and a
// client reporting 0 must still cause the first build.
bool UaServer::SpaceIsCurrent(std::uint64_t generation, std::uint64_t historyGeneration) const {
    return m_spaceBuilt && m_space->Generation() == generation &&
           m_space->HistoryGeneration() == historyGeneration;
}

// One build at a time, and none while the space is current: sessions that
// come together share one space, where each used to build its own (a large
// catalogue's space takes hundreds of megabytes, kept by its thread's heap).
void UaServer::RefreshAddressSpace(DAClient& client) {
    MutexLock build(m_buildMutex);
    // Taken before BrowseItemIDs for the same reason as in the history catalog: a change during
    // the build must not be labelled as already included.
    const std::uint64_t generation = client.AddressSpaceGeneration();
    std::unique_ptr<HDAClient> hda = ConnectForHistoryCatalog();
    {
        MutexLock lock(m_spaceMutex);
        // Without a history connection the history generation counts as 0. The space's mutex is
        // released after this check, so readers can go on using the old space during the build;
        // m_buildMutex keeps a second refresh from building in between.
        if (SpaceIsCurrent(generation, hda ? hda->ItemsGeneration() : 0)) return;
    }
    {
        // The catalog lives only in this block, so its memory is already free when the heap is
        // asked to give memory back.
        std::unique_ptr<HistoryCatalog> history = hda ? ReadHistoryCatalog(*hda) : nullptr;
        auto space = AddressSpace::Build(client.BrowseItemIDs(), generation, m_config.monitoredItems,
                                         history.get(), DiagnosedDatabases());
        MutexLock lock(m_spaceMutex);
        m_space = std::move(space);
        m_spaceBuilt = true;
    }
    // The build's lists of names, and the space it replaces, are freed.
    ReturnFreeMemoryToSystem();
}

// ------------------------------------------------------------------ dispatch

void UaServer::HandleRequest(UaChannel& channel, std::uint32_t requestId, std::uint32_t typeId,
                             Decoder& body) {
    Request r{channel, requestId, typeId, body, {}};
    // Every request starts with its header; the services decode it again with the rest.
    Decoder peek = body;
    // The header is read from a copy of the decoder, which leaves the body at its start for the
    // service. If it does not decode there is no request handle for a fault to echo, so the
    // channel is closed instead.
    Decode(peek, r.header);
    if (!peek.Ok()) {
        channel.SendErrorAndClose(status::BadDecodingError, "malformed request header");
        return;
    }
    Dispatch(r);
}

// Answers with a response header alone, under the ServiceFault type. Every fault sent through here
// counts as a rejected request, including those of RejectSession.
void UaServer::SendFault(Request& r, StatusCode code) {
    ResponseHeader header;
    header.timestamp = UaNow();
    header.requestHandle = r.header.requestHandle;
    header.serviceResult = code;
    std::vector<std::uint8_t> body;
    Encoder e(body);
    Encode(e, header);
    Count(DiagnosticCount::RejectedRequests);
    r.channel.SendResponse(r.requestId, r.header.requestHandle, encoding_id::ServiceFault, body);
}

void UaServer::Dispatch(Request& r) {
    using SessionService = void (UaServer::*)(Request&, Session&);
    struct Entry {
        std::uint32_t typeId;
        SessionService service;
        bool takesOpLock;
    };
    // The flag says whether Dispatch holds the session's opMutex during the call, and has to agree
    // with the REQUIRES of the declaration. Publish and Republish go without it, so they need not
    // wait behind a long read of the same session.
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
    // These services run before the session checks below: discovery needs no session,
    // CreateSession has none yet, and ActivateSession would be refused there as not activated.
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
        // The checks and the new activity time share one lock, so they see one state of the
        // session. After an activation on another channel, the former channel gets
        // BadSecureChannelIdInvalid here. Noting activity before the wait for opMutex lets that
        // wait count from now.
        MutexLock lock(session->publishMutex);
        if (session->closed) return SendFault(r, status::BadSessionClosed);
        if (!session->activated) return SendFault(r, status::BadSessionNotActivated);
        if (session->channel.lock().get() != &r.channel)
            return SendFault(r, status::BadSecureChannelIdInvalid);
        session->lastActivity = Clock::now();
    }
    r.channel.NoteSessionActivity();
    if (entry->takesOpLock) {
        MutexLock op(session->opMutex);
        bool closed = false;
        {
            // DestroySession may have closed the session while this request waited for opMutex. It
            // resets the DA connection under that mutex, so the service must not run after it.
            MutexLock lock(session->publishMutex);
            closed = session->closed;
        }
        if (closed) return SendFault(r, status::BadSessionClosed);
        (this->*entry->service)(r, *session);
        // A long request (a history read of a large archive) is activity to its end.
        MutexLock lock(session->publishMutex);
        session->lastActivity = Clock::now();
    } else {
        (this->*entry->service)(r, *session);
    }
}

// ------------------------------------------------------------------ discovery

void UaServer::Tick() {
    // One time serves the whole pass, so the sessions are measured against the same instant.
    auto now = Clock::now();
    for (const SessionPtr& s : AllSessions()) PublishSession(*s, now);
}

void UaServer::Maintain() {
    auto now = Clock::now();
    for (const SessionPtr& s : AllSessions()) {
        bool timedOut = false;
        {
            // The comparison is made in fractional milliseconds and is strict: a session idle for
            // exactly its timeout stays. An unactivated session is held to the configured time,
            // whatever timeout it asked for.
            MutexLock lock(s->publishMutex);
            // One never activated has only a few seconds.
            const double timeoutMs = s->activated ? s->timeoutMs : m_config.unactivatedSessionTimeoutMs;
            timedOut = now - s->lastActivity > std::chrono::duration<double, std::milli>(timeoutMs);
        }
        // A session busy with a request has not timed out, and is looked at next time.
        if (!s->opMutex.TryLock()) continue;
        if (timedOut) {
            // Released first because DestroySession locks opMutex itself.
            s->opMutex.Unlock();
            Count(DiagnosticCount::SessionTimeout);
            DestroySession(s);
            continue;
        }
        std::vector<std::uint32_t> expired;
        {
            // The ids are collected first, so that RemoveSubscription runs outside the walk of the
            // map and with publishMutex released; that mutex is not to be held across a DA call.
            MutexLock lock(s->publishMutex);
            for (auto& [id, sub] : s->subscriptions)
                if (sub->expired) expired.push_back(id);
        }
        for (std::uint32_t id : expired) RemoveSubscription(*s, id);
        ExpireReadItems(*s);
        s->opMutex.Unlock();
    }
}

}  // namespace opcua
