// The Count aggregate: the kit counts the raw samples of each interval; a page
// asks it for the sub-range of that page's intervals.
#include <algorithm>
#include <cmath>

#include "opcua/address_space/ua_da_mapping.h"
#include "opcua/history/ua_history_kit_times.h"
#include "opcua/history/ua_history_reads.h"

namespace opcua {

namespace {

// One interval: [low, high) forwards; (low, high] backwards, where it starts
// at `high` (the kit counts it so, the UA start being included).
struct Interval {
    DateTime low = 0;
    DateTime high = 0;
    DateTime stamp = 0;  // its start
    // Cut short by the end of the range, when the client asked for an interval length.
    bool partial = false;
};

// Intervals run from the plan's start towards its end, and the last one is clipped there. From 100
// to 125 with step 10, k = 2 gives low 120, high 125, stamp 120; from 125 back to 100 it gives
// high 105, low 100, stamp 105. Both are partial if the step was asked for.
Interval IntervalAt(const ProcessedPlan& plan, std::uint64_t k) {
    const auto step = static_cast<DateTime>(plan.step);
    const auto offset = static_cast<DateTime>(k) * step;
    Interval i;
    if (plan.forward) {
        i.low = plan.start + offset;
        i.high = std::min(i.low + step, plan.end);
        i.stamp = i.low;
    } else {
        i.high = plan.start - offset;
        i.low = std::max(i.high - step, plan.end);
        i.stamp = i.high;
    }
    i.partial = plan.stepAsked && i.high - i.low < step;
    return i;
}

std::optional<DateTime> OnlySampleTime(const HDARawResult& result) {
    if (result.values.empty()) return std::nullopt;
    return FileTimeToDateTime(result.values.front().timeStamp);
}

// The item's first and last sample, for the intervals that hold none.
StatusCode LearnExtent(HDAClient& hda, DWORD hItem, ProcessedCursor& cursor) {
    HDARawResult first, last;
    // A start without an end, limited to one value, gives the earliest sample; below, an end
    // without a start gives the latest.
    HRESULT hr = hda.ReadRaw(hItem, DateTimeToFileTime(kit_time::kEarliest), std::nullopt, 1, false, &first);
    if (FAILED(hr)) return HistoryStatusOf(hr);
    hr = hda.ReadRaw(hItem, std::nullopt, DateTimeToFileTime(kit_time::kLatest), 1, false, &last);
    if (FAILED(hr)) return HistoryStatusOf(hr);
    cursor.first = OnlySampleTime(first);
    cursor.last = OnlySampleTime(last);
    // Set for an item without samples too: both times stay empty, OutsideData then holds for every
    // interval, and later pages of this cursor do not read the extent again.
    cursor.extentKnown = true;
    return status::Good;
}

// The comparisons follow the open side of the interval. With the last sample at 200, forwards
// [200, 210) still touches the data, while backwards (200, 210] lies outside it.
bool OutsideData(const ProcessedPlan& plan, const ProcessedCursor& cursor, const Interval& i) {
    if (!cursor.first || !cursor.last) return true;
    if (plan.forward) return *cursor.first >= i.high || *cursor.last < i.low;
    return *cursor.first > i.high || *cursor.last <= i.low;
}

}  // namespace

std::optional<ProcessedPlan> ProcessedPlanOf(const ReadProcessedDetails& details, DWORD aggregate,
                                             StatusCode* why) {
    *why = status::BadInvalidArgument;
    // Equal times are refused because they give no direction and a span of zero, which would
    // become the divisor below when no interval is asked for.
    if (details.startTime <= 0 || details.endTime <= 0 || details.startTime == details.endTime)
        return std::nullopt;
    if (!std::isfinite(details.processingInterval) || details.processingInterval < 0) return std::nullopt;
    ProcessedPlan plan;
    plan.forward = details.startTime < details.endTime;
    plan.start = details.startTime;
    plan.end = details.endTime;
    plan.aggregate = aggregate;
    const auto span =
        static_cast<std::uint64_t>(plan.forward ? plan.end - plan.start : plan.start - plan.end);
    // Milliseconds to ticks of 100 ns.
    const double ticks = details.processingInterval * 10'000.0;
    plan.stepAsked = ticks > 0;
    // Zero asks for one interval over the whole span. A fraction of a tick is raised to 1 so that
    // the division has a divisor, and the cap keeps the step within a signed 64-bit value.
    plan.step = !plan.stepAsked ? span : static_cast<std::uint64_t>(std::max(1.0, std::min(ticks, 9e18)));
    // Rounded up, so a clipped last interval counts: a span of 25 with step 10 gives 3.
    plan.intervals = span / plan.step + (span % plan.step != 0 ? 1 : 0);
    *why = status::Good;
    return plan;
}

StatusCode ReadProcessedPage(HDAClient& hda, DWORD hItem, const ProcessedPlan& plan, ProcessedCursor& cursor,
                             std::uint32_t limit, std::vector<HistoryValue>& out) {
    const std::uint64_t k0 = cursor.next, k1 = std::min(plan.intervals, k0 + limit);
    if (k0 >= k1) return status::Good;
    const Interval first = IntervalAt(plan, k0), last = IntervalAt(plan, k1 - 1);
    // Backwards the kit counts [low, high); a millisecond later on both ends
    // that is (low, high] for the archive's whole seconds.
    const DateTime shift = plan.forward ? 0 : kit_time::kMillisecond;
    // Backwards, kitStart is the later of the two times, as the page runs down from its first
    // interval's high to its last one's low.
    const DateTime kitStart = (plan.forward ? first.low : first.high) + shift;
    const DateTime kitEnd = (plan.forward ? last.high : last.low) + shift;
    std::vector<HDAValue> counts;
    const HRESULT hr = hda.ReadProcessed(hItem, plan.aggregate, DateTimeToFileTime(kitStart),
                                         DateTimeToFileTime(kitEnd), plan.step, &counts);
    if (FAILED(hr)) return HistoryStatusOf(hr);
    // Counts are matched to intervals by position alone, so another number of them could put
    // values under the wrong stamps.
    if (counts.size() != k1 - k0) return status::BadInternalError;

    for (std::uint64_t k = k0; k < k1; ++k) {
        const Interval interval = IntervalAt(plan, k);
        const HDAValue& count = counts[k - k0];
        const LONG n = count.value.vt == VT_I4 ? count.value.lVal : 0;
        // A zero between the item's first and last sample is a true count of 0; beyond them the
        // interval has no data. The extent is read when the first zero turns up, so pages without
        // one cost no extra reads.
        if (n == 0) {
            if (!cursor.extentKnown) {
                const StatusCode learned = LearnExtent(hda, hItem, cursor);
                if (IsBad(learned)) return learned;
            }
            if (OutsideData(plan, cursor, interval)) {
                out.push_back(HistoryValue::Empty(interval.stamp, status::BadNoData));
                continue;
            }
        }
        StatusCode code = status::kHistorianCalculated;
        if (interval.partial) code |= status::kHistorianPartial;
        out.push_back(HistoryValue::Int32(interval.stamp, n, code));
    }
    // Moved on once the whole page is built, so a failed page leaves the cursor at its first
    // interval.
    cursor.next = k1;
    return status::Good;
}

}  // namespace opcua
