// A session of one client: its DA connection (so the kit counts it as a DA
// client), its subscriptions, each one a DA group, and the publish requests the
// client has queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kits/da/da.h"
#include "kits/hda/hda.h"
#include "opcua/address_space/ua_address_space.h"
#include "opcua/encoding/ua_services.h"
#include "opcua/history/ua_history_continuations.h"
#include "opcua/server/ua_budget.h"
#include "opcua/server/ua_value_queue.h"
#include "opcua/transport/ua_channel.h"
#include "platform/mutex.h"

namespace opcua {

using Clock = std::chrono::steady_clock;

struct MonitoredItem {
    std::uint32_t id = 0;
    std::uint32_t clientHandle = 0;
    // What it monitors: its index range is always empty, and the encoding is
    // not kept (a DA value has one), so a plant's many items hold only these.
    NodeId nodeId;
    std::uint32_t attributeId = 0;
    bool isDaValue = false;      // the Value of a DA item: fed by the group's data changes
    bool sampledStatus = false;  // a ServerStatus value: sampled by the publish engine
    StatusPart statusPart = StatusPart::Whole;
    DWORD hItem = 0;
    MonitoringMode mode = MonitoringMode::Reporting;
    double samplingInterval = 0;
    std::uint32_t queueSize = 1;
    bool discardOldest = true;
    DataChangeFilter filter;
    bool hasFilter = false;
    TimestampsToReturn timestamps = TimestampsToReturn::Source;
    ValueQueue queue;
    bool inReady = false;  // listed in its subscription's `ready`
    // The item's part of the server's budgets: itself, its queue's places, and
    // the payloads (strings, arrays) of its queued values and of `last`.
    BudgetShare itemShare;
    BudgetShare queueShare;
    BudgetShare payloadShare;
    bool hasLast = false;
    DataValue last;             // the last value queued, for the trigger and deadband
    std::size_t lastBytes = 0;  // of payloadShare, for `last`
    Clock::time_point nextSample{};
};

struct Subscription {
    std::uint32_t id = 0;
    DWORD hGroup = 0;
    double publishingInterval = 0;
    std::uint32_t lifetimeCount = 0;
    std::uint32_t maxKeepAliveCount = 0;
    std::uint32_t maxNotificationsPerPublish = 0;
    bool publishingEnabled = true;
    std::uint8_t priority = 0;
    std::map<std::uint32_t, MonitoredItem> items;
    // The items that may have values to report, in the order they got them, and
    // the items the publish engine samples: a publish cycle looks at these, not
    // at every item. Entries of deleted items are dropped as they are met.
    std::deque<std::uint32_t> ready;
    std::vector<std::uint32_t> sampled;
    std::uint32_t nextSequenceNumber = 1;
    std::deque<NotificationMessage> retransmission;
    BudgetShare retransmissionShare;  // what the kept messages take of the queue budget
    Clock::time_point nextPublish{};
    Clock::time_point lastMoved{};  // when values last moved the publishing cycle
    std::uint32_t keepAliveCounter = 0;
    std::uint32_t lifetimeCounter = 0;
    bool late = false;       // a message was due while no publish request was queued
    bool sentFirst = false;  // the first message (or keep-alive) goes out at once
    bool expired = false;    // lifetime over: removed by the maintenance pass
    std::vector<StatusCode> statusChanges;
};

struct QueuedPublish {
    std::uint32_t requestId = 0;
    std::uint32_t requestHandle = 0;
    std::weak_ptr<UaChannel> channel;
    Clock::time_point deadline{};
    std::vector<StatusCode> ackResults;
};

struct BrowseContinuation {
    std::vector<ReferenceDescription> remaining;
    std::uint32_t maxReferences = 0;
};

struct ReadItem {
    DWORD hItem = 0;
    Clock::time_point lastUsed{};
};

class Session {
public:
    NodeId sessionId;
    NodeId authenticationToken;
    std::string name;
    double timeoutMs = 0;
    std::uint32_t maxResponseMessageSize = 0;
    // The security of the channel that created the session: it is activated on no other.
    std::string_view securityPolicyUri;
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::vector<std::uint8_t> clientCertificate;

    // Taken by every service call of the session (and the DA calls it makes).
    Mutex opMutex ACQUIRED_BEFORE(publishMutex);
    std::unique_ptr<DAClient> da GUARDED_BY(opMutex);
    DWORD readGroup GUARDED_BY(opMutex) = 0;
    std::unordered_map<std::u16string, ReadItem> readItems GUARDED_BY(opMutex);
    std::map<std::string, BrowseContinuation> continuations GUARDED_BY(opMutex);
    std::uint32_t nextContinuation GUARDED_BY(opMutex) = 1;
    // The session's HDA connection, from its first history read on (so the kit
    // counts the session as an HDA client), and its history reads that go on.
    std::unique_ptr<HDAClient> hda GUARDED_BY(opMutex);
    HistoryContinuations historyContinuations GUARDED_BY(opMutex){kMaxHistoryContinuationPoints};

    // Taken briefly by the services, the DA data-change sinks and the publish
    // engine; never held across a DA call. Order: opMutex, then publishMutex.
    Mutex publishMutex;
    bool activated GUARDED_BY(publishMutex) = false;
    bool closed GUARDED_BY(publishMutex) = false;
    std::weak_ptr<UaChannel> channel GUARDED_BY(publishMutex);
    Clock::time_point lastActivity GUARDED_BY(publishMutex){};  // its creation until it is activated
    // A new one with each activation, which may come on any channel.
    ByteString serverNonce GUARDED_BY(publishMutex);
    std::string user GUARDED_BY(publishMutex);  // empty: anonymous
    std::map<std::uint32_t, std::unique_ptr<Subscription>> subscriptions GUARDED_BY(publishMutex);
    std::deque<QueuedPublish> publishQueue GUARDED_BY(publishMutex);
};

}  // namespace opcua
