/*
 * Turns one history request into a sequence of callback calls and gathers the answers. The three
 * read functions share a pattern: open an ItemReadBracket, send the count request through
 * CountRows, give up if the archive could not be read, then select times or fetch values. The
 * count comes first because it fills the cache that the later calls search, and its row number
 * also limits the selection buffers. Raw and at-time reads build their entries with ValueAt, while
 * the count aggregate needs the sample times alone.
 */
#include "kits/hda/hda_item_reads.h"

#include <algorithm>

namespace {

constexpr HRESULT kNoBound = MakeHResult(OPCHDA_NOBOUND);
enum : DWORD { kAtOrBefore = 0, kAtOrAfter = 1 };

// The count request: how many archive rows the item has. It also fills the
// system's sample cache, which the later calls of the same read search. An
// archive that could not be read fails the read.
struct RowCount {
    DWORD rows = 0;
    HRESULT status = S_OK;
};
RowCount CountRows(CVarnHDACallback& callback, DWORD hItem, const std::optional<FILETIME>& start,
                   const std::optional<FILETIME>& end) {
    // The callback takes pointers to non-const times, so it gets copies. An absent side is passed
    // as null, not as the zero time that value_or puts in the copy.
    FILETIME startCopy = start.value_or(FILETIME{}), endCopy = end.value_or(FILETIME{});
    BOOL forward = TRUE;
    RowCount count;
    count.rows = callback.ReadRawTimes(hItem, start ? &startCopy : nullptr, end ? &endCopy : nullptr, 0,
                                       nullptr, &forward);
    // Asked after the count, since a row number of 0 cannot tell an empty archive from one that
    // could not be read.
    count.status = callback.ItemReadStatus(hItem);
    return count;
}

// A selection into a buffer of `capacity`, which is also the maximum passed, so
// the callback can never write past the buffer.
std::vector<FILETIME> SelectTimes(CVarnHDACallback& callback, DWORD hItem,
                                  const std::optional<FILETIME>& start, const std::optional<FILETIME>& end,
                                  DWORD capacity, BOOL* forward) {
    std::vector<FILETIME> times(capacity);
    // Passing 0 on would mean "no limit" to the callback. Returning here also leaves *forward as
    // the caller set it.
    if (capacity == 0) return times;
    FILETIME startCopy = start.value_or(FILETIME{}), endCopy = end.value_or(FILETIME{});
    const DWORD written = callback.ReadRawTimes(hItem, start ? &startCopy : nullptr, end ? &endCopy : nullptr,
                                                capacity, times.data(), forward);
    // Trims the unused tail; min keeps a returned number above the capacity from growing the
    // vector with zero times.
    times.resize(std::min(written, capacity));
    return times;
}

HDAValue ValueAt(CVarnHDACallback& callback, DWORD hItem, FILETIME time) {
    HDAValue entry;
    entry.timeStamp = time;
    DWORD quality = 0;
    entry.error = callback.ReadValueAtTime(hItem, time, &entry.value, &quality, 0);
    // Compared with S_OK and not tested with SUCCEEDED, because OPC_S_NODATA is a success code
    // that carries no value.
    if (entry.error == S_OK) {
        entry.quality = quality;
    } else {
        VariantClear(&entry.value);
        entry.quality = OPCHDA_NODATA;
    }
    return entry;
}

struct BoundSearch {
    HRESULT result = kNoBound;
    FILETIME requested;
    FILETIME found;
};

BoundSearch SearchBound(CVarnHDACallback& callback, DWORD hItem, FILETIME time, DWORD mode) {
    BoundSearch search;
    search.requested = time;
    search.found = time;
    // The slot follows the mode, not the side of the read: the start bound of a backward read is
    // searched at or after its time and so goes through FindEndBound.
    search.result = mode == kAtOrBefore ? callback.FindStartBound(hItem, time, &search.found, mode)
                                        : callback.FindEndBound(hItem, time, &search.found, mode);
    return search;
}

// A found bound is read like a raw sample; a missing one stands at the
// requested time with OPCHDA_NOBOUND.
std::optional<HDAValue> BoundValue(CVarnHDACallback& callback, DWORD hItem, const BoundSearch& search,
                                   const std::vector<FILETIME>& selected, bool atFront) {
    if (search.result != S_OK) {
        HDAValue missing;
        missing.timeStamp = search.requested;
        missing.quality = OPCHDA_NOBOUND;
        missing.error = search.result;
        missing.isBound = true;
        return missing;
    }
    // The bound is already the first or last selected sample, so nothing is added; that sample
    // keeps isBound false.
    if (!selected.empty() && (atFront ? selected.front() : selected.back()) == search.found)
        return std::nullopt;
    HDAValue value = ValueAt(callback, hItem, search.found);
    value.isBound = true;
    return value;
}

bool Earlier(const FILETIME& a, const FILETIME& b) {
    return FileTimeToTicks(a) < FileTimeToTicks(b);
}

}  // namespace

ItemReadBracket::ItemReadBracket(CVarnHDACallback& callback, DWORD hItem)
    : m_callback(callback), m_hItem(hItem) {
    m_callback.BeginItemRead(m_hItem);
}

ItemReadBracket::~ItemReadBracket() {
    m_callback.EndItemRead(m_hItem, 0);
}

HRESULT ReadRawHistory(CVarnHDACallback& callback, DWORD hItem, const std::optional<FILETIME>& start,
                       const std::optional<FILETIME>& end, DWORD maxValues, bool bounds,
                       HDARawResult* result) {
    if (result == nullptr || (!start && !end) || (!end && maxValues == 0)) return E_INVALIDARG;
    *result = HDARawResult{};
    // The direction to report if no selection runs: forward when start is given and end is absent
    // or not earlier, so equal times count as forward. A selection passes this variable to the
    // callback, which may change it.
    BOOL forward = start && (!end || !Earlier(*end, *start)) ? TRUE : FALSE;

    ItemReadBracket bracket(callback, hItem);
    const RowCount count = CountRows(callback, hItem, start, end);
    if (FAILED(count.status)) return count.status;
    const DWORD rows = count.rows;
    // One more than asked for tells whether the range holds more.
    const DWORD asked = maxValues == 0 ? rows : (maxValues == 0xFFFFFFFFu ? maxValues : maxValues + 1);
    const DWORD wanted = std::min(rows, asked);
    std::vector<FILETIME> selected = SelectTimes(callback, hItem, start, end, wanted, &forward);
    if (maxValues != 0 && selected.size() > maxValues) {
        selected.resize(maxValues);
        result->moreData = true;
    }
    result->forward = forward != FALSE;

    // The bound on the start side is at or before the start of a forward read and
    // at or after the start of a backward one; the end side the other way round.
    std::optional<BoundSearch> startBound, endBound;
    if (bounds) {
        const DWORD startMode = result->forward ? kAtOrBefore : kAtOrAfter;
        // Both searches run before any value is read, and an absent start or end gets no bound
        // entry at all.
        if (start) startBound = SearchBound(callback, hItem, *start, startMode);
        if (end && !result->moreData)
            endBound =
                SearchBound(callback, hItem, *end, startMode == kAtOrBefore ? kAtOrAfter : kAtOrBefore);
    }

    result->values.reserve(selected.size() + 2);
    if (startBound)
        if (auto value = BoundValue(callback, hItem, *startBound, selected, true))
            result->values.push_back(*value);
    for (const FILETIME& time : selected) result->values.push_back(ValueAt(callback, hItem, time));
    if (endBound)
        if (auto value = BoundValue(callback, hItem, *endBound, selected, false))
            result->values.push_back(*value);

    // Decided by the samples alone: values may still hold bound entries when this returns
    // OPC_S_NODATA.
    if (selected.empty()) return OPC_S_NODATA;
    return result->moreData ? OPC_S_MOREDATA : S_OK;
}

HRESULT ReadHistoryAtTimes(CVarnHDACallback& callback, DWORD hItem, const std::vector<FILETIME>& times,
                           std::vector<HDAValue>* values) {
    if (values == nullptr || times.empty()) return E_INVALIDARG;
    values->clear();
    ItemReadBracket bracket(callback, hItem);
    // Value reads only search the cache; the count request fills it with the
    // span of the times asked.
    const auto [earliest, latest] = std::minmax_element(times.begin(), times.end(), Earlier);
    // The times may come in any order, so the span is taken from the smallest and largest: for 30,
    // 10, 20 the count request covers 10 to 30, while the values are returned in the order 30, 10,
    // 20.
    const RowCount count = CountRows(callback, hItem, *earliest, *latest);
    if (FAILED(count.status)) return count.status;
    bool allFound = true;
    for (const FILETIME& time : times) {
        values->push_back(ValueAt(callback, hItem, time));
        if (values->back().error != S_OK) allFound = false;
    }
    // S_FALSE tells the caller to look at each entry's error; the entries that were found are
    // still valid.
    return allFound ? S_OK : S_FALSE;
}

HRESULT ReadHistoryCount(CVarnHDACallback& callback, DWORD hItem, FILETIME start, FILETIME end,
                         std::uint64_t intervalTicks, std::vector<HDAValue>* values) {
    if (values == nullptr) return E_INVALIDARG;
    const std::uint64_t from = FileTimeToTicks(start), to = FileTimeToTicks(end);
    // An empty range is refused here, which also keeps step from being 0 in the division below.
    if (from == to) return E_INVALIDARG;
    const bool forward = from < to;
    const std::uint64_t lo = forward ? from : to, hi = forward ? to : from;
    const std::uint64_t span = hi - lo;
    const std::uint64_t step = intervalTicks == 0 || intervalTicks > span ? span : intervalTicks;
    // Rounds up, so a remainder gets its own interval: a span of 100 with a step of 30 gives (100
    // + 29) / 30 = 4 intervals.
    const std::uint64_t intervals = (span + step - 1) / step;
    // Checked before counts is allocated and before the callback is called, so a tiny interval
    // over a long range costs nothing.
    if (intervals > kMaxProcessedIntervals) return OPC_E_MAXEXCEEDED;

    std::vector<LONG> counts(intervals, 0);
    {
        // The inner scope ends the bracket before the results are built, and also on the early
        // return.
        ItemReadBracket bracket(callback, hItem);
        const std::optional<FILETIME> lower = TicksToFileTime(lo), upper = TicksToFileTime(hi);
        const RowCount count = CountRows(callback, hItem, lower, upper);
        if (FAILED(count.status)) return count.status;
        BOOL selectionForward = TRUE;
        for (const FILETIME& time :
             SelectTimes(callback, hItem, lower, upper, count.rows, &selectionForward)) {
            const std::uint64_t t = FileTimeToTicks(time);
            // In both directions the earlier limit is included and the later one is not. This
            // keeps index below intervals and hi - 1 - t from going below zero.
            if (t < lo || t >= hi) continue;
            // Intervals are laid out from the start of the read towards its end.
            const std::uint64_t index = forward ? (t - lo) / step : (hi - 1 - t) / step;
            ++counts[index];
        }
    }

    // Cleared only now, so a failed read leaves the caller's vector as it was.
    values->clear();
    for (std::uint64_t k = 0; k < intervals; ++k) {
        // In the example of span 100 and step 30, the last interval has 100 - 90 = 10 ticks and is
        // marked partial. Intervals without samples are still returned, with a count of 0.
        const std::uint64_t length = std::min(step, span - k * step);
        HDAValue value;
        value.timeStamp = TicksToFileTime(forward ? lo + k * step : hi - k * step);
        value.value.vt = VT_I4;
        value.value.lVal = counts[k];
        value.quality = DWORD{OPCHDA_CALCULATED} | DWORD{OPC_QUALITY_GOOD};
        if (length < step) value.quality |= OPCHDA_PARTIAL;
        values->push_back(value);
    }
    return S_OK;
}
