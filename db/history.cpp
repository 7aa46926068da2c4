// The archive cache of one history read. Everything here runs between
// BeginItemRead and EndItemRead, with csHistory of the run-time object held
// shared, and takes no lock but the pool's and the callback lock inside
// StoreTagValue (csHistory comes before both in the lock order).
#include <algorithm>

#include "db/archive_cache.h"
#include "kits/common/opc_codes.h"
#include "model/db_runtime.h"
#include "model/db_tag.h"
#include "model/tag_values.h"
#include "platform/odbc.h"

namespace {

constexpr DWORD kQualityRawGood = 0x000400C0;  // OPCHDA_RAW with good quality

using Samples = std::vector<ArchiveSample>;

bool Earlier(const ArchiveSample& a, const ArchiveSample& b) {
    return CompareFileTime(&a.time, &b.time) < 0;
}

// The cache is kept in time order, rows of equal time in the order they came.
// The history query has no ORDER BY, so the driver may hand rows over in any
// order; in time order a raw read lists its times ascending, a maximum count
// takes the samples next to the start rather than whichever rows came first,
// and every lookup is a binary search: a raw read of a large archive looks up
// one value per sample.
void KeepInTimeOrder(Samples& samples) {
    if (!std::is_sorted(samples.begin(), samples.end(), Earlier))
        std::stable_sort(samples.begin(), samples.end(), Earlier);
    // Growth can leave up to half the block unused; give back more than an eighth.
    if (samples.capacity() - samples.size() > samples.size() / 8) samples.shrink_to_fit();
}

// The first sample at or after the time, and the first one after it.
Samples::const_iterator FirstAtOrAfter(const Samples& samples, const FILETIME& time) {
    return std::lower_bound(
        samples.begin(), samples.end(), time,
        [](const ArchiveSample& s, const FILETIME& t) { return CompareFileTime(&s.time, &t) < 0; });
}
Samples::const_iterator FirstAfter(const Samples& samples, const FILETIME& time) {
    return std::upper_bound(
        samples.begin(), samples.end(), time,
        [](const FILETIME& t, const ArchiveSample& s) { return CompareFileTime(&t, &s.time) < 0; });
}

// The first sample of exactly this time, in the order the rows came.
const ArchiveSample* SampleAt(const Samples& samples, const FILETIME& time) {
    auto found = FirstAtOrAfter(samples, time);
    return found != samples.end() && found->time == time ? &*found : nullptr;
}

void AppendTimes(Samples::const_iterator first, Samples::const_iterator last,
                 std::vector<FILETIME>& selected) {
    for (; first != last; ++first) selected.push_back(first->time);
}

void RaiseToAtLeast(std::atomic<std::size_t>& largest, std::size_t value) {
    std::size_t seen = largest.load();
    while (seen < value && !largest.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

HistoryConnectionPool& HistoryConnectionsOf(CDBRuntime& runtime) {
    MutexLock lock(runtime.m_historyPoolMutex);
    if (!runtime.m_historyPool) runtime.m_historyPool = std::make_shared<HistoryConnectionPool>();
    return *runtime.m_historyPool;
}

// A failed fetch is also what OPC DA clients see until the next polling pass.
void CArchiveCache::MarkFetchFailed(CDBTag& tag) {
    m_fetchFailed = true;
    StoreTagValue(tag, 0.0, OPC_QUALITY_BAD, nullptr);
}

HistoryConnection* CArchiveCache::OpenConnection(CDBTag* tag) {
    if (m_connection && m_connection->IdleTooLong()) m_connection.Discard();
    if (!m_connection) m_connection = HistoryConnectionsOf(m_runtime).Borrow();
    if (!m_runtime.ConnectArchive(m_connection->Database(), tag)) {
        m_connection.Discard();
        return nullptr;
    }
    return &*m_connection;
}

DWORD CArchiveCache::FetchHistory(CDBTag* tag, const ArchiveWindow& window, bool newestFirst) {
    const bool limited = m_runtime.m_fetchBlockSamples != 0 && !m_runtime.m_fetchWholeArchive;
    return FetchInto(tag, window, newestFirst, limited ? CacheLevel::Block : CacheLevel::Complete);
}

DWORD CArchiveCache::FetchInto(CDBTag* tag, const ArchiveWindow& window, bool newestFirst, CacheLevel level) {
    if (tag == nullptr) return 0;
    m_fetchFailed = false;
    m_extent = CacheExtent{};
    m_extent.tag = tag;
    m_extent.from = window.from;
    m_extent.to = window.to;
    m_extent.newestFirst = newestFirst;
    const std::size_t firstNew = m_Samples.size();
    const ArchiveWindow asked = m_runtime.m_fetchWholeArchive ? ArchiveWindow{} : window;
    const auto limit = level == CacheLevel::Complete
                           ? std::nullopt
                           : std::optional(FetchLimit{newestFirst, m_runtime.m_fetchBlockSamples,
                                                      level == CacheLevel::BlockWithEdges});
    if (!m_connection) m_connection = HistoryConnectionsOf(m_runtime).Borrow();
    // A connection kept from an earlier read may have been dropped by the
    // server since; such a fetch is tried once more on a new connection.
    const bool reused = m_connection->Database().IsOpen();
    for (int attempt = reused ? 2 : 1; attempt > 0; --attempt) {
        HistoryConnection* connection = OpenConnection(tag);
        if (connection == nullptr) break;
        try {
            std::optional<FetchExtent> extent;
            const ArchiveFetchResult fetched = connection->Fetcher().Fetch(
                static_cast<LONG>(tag->info.pointId), static_cast<LONG>(tag->info.channelId), asked,
                m_Samples, limit, &extent);
            connection->MarkUsed();
            if (extent) {
                m_extent.level = level;
                m_extent.heldFrom = extent->from;
                m_extent.heldTo = extent->to;
                m_extent.cut = extent->cut;
                m_extent.rowsInRange = extent->rowsInRange;
            }
            RaiseToAtLeast(m_runtime.m_largestFetch, m_Samples.size() - firstNew);
            KeepInTimeOrder(m_Samples);
            return fetched == ArchiveFetchResult::BadTime ? 0
                                                          : static_cast<DWORD>(m_Samples.size() - firstNew);
        } catch (...) {
            // No half archive: the rows of a fetch that broke off are no data.
            m_Samples.resize(firstNew);
            m_connection.Discard();
        }
    }
    MarkFetchFailed(*tag);
    return 0;
}

DWORD CArchiveCache::SampleCountBound() const {
    const std::uint64_t bound =
        m_extent.cut ? std::max<std::uint64_t>(m_Samples.size(), m_extent.rowsInRange) : m_Samples.size();
    return static_cast<DWORD>(std::min<std::uint64_t>(bound, 0xFFFFFFFFu));
}

bool CArchiveCache::CacheCovers(const FILETIME& time) const {
    const CacheExtent& e = m_extent;
    return e.level == CacheLevel::Complete || ((!e.heldFrom || CompareFileTime(&time, &*e.heldFrom) >= 0) &&
                                               (!e.heldTo || CompareFileTime(&time, &*e.heldTo) <= 0));
}

// A selection from a cache that holds its whole range, or, from one cut short,
// the maxCount samples next to where the read starts.
bool CArchiveCache::CacheHoldsSelection(const FILETIME* from, const FILETIME* to, DWORD maxCount,
                                        std::size_t selected, bool newestFirst) const {
    const CacheExtent& e = m_extent;
    if (e.level == CacheLevel::Complete) return true;
    const bool rangeHeld = (from != nullptr ? CacheCovers(*from) : !e.heldFrom) &&
                           (to != nullptr ? CacheCovers(*to) : !e.heldTo);
    return rangeHeld || (e.cut && e.newestFirst == newestFirst && maxCount != 0 && selected >= maxCount);
}

bool CArchiveCache::FetchMore(const FILETIME* needed) {
    if (m_extent.level == CacheLevel::Complete) return false;
    const CacheExtent extent = m_extent;
    // Past the cut (or for a selection that ran into it) a block is no help,
    // with or without the samples next to the window.
    const bool pastCut = extent.cut && (needed == nullptr ||
                                        (extent.newestFirst ? CompareFileTime(needed, &*extent.heldFrom) < 0
                                                            : CompareFileTime(needed, &*extent.heldTo) > 0));
    const CacheLevel next =
        extent.level == CacheLevel::Block && !pastCut ? CacheLevel::BlockWithEdges : CacheLevel::Complete;
    m_Samples.clear();
    ArchiveWindow window;
    window.from = extent.from;
    window.to = extent.to;
    FetchInto(extent.tag, window, extent.newestFirst, next);
    return true;
}

BOOL CArchiveCache::SelectSamples(const FILETIME* from, const FILETIME* to, DWORD maxCount, CDBTag* tag,
                                  std::vector<FILETIME>& selected, bool newestFirst) {
    if (from == nullptr && to == nullptr) return FALSE;
    if (m_Samples.empty()) {
        ArchiveWindow window;
        if (from != nullptr) window.from = *from;
        if (to != nullptr) window.to = *to;
        if (FetchHistory(tag, window, newestFirst) == 0) return FALSE;
    }
    if (to == nullptr && maxCount == 0) return FALSE;
    const std::size_t before = selected.size();
    SelectCachedSamples(from, to, maxCount, selected);
    while (!CacheHoldsSelection(from, to, maxCount, selected.size() - before, newestFirst) &&
           FetchMore(nullptr)) {
        selected.resize(before);
        SelectCachedSamples(from, to, maxCount, selected);
    }
    return TRUE;
}

void CArchiveCache::SelectCachedSamples(const FILETIME* from, const FILETIME* to, DWORD maxCount,
                                        std::vector<FILETIME>& selected) const {
    if (to != nullptr) {
        if (from != nullptr && *from == *to) {
            // A single instant: every sample of exactly that time.
            AppendTimes(FirstAtOrAfter(m_Samples, *from), FirstAfter(m_Samples, *from), selected);
        } else {
            // from <= time < to; without a lower bound, everything before to.
            auto first = from != nullptr ? FirstAtOrAfter(m_Samples, *from) : m_Samples.cbegin();
            auto last = FirstAtOrAfter(m_Samples, *to);
            if (first < last) AppendTimes(first, last, selected);
        }
        return;
    }
    // Strictly later than from, the nearest ones first.
    auto first = FirstAfter(m_Samples, *from);
    const auto available = static_cast<std::size_t>(m_Samples.cend() - first);
    AppendTimes(first, first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(available, maxCount)),
                selected);
}

BOOL CArchiveCache::FindSampleTime(FILETIME* time) {
    if (time == nullptr) return FALSE;
    while (!CacheCovers(*time) && FetchMore(time)) {
    }
    const ArchiveSample* sample = SampleAt(m_Samples, *time);
    if (sample == nullptr) return FALSE;
    *time = sample->time;
    return TRUE;
}

BOOL CArchiveCache::FindSampleValue(FILETIME time, VARIANT* value, DWORD* quality) {
    while (!CacheCovers(time) && FetchMore(&time)) {
    }
    const ArchiveSample* sample = SampleAt(m_Samples, time);
    if (sample == nullptr) return FALSE;
    if (value != nullptr) {
        value->vt = VT_R8;
        value->dblVal = sample->value;
    }
    if (quality != nullptr) *quality = kQualityRawGood;
    return TRUE;
}

namespace {

// The nearest sample on the asked side of the time: a bound is the sample next
// to the time, not merely the first one on its side.
std::optional<FILETIME> NearSample(const Samples& samples, NearDirection direction, const FILETIME& time) {
    if (direction == NearDirection::AtOrAfter) {
        auto found = FirstAtOrAfter(samples, time);
        if (found == samples.end()) return std::nullopt;
        return found->time;
    }
    auto after = FirstAfter(samples, time);
    if (after == samples.begin()) return std::nullopt;
    return std::prev(after)->time;
}

}  // namespace

BOOL CArchiveCache::FindNearSampleTime(NearDirection direction, FILETIME* time) {
    if (time == nullptr) return FALSE;
    std::optional<FILETIME> found = NearSample(m_Samples, direction, *time);
    // The answer holds when the cache holds everything from the time to it;
    // with none found, everything on the side searched.
    auto holds = [&] {
        const CacheExtent& e = m_extent;
        const bool sideHeld = direction == NearDirection::AtOrBefore ? !e.heldFrom : !e.heldTo;
        return CacheCovers(*time) &&
               (found ? CacheCovers(*found) : e.level == CacheLevel::Complete || sideHeld);
    };
    while (!holds() && FetchMore(found ? &*found : time)) found = NearSample(m_Samples, direction, *time);
    if (!found) return FALSE;
    *time = *found;
    return TRUE;
}
