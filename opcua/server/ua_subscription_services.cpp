// Subscriptions and monitored items. A subscription is a DA group of the
// session's DA connection; a monitored item on the Value of a DA item is an item
// of that group, fed by the group's data changes; the publish engine turns the
// queued values into notification messages for the client's publish requests.
#include <algorithm>
#include <cmath>

#include "opcua/address_space/ua_da_mapping.h"
#include "opcua/server/ua_monitored_queue.h"
#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"
#include "platform/memory.h"

namespace opcua {

namespace {

// A client that asks for a keep-alive count of 0 gets this count instead.
constexpr std::uint32_t kDefaultKeepAliveCount = 10;
// Lower bound for items fed from ServerStatus, applied on top of ReviseSampling when such an item
// is created or modified.
constexpr double kStatusSamplingFloorMs = 100;

// The test is negated so that NaN, which fails any comparison, also lands on the minimum. Written
// as requested < minimum, NaN would slip through to std::min and could end up as the interval.
double RevisePublishingInterval(double requested) {
    if (!(requested >= kMinPublishingIntervalMs)) return kMinPublishingIntervalMs;
    return std::min(requested, kMaxPublishingIntervalMs);
}

// With 0 and 0 requested, the keep-alive count becomes 10 and the lifetime is raised to 30. With
// 20 and 100, both stand if the caps allow. The lifetime is built on the revised keep-alive count,
// so keepAlive has to be settled first.
void ReviseCounts(std::uint32_t requestedKeepAlive, std::uint32_t requestedLifetime, std::uint32_t& keepAlive,
                  std::uint32_t& lifetime) {
    keepAlive =
        requestedKeepAlive == 0 ? kDefaultKeepAliveCount : std::min(requestedKeepAlive, kMaxKeepAliveCount);
    lifetime = std::max(requestedLifetime, keepAlive * 3);
    // The cap comes last and therefore wins over the rule of three keep-alives should the two
    // conflict.
    lifetime = std::min(lifetime, kMaxLifetimeCount);
}

// A negative request means "as fast as the subscription publishes". NaN needs its own test because
// it is not less than 0 and would pass through the clamp unchanged. A request of 0 is not
// negative, so it is raised to the minimum interval.
double ReviseSampling(double requested, double publishingInterval) {
    if (requested < 0 || std::isnan(requested)) requested = publishingInterval;
    return std::clamp(requested, kMinSamplingIntervalMs, kMaxSamplingIntervalMs);
}

// The result is at least 1, and ReserveQueue relies on that when it subtracts the item's first
// place from an unsigned number.
std::uint32_t ReviseQueueSize(std::uint32_t requested) {
    return std::clamp<std::uint32_t>(requested, 1, kMaxQueueSize);
}

// What one queued value costs: the value and its place in the queue.
constexpr std::size_t kQueuedValueBytes = sizeof(DataValue) + 2 * sizeof(void*);
// An item's queue takes at most this part of the free queue budget.
constexpr std::size_t kQueueShareDivisor = 128;

// Checks a requested filter; Good with `out` set, or the per-item failure.
StatusCode CheckFilter(const ExtensionObject& filter, bool isValue, DataChangeFilter& out, bool& hasFilter) {
    // Cleared first so that each early return, good or bad, reports no filter. Only the path
    // through all checks sets it.
    hasFilter = false;
    // No filter at all is a valid request. It returns Good with `out` untouched, so callers must
    // look at hasFilter before using the filter.
    if (filter.encoding == ExtensionObject::Encoding::None && filter.typeId.IsNull()) return status::Good;
    // Filters compare values, so one on any other attribute is refused before its body is decoded.
    if (!isValue) return status::BadFilterNotAllowed;
    if (!DecodeDataChangeFilter(filter, out)) return status::BadMonitoredItemFilterUnsupported;
    // Types above 2 are unknown and invalid. Type 2 is known but refused as unsupported on the
    // next line, so the client can tell the two cases apart.
    if (out.deadbandType > 2) return status::BadDeadbandFilterInvalid;
    if (out.deadbandType == 2) return status::BadMonitoredItemFilterUnsupported;  // no EURange
    // The negated comparison rejects NaN along with negative deadbands. A deadband of 0 is
    // accepted.
    if (out.deadbandType == 1 && !(out.deadbandValue >= 0)) return status::BadDeadbandFilterInvalid;
    hasFilter = true;
    return status::Good;
}

// The publishing cycle follows the values: new values that would wait more
// than half an interval for the next cycle go out at the engine's next tick,
// and the cycle goes on from there. Polled once an interval, a database's
// values then go out as they come, where a cycle that happened to fall just
// before each pass made every value wait almost a whole interval. The cycle
// moves at most once an interval, so a message comes early at most that often.
void FollowTheData(Subscription& sub) {
    if (!sub.publishingEnabled) return;
    const Clock::time_point now = Clock::now();
    const Clock::duration interval = Millis(sub.publishingInterval);
    // With an interval of 1000 ms, a cycle due in 800 ms is pulled forward to now if the last move
    // was 1000 ms ago or more. A cycle due in 500 ms or less stays where it is, and so does one
    // that was moved 300 ms ago.
    if (sub.nextPublish - now <= interval / 2 || now - sub.lastMoved < interval) return;
    sub.nextPublish = now;
    sub.lastMoved = now;
}

// The mode is cast to its number because a decoded enum can hold values outside its named ones.
// Only 0 to 2 pass.
bool ValidMode(MonitoringMode mode) {
    auto m = static_cast<std::int32_t>(mode);
    return m >= 0 && m <= 2;
}

}  // namespace

// ------------------------------------------------------------------ subscriptions

void UaServer::CreateSubscription(Request& r, Session& s) {
    CreateSubscriptionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    {
        MutexLock lock(s.publishMutex);
        if (s.subscriptions.size() >= m_config.maxSubscriptionsPerSession)
            return SendFault(r, status::BadTooManySubscriptions);
    }
    if (!s.da) return SendFault(r, status::BadResourceUnavailable);
    auto sub = std::make_unique<Subscription>();
    sub->id = m_nextSubscriptionId++;
    sub->retransmissionShare = BudgetShare(&m_queueBudget);
    sub->publishingInterval = RevisePublishingInterval(request.requestedPublishingInterval);
    ReviseCounts(request.requestedMaxKeepAliveCount, request.requestedLifetimeCount, sub->maxKeepAliveCount,
                 sub->lifetimeCount);
    // 0 means the client sets no limit, so the server's own maximum applies. Other numbers can
    // only lower it.
    sub->maxNotificationsPerPublish =
        request.maxNotificationsPerPublish == 0
            ? kMaxNotificationsPerPublish
            : std::min(request.maxNotificationsPerPublish, kMaxNotificationsPerPublish);
    sub->publishingEnabled = request.publishingEnabled;
    sub->priority = request.priority;
    // ReviseCounts has replaced a requested 0 by the default, so the subtraction does not start
    // from 0. With a maximum of 10 the counter starts at 9, one step short of a keep-alive.
    sub->keepAliveCounter = sub->maxKeepAliveCount - 1;  // the first cycle sends a keep-alive
    sub->nextPublish = Clock::now() + Millis(sub->publishingInterval);
    sub->lastMoved = Clock::now();  // a new subscription keeps its first cycle

    DWORD hGroup = 0, revised = 0;
    // The group is added before the subscription is filed, so a failure here leaves nothing in the
    // session to undo. The revised rate is not used: the client is told the publishing interval
    // computed above.
    HRESULT hr = s.da->AddGroup(u"", static_cast<DWORD>(sub->publishingInterval), true, &hGroup, &revised);
    if (FAILED(hr)) return SendFault(r, status::BadResourceUnavailable);
    sub->hGroup = hGroup;
    // Copied out because `sub` is moved into the map below and is null afterwards, while the sink
    // and the response still need the id.
    std::uint32_t id = sub->id;
    {
        MutexLock lock(s.publishMutex);
        s.subscriptions.emplace(id, std::move(sub));
    }
    Count(DiagnosticCount::CumulatedSubscription);
    Count(DiagnosticCount::CurrentSubscription);
    Session* session = &s;  // the sink ends before the session's DA connection does
    // The sink carries the subscription's id rather than a pointer to it. OnDataChange looks the
    // id up under the lock, so a change that arrives after the subscription has left the map is
    // dropped.
    s.da->SetDataChangeSink(hGroup, [this, session, id](DWORD, const std::vector<DAItemValue>& changes) {
        OnDataChange(*session, id, changes);
    });

    CreateSubscriptionResponse response;
    {
        // The map owns the subscription by now, so its revised values are read back under the
        // mutex that guards them.
        MutexLock lock(s.publishMutex);
        const Subscription& created = *s.subscriptions.at(id);
        response.subscriptionId = id;
        response.revisedPublishingInterval = created.publishingInterval;
        response.revisedLifetimeCount = created.lifetimeCount;
        response.revisedMaxKeepAliveCount = created.maxKeepAliveCount;
    }
    Send(r, encoding_id::CreateSubscriptionResponse, response);
}

// Changes are made in place under publishMutex, and the response is filled in the same locked
// block so that it matches what was stored. The enabled state is left alone; SetPublishingMode
// changes that.
void UaServer::ModifySubscription(Request& r, Session& s) {
    ModifySubscriptionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    ModifySubscriptionResponse response;
    {
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        Subscription& sub = *it->second;
        sub.publishingInterval = RevisePublishingInterval(request.requestedPublishingInterval);
        ReviseCounts(request.requestedMaxKeepAliveCount, request.requestedLifetimeCount,
                     sub.maxKeepAliveCount, sub.lifetimeCount);
        sub.maxNotificationsPerPublish =
            request.maxNotificationsPerPublish == 0
                ? kMaxNotificationsPerPublish
                : std::min(request.maxNotificationsPerPublish, kMaxNotificationsPerPublish);
        sub.priority = request.priority;
        // The cycle restarts from now with the new interval, so a publish time computed from the
        // old, perhaps much longer, interval does not linger.
        sub.nextPublish = Clock::now() + Millis(sub.publishingInterval);
        response.revisedPublishingInterval = sub.publishingInterval;
        response.revisedLifetimeCount = sub.lifetimeCount;
        response.revisedMaxKeepAliveCount = sub.maxKeepAliveCount;
    }
    Send(r, encoding_id::ModifySubscriptionResponse, response);
}

void UaServer::SetPublishingMode(Request& r, Session& s) {
    SetPublishingModeRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.subscriptionIds.empty()) return SendFault(r, status::BadNothingToDo);
    StatusListResponse response;
    MutexLock lock(s.publishMutex);
    // Results match the requested ids by position. An unknown id gets its own failure and the
    // remaining ids are still handled.
    for (std::uint32_t id : request.subscriptionIds) {
        auto it = s.subscriptions.find(id);
        if (it == s.subscriptions.end()) {
            response.results.push_back(status::BadSubscriptionIdInvalid);
            continue;
        }
        it->second->publishingEnabled = request.publishingEnabled;
        response.results.push_back(status::Good);
    }
    Send(r, encoding_id::SetPublishingModeResponse, response);
}

// Takes the subscription out of the map under the lock, then does the slow work outside it:
// removing the DA group and answering publish requests that no longer have a subscription to serve
// them. An unknown id is ignored.
void UaServer::RemoveSubscription(Session& s, std::uint32_t subscriptionId) {
    std::unique_ptr<Subscription> sub;
    std::deque<QueuedPublish> orphans;
    {
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(subscriptionId);
        if (it == s.subscriptions.end()) return;
        // Ownership moves to the local pointer, which keeps the subscription and its group handle
        // alive until the group is gone, while other threads no longer find it in the map.
        sub = std::move(it->second);
        s.subscriptions.erase(it);
        m_counts[static_cast<std::size_t>(DiagnosticCount::CurrentSubscription)].fetch_sub(1);
        // With the last subscription gone, no notification can answer the waiting publish
        // requests. They are swapped out under the lock, so each is answered here and cannot be
        // picked up from the queue as well.
        if (s.subscriptions.empty()) orphans.swap(s.publishQueue);
    }
    // Removing the group removes its items (RemoveTag) and waits for its sink.
    if (s.da) s.da->RemoveGroup(sub->hGroup);
    for (QueuedPublish& p : orphans) {
        // The queue holds only a weak reference to the channel. If the channel has closed in the
        // meantime, there is nobody to answer and the request is dropped.
        auto channel = p.channel.lock();
        if (!channel) continue;
        // The fault is built by hand from the stored ids, since these publish requests arrived
        // earlier and are not the request being served now.
        ResponseHeader header;
        header.timestamp = UaNow();
        header.requestHandle = p.requestHandle;
        header.serviceResult = status::BadNoSubscription;
        std::vector<std::uint8_t> body;
        Encoder e(body);
        Encode(e, header);
        channel->SendResponse(p.requestId, p.requestHandle, encoding_id::ServiceFault, body);
    }
}

void UaServer::DeleteSubscriptions(Request& r, Session& s) {
    DeleteSubscriptionsRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.subscriptionIds.empty()) return SendFault(r, status::BadNothingToDo);
    StatusListResponse response;
    for (std::uint32_t id : request.subscriptionIds) {
        bool known = false;
        {
            // The lock covers only the lookup and is released before RemoveSubscription, which
            // takes the same mutex itself. If an id is listed twice, the first entry removes it
            // and the second reports BadSubscriptionIdInvalid.
            MutexLock lock(s.publishMutex);
            known = s.subscriptions.count(id) != 0;
        }
        if (known) RemoveSubscription(s, id);
        response.results.push_back(known ? status::Good : status::BadSubscriptionIdInvalid);
    }
    Send(r, encoding_id::DeleteSubscriptionsResponse, response);
}

// ------------------------------------------------------------------ monitored items

// The first value of every queue is part of the item (bounded by the item
// budget); the places beyond it come from the queue budget, each item taking
// at most a small part of what is free, so that queue sizes are revised down
// as the budget fills rather than items refused.
std::uint32_t UaServer::ReserveQueue(MonitoredItem& item, std::uint32_t requested) {
    // A share that already holds places is kept, so that modifying an item adjusts its reservation
    // instead of starting a second one.
    if (item.queueShare.Held() == 0) item.queueShare = BudgetShare(&m_queueBudget);
    // Used is capped at the capacity before subtracting, as the unsigned difference would
    // otherwise wrap to a huge number if use ever exceeded it.
    const std::size_t free =
        m_queueBudget.Capacity() - std::min(m_queueBudget.Capacity(), m_queueBudget.Used());
    // What the item already holds counts as free for this item, so asking again for the same queue
    // is not penalised for its own places. With 12,800 bytes free and none held, the share is 100
    // bytes.
    const std::size_t fairShare = (free + item.queueShare.Held()) / kQueueShareDivisor;
    // The division and multiplication round the share down to whole places. If a place cost 40
    // bytes, a share of 100 would pay for 2, so a requested queue of 10, which wants 9 extra
    // places, would be cut to 2.
    const std::size_t wanted =
        std::min<std::size_t>(std::size_t{ReviseQueueSize(requested) - 1} * kQueuedValueBytes,
                              fairShare / kQueuedValueBytes * kQueuedValueBytes);
    const std::size_t held = item.queueShare.Reserve(wanted, 0);
    // The leading 1 is the item's own first value, which needs no queue budget. An item granted
    // nothing still has a queue of size 1.
    return 1 + static_cast<std::uint32_t>(held / kQueuedValueBytes);
}

// The item's place in the server's item budget, and its queue; false (and
// nothing held) when the budget of items is spent.
bool UaServer::TakeItemBudget(MonitoredItem& item, std::uint32_t requestedQueueSize) {
    item.itemShare = BudgetShare(&m_itemBudget);
    item.payloadShare = BudgetShare(&m_queueBudget);
    // This is the only refusal. A short queue budget merely shrinks the queue size set below.
    if (item.itemShare.Reserve(1, 1) == 0) return false;
    item.queueSize = ReserveQueue(item, requestedQueueSize);
    return true;
}

// Works in phases: take the subscription's figures under the lock, check and build the items
// without it, set the group's rate, file the items under the lock, then add the DA items to the
// group. An item that fails has its own result and does not stop the others.
void UaServer::CreateMonitoredItems(Request& r, Session& s) {
    CreateMonitoredItemsRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.timestampsToReturn < 0 || request.timestampsToReturn > 3)
        return SendFault(r, status::BadTimestampsToReturnInvalid);
    if (request.itemsToCreate.empty()) return SendFault(r, status::BadNothingToDo);
    if (request.itemsToCreate.size() > kMaxMonitoredItemsPerCall)
        return SendFault(r, status::BadTooManyOperations);
    auto space = Space();
    auto timestamps = static_cast<TimestampsToReturn>(request.timestampsToReturn);

    DWORD hGroup = 0;
    double publishingInterval = 0;
    std::size_t existing = 0;
    std::size_t sessionRoom = 0;
    {
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        hGroup = it->second->hGroup;
        publishingInterval = it->second->publishingInterval;
        existing = it->second->items.size();
        std::size_t inSession = 0;
        for (const auto& [id, sub] : s.subscriptions) inSession += sub->items.size();
        // The session's own bound, whatever its subscriptions hold each.
        const std::size_t perSession = m_config.monitoredItems.PerSession();
        // Compared before subtracting, since the unsigned difference would wrap if the session
        // were already over its bound.
        sessionRoom = inSession >= perSession ? 0 : perSession - inSession;
    }

    CreateMonitoredItemsResponse response;
    response.results.resize(request.itemsToCreate.size());
    std::vector<MonitoredItem> created;
    std::vector<std::size_t> createdIndex;
    double fastestDa = kMaxSamplingIntervalMs;
    for (std::size_t i = 0; i < request.itemsToCreate.size(); ++i) {
        const MonitoredItemCreateRequest& req = request.itemsToCreate[i];
        MonitoredItemCreateResult& result = response.results[i];
        const Node* node = space->Find(req.itemToMonitor.nodeId);
        auto attribute = static_cast<AttributeId>(req.itemToMonitor.attributeId);
        bool isValue = attribute == AttributeId::Value;
        MonitoredItem item;
        // The order of these tests decides which status the client sees. It also keeps
        // TakeItemBudget last among the limits, so nothing is reserved for an item that fails an
        // earlier test.
        if (!node) {
            result.statusCode = status::BadNodeIdUnknown;
        } else if (attribute < AttributeId::NodeId || attribute > AttributeId::Historizing ||
                   (isValue && node->nodeClass != NodeClass::Variable &&
                    node->nodeClass != NodeClass::VariableType)) {
            result.statusCode = status::BadAttributeIdInvalid;
        } else if (!ValidMode(req.monitoringMode)) {
            result.statusCode = status::BadMonitoringModeInvalid;
        } else if (!req.itemToMonitor.indexRange.empty()) {
            result.statusCode = status::BadIndexRangeNoData;
        } else if (existing + created.size() >= m_config.monitoredItems.perSubscription ||
                   created.size() >= sessionRoom ||
                   !TakeItemBudget(item, req.requestedParameters.queueSize)) {
            result.statusCode = status::BadTooManyMonitoredItems;
        } else {
            result.statusCode =
                CheckFilter(req.requestedParameters.filter, isValue, item.filter, item.hasFilter);
        }
        // Failed items stop here, before an id is drawn, and so are missing from `created`.
        if (result.statusCode != status::Good) continue;

        item.id = m_nextMonitoredItemId++;
        item.clientHandle = req.requestedParameters.clientHandle;
        item.nodeId = req.itemToMonitor.nodeId;
        item.attributeId = req.itemToMonitor.attributeId;
        item.mode = req.monitoringMode;
        item.discardOldest = req.requestedParameters.discardOldest;
        item.timestamps = timestamps;
        item.samplingInterval = ReviseSampling(req.requestedParameters.samplingInterval, publishingInterval);
        item.isDaValue = isValue && node->source == ValueSource::DaItem;
        if (item.isDaValue) {
            fastestDa = std::min(fastestDa, item.samplingInterval);
        } else if (isValue && node->source == ValueSource::ServerStatus) {
            item.sampledStatus = true;
            item.statusPart = node->statusPart;
            item.samplingInterval = std::max(item.samplingInterval, kStatusSamplingFloorMs);
        }
        // DA items get their values from the group's data changes. The others need a first value
        // here, as no group feeds them. The item is not in a subscription yet, so it is queued on
        // the item alone and MarkReady is called once it is filed.
        if (!item.isDaValue) {
            // Values outside the kit are sampled now (and ServerStatus again by the publish engine).
            Enqueue(item, ReadAttribute(s, *space, req.itemToMonitor, timestamps));
            item.nextSample = Clock::now() + Millis(item.samplingInterval);
        }
        result.monitoredItemId = item.id;
        result.revisedSamplingInterval = item.samplingInterval;
        result.revisedQueueSize = item.queueSize;
        created.push_back(std::move(item));
        // `created` skips failed items, so its positions differ from those in the request. If item
        // 0 fails and item 1 succeeds, created[0] belongs to results[1].
        createdIndex.push_back(i);
    }

    // The group's rate follows the fastest sampling interval asked for its DA items.
    std::vector<DAItemDef> defs;
    std::vector<std::size_t> defItem;
    for (std::size_t k = 0; k < created.size(); ++k) {
        if (!created[k].isDaValue) continue;
        const Node* node = space->Find(created[k].nodeId);
        DAItemDef def;
        def.itemID = node->ItemId();
        // The DA side gets the server's item id as its handle, not the handle chosen by the
        // client. OnDataChange uses it as the key into the subscription's items.
        def.clientHandle = created[k].id;
        // Both sampling and reporting need the DA item active; only Disabled turns it off.
        def.active = created[k].mode != MonitoringMode::Disabled;
        defs.push_back(def);
        defItem.push_back(k);
    }
    if (!defs.empty() && s.da) {
        DWORD revised = 0;
        // A group has one rate for its items. If two items ask for 250 and 1000 ms and the group
        // settles on 500, both report 500. If the call fails or revises to 0, the intervals
        // computed above stand.
        if (SUCCEEDED(s.da->SetGroupRate(hGroup, static_cast<DWORD>(fastestDa), &revised)) && revised != 0)
            for (std::size_t k : defItem) {
                created[k].samplingInterval = revised;
                response.results[createdIndex[k]].revisedSamplingInterval = revised;
            }
    }
    // Filed before the kit adds them: the first data change may come at once.
    {
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        // The lock was released since the first lookup, so the subscription may have been deleted
        // meanwhile and has to be looked up again.
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        Subscription& sub = *it->second;
        for (MonitoredItem& item : created) {
            MonitoredItem& filed = sub.items.emplace(item.id, std::move(item)).first->second;
            if (filed.sampledStatus) sub.sampled.push_back(filed.id);
            MarkReady(sub, filed);
        }
    }
    if (!defs.empty()) {
        std::vector<DAItemResult> results;
        // Called without publishMutex, because data changes for these items go through
        // OnDataChange, which needs it.
        if (s.da) s.da->AddItems(hGroup, defs, &results);
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        for (std::size_t j = 0; j < defs.size(); ++j) {
            // A missing result counts as a failure. That also covers a session without a DA
            // connection, where `results` stays empty.
            HRESULT error = j < results.size() ? results[j].error : E_FAIL;
            std::size_t k = defItem[j];
            if (SUCCEEDED(error)) {
                // The handle is known only now. Until it is set, SetMonitoringMode and
                // DeleteMonitoredItems see 0 and leave the DA item out of their calls.
                if (it != s.subscriptions.end()) it->second->items[created[k].id].hItem = results[j].hItem;
                continue;
            }
            MonitoredItemCreateResult& result = response.results[createdIndex[k]];
            // The result already carries an id and revised values from the build phase. It is
            // reset so the client receives only the failure, and the item filed earlier is taken
            // out again below.
            result = MonitoredItemCreateResult{};
            result.statusCode = HResultToStatusCode(error);
            if (it != s.subscriptions.end()) it->second->items.erase(created[k].id);
        }
    }
    Send(r, encoding_id::CreateMonitoredItemsResponse, response);
    ReturnFreeMemoryToSystem();
}

// Items are changed one by one under the lock, each with its own result. The group's rate is set
// afterwards, outside the lock, and the rate it settles on replaces the interval in the results of
// the DA items.
void UaServer::ModifyMonitoredItems(Request& r, Session& s) {
    ModifyMonitoredItemsRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.timestampsToReturn < 0 || request.timestampsToReturn > 3)
        return SendFault(r, status::BadTimestampsToReturnInvalid);
    if (request.itemsToModify.empty()) return SendFault(r, status::BadNothingToDo);
    if (request.itemsToModify.size() > kMaxMonitoredItemsPerCall)
        return SendFault(r, status::BadTooManyOperations);
    ModifyMonitoredItemsResponse response;
    DWORD hGroup = 0;
    double fastestDa = kMaxSamplingIntervalMs;
    std::vector<std::size_t> daResults;
    {
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        Subscription& sub = *it->second;
        hGroup = sub.hGroup;
        for (const MonitoredItemModifyRequest& req : request.itemsToModify) {
            MonitoredItemModifyResult result;
            auto found = sub.items.find(req.monitoredItemId);
            if (found == sub.items.end()) {
                result.statusCode = status::BadMonitoredItemIdInvalid;
                response.results.push_back(result);
                continue;
            }
            MonitoredItem& item = found->second;
            // The filter is checked into locals because CheckFilter may write to its output and
            // still fail. A refused request thus leaves the item entirely as it was.
            DataChangeFilter filter;
            bool hasFilter = false;
            bool isValue = item.attributeId == static_cast<std::uint32_t>(AttributeId::Value);
            result.statusCode = CheckFilter(req.requestedParameters.filter, isValue, filter, hasFilter);
            if (result.statusCode == status::Good) {
                item.clientHandle = req.requestedParameters.clientHandle;
                item.filter = filter;
                item.hasFilter = hasFilter;
                item.discardOldest = req.requestedParameters.discardOldest;
                item.queueSize = ReserveQueue(item, req.requestedParameters.queueSize);
                // Trimmed to the revised size rather than the requested one, as ReserveQueue may
                // have granted fewer places.
                TrimQueue(item, item.queueSize);
                item.timestamps = static_cast<TimestampsToReturn>(request.timestampsToReturn);
                item.samplingInterval =
                    ReviseSampling(req.requestedParameters.samplingInterval, sub.publishingInterval);
                if (item.sampledStatus)
                    item.samplingInterval = std::max(item.samplingInterval, kStatusSamplingFloorMs);
                if (item.isDaValue) {
                    fastestDa = std::min(fastestDa, item.samplingInterval);
                    // Taken before the result is pushed, so the current size is the position this
                    // result is about to get.
                    daResults.push_back(response.results.size());
                }
                result.revisedSamplingInterval = item.samplingInterval;
                result.revisedQueueSize = item.queueSize;
            }
            response.results.push_back(result);
        }
    }
    if (!daResults.empty() && s.da) {
        DWORD revised = 0;
        if (SUCCEEDED(s.da->SetGroupRate(hGroup, static_cast<DWORD>(fastestDa), &revised)) && revised != 0)
            for (std::size_t k : daResults) response.results[k].revisedSamplingInterval = revised;
    }
    Send(r, encoding_id::ModifyMonitoredItemsResponse, response);
}

// Modes are changed and DA handles gathered under the lock; the DA call follows once it is
// released. Unknown ids get their own failure.
void UaServer::SetMonitoringMode(Request& r, Session& s) {
    SetMonitoringModeRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (!ValidMode(request.monitoringMode)) return SendFault(r, status::BadMonitoringModeInvalid);
    if (request.monitoredItemIds.empty()) return SendFault(r, status::BadNothingToDo);
    StatusListResponse response;
    DWORD hGroup = 0;
    std::vector<DWORD> handles;
    {
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        hGroup = it->second->hGroup;
        for (std::uint32_t id : request.monitoredItemIds) {
            auto found = it->second->items.find(id);
            if (found == it->second->items.end()) {
                response.results.push_back(status::BadMonitoredItemIdInvalid);
                continue;
            }
            MonitoredItem& item = found->second;
            // A disabled item drops its queued values, so old ones are not published after it is
            // enabled again.
            if (request.monitoringMode == MonitoringMode::Disabled) {
                ForgetValues(item);
            }
            item.mode = request.monitoringMode;
            // Comes after the mode is set, so that readiness is judged by the new mode and the
            // values left in the queue.
            MarkReady(*it->second, item);
            // A handle of 0 means the DA side has not yet reported one, so there is nothing to
            // pass on.
            if (item.isDaValue && item.hItem != 0) handles.push_back(item.hItem);
            response.results.push_back(status::Good);
        }
    }
    if (!handles.empty() && s.da) {
        std::vector<HRESULT> errors;
        s.da->SetItemsActive(hGroup, handles, request.monitoringMode != MonitoringMode::Disabled, &errors);
    }
    Send(r, encoding_id::SetMonitoringModeResponse, response);
}

// Items leave the map first, under the lock, and the DA group afterwards. A change that still
// arrives in between finds no item in OnDataChange and is skipped. An id listed twice succeeds
// once and is then reported as invalid.
void UaServer::DeleteMonitoredItems(Request& r, Session& s) {
    DeleteMonitoredItemsRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.monitoredItemIds.empty()) return SendFault(r, status::BadNothingToDo);
    StatusListResponse response;
    DWORD hGroup = 0;
    std::vector<DWORD> handles;
    {
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        hGroup = it->second->hGroup;
        for (std::uint32_t id : request.monitoredItemIds) {
            auto found = it->second->items.find(id);
            if (found == it->second->items.end()) {
                response.results.push_back(status::BadMonitoredItemIdInvalid);
                continue;
            }
            // The handle has to be saved before the erase, which destroys the item and invalidates
            // the iterator.
            if (found->second.isDaValue && found->second.hItem != 0) handles.push_back(found->second.hItem);
            it->second->items.erase(found);
            response.results.push_back(status::Good);
        }
    }
    if (!handles.empty() && s.da) {
        std::vector<HRESULT> errors;
        s.da->RemoveItems(hGroup, handles, &errors);
    }
    Send(r, encoding_id::DeleteMonitoredItemsResponse, response);
}

// The data change sink of each subscription's group ends up here. The whole batch is queued under
// publishMutex, so the map and the items cannot change while it is being worked through.
void UaServer::OnDataChange(Session& s, std::uint32_t subscriptionId,
                            const std::vector<DAItemValue>& changes) {
    // Read once, so all values of one batch are converted with the same server time.
    DateTime now = UaNow();
    MutexLock lock(s.publishMutex);
    auto it = s.subscriptions.find(subscriptionId);
    if (it == s.subscriptions.end()) return;
    Subscription& sub = *it->second;
    for (const DAItemValue& change : changes) {
        auto found = sub.items.find(change.clientHandle);
        if (found == sub.items.end()) continue;
        MonitoredItem& item = found->second;
        // Changes already under way when an item was disabled can still arrive; they are dropped
        // here so that the cleared queue stays empty.
        if (!item.isDaValue || item.mode == MonitoringMode::Disabled) continue;
        // A failed read is queued too, as a value made from its status alone, so the client learns
        // of the error instead of seeing the old value stand.
        DataValue v = FAILED(change.error) ? DataValue::OfStatus(HResultToStatusCode(change.error))
                                           : DaValueToDataValue(change.value, change.quality,
                                                                change.timeStamp, item.timestamps, now);
        Enqueue(sub, item, std::move(v));
    }
    // The cycle is moved only if some item has something to publish. Changes that were all skipped
    // leave the schedule alone.
    if (!sub.ready.empty()) FollowTheData(sub);
}

}  // namespace opcua
