// Sessions: CreateSession, ActivateSession and CloseSession, and the end of a
// session when its channel or the server goes.
#include <algorithm>
#include <cmath>

#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"
#include "platform/memory.h"

namespace opcua {

// Called by the DA client's address space sink. Holding opMutex keeps the connection in place
// during the refresh; once DestroySession has reset it, the call does nothing. The locks follow
// the order opMutex, m_buildMutex, m_spaceMutex.
void UaServer::RefreshFromSession(Session& s) {
    MutexLock op(s.opMutex);
    if (s.da) RefreshAddressSpace(*s.da);
}

// A channel that is gone locks to null, which never equals the given one, so such a session counts
// as being on no channel.
bool UaServer::SessionOnChannel(Session& s, const UaChannel& channel) {
    MutexLock lock(s.publishMutex);
    return s.channel.lock().get() == &channel;
}

// The returned pointer keeps the session alive even if it is destroyed right after, so finding one
// does not prove it is still open.
UaServer::SessionPtr UaServer::FindSession(const NodeId& token) {
    MutexLock lock(m_sessionsMutex);
    auto it = m_sessions.find(token);
    return it == m_sessions.end() ? nullptr : it->second;
}

// The checks run before the DA connection is opened, and the session is filled in before it enters
// m_sessions, where other threads can find it. The session starts unactivated: Dispatch refuses
// its services until ActivateSession succeeds.
void UaServer::CreateSession(Request& r) {
    CreateSessionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    // A None channel serves discovery alone unless None is offered.
    if (const security::ServerSecurity* server = r.channel.Security();
        server && !server->Offers(r.channel.Policy(), r.channel.Mode()))
        return SendFault(r, status::BadSecurityModeRejected);
    SignatureData serverSignature;
    if (StatusCode signedOk = SignCreateSession(r.channel, request, serverSignature);
        signedOk != status::Good)
        return SendFault(r, signedOk);
    // An early check that spares a connection when the server is full. The limit is tested again
    // when the session is filed.
    if (!RoomForSession(r.channel)) return RejectSession(r, status::BadTooManySessions);
    std::unique_ptr<DAClient> client = m_config.makeClient ? m_config.makeClient() : nullptr;
    if (!client || !client->IsConnected()) return RejectSession(r, status::BadResourceUnavailable);
    RefreshAddressSpace(*client);

    auto session = std::make_shared<Session>();
    session->authenticationToken.kind = NodeId::Kind::Opaque;
    session->authenticationToken.ns = 0;
    session->authenticationToken.text = RandomBytes(32);
    session->name = request.sessionName.substr(0, 256);
    // NaN is handled apart because clamp would let it through, and a comparison with NaN is false,
    // so Maintain would never time the session out. With a range of 1000 to 60000, a request for
    // 500 gives 1000 and NaN gives 60000.
    session->timeoutMs = std::isnan(request.requestedSessionTimeout)
                             ? m_config.maxSessionTimeoutMs
                             : std::clamp(request.requestedSessionTimeout, m_config.minSessionTimeoutMs,
                                          m_config.maxSessionTimeoutMs);
    session->maxResponseMessageSize = request.maxResponseMessageSize;
    // The session holds a string_view, not a copy, so the policy's text has to outlive the
    // session.
    session->securityPolicyUri = r.channel.Policy().uri;
    session->securityMode = r.channel.Mode();
    // Stays empty when the client presented no certificate; ActivateSession compares against empty
    // in that case too.
    if (auto peer = r.channel.PeerCertificate()) session->clientCertificate = peer->Der();
    // Once filed, an activation on another channel may replace the nonce.
    const ByteString firstNonce = RandomBytes(32);
    {
        MutexLock lock(session->publishMutex);
        session->serverNonce = firstNonce;
        session->lastActivity = Clock::now();
        session->channel = r.channel.weak_from_this();
    }

    // The session owns the client and the client holds the sink, so a strong pointer here would
    // form a cycle that keeps both alive.
    std::weak_ptr<Session> weak = session;
    client->SetAddressSpaceSink([this, weak](std::uint64_t) {
        if (auto s = weak.lock()) RefreshFromSession(*s);
    });
    {
        MutexLock op(session->opMutex);
        // A sink call that comes before this finds no connection and returns.
        session->da = std::move(client);
    }
    bool admitted = false;
    {
        MutexLock lock(m_sessionsMutex);
        // Several requests may have passed RoomForSession together. With a limit of 10 and 9
        // sessions, two can arrive here: the first makes it 10, the second finds 10 < 10 false and
        // is turned away.
        if (m_sessions.size() < m_config.maxSessions) {
            Count(DiagnosticCount::CumulatedSession);
            // Set under the same lock as the map, so the gauge follows its size; the 1 is the
            // session about to be inserted.
            m_counts[static_cast<std::size_t>(DiagnosticCount::CurrentSession)] =
                static_cast<std::uint32_t>(m_sessions.size() + 1);
            // Ids start at 0x10001, since the counter starts at 1. The id is written before the
            // session is filed and not changed here afterwards, so the response can read it
            // without a lock.
            session->sessionId = NodeId::Numeric(kItemNamespace, 0x10000 + m_nextSessionId++);
            m_sessions.emplace(session->authenticationToken, session);
            admitted = true;
        }
    }
    if (!admitted) {
        // The session was never filed, so DestroySession has no part in this. The connection is
        // ended before the client gets its answer.
        MutexLock op(session->opMutex);
        session->da.reset();
        return RejectSession(r, status::BadTooManySessions);
    }

    CreateSessionResponse response;
    response.sessionId = session->sessionId;
    response.authenticationToken = session->authenticationToken;
    response.revisedSessionTimeout = session->timeoutMs;
    response.serverNonce = firstNonce;
    response.serverEndpoints = Endpoints(r.channel, request.endpointUrl);
    if (r.channel.Policy().secured) {
        const auto& der = r.channel.Security()->pki->Own().Der();
        response.serverCertificate.assign(der.begin(), der.end());
    }
    response.serverSignature = std::move(serverSignature);
    response.maxRequestMessageSize = TransportLimits{}.maxMessageSize;
    Send(r, encoding_id::CreateSessionResponse, response);
}

// Proves the client and its user, then binds the session to this channel, which may differ from
// the one that created it or last activated it. A failed attempt returns before the session is
// written to, so its channel, user and nonce stay as they were.
void UaServer::ActivateSession(Request& r) {
    ActivateSessionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    SessionPtr session = FindSession(r.header.authenticationToken);
    if (!session) return SendFault(r, status::BadSessionIdInvalid);

    // A session stays on the security it was created with: no weaker channel, no other client.
    auto peer = r.channel.PeerCertificate();
    if (session->securityPolicyUri != r.channel.Policy().uri || session->securityMode != r.channel.Mode() ||
        session->clientCertificate != (peer ? peer->Der() : std::vector<std::uint8_t>()))
        return SendFault(r, status::BadSecurityChecksFailed);
    ByteString nonce;
    {
        MutexLock lock(session->publishMutex);
        // Copied so that the signature and identity checks run without publishMutex, which is
        // meant to be held only briefly.
        nonce = session->serverNonce;
    }
    if (StatusCode proof = VerifyClientSignature(r.channel, nonce, request.clientSignature);
        proof != status::Good) {
        // A failed proof shows in three counters: this one, the rejected sessions in RejectSession
        // and the rejected requests in SendFault.
        Count(DiagnosticCount::SecurityRejectedSession);
        return RejectSession(r, proof);
    }
    std::string user;
    if (StatusCode identity = CheckUserIdentity(m_config.identity, r.channel, request, nonce, user);
        identity != status::Good) {
        Count(DiagnosticCount::SecurityRejectedSession);
        return RejectSession(r, identity);
    }

    ActivateSessionResponse response;
    {
        MutexLock lock(session->publishMutex);
        // The session may have been closed while the checks ran without the lock. The fields below
        // change under one lock, so Dispatch cannot see the session activated with its former
        // channel.
        if (session->closed) return SendFault(r, status::BadSessionClosed);
        session->activated = true;
        session->user = std::move(user);
        session->channel = r.channel.weak_from_this();
        session->lastActivity = Clock::now();
        // The next activation has to sign this new nonce.
        session->serverNonce = RandomBytes(32);
        response.serverNonce = session->serverNonce;
    }
    Send(r, encoding_id::ActivateSessionResponse, response);
}

// Needs the session's own channel but not an activated session. The session is destroyed before
// the answer goes out, so publish requests still queued get their faults first.
void UaServer::CloseSession(Request& r) {
    CloseSessionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    SessionPtr session = FindSession(r.header.authenticationToken);
    if (!session) return SendFault(r, status::BadSessionIdInvalid);
    if (!SessionOnChannel(*session, r.channel)) return SendFault(r, status::BadSecureChannelIdInvalid);
    DestroySession(session);
    // The response is nothing but its header, so it is encoded directly.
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

void UaServer::RejectSession(Request& r, StatusCode code) {
    Count(DiagnosticCount::RejectedSession);
    SendFault(r, code);
}

// Within the server's session limit, and within the few sessions a channel may
// hold before it activates them.
bool UaServer::RoomForSession(const UaChannel& channel) const {
    // The session locks and the list lock are taken one after another, so the answer can be out of
    // date on return. Closed sessions do not count. With a limit of 2, a channel with two waiting
    // sessions is refused a third.
    std::uint32_t unactivated = 0;
    for (const SessionPtr& s : AllSessions()) {
        MutexLock lock(s->publishMutex);
        if (!s->activated && !s->closed && s->channel.lock().get() == &channel) ++unactivated;
    }
    if (unactivated >= m_config.maxUnactivatedSessionsPerChannel) return false;
    MutexLock lock(m_sessionsMutex);
    return m_sessions.size() < m_config.maxSessions;
}

// Takes the session out of the map, marks it closed, frees what it holds and then answers its
// queued publish requests. A call for a session already destroyed is harmless to the gauges: the
// erase finds nothing and the subscription count falls by 0.
void UaServer::DestroySession(const SessionPtr& session) {
    {
        MutexLock lock(m_sessionsMutex);
        m_sessions.erase(session->authenticationToken);
        m_counts[static_cast<std::size_t>(DiagnosticCount::CurrentSession)] =
            static_cast<std::uint32_t>(m_sessions.size());
    }
    std::deque<QueuedPublish> orphans;
    {
        MutexLock lock(session->publishMutex);
        // Set before waiting for opMutex, so requests queued behind a running one find the session
        // closed when their turn comes. The queue is swapped out to be answered later without
        // locks.
        session->closed = true;
        orphans.swap(session->publishQueue);
    }
    {
        // Ending the DA connection removes its groups and waits for their sinks.
        MutexLock op(session->opMutex);
        // Done before publishMutex is taken: the reset waits for the data-change sinks, which take
        // that mutex, so holding it here could deadlock.
        session->da.reset();
        MutexLock lock(session->publishMutex);
        m_counts[static_cast<std::size_t>(DiagnosticCount::CurrentSubscription)].fetch_sub(
            static_cast<std::uint32_t>(session->subscriptions.size()));
        session->subscriptions.clear();
        session->continuations.clear();
        session->readItems.clear();
    }
    {
        // The history reads that would go on, and the session's HDA connection.
        MutexLock op(session->opMutex);
        session->historyContinuations.Clear();
        session->hda.reset();
    }
    // A session may have held much (queued values, history blocks): the heap
    // gives it back to the system rather than keeping it for the next one.
    ReturnFreeMemoryToSystem();
    for (QueuedPublish& p : orphans) {
        // A channel that no longer exists has nobody to answer, so its request is dropped.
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
    // Walks a snapshot, because DestroySession erases from m_sessions under its mutex.
    for (const SessionPtr& s : AllSessions()) DestroySession(s);
}

void UaServer::ChannelClosed(UaChannel& channel) {
    // Sessions outlive their channel until they time out: a client may come back
    // on a new channel and activate them there. One never activated goes now.
    std::vector<SessionPtr> neverActivated;
    for (const SessionPtr& s : AllSessions()) {
        MutexLock lock(s->publishMutex);
        // Drops publish requests that can no longer be answered, from activated sessions too.
        // Those queued through other channels stay.
        std::erase_if(s->publishQueue, [&](const QueuedPublish& p) {
            auto c = p.channel.lock();
            return !c || c.get() == &channel;
        });
        if (!s->activated && !s->closed) {
            auto c = s->channel.lock();
            // Only collected here: DestroySession locks publishMutex itself, so it runs after this
            // loop has let go of it.
            if (!c || c.get() == &channel) neverActivated.push_back(s);
        }
    }
    for (const SessionPtr& s : neverActivated) {
        Count(DiagnosticCount::SessionAbort);
        DestroySession(s);
    }
}

}  // namespace opcua
