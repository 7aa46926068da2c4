/*
 * Decides which new values enter a monitored item's queue and keeps the item's budget share in
 * step with what it stores. Enqueue filters a value against the last accepted one, charges for
 * both the queued and the remembered copy, then makes room and appends. Removing a value gives its
 * bytes back first, and MarkReady lists the item for the publish engine.
 */
#include "opcua/server/ua_monitored_queue.h"

#include <cmath>
#include <utility>

#include "opcua/server/ua_payload_bytes.h"

namespace opcua {

namespace {

constexpr StatusCode kOverflowBits = 0x00000480;  // InfoType DataValue + Overflow

bool SameValue(const DataValue& a, const DataValue& b) {
    if (a.hasValue != b.hasValue) return false;
    if (!a.hasValue) return true;
    if (a.value.type != b.value.type || a.value.isArray || b.value.isArray)
        return a.value.type == b.value.type;
    return a.value.scalar == b.value.scalar;
}

// The value as its status alone, when its payload found no room.
DataValue OutOfMemory(const DataValue& v) {
    DataValue out;
    out.hasStatus = true;
    out.status = status::BadOutOfMemory;
    out.hasSourceTimestamp = v.hasSourceTimestamp;
    out.sourceTimestamp = v.sourceTimestamp;
    out.hasServerTimestamp = v.hasServerTimestamp;
    out.serverTimestamp = v.serverTimestamp;
    return out;
}

void DropQueued(MonitoredItem& item, bool oldest) {
    const DataValue& v = oldest ? item.queue.front() : item.queue.back();
    item.payloadShare.Shrink(PayloadBytes(v));
    if (oldest)
        item.queue.pop_front();
    else
        item.queue.pop_back();
}

void ForgetLast(MonitoredItem& item) {
    // lastBytes is what was charged for `last`; zeroing it keeps a second call from giving the
    // same bytes back again.
    item.payloadShare.Shrink(std::exchange(item.lastBytes, 0));
    item.last = DataValue{};
    item.hasLast = false;
}

}  // namespace

Clock::duration Millis(double ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

bool Reportable(const MonitoredItem& item, const DataValue& v) {
    if (!item.hasLast) return true;
    const DataValue& last = item.last;
    if (v.status != last.status) return true;
    DataChangeTrigger trigger = item.hasFilter ? item.filter.trigger : DataChangeTrigger::StatusValue;
    if (trigger == DataChangeTrigger::Status) return false;
    bool valueChanged = !SameValue(v, last);
    if (valueChanged && item.hasFilter && item.filter.deadbandType == 1 && v.hasValue && last.hasValue) {
        // `last` moves only when a value is accepted, so slow drift adds up until it passes the
        // band. With a last value of 10 and a deadbandValue of 0.5, 10.5 is dropped and 10.75 is
        // reported.
        double delta = std::fabs(ScalarAsDouble(v.value.scalar) - ScalarAsDouble(last.value.scalar));
        valueChanged = delta > item.filter.deadbandValue;
    }
    if (valueChanged) return true;
    return trigger == DataChangeTrigger::StatusValueTimestamp &&
           (v.sourceTimestamp != last.sourceTimestamp || v.hasSourceTimestamp != last.hasSourceTimestamp);
}

void MarkReady(Subscription& sub, MonitoredItem& item) {
    // inReady keeps an item's id in `ready` at most once; the publish engine clears it when it
    // takes the id out.
    if (item.inReady || !HasQueuedReport(&item)) return;
    item.inReady = true;
    sub.ready.push_back(item.id);
}

bool HasQueuedReport(const MonitoredItem* item) {
    return item != nullptr && item->mode == MonitoringMode::Reporting && !item->queue.empty();
}

void Enqueue(Subscription& sub, MonitoredItem& item, DataValue v) {
    Enqueue(item, std::move(v));
    MarkReady(sub, item);
}

void Enqueue(MonitoredItem& item, DataValue v) {
    if (!Reportable(item, v)) return;
    ForgetLast(item);
    item.last = v;
    item.hasLast = true;
    // Each copy is measured by itself, since a copied string may have another capacity than its
    // source.
    const std::size_t queued = PayloadBytes(v), last = PayloadBytes(item.last);
    if (item.payloadShare.Grow(queued + last)) {
        item.lastBytes = last;
    } else {
        // Nothing was charged, so both copies must lose their payload; lastBytes stays 0 as
        // ForgetLast left it.
        item.last = OutOfMemory(v);
        v = OutOfMemory(v);
    }
    if (item.queue.size() >= item.queueSize) {
        DropQueued(item, item.discardOldest);
        if (item.queueSize > 1) {
            v.hasStatus = true;
            v.status |= kOverflowBits;
        }
    }
    item.queue.push_back(std::move(v));
}

}  // namespace opcua

namespace opcua {

DataValue TakeOldest(MonitoredItem& item) {
    // Has to come before the move, which would leave no payload in the queue to measure. The queue
    // must not be empty.
    item.payloadShare.Shrink(PayloadBytes(item.queue.front()));
    DataValue v = std::move(item.queue.front());
    item.queue.pop_front();
    return v;
}

void TrimQueue(MonitoredItem& item, std::size_t keep) {
    while (item.queue.size() > keep) DropQueued(item, true);
}

void ForgetValues(MonitoredItem& item) {
    TrimQueue(item, 0);
    ForgetLast(item);
}

}  // namespace opcua
