// Subscriptions and monitored items. A subscription is a DA group of the
// session's DA connection; a monitored item on the Value of a DA item is an item
// of that group, fed by the group's data changes; the publish engine turns the
// queued values into notification messages for the client's publish requests.
#include <algorithm>
#include <cmath>

#include "kits/opcua/ua_da_mapping.h"
#include "kits/opcua/ua_server.h"
#include "kits/opcua/ua_server_request.h"

namespace opcua {

namespace {

constexpr std::uint32_t kDefaultKeepAliveCount = 10;
constexpr double kStatusSamplingFloorMs = 100;
constexpr StatusCode kOverflowBits = 0x00000480;  // InfoType DataValue + Overflow

double RevisePublishingInterval(double requested) {
    if (!(requested >= kMinPublishingIntervalMs)) return kMinPublishingIntervalMs;
    return std::min(requested, kMaxPublishingIntervalMs);
}

void ReviseCounts(std::uint32_t requestedKeepAlive, std::uint32_t requestedLifetime, std::uint32_t& keepAlive,
                  std::uint32_t& lifetime) {
    keepAlive =
        requestedKeepAlive == 0 ? kDefaultKeepAliveCount : std::min(requestedKeepAlive, kMaxKeepAliveCount);
    lifetime = std::max(requestedLifetime, keepAlive * 3);
    lifetime = std::min(lifetime, kMaxLifetimeCount);
}

double ReviseSampling(double requested, double publishingInterval) {
    if (requested < 0 || std::isnan(requested)) requested = publishingInterval;
    return std::clamp(requested, kMinSamplingIntervalMs, kMaxSamplingIntervalMs);
}

std::uint32_t ReviseQueueSize(std::uint32_t requested) {
    return std::clamp<std::uint32_t>(requested, 1, kMaxQueueSize);
}

Clock::duration Millis(double ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

bool SameValue(const DataValue& a, const DataValue& b) {
    if (a.hasValue != b.hasValue) return false;
    if (!a.hasValue) return true;
    if (a.value.type != b.value.type || a.value.isArray || b.value.isArray)
        return a.value.type == b.value.type;
    return a.value.scalar == b.value.scalar;
}

// Whether a new value passes the item's trigger and deadband against the last one.
bool Reportable(const MonitoredItem& item, const DataValue& v) {
    if (!item.hasLast) return true;
    const DataValue& last = item.last;
    if (v.status != last.status) return true;
    DataChangeTrigger trigger = item.hasFilter ? item.filter.trigger : DataChangeTrigger::StatusValue;
    if (trigger == DataChangeTrigger::Status) return false;
    bool valueChanged = !SameValue(v, last);
    if (valueChanged && item.hasFilter && item.filter.deadbandType == 1 && v.hasValue && last.hasValue) {
        double delta = std::fabs(ScalarAsDouble(v.value.scalar) - ScalarAsDouble(last.value.scalar));
        valueChanged = delta > item.filter.deadbandValue;
    }
    if (valueChanged) return true;
    return trigger == DataChangeTrigger::StatusValueTimestamp &&
           (v.sourceTimestamp != last.sourceTimestamp || v.hasSourceTimestamp != last.hasSourceTimestamp);
}

void Enqueue(MonitoredItem& item, DataValue v) {
    if (!Reportable(item, v)) return;
    item.last = v;
    item.hasLast = true;
    if (item.queue.size() >= item.queueSize) {
        if (item.discardOldest)
            item.queue.pop_front();
        else
            item.queue.pop_back();
        if (item.queueSize > 1) {
            v.hasStatus = true;
            v.status |= kOverflowBits;
        }
    }
    item.queue.push_back(std::move(v));
}

// Checks a requested filter; Good with `out` set, or the per-item failure.
StatusCode CheckFilter(const ExtensionObject& filter, bool isValue, DataChangeFilter& out, bool& hasFilter) {
    hasFilter = false;
    if (filter.encoding == ExtensionObject::Encoding::None && filter.typeId.IsNull()) return status::Good;
    if (!isValue) return status::BadFilterNotAllowed;
    if (!DecodeDataChangeFilter(filter, out)) return status::BadMonitoredItemFilterUnsupported;
    if (out.deadbandType > 2) return status::BadDeadbandFilterInvalid;
    if (out.deadbandType == 2) return status::BadMonitoredItemFilterUnsupported;  // no EURange
    if (out.deadbandType == 1 && !(out.deadbandValue >= 0)) return status::BadDeadbandFilterInvalid;
    hasFilter = true;
    return status::Good;
}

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
        std::lock_guard lock(s.publishMutex);
        if (s.subscriptions.size() >= m_config.maxSubscriptionsPerSession)
            return SendFault(r, status::BadTooManySubscriptions);
    }
    if (!s.da) return SendFault(r, status::BadResourceUnavailable);
    auto sub = std::make_unique<Subscription>();
    sub->id = m_nextSubscriptionId++;
    sub->publishingInterval = RevisePublishingInterval(request.requestedPublishingInterval);
    ReviseCounts(request.requestedMaxKeepAliveCount, request.requestedLifetimeCount, sub->maxKeepAliveCount,
                 sub->lifetimeCount);
    sub->maxNotificationsPerPublish =
        request.maxNotificationsPerPublish == 0
            ? kMaxNotificationsPerPublish
            : std::min(request.maxNotificationsPerPublish, kMaxNotificationsPerPublish);
    sub->publishingEnabled = request.publishingEnabled;
    sub->priority = request.priority;
    sub->keepAliveCounter = sub->maxKeepAliveCount - 1;  // the first cycle sends a keep-alive
    sub->nextPublish = Clock::now() + Millis(sub->publishingInterval);

    DWORD hGroup = 0, revised = 0;
    HRESULT hr = s.da->AddGroup(u"", static_cast<DWORD>(sub->publishingInterval), true, &hGroup, &revised);
    if (FAILED(hr)) return SendFault(r, status::BadResourceUnavailable);
    sub->hGroup = hGroup;
    std::uint32_t id = sub->id;
    {
        std::lock_guard lock(s.publishMutex);
        s.subscriptions.emplace(id, std::move(sub));
    }
    Session* session = &s;  // the sink ends before the session's DA connection does
    s.da->SetDataChangeSink(hGroup, [this, session, id](DWORD, const std::vector<DAItemValue>& changes) {
        OnDataChange(*session, id, changes);
    });

    CreateSubscriptionResponse response;
    {
        std::lock_guard lock(s.publishMutex);
        const Subscription& created = *s.subscriptions.at(id);
        response.subscriptionId = id;
        response.revisedPublishingInterval = created.publishingInterval;
        response.revisedLifetimeCount = created.lifetimeCount;
        response.revisedMaxKeepAliveCount = created.maxKeepAliveCount;
    }
    Send(r, encoding_id::CreateSubscriptionResponse, response);
}

void UaServer::ModifySubscription(Request& r, Session& s) {
    ModifySubscriptionRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    ModifySubscriptionResponse response;
    {
        std::lock_guard lock(s.publishMutex);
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
    std::lock_guard lock(s.publishMutex);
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

void UaServer::RemoveSubscription(Session& s, std::uint32_t subscriptionId) {
    std::unique_ptr<Subscription> sub;
    std::deque<QueuedPublish> orphans;
    {
        std::lock_guard lock(s.publishMutex);
        auto it = s.subscriptions.find(subscriptionId);
        if (it == s.subscriptions.end()) return;
        sub = std::move(it->second);
        s.subscriptions.erase(it);
        if (s.subscriptions.empty()) orphans.swap(s.publishQueue);
    }
    // Removing the group removes its items (RemoveTag) and waits for its sink.
    if (s.da) s.da->RemoveGroup(sub->hGroup);
    for (QueuedPublish& p : orphans) {
        auto channel = p.channel.lock();
        if (!channel) continue;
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
            std::lock_guard lock(s.publishMutex);
            known = s.subscriptions.count(id) != 0;
        }
        if (known) RemoveSubscription(s, id);
        response.results.push_back(known ? status::Good : status::BadSubscriptionIdInvalid);
    }
    Send(r, encoding_id::DeleteSubscriptionsResponse, response);
}

// ------------------------------------------------------------------ monitored items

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
        std::lock_guard lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        hGroup = it->second->hGroup;
        publishingInterval = it->second->publishingInterval;
        existing = it->second->items.size();
        std::size_t inSession = 0;
        for (const auto& [id, sub] : s.subscriptions) inSession += sub->items.size();
        // The session's own bound, whatever its subscriptions hold each.
        sessionRoom =
            inSession >= kMaxMonitoredItemsPerSession ? 0 : kMaxMonitoredItemsPerSession - inSession;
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
        } else if (existing + created.size() >= m_config.maxMonitoredItemsPerSubscription ||
                   created.size() >= sessionRoom) {
            result.statusCode = status::BadTooManyMonitoredItems;
        } else {
            result.statusCode =
                CheckFilter(req.requestedParameters.filter, isValue, item.filter, item.hasFilter);
        }
        if (result.statusCode != status::Good) continue;

        item.id = m_nextMonitoredItemId++;
        item.clientHandle = req.requestedParameters.clientHandle;
        item.target = req.itemToMonitor;
        item.mode = req.monitoringMode;
        item.queueSize = ReviseQueueSize(req.requestedParameters.queueSize);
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
        if (!item.isDaValue) {
            // Values outside the kit are sampled now (and ServerStatus again by the publish engine).
            Enqueue(item, ReadAttribute(s, *space, item.target, timestamps));
            item.nextSample = Clock::now() + Millis(item.samplingInterval);
        }
        result.monitoredItemId = item.id;
        result.revisedSamplingInterval = item.samplingInterval;
        result.revisedQueueSize = item.queueSize;
        created.push_back(std::move(item));
        createdIndex.push_back(i);
    }

    // The group's rate follows the fastest sampling interval asked for its DA items.
    std::vector<DAItemDef> defs;
    std::vector<std::size_t> defItem;
    for (std::size_t k = 0; k < created.size(); ++k) {
        if (!created[k].isDaValue) continue;
        const Node* node = space->Find(created[k].target.nodeId);
        DAItemDef def;
        def.itemID = node->itemId;
        def.clientHandle = created[k].id;
        def.active = created[k].mode != MonitoringMode::Disabled;
        defs.push_back(def);
        defItem.push_back(k);
    }
    if (!defs.empty() && s.da) {
        DWORD revised = 0;
        if (SUCCEEDED(s.da->SetGroupRate(hGroup, static_cast<DWORD>(fastestDa), &revised)) && revised != 0)
            for (std::size_t k : defItem) {
                created[k].samplingInterval = revised;
                response.results[createdIndex[k]].revisedSamplingInterval = revised;
            }
    }
    // Filed before the kit adds them: the first data change may come at once.
    {
        std::lock_guard lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        for (MonitoredItem& item : created) it->second->items.emplace(item.id, item);
    }
    if (!defs.empty()) {
        std::vector<DAItemResult> results;
        if (s.da) s.da->AddItems(hGroup, defs, &results);
        std::lock_guard lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        for (std::size_t j = 0; j < defs.size(); ++j) {
            HRESULT error = j < results.size() ? results[j].error : E_FAIL;
            std::size_t k = defItem[j];
            if (SUCCEEDED(error)) {
                if (it != s.subscriptions.end()) {
                    it->second->items[created[k].id].hItem = results[j].hItem;
                    it->second->itemByHandle[results[j].hItem] = created[k].id;
                }
                continue;
            }
            MonitoredItemCreateResult& result = response.results[createdIndex[k]];
            result = MonitoredItemCreateResult{};
            result.statusCode = HResultToStatusCode(error);
            if (it != s.subscriptions.end()) it->second->items.erase(created[k].id);
        }
    }
    Send(r, encoding_id::CreateMonitoredItemsResponse, response);
}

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
        std::lock_guard lock(s.publishMutex);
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
            DataChangeFilter filter;
            bool hasFilter = false;
            bool isValue = item.target.attributeId == static_cast<std::uint32_t>(AttributeId::Value);
            result.statusCode = CheckFilter(req.requestedParameters.filter, isValue, filter, hasFilter);
            if (result.statusCode == status::Good) {
                item.clientHandle = req.requestedParameters.clientHandle;
                item.filter = filter;
                item.hasFilter = hasFilter;
                item.discardOldest = req.requestedParameters.discardOldest;
                item.queueSize = ReviseQueueSize(req.requestedParameters.queueSize);
                while (item.queue.size() > item.queueSize) item.queue.pop_front();
                item.timestamps = static_cast<TimestampsToReturn>(request.timestampsToReturn);
                item.samplingInterval =
                    ReviseSampling(req.requestedParameters.samplingInterval, sub.publishingInterval);
                if (item.sampledStatus)
                    item.samplingInterval = std::max(item.samplingInterval, kStatusSamplingFloorMs);
                if (item.isDaValue) {
                    fastestDa = std::min(fastestDa, item.samplingInterval);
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
        std::lock_guard lock(s.publishMutex);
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
            if (request.monitoringMode == MonitoringMode::Disabled) {
                item.queue.clear();
                item.hasLast = false;
            }
            item.mode = request.monitoringMode;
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

void UaServer::DeleteMonitoredItems(Request& r, Session& s) {
    DeleteMonitoredItemsRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.monitoredItemIds.empty()) return SendFault(r, status::BadNothingToDo);
    StatusListResponse response;
    DWORD hGroup = 0;
    std::vector<DWORD> handles;
    {
        std::lock_guard lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        hGroup = it->second->hGroup;
        for (std::uint32_t id : request.monitoredItemIds) {
            auto found = it->second->items.find(id);
            if (found == it->second->items.end()) {
                response.results.push_back(status::BadMonitoredItemIdInvalid);
                continue;
            }
            if (found->second.isDaValue && found->second.hItem != 0) {
                handles.push_back(found->second.hItem);
                it->second->itemByHandle.erase(found->second.hItem);
            }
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

void UaServer::OnDataChange(Session& s, std::uint32_t subscriptionId,
                            const std::vector<DAItemValue>& changes) {
    DateTime now = UaNow();
    std::lock_guard lock(s.publishMutex);
    auto it = s.subscriptions.find(subscriptionId);
    if (it == s.subscriptions.end()) return;
    for (const DAItemValue& change : changes) {
        auto found = it->second->items.find(change.clientHandle);
        if (found == it->second->items.end()) continue;
        MonitoredItem& item = found->second;
        if (!item.isDaValue || item.mode == MonitoringMode::Disabled) continue;
        DataValue v = FAILED(change.error) ? DataValue::OfStatus(HResultToStatusCode(change.error))
                                           : DaValueToDataValue(change.value, change.quality,
                                                                change.timeStamp, item.timestamps, now);
        Enqueue(item, std::move(v));
    }
}

// ------------------------------------------------------------------ publishing

void UaServer::Publish(Request& r, Session& s) {
    PublishRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    StatusCode fault = status::Good;
    {
        std::lock_guard lock(s.publishMutex);
        QueuedPublish queued;
        for (const SubscriptionAcknowledgement& ack : request.acknowledgements) {
            auto it = s.subscriptions.find(ack.subscriptionId);
            if (it == s.subscriptions.end()) {
                queued.ackResults.push_back(status::BadSubscriptionIdInvalid);
                continue;
            }
            auto& sent = it->second->retransmission;
            auto found = std::find_if(sent.begin(), sent.end(), [&](const NotificationMessage& m) {
                return m.sequenceNumber == ack.sequenceNumber;
            });
            if (found == sent.end()) {
                queued.ackResults.push_back(status::BadSequenceNumberUnknown);
            } else {
                sent.erase(found);
                queued.ackResults.push_back(status::Good);
            }
        }
        if (s.subscriptions.empty()) {
            fault = status::BadNoSubscription;
        } else if (s.publishQueue.size() >= m_config.maxPublishRequests) {
            fault = status::BadTooManyPublishRequests;
        } else {
            queued.requestId = r.requestId;
            queued.requestHandle = r.header.requestHandle;
            queued.channel = r.channel.weak_from_this();
            queued.deadline = r.header.timeoutHint == 0
                                  ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::milliseconds(r.header.timeoutHint);
            s.publishQueue.push_back(std::move(queued));
        }
    }
    if (fault != status::Good) return SendFault(r, fault);
    PublishSession(s, Clock::now());
}

void UaServer::Republish(Request& r, Session& s) {
    RepublishRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    RepublishResponse response;
    {
        std::lock_guard lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        const auto& sent = it->second->retransmission;
        auto found = std::find_if(sent.begin(), sent.end(), [&](const NotificationMessage& m) {
            return m.sequenceNumber == request.retransmitSequenceNumber;
        });
        if (found == sent.end()) return SendFault(r, status::BadMessageNotAvailable);
        response.notificationMessage = *found;
    }
    Send(r, encoding_id::RepublishResponse, response);
}

namespace {

struct OutgoingPublish {
    std::weak_ptr<UaChannel> channel;
    std::uint32_t requestId = 0;
    std::uint32_t requestHandle = 0;
    PublishResponse response;
    StatusCode fault = status::Good;
};

// Takes up to `budget` queued values of the reporting items into notifications.
bool CollectNotifications(Subscription& sub, std::vector<MonitoredItemNotification>& out,
                          std::size_t budget) {
    for (auto& [id, item] : sub.items) {
        if (item.mode != MonitoringMode::Reporting) continue;
        while (!item.queue.empty()) {
            if (out.size() >= budget) return true;
            out.push_back({item.clientHandle, std::move(item.queue.front())});
            item.queue.pop_front();
        }
    }
    return false;
}

bool HasReportable(const Subscription& sub) {
    if (!sub.statusChanges.empty()) return true;
    if (!sub.publishingEnabled) return false;
    for (const auto& [id, item] : sub.items)
        if (item.mode == MonitoringMode::Reporting && !item.queue.empty()) return true;
    return false;
}

}  // namespace

void UaServer::PublishSession(Session& s, Clock::time_point now) {
    std::vector<OutgoingPublish> outgoing;
    {
        std::lock_guard lock(s.publishMutex);
        if (s.closed) return;
        // Publish requests past their timeout hint get BadTimeout.
        for (auto it = s.publishQueue.begin(); it != s.publishQueue.end();) {
            if (now < it->deadline) {
                ++it;
                continue;
            }
            OutgoingPublish timedOut;
            timedOut.channel = it->channel;
            timedOut.requestId = it->requestId;
            timedOut.requestHandle = it->requestHandle;
            timedOut.fault = status::BadTimeout;
            outgoing.push_back(std::move(timedOut));
            it = s.publishQueue.erase(it);
        }
        DateTime uaNow = UaNow();
        for (auto& [subId, subPtr] : s.subscriptions) {
            Subscription& sub = *subPtr;
            if (sub.expired) continue;
            bool cycle = now >= sub.nextPublish;
            if (!cycle && !sub.late) continue;
            if (cycle) {
                sub.nextPublish += Millis(sub.publishingInterval);
                if (sub.nextPublish < now) sub.nextPublish = now + Millis(sub.publishingInterval);
                for (auto& [id, item] : sub.items) {
                    if (!item.sampledStatus || item.mode == MonitoringMode::Disabled || now < item.nextSample)
                        continue;
                    item.nextSample = now + Millis(item.samplingInterval);
                    DataValue v = DataValue::OfValue(ServerStatusValue(item.statusPart));
                    if (item.timestamps == TimestampsToReturn::Source ||
                        item.timestamps == TimestampsToReturn::Both) {
                        v.hasSourceTimestamp = true;
                        v.sourceTimestamp = uaNow;
                    }
                    if (item.timestamps == TimestampsToReturn::Server ||
                        item.timestamps == TimestampsToReturn::Both) {
                        v.hasServerTimestamp = true;
                        v.serverTimestamp = uaNow;
                    }
                    Enqueue(item, std::move(v));
                }
            }
            bool hasData = HasReportable(sub);
            bool keepAlive = false;
            if (!hasData) {
                if (cycle) ++sub.keepAliveCounter;
                keepAlive = sub.late || sub.keepAliveCounter >= sub.maxKeepAliveCount;
            }
            if (!hasData && !keepAlive) continue;
            if (s.publishQueue.empty()) {
                sub.late = true;
                if (cycle && ++sub.lifetimeCounter >= sub.lifetimeCount) sub.expired = true;
                continue;
            }
            QueuedPublish request = std::move(s.publishQueue.front());
            s.publishQueue.pop_front();

            OutgoingPublish out;
            out.channel = request.channel;
            out.requestId = request.requestId;
            out.requestHandle = request.requestHandle;
            PublishResponse& response = out.response;
            response.subscriptionId = sub.id;
            response.results = std::move(request.ackResults);
            NotificationMessage& message = response.notificationMessage;
            message.publishTime = uaNow;
            if (hasData) {
                std::vector<MonitoredItemNotification> notifications;
                bool more = sub.publishingEnabled &&
                            CollectNotifications(sub, notifications, sub.maxNotificationsPerPublish);
                if (!notifications.empty())
                    message.notificationData.push_back(EncodeDataChangeNotification(notifications));
                for (StatusCode code : sub.statusChanges)
                    message.notificationData.push_back(EncodeStatusChangeNotification(code));
                sub.statusChanges.clear();
                message.sequenceNumber = sub.nextSequenceNumber;
                sub.nextSequenceNumber = NextSequenceNumber(sub.nextSequenceNumber);
                sub.retransmission.push_back(message);
                while (sub.retransmission.size() > kMaxRetransmissionQueue) sub.retransmission.pop_front();
                response.moreNotifications = more;
                sub.late = more;
            } else {
                // A keep-alive carries the next sequence number without using it.
                message.sequenceNumber = sub.nextSequenceNumber;
                sub.late = false;
            }
            for (const NotificationMessage& m : sub.retransmission)
                response.availableSequenceNumbers.push_back(m.sequenceNumber);
            sub.keepAliveCounter = 0;
            sub.lifetimeCounter = 0;
            outgoing.push_back(std::move(out));
        }
        if (!s.publishQueue.empty())
            for (auto& [subId, subPtr] : s.subscriptions) subPtr->lifetimeCounter = 0;
    }
    for (OutgoingPublish& out : outgoing) {
        auto channel = out.channel.lock();
        if (!channel) continue;
        std::vector<std::uint8_t> body;
        Encoder e(body);
        if (out.fault != status::Good) {
            ResponseHeader header;
            header.timestamp = UaNow();
            header.requestHandle = out.requestHandle;
            header.serviceResult = out.fault;
            Encode(e, header);
            channel->SendResponse(out.requestId, out.requestHandle, encoding_id::ServiceFault, body);
            continue;
        }
        out.response.header.timestamp = UaNow();
        out.response.header.requestHandle = out.requestHandle;
        Encode(e, out.response);
        channel->SendResponse(out.requestId, out.requestHandle, encoding_id::PublishResponse, body);
    }
}

}  // namespace opcua
