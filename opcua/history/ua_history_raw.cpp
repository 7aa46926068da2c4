// Raw reads: each page comes from the cursor's block, and the block from one
// read through the kit that starts where the last delivered sample stands.
#include <algorithm>

#include "kits/common/opc_codes.h"
#include "opcua/address_space/ua_da_mapping.h"
#include "opcua/history/ua_history_kit_times.h"
#include "opcua/history/ua_history_reads.h"

namespace opcua {

namespace {

using kit_time::After;
using kit_time::Before;

HistoryValue SampleValue(const HDAValue& v) {
    const DateTime time = FileTimeToDateTime(v.timeStamp);
    if (v.error != S_OK || v.value.vt != VT_R8) return HistoryValue::Empty(time, status::BadNoData);
    return HistoryValue::Double(time, v.value.dblVal,
                                QualityToStatusCode(static_cast<WORD>(v.quality & 0xFF)));
}

// A bound the kit found, or the standard's entry for one it did not: no
// value, Bad_BoundNotFound, at the time the read names on that side.
HistoryValue BoundValue(const HDAValue* bound, DateTime missingAt) {
    if (bound && bound->error == S_OK && bound->value.vt == VT_R8) return SampleValue(*bound);
    return HistoryValue::Empty(missingAt, status::BadBoundNotFound);
}

}  // namespace

StatusCode HistoryStatusOf(HRESULT hr) {
    if (SUCCEEDED(hr)) return status::Good;
    switch (hr) {
        case OPC_E_INVALIDHANDLE:
            return status::BadNodeIdUnknown;
        case RPC_E_DISCONNECTED:
        case E_ARCHIVE_UNREADABLE:
            return status::BadNoCommunication;
        case OPC_E_INVALIDAGGREGATE:
        case OPC_E_NOT_AVAIL:
            return status::BadAggregateNotSupported;
        case E_INVALIDARG:
            return status::BadInvalidArgument;
        case E_OUTOFMEMORY:
            return status::BadOutOfMemory;
        default:
            return status::BadInternalError;
    }
}

std::optional<RawReadPlan> RawReadPlanOf(const ReadRawModifiedDetails& details) {
    const bool hasStart = details.startTime > 0, hasEnd = details.endTime > 0;
    RawReadPlan plan;
    plan.numValuesPerNode = details.numValuesPerNode;
    plan.returnBounds = details.returnBounds;
    if (hasStart && hasEnd) {
        plan.forward = details.startTime <= details.endTime;
        plan.begin = details.startTime;
        plan.finish = details.endTime;
        plan.finishIncluded = details.startTime == details.endTime;
    } else if (hasStart && details.numValuesPerNode > 0) {
        plan.forward = true;
        plan.begin = details.startTime;
    } else if (hasEnd && details.numValuesPerNode > 0) {
        // Only an end and a count: backwards from the end, the end included.
        plan.forward = false;
        plan.begin = details.endTime;
    } else {
        return std::nullopt;
    }
    return plan;
}

void RawCursor::ReleaseBlock() {
    m_share.Release();
    std::vector<Entry>().swap(m_block);
    m_next = 0;
}

void RawCursor::Deliver(const Entry& entry, std::vector<HistoryValue>& out) {
    out.push_back(entry.value);
    if (!entry.raw) return;
    if (m_haveLast && entry.value.time == m_last) {
        ++m_atLast;
    } else {
        m_haveLast = true;
        m_last = entry.value.time;
        m_atLast = 1;
    }
}

StatusCode RawCursor::Fill(HDAClient& hda, DWORD hItem, const RawReadPlan& plan, std::uint32_t wanted) {
    ReleaseBlock();
    const std::size_t reserved = m_share.Reserve(m_blockValues, 0);
    const std::uint64_t asked = std::uint64_t{wanted} + reserved + m_atLast;
    const auto maxValues = static_cast<DWORD>(std::min<std::uint64_t>(asked, 0xFFFFFFFEu));

    // Resumed reads start at the last sample delivered, which they include.
    DateTime kitStart, kitEnd;
    if (plan.forward) {
        kitStart = Before(m_haveLast ? m_last : plan.begin);
        kitEnd = !plan.finish          ? kit_time::kLatest
                 : plan.finishIncluded ? After(*plan.finish)
                                       : Before(*plan.finish);
    } else {
        kitStart = After(m_haveLast ? m_last : plan.begin);
        kitEnd = plan.finish ? After(*plan.finish) : kit_time::kEarliest;
    }
    HDARawResult result;
    const HRESULT hr = hda.ReadRaw(hItem, DateTimeToFileTime(kitStart), DateTimeToFileTime(kitEnd), maxValues,
                                   plan.returnBounds, &result);
    if (FAILED(hr)) {
        ReleaseBlock();
        return HistoryStatusOf(hr);
    }

    std::vector<HDAValue>& values = result.values;
    std::size_t lo = 0, hi = values.size();
    const HDAValue* startBound = nullptr;
    const HDAValue* endBound = nullptr;
    if (plan.returnBounds && lo < hi && values[lo].isBound) startBound = &values[lo++];
    if (plan.returnBounds && lo < hi && values[hi - 1].isBound) endBound = &values[--hi];
    // A backward range with no whole second in it reaches the kit as an
    // instant, which the kit reads forwards: its bounds come the other way round.
    if (result.forward != plan.forward) std::swap(startBound, endBound);

    m_block.reserve(hi - lo + 2);
    if (!m_started) {
        m_started = true;
        // A sample at the start is the start bound itself; the kit looked
        // only beyond it.
        const bool sampleAtBegin = lo < hi && FileTimeToDateTime(values[lo].timeStamp) == plan.begin;
        if (plan.returnBounds && !sampleAtBegin)
            m_block.push_back({BoundValue(startBound, plan.begin), false});
    }
    for (std::uint32_t skipped = 0;
         m_haveLast && lo < hi && skipped < m_atLast && FileTimeToDateTime(values[lo].timeStamp) == m_last;
         ++skipped)
        ++lo;
    for (; lo < hi; ++lo) m_block.push_back({SampleValue(values[lo]), true});
    if (!result.moreData) {
        m_finished = true;
        if (plan.returnBounds) m_block.push_back({BoundValue(endBound, plan.finish.value_or(0)), false});
    }
    // Hold only what the block may keep beyond this page.
    const std::size_t kept = m_block.size() > wanted ? m_block.size() - wanted : 0;
    if (kept < reserved) m_share.Shrink(reserved - kept);
    return status::Good;
}

StatusCode ReadRawPage(HDAClient& hda, DWORD hItem, const RawReadPlan& plan, RawCursor& cursor,
                       std::uint32_t limit, std::vector<HistoryValue>& out) {
    while (out.size() < limit) {
        if (cursor.m_next < cursor.m_block.size()) {
            cursor.Deliver(cursor.m_block[cursor.m_next++], out);
            continue;
        }
        if (cursor.m_finished) break;
        const StatusCode filled =
            cursor.Fill(hda, hItem, plan, limit - static_cast<std::uint32_t>(out.size()));
        if (IsBad(filled)) return filled;
        if (cursor.m_block.empty() && !cursor.m_finished) cursor.m_finished = true;  // nothing came
    }
    if (cursor.m_next == cursor.m_block.size()) cursor.ReleaseBlock();
    return status::Good;
}

}  // namespace opcua
