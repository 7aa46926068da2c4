// Publishing: Publish and Republish, and the publish engine that turns the
// queued values of a session's subscriptions into notification messages.
#include <algorithm>

#include "opcua/server/ua_monitored_queue.h"
#include "opcua/server/ua_payload_bytes.h"
#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"

namespace opcua {

namespace {

// Gives the bytes back before erasing, as they are measured from the kept message itself.
void ForgetKept(Subscription& sub, std::deque<NotificationMessage>::iterator message) {
    sub.retransmissionShare.Shrink(KeptMessageBytes(*message));
    sub.retransmission.erase(message);
}

// Keeps a sent message for Republish while the queue budget has room for it,
// forgetting the subscription's oldest ones to make room; a message that finds
// none is not kept (Republish answers BadMessageNotAvailable).
void KeepForRepublish(Subscription& sub, const NotificationMessage& message) {
    while (sub.retransmission.size() >= kMaxRetransmissionQueue) ForgetKept(sub, sub.retransmission.begin());
    // Stored first and measured in place, so the amount charged is the one ForgetKept later works
    // out from the same object.
    sub.retransmission.push_back(message);
    const std::size_t bytes = KeptMessageBytes(sub.retransmission.back());
    while (!sub.retransmissionShare.Grow(bytes)) {
        // Only the new message is left and it was never charged, so it is popped without a Shrink.
        if (sub.retransmission.size() == 1) {
            sub.retransmission.pop_back();
            return;
        }
        ForgetKept(sub, sub.retransmission.begin());
    }
}

}  // namespace

void UaServer::Publish(Request& r, Session& s) {
    PublishRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    StatusCode fault = status::Good;
    {
        MutexLock lock(s.publishMutex);
        QueuedPublish queued;
        // Acknowledgements are worked off before the request is accepted or refused, one result
        // each in the order given. The results wait in the queued request until a response carries
        // them.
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
                ForgetKept(*it->second, found);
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
            // Held weakly, so a waiting request does not keep its channel alive.
            queued.channel = r.channel.weak_from_this();
            // A hint of 0 means no limit: PublishSession never sees the latest possible time point
            // pass.
            queued.deadline = r.header.timeoutHint == 0
                                  ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::milliseconds(r.header.timeoutHint);
            s.publishQueue.push_back(std::move(queued));
        }
    }
    if (fault != status::Good) return SendFault(r, fault);
    // Runs after the lock is released, because PublishSession takes the same mutex. Calling it
    // here lets a late subscription use the new request at once instead of waiting for its next
    // cycle.
    PublishSession(s, Clock::now());
}

void UaServer::Republish(Request& r, Session& s) {
    RepublishRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    RepublishResponse response;
    {
        MutexLock lock(s.publishMutex);
        auto it = s.subscriptions.find(request.subscriptionId);
        if (it == s.subscriptions.end()) return SendFault(r, status::BadSubscriptionIdInvalid);
        const auto& sent = it->second->retransmission;
        auto found = std::find_if(sent.begin(), sent.end(), [&](const NotificationMessage& m) {
            return m.sequenceNumber == request.retransmitSequenceNumber;
        });
        if (found == sent.end()) return SendFault(r, status::BadMessageNotAvailable);
        // Copied under the lock, as an acknowledgement may erase the kept message once it is
        // released.
        response.notificationMessage = *found;
    }
    Send(r, encoding_id::RepublishResponse, response);
}

namespace {

// An answer prepared under the session's lock and sent after it. When `fault` is not Good, a
// ServiceFault goes out and `response` is ignored.
struct OutgoingPublish {
    std::weak_ptr<UaChannel> channel;
    std::uint32_t requestId = 0;
    std::uint32_t requestHandle = 0;
    PublishResponse response;
    StatusCode fault = status::Good;
};

MonitoredItem* FindItem(Subscription& sub, std::uint32_t id) {
    auto found = sub.items.find(id);
    return found == sub.items.end() ? nullptr : &found->second;
}

// Drops the ready entries at the front whose items have nothing to report
// (deleted, disabled, or emptied since); true when one with values remains.
bool PruneReady(Subscription& sub) {
    while (!sub.ready.empty()) {
        MonitoredItem* item = FindItem(sub, sub.ready.front());
        if (HasQueuedReport(item)) return true;
        // Cleared with the pop so that MarkReady can list the item again when it next has a value.
        if (item != nullptr) item->inReady = false;
        sub.ready.pop_front();
    }
    return false;
}

// Takes up to `budget` queued values of the ready items into notifications;
// true when values are left for the next message.
bool CollectNotifications(Subscription& sub, std::vector<MonitoredItemNotification>& out,
                          std::size_t budget) {
    while (PruneReady(sub)) {
        MonitoredItem& item = *FindItem(sub, sub.ready.front());
        while (!item.queue.empty()) {
            // Returns with the item still at the front and inReady set, so the next message
            // carries on with it. With a budget of 3 and two items of 2 values each, the first
            // message takes 2 and 1, the next the last one.
            if (out.size() >= budget) return true;
            out.push_back({item.clientHandle, TakeOldest(item)});
        }
        item.inReady = false;
        sub.ready.pop_front();
    }
    return false;
}

bool HasReportable(Subscription& sub) {
    // Status changes go out even while publishing is disabled; queued values wait.
    if (!sub.statusChanges.empty()) return true;
    if (!sub.publishingEnabled) return false;
    return PruneReady(sub);
}

// The ServerStatus items whose sampling interval has passed get a new value.
template <typename StatusValue>
void SampleStatusItems(Subscription& sub, Clock::time_point now, DateTime uaNow,
                       const StatusValue& statusValue) {
    // Ids of deleted items go first, because the loop below dereferences each lookup without a
    // check.
    std::erase_if(sub.sampled, [&](std::uint32_t id) { return FindItem(sub, id) == nullptr; });
    for (std::uint32_t id : sub.sampled) {
        MonitoredItem& item = *FindItem(sub, id);
        if (item.mode == MonitoringMode::Disabled || now < item.nextSample) continue;
        // Counted from now, not from the old due time, so missed intervals are not made up.
        // Sampling happens only on a publishing cycle, so an item gets at most one value per cycle
        // however short its interval.
        item.nextSample = now + Millis(item.samplingInterval);
        DataValue v = DataValue::OfValue(statusValue(item.statusPart));
        if (item.timestamps == TimestampsToReturn::Source || item.timestamps == TimestampsToReturn::Both) {
            v.hasSourceTimestamp = true;
            v.sourceTimestamp = uaNow;
        }
        if (item.timestamps == TimestampsToReturn::Server || item.timestamps == TimestampsToReturn::Both) {
            v.hasServerTimestamp = true;
            v.serverTimestamp = uaNow;
        }
        Enqueue(sub, item, std::move(v));
    }
}

}  // namespace

// Matches the session's queued Publish requests with subscriptions that have something to send.
// Under the lock it times out old requests, then lets each subscription that is due or late use at
// most one; encoding and sending wait until the lock is released.
void UaServer::PublishSession(Session& s, Clock::time_point now) {
    std::vector<OutgoingPublish> outgoing;
    {
        MutexLock lock(s.publishMutex);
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
            // Off its cycle a subscription is served only when late: it had something to send but
            // no request, or its last message left values behind.
            if (!cycle && !sub.late) continue;
            if (cycle) {
                sub.nextPublish += Millis(sub.publishingInterval);
                // Adding the interval keeps the cycle's phase; a subscription that fell further
                // behind restarts from now. With a 1000 ms interval due at 5000, a call at 5200
                // sets 6000 and one at 7300 sets 8300.
                if (sub.nextPublish < now) sub.nextPublish = now + Millis(sub.publishingInterval);
                SampleStatusItems(sub, now, uaNow,
                                  [this](StatusPart part) { return ServerStatusValue(part); });
            }
            bool hasData = HasReportable(sub);
            bool keepAlive = false;
            if (!hasData) {
                // Only real cycles count, not the extra calls made by Publish. Starting from 0
                // with maxKeepAliveCount 3, the third empty cycle makes a keep-alive due.
                if (cycle) ++sub.keepAliveCounter;
                keepAlive = sub.late || sub.keepAliveCounter >= sub.maxKeepAliveCount;
            }
            if (!hasData && !keepAlive) continue;
            if (s.publishQueue.empty()) {
                sub.late = true;
                // Lifetime runs only on cycles that had something to send and no request to carry
                // it. With lifetimeCount 30, the thirtieth such cycle since the last reset marks
                // the subscription expired, and later calls skip it.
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
                // Must come before the available sequence numbers are listed below, so that this
                // message is among them if it was kept.
                KeepForRepublish(sub, message);
                response.moreNotifications = more;
                // Values left over make the subscription late, so it goes on with the next request
                // without waiting for a cycle.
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
        // A request still waiting shows that the client is serving the session, so the lifetime
        // count restarts even for subscriptions with nothing to send.
        if (!s.publishQueue.empty())
            for (auto& [subId, subPtr] : s.subscriptions) subPtr->lifetimeCounter = 0;
    }
    for (OutgoingPublish& out : outgoing) {
        auto channel = out.channel.lock();
        // The answer is dropped with its channel, but a message that was kept can still be fetched
        // through Republish.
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
