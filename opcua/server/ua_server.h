// Layer opcua/server: request dispatch, sessions, limits and maintenance, one file per service set.
//
// The services of the endpoint over the DA kit: discovery, sessions, view,
// attribute and subscription services. Channels hand it their requests; the
// endpoint's timer calls Tick for publishing and timeouts.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kits/da/da.h"
#include "kits/hda/hda.h"
#include "opcua/address_space/ua_address_space.h"
#include "opcua/encoding/ua_limits.h"
#include "opcua/history/ua_history_gate.h"
#include "opcua/server/session_security.h"
#include "opcua/server/ua_budget.h"
#include "opcua/server/ua_session.h"
#include "opcua/transport/ua_channel.h"
#include "platform/mutex.h"

namespace opcua {

using DAClientFactory = std::function<std::unique_ptr<DAClient>()>;
using HDAClientFactory = std::function<std::unique_ptr<HDAClient>()>;

// Random bytes for tokens, nonces and continuation points.
ByteString RandomBytes(std::size_t n);

// A socket the endpoint listens on: its numeric host ("[...]" for IPv6) and port.
struct ListeningSocket {
    std::string host;
    std::uint16_t port = 0;
};

struct ServerConfig {
    DAClientFactory makeClient;  // one DA connection per session
    // History: one HDA connection per session that reads history; none: no
    // variable is historizing.
    HDAClientFactory makeHistoryClient;
    std::uint32_t maxSessions = kMaxSessions;
    std::uint32_t maxSubscriptionsPerSession = kMaxSubscriptionsPerSession;
    std::uint32_t maxPublishRequests = kMaxPublishRequestsPerSession;
    std::uint32_t maxUnactivatedSessionsPerChannel = kMaxUnactivatedSessionsPerChannel;
    double unactivatedSessionTimeoutMs = kUnactivatedSessionTimeoutMs;
    // Monitored items server-wide, a session and a subscription; bytes of
    // queued notification values server-wide.
    MonitoredItemLimits monitoredItems;
    std::size_t maxQueuedNotificationBytes = kMaxQueuedNotificationBytes;
    // Server-wide: history fetches at once, and the line waiting for one.
    HistoryWorkGate::Limits historyWork{kMaxConcurrentHistoryFetches, kMaxWaitingHistoryFetches,
                                        std::chrono::milliseconds(static_cast<int>(kHistoryFetchWaitMs))};
    // How long a Read waits for the first poll of an item no group held.
    std::chrono::milliseconds firstValueWait{5000};
    // How long a read item stays in the session's read group after its last read.
    std::chrono::milliseconds readItemLinger{30000};
    // The range session timeouts are revised into.
    double minSessionTimeoutMs = kMinSessionTimeoutMs;
    double maxSessionTimeoutMs = kMaxSessionTimeoutMs;
    // Who may activate a session; the policies come with each channel.
    IdentityConfig identity;
    // Values a raw history read fetches ahead of its page through the HDA kit,
    // and the values of all nodes of one HistoryRead response.
    std::uint32_t historyBlockValues = kHistoryBlockValues;
    std::uint32_t historyValuesPerResponse = kMaxHistoryValuesPerResponse;
    // Every socket the endpoint listens on, for the discovery URLs.
    std::vector<ListeningSocket> listening;
};

// What is left of one HistoryRead response as its nodes are read.
struct HistoryResponseRoom {
    std::uint32_t values = 0;
    bool turnedAway = false;  // a node found no turn at the history work
};

class UaServer : public ServiceHandler {
public:
    explicit UaServer(ServerConfig config);
    ~UaServer() override;
    UaServer(const UaServer&) = delete;
    UaServer& operator=(const UaServer&) = delete;

    void HandleRequest(UaChannel& channel, std::uint32_t requestId, std::uint32_t typeId,
                       Decoder& body) override;
    void ChannelClosed(UaChannel& channel) override;

    // Publishing, keep-alives, lifetimes and publish timeouts: never waits for the kit.
    void Tick();
    // Session timeouts, expired subscriptions, read items no longer read: the work
    // that calls into the kit (RemoveTag may wait for a polling pass), kept off
    // the publishing timer.
    void Maintain();
    // Closes every session (their DA connections end).
    void CloseAllSessions();

    std::size_t SessionCount() const;
    // Whether a session waits on this channel for a publish response (a quiet
    // channel that does is not idle).
    bool AwaitsPublish(const UaChannel& channel) const;
    // Clients see State Shutdown and the seconds left in ServerStatus from now on.
    void BeginShutdown(std::uint32_t secondsTillShutdown);
    std::size_t MonitoredItemCount() const { return m_itemBudget.Used(); }
    std::size_t QueuedBytesReserved() const { return m_queueBudget.Used(); }
    std::uint32_t Diagnostic(DiagnosticCount which) const;
    // Values the history continuation points of all sessions hold ahead.
    std::size_t HistoryValuesHeld() const { return m_historyBudget.Held(); }
    const HistoryWorkGate& HistoryWork() const { return m_historyGate; }
    std::shared_ptr<const AddressSpace> Space() const;
    // Builds the address space again from the kit's item IDs when they changed.
    void RefreshAddressSpace(DAClient& client) EXCLUDES(m_buildMutex, m_spaceMutex);

private:
    struct Request;
    using SessionPtr = std::shared_ptr<Session>;

    // Discovery (ua_discovery_services.cpp) and sessions (ua_session_services.cpp).
    void GetEndpoints(Request& r);
    void FindServers(Request& r);
    void CreateSession(Request& r);
    void ActivateSession(Request& r);
    void CloseSession(Request& r);
    std::vector<EndpointDescription> Endpoints(const UaChannel& channel,
                                               const std::string& requestedUrl) const;
    ApplicationDescription Application(std::vector<std::string> discoveryUrls) const;
    std::string HostFor(const UaChannel& channel, const std::string& requestedUrl) const;
    SessionPtr FindSession(const NodeId& token);
    void RefreshFromSession(Session& s) EXCLUDES(s.opMutex);
    static bool SessionOnChannel(Session& s, const UaChannel& channel) EXCLUDES(s.publishMutex);
    void DestroySession(const SessionPtr& session);
    bool RoomForSession(const UaChannel& channel) const;
    void RejectSession(Request& r, StatusCode code);
    std::vector<SessionPtr> AllSessions() const;
    void Count(DiagnosticCount which) { m_counts[static_cast<std::size_t>(which)].fetch_add(1); }
    Variant DiagnosticsValue(StatusPart part) const;

    // View (ua_view_services.cpp).
    void Browse(Request& r, Session& s) REQUIRES(s.opMutex);
    void BrowseNext(Request& r, Session& s) REQUIRES(s.opMutex);
    void TranslateBrowsePaths(Request& r, Session& s) REQUIRES(s.opMutex);

    // Attributes (ua_attribute_services.cpp).
    void Read(Request& r, Session& s) REQUIRES(s.opMutex);
    void Write(Request& r, Session& s) REQUIRES(s.opMutex);
    DataValue ReadAttribute(Session& s, const AddressSpace& space, const ReadValueId& item,
                            TimestampsToReturn timestamps) REQUIRES(s.opMutex);
    std::vector<DAItemValue> ReadDaValues(Session& s, const std::vector<std::u16string>& itemIds,
                                          Clock::time_point deadline) REQUIRES(s.opMutex);
    void ExpireReadItems(Session& s) REQUIRES(s.opMutex);
    Variant ServerStatusValue(StatusPart part) const;

    // History (ua_history_service.cpp).
    void HistoryRead(Request& r, Session& s) REQUIRES(s.opMutex);
    HistoryReadResult HistoryReadNode(Session& s, const AddressSpace& space,
                                      const HistoryReadRequest& request, const HistoryReadDetails& details,
                                      std::size_t index, const std::shared_ptr<AtTimeTimes>& times,
                                      HistoryResponseRoom& room) REQUIRES(s.opMutex);
    std::optional<HistoryReadState> NewHistoryRead(const AddressSpace& space,
                                                   const HistoryReadDetails& details, std::size_t index,
                                                   const std::shared_ptr<AtTimeTimes>& times, DWORD hItem,
                                                   StatusCode* why);
    HDAClient* HistoryClient(Session& s) REQUIRES(s.opMutex);
    std::unique_ptr<HDAClient> ConnectForHistoryCatalog() const;
    static std::unique_ptr<HistoryCatalog> ReadHistoryCatalog(HDAClient& hda);
    bool SpaceIsCurrent(std::uint64_t generation, std::uint64_t historyGeneration) const
        REQUIRES(m_spaceMutex);

    // Subscriptions (ua_subscription_services.cpp).
    void CreateSubscription(Request& r, Session& s) REQUIRES(s.opMutex);
    void ModifySubscription(Request& r, Session& s) REQUIRES(s.opMutex);
    void SetPublishingMode(Request& r, Session& s) REQUIRES(s.opMutex);
    void DeleteSubscriptions(Request& r, Session& s) REQUIRES(s.opMutex);
    void CreateMonitoredItems(Request& r, Session& s) REQUIRES(s.opMutex);
    void ModifyMonitoredItems(Request& r, Session& s) REQUIRES(s.opMutex);
    void SetMonitoringMode(Request& r, Session& s) REQUIRES(s.opMutex);
    void DeleteMonitoredItems(Request& r, Session& s) REQUIRES(s.opMutex);
    void Publish(Request& r, Session& s);
    void Republish(Request& r, Session& s);
    void RemoveSubscription(Session& s, std::uint32_t subscriptionId) REQUIRES(s.opMutex);
    // The queue an item gets: as much of the requested size as the budget has.
    std::uint32_t ReserveQueue(MonitoredItem& item, std::uint32_t requested);
    bool TakeItemBudget(MonitoredItem& item, std::uint32_t requestedQueueSize);
    void OnDataChange(Session& s, std::uint32_t subscriptionId, const std::vector<DAItemValue>& changes);
    void PublishSession(Session& s, Clock::time_point now);

    void Dispatch(Request& r);
    void SendFault(Request& r, StatusCode code);
    template <class Response>
    void Send(Request& r, std::uint32_t typeId, Response& response);

    ServerConfig m_config;
    DateTime m_startTime;
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<std::uint32_t> m_secondsTillShutdown{0};
    std::array<std::atomic<std::uint32_t>, kDiagnosticCounts> m_counts{};

    // Before the sessions: their items give their shares back when they go.
    ResourceBudget m_itemBudget{m_config.monitoredItems.serverWide};
    ResourceBudget m_queueBudget{m_config.maxQueuedNotificationBytes};

    mutable Mutex m_sessionsMutex;
    std::unordered_map<NodeId, SessionPtr, NodeIdHash> m_sessions
        GUARDED_BY(m_sessionsMutex);  // by authentication token
    std::uint32_t m_nextSessionId GUARDED_BY(m_sessionsMutex) = 1;
    std::atomic<std::uint32_t> m_nextSubscriptionId{1};
    std::atomic<std::uint32_t> m_nextMonitoredItemId{1};

    HistoryBudget m_historyBudget{kMaxBufferedHistoryValues, m_config.historyBlockValues};
    HistoryWorkGate m_historyGate{m_config.historyWork};

    Mutex m_buildMutex ACQUIRED_BEFORE(m_spaceMutex);  // held for a whole check and build
    mutable Mutex m_spaceMutex;
    std::shared_ptr<const AddressSpace> m_space GUARDED_BY(m_spaceMutex);
    bool m_spaceBuilt GUARDED_BY(m_spaceMutex) = false;
};

}  // namespace opcua
