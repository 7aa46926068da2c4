// The services of the endpoint over the DA kit: discovery, sessions, view,
// attribute and subscription services. Channels hand it their requests; the
// endpoint's timer calls Tick for publishing and timeouts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kits/da_client.h"
#include "kits/hda_client.h"
#include "kits/opcua/ua_address_space.h"
#include "kits/opcua/ua_channel.h"
#include "kits/opcua/ua_limits.h"
#include "kits/opcua/ua_session.h"

namespace opcua {

using DAClientFactory = std::function<std::unique_ptr<DAClient>()>;
using HDAClientFactory = std::function<std::unique_ptr<HDAClient>()>;

// Random bytes for tokens, nonces and continuation points.
ByteString RandomBytes(std::size_t n);

struct ServerConfig {
    DAClientFactory makeClient;  // one DA connection per session
    // History: one HDA connection per session that reads history; none: no
    // variable is historizing.
    HDAClientFactory makeHistoryClient;
    std::uint32_t maxSessions = kMaxSessions;
    std::uint32_t maxSubscriptionsPerSession = kMaxSubscriptionsPerSession;
    std::uint32_t maxMonitoredItemsPerSubscription = kMaxMonitoredItemsPerSubscription;
    std::uint32_t maxPublishRequests = kMaxPublishRequestsPerSession;
    // How long a Read waits for the first poll of an item no group held.
    std::chrono::milliseconds firstValueWait{5000};
    // How long a read item stays in the session's read group after its last read.
    std::chrono::milliseconds readItemLinger{30000};
    // The range session timeouts are revised into.
    double minSessionTimeoutMs = kMinSessionTimeoutMs;
    double maxSessionTimeoutMs = kMaxSessionTimeoutMs;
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
    // Values the history continuation points of all sessions hold ahead.
    std::size_t HistoryValuesHeld() const { return kMaxBufferedHistoryValues - m_historyBudget.Free(); }
    std::shared_ptr<const AddressSpace> Space() const;
    // Builds the address space again from the kit's item IDs when they changed.
    void RefreshAddressSpace(DAClient& client);

private:
    struct Request;
    using SessionPtr = std::shared_ptr<Session>;

    // Discovery and sessions (ua_server.cpp).
    void GetEndpoints(Request& r);
    void FindServers(Request& r);
    void CreateSession(Request& r);
    void ActivateSession(Request& r);
    void CloseSession(Request& r);
    std::vector<EndpointDescription> Endpoints(const UaChannel& channel,
                                               const std::string& requestedUrl) const;
    ApplicationDescription Application(const std::string& endpointUrl) const;
    SessionPtr FindSession(const NodeId& token);
    void DestroySession(const SessionPtr& session);

    // View (ua_view_services.cpp).
    void Browse(Request& r, Session& s);
    void BrowseNext(Request& r, Session& s);
    void TranslateBrowsePaths(Request& r, Session& s);

    // Attributes (ua_attribute_services.cpp).
    void Read(Request& r, Session& s);
    void Write(Request& r, Session& s);
    DataValue ReadAttribute(Session& s, const AddressSpace& space, const ReadValueId& item,
                            TimestampsToReturn timestamps);
    std::vector<DAItemValue> ReadDaValues(Session& s, const std::vector<std::u16string>& itemIds,
                                          Clock::time_point deadline);
    void ExpireReadItems(Session& s);
    Variant ServerStatusValue(StatusPart part) const;

    // History (ua_history_service.cpp).
    void HistoryRead(Request& r, Session& s);
    HistoryReadResult HistoryReadNode(Session& s, const AddressSpace& space,
                                      const HistoryReadRequest& request, const HistoryReadDetails& details,
                                      std::size_t index,
                                      const std::shared_ptr<const std::vector<DateTime>>& times,
                                      std::uint32_t& budget);
    std::unique_ptr<HistoryReadState> NewHistoryRead(
        const AddressSpace& space, const Node& node, const HistoryReadDetails& details, std::size_t index,
        const std::shared_ptr<const std::vector<DateTime>>& times, StatusCode* why);
    HDAClient* HistoryClient(Session& s);
    std::unique_ptr<HistoryCatalog> ReadHistoryCatalog() const;

    // Subscriptions (ua_subscription_services.cpp).
    void CreateSubscription(Request& r, Session& s);
    void ModifySubscription(Request& r, Session& s);
    void SetPublishingMode(Request& r, Session& s);
    void DeleteSubscriptions(Request& r, Session& s);
    void CreateMonitoredItems(Request& r, Session& s);
    void ModifyMonitoredItems(Request& r, Session& s);
    void SetMonitoringMode(Request& r, Session& s);
    void DeleteMonitoredItems(Request& r, Session& s);
    void Publish(Request& r, Session& s);
    void Republish(Request& r, Session& s);
    void RemoveSubscription(Session& s, std::uint32_t subscriptionId);
    void OnDataChange(Session& s, std::uint32_t subscriptionId, const std::vector<DAItemValue>& changes);
    void PublishSession(Session& s, Clock::time_point now);

    void Dispatch(Request& r);
    void SendFault(Request& r, StatusCode code);
    template <class Response>
    void Send(Request& r, std::uint32_t typeId, Response& response);

    ServerConfig m_config;
    DateTime m_startTime;

    mutable std::mutex m_sessionsMutex;
    std::unordered_map<NodeId, SessionPtr, NodeIdHash> m_sessions;  // by authentication token
    std::uint32_t m_nextSessionId = 1;
    std::atomic<std::uint32_t> m_nextSubscriptionId{1};
    std::atomic<std::uint32_t> m_nextMonitoredItemId{1};

    HistoryBudget m_historyBudget{kMaxBufferedHistoryValues};

    mutable std::mutex m_spaceMutex;
    std::shared_ptr<const AddressSpace> m_space;
    bool m_spaceBuilt = false;
};

}  // namespace opcua
