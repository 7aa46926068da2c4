// The value queue of a monitored item: which new values it reports (trigger
// and deadband) and what an overflow drops.
#pragma once

#include "opcua/server/ua_session.h"

namespace opcua {

Clock::duration Millis(double ms);
// Whether a new value passes the item's trigger and deadband against the last one.
bool Reportable(const MonitoredItem& item, const DataValue& v);
// Queues a reportable value, dropping by the item's discard policy when full.
// A value whose payload the budget cannot hold is queued as BadOutOfMemory
// without it. The subscription's publish engine finds the item among `ready`.
void Enqueue(Subscription& sub, MonitoredItem& item, DataValue v);
// The same for an item not yet filed in its subscription.
void Enqueue(MonitoredItem& item, DataValue v);
// Lists the item among the subscription's ready ones when it reports and has
// values queued.
void MarkReady(Subscription& sub, MonitoredItem& item);
// Whether the item, if any, reports and has values queued.
bool HasQueuedReport(const MonitoredItem* item);
// Takes the oldest queued value out (its payload's share goes back).
DataValue TakeOldest(MonitoredItem& item);
// Drops the oldest values until at most `keep` are queued.
void TrimQueue(MonitoredItem& item, std::size_t keep);
// Drops every queued value and the last one.
void ForgetValues(MonitoredItem& item);

}  // namespace opcua
