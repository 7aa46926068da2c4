// Values at given times. The kit reads the samples exactly at the times; for
// the others one raw read with bounds over their span (a bounded block at a
// time) gives each its sample before and tells whether any comes after.
#include <algorithm>

#include "opcua/address_space/ua_da_mapping.h"
#include "opcua/history/ua_history_kit_times.h"
#include "opcua/history/ua_history_reads.h"

namespace opcua {

namespace {

struct Sample {
    DateTime time = 0;
    double value = 0;
    StatusCode status = status::Good;
};

std::optional<Sample> SampleOf(const HDAValue& v) {
    if (v.error != S_OK || v.value.vt != VT_R8) return std::nullopt;
    return Sample{FileTimeToDateTime(v.timeStamp), v.value.dblVal,
                  QualityToStatusCode(static_cast<WORD>(v.quality & 0xFF))};
}

// Stepped interpolation with the bounding value before the time: a bad one
// gives no value, an uncertain one or none after it (past the archive's
// end: extrapolated) an uncertain one.
HistoryValue Stepped(DateTime at, const std::optional<Sample>& before, bool anyAfter) {
    if (!before || IsBad(before->status)) return HistoryValue::Empty(at, status::BadNoData);
    const bool uncertain = !IsGood(before->status) || !anyAfter;
    return HistoryValue::Double(
        at, before->value,
        (uncertain ? status::UncertainDataSubNormal : status::Good) | status::kHistorianInterpolated);
}

// Fills the values of the times at `misses` (indices into `times`, sorted by time).
StatusCode InterpolateMisses(HDAClient& hda, DWORD hItem, const std::vector<DateTime>& times,
                             const std::vector<std::size_t>& misses, std::vector<HistoryValue>& out) {
    std::size_t i = 0;
    while (i < misses.size()) {
        // Samples after the first time up to the last, the one at or before
        // the first as the start bound and the one after the last as the end bound.
        const DateTime first = times[misses[i]], last = times[misses.back()];
        HDARawResult span;
        const HRESULT hr =
            hda.ReadRaw(hItem, TicksToFileTime(kit_time::After(first)),
                        TicksToFileTime(kit_time::After(last)), kHistoryBlockValues, true, &span);
        if (FAILED(hr)) return HistoryStatusOf(hr);
        std::optional<Sample> startBound, endBound;
        std::vector<Sample> samples;
        samples.reserve(span.values.size());
        for (std::size_t k = 0; k < span.values.size(); ++k) {
            const HDAValue& v = span.values[k];
            if (!v.isBound) {
                if (auto s = SampleOf(v)) samples.push_back(*s);
            } else if (k == 0) {
                startBound = SampleOf(v);
            } else {
                endBound = SampleOf(v);
            }
        }
        for (; i < misses.size(); ++i) {
            const DateTime at = times[misses[i]];
            // Times at or past the block's last sample wait for the next block.
            if (span.moreData && !samples.empty() && at >= samples.back().time) break;
            auto after = std::upper_bound(samples.begin(), samples.end(), at,
                                          [](DateTime t, const Sample& s) { return t < s.time; });
            std::optional<Sample> before =
                after == samples.begin() ? startBound : std::optional(*(after - 1));
            const bool anyAfter = after != samples.end() || span.moreData || endBound.has_value();
            out[misses[i]] = Stepped(at, before, anyAfter);
        }
        if (span.moreData && samples.empty()) {  // the kit said more but gave nothing
            for (; i < misses.size(); ++i)
                out[misses[i]] = HistoryValue::Empty(times[misses[i]], status::BadInternalError);
        }
    }
    return status::Good;
}

}  // namespace

StatusCode ReadAtTimePage(HDAClient& hda, DWORD hItem, AtTimeCursor& cursor, std::uint32_t limit,
                          std::vector<HistoryValue>& out) {
    const std::vector<DateTime>& all = cursor.times->times;
    const std::size_t n = std::min<std::size_t>(limit, all.size() - std::min(cursor.next, all.size()));
    if (n == 0) return status::Good;
    const std::vector<DateTime> times(all.begin() + static_cast<std::ptrdiff_t>(cursor.next),
                                      all.begin() + static_cast<std::ptrdiff_t>(cursor.next + n));
    std::vector<FILETIME> asked;
    asked.reserve(n);
    for (DateTime t : times)
        asked.push_back(TicksToFileTime(static_cast<std::uint64_t>(std::max<DateTime>(t, 0))));
    std::vector<HDAValue> exact;
    const HRESULT hr = hda.ReadAtTime(hItem, asked, &exact);
    if (FAILED(hr)) return HistoryStatusOf(hr);
    if (exact.size() != n) return status::BadInternalError;

    std::vector<HistoryValue> values(n);
    std::vector<std::size_t> misses;
    for (std::size_t i = 0; i < n; ++i) {
        if (auto sample = SampleOf(exact[i]))
            values[i] = HistoryValue::Double(times[i], sample->value, sample->status);
        else
            misses.push_back(i);
    }
    if (!misses.empty()) {
        std::stable_sort(misses.begin(), misses.end(),
                         [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
        const StatusCode interpolated = InterpolateMisses(hda, hItem, times, misses, values);
        if (IsBad(interpolated)) return interpolated;
    }
    out.insert(out.end(), values.begin(), values.end());
    cursor.next += n;
    return status::Good;
}

}  // namespace opcua
