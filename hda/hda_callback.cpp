// The HDA kit's callbacks: history reads of one item at a time, answered from
// the archive cache of the item's database.
//
// Times: the kit speaks UTC, the archive and its cache local time. Inbound
// times go through the Windows conversions; outbound ones through the C
// runtime's mktime/gmtime path, as the archive's local times were written.
//
// Each read has a cache of its own, so reads run side by side, those of one
// database too. Locks, in the process's order: every csTree, then csHistory,
// then m_cs (the model lock), then the callback lock. BeginItemRead takes
// csHistory of the item's database shared and EndItemRead leaves it; inside,
// FindItem may take m_cs and a failed fetch the callback lock, both later in
// the order. A call outside a read works on a cache of its own for that call,
// with csHistory held shared for its length.
#include "hda/hda_callback.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "db/archive_cache.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "platform/string_table.h"
#include "res/server_ids.h"

namespace {

constexpr DWORD kKitPeriodMs = 1000;
constexpr UINT kVendorStringId = 61221;
constexpr DWORD kQualifier = u'.';
// A time the kit passes for "no limit": taken as it is, with no zone step.
constexpr FILETIME kPassThroughTime{0, 0x7FFFFFFF};
// The quality a value read reports until a sample is found.
constexpr DWORD kQualityNoData = static_cast<DWORD>(OPC_S_NODATA);
// Archive times start here for the C runtime; earlier ones have no UTC time.
constexpr WORD kFirstCRuntimeYear = 1900;

enum class StartAdjust { No, Yes };

enum BoundMode : DWORD {
    kBoundAtOrBefore = 0,
    kBoundAtOrAfter = 1,
};

// A start time with exactly one millisecond means "after this second": it moves
// to the next whole second, so a sample at the second itself is left out.
void AdjustStart(const FILETIME& utc, SYSTEMTIME* st) {
    if (st->wMilliseconds != 1) return;
    const std::uint64_t ticks = FileTimeToTicks(utc);
    const std::uint64_t nextSecond = (ticks / kFileTimeTicksPerSecond + 1) * kFileTimeTicksPerSecond;
    const FILETIME next = TicksToFileTime(nextSecond);
    if (!FileTimeToSystemTime(&next, st)) st->wMilliseconds = 0;
}

// UTC from the kit to the archive's local time.
bool ToArchiveTime(const FILETIME& utc, StartAdjust adjust, FILETIME* local) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&utc, &st)) return false;
    if (adjust == StartAdjust::Yes) AdjustStart(utc, &st);
    SYSTEMTIME localSt;
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &st, &localSt)) return false;
    return SystemTimeToFileTime(&localSt, local) != FALSE;
}

bool ToArchiveTimeOrPass(const FILETIME& utc, StartAdjust adjust, FILETIME* local) {
    if (utc == kPassThroughTime) {
        *local = utc;
        return true;
    }
    return ToArchiveTime(utc, adjust, local);
}

// An archive time back to UTC. False for a time the C runtime cannot represent
// (before 1970 or after 3000 UTC); the C runtime's year-before-1900 rule would
// stamp such a sample 1970-01-01, which is no time of it, so that is refused too.
bool ToClientTime(const FILETIME& local, FILETIME* utc) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&local, &st) || st.wYear < kFirstCRuntimeYear) return false;
    SYSTEMTIME utcSt;
    if (!CRuntimeLocalToUtc(st, &utcSt)) return false;
    return SystemTimeToFileTime(&utcSt, utc) != FALSE;
}

// The selected times in UTC, at most maxValues of them (0: all). A sample the
// C runtime cannot convert is passed over rather than reported at a wrong time.
DWORD WriteClientTimes(const std::vector<FILETIME>& selected, DWORD maxValues, FILETIME* out) {
    DWORD written = 0;
    for (const FILETIME& local : selected) {
        if (maxValues != 0 && written >= maxValues) break;
        if (ToClientTime(local, &out[written])) ++written;
    }
    return written;
}

// The count request: how many samples the read has. The archive is fetched
// only when the cache is empty, so a count after a selection neither fetches
// again nor doubles the cache, and the count always covers what a later
// selection of the same read can write. The fetch covers the read's range,
// either way round, and the samples next to it that bound searches find,
// from the side the read starts on.
DWORD CountSamples(CArchiveCache& cache, CDBTag* tag, const FILETIME* start, const FILETIME* end,
                   bool backwards) {
    if (cache.m_Samples.empty()) {
        ArchiveWindow window;
        if (start != nullptr) window.from = *start;
        if (end != nullptr) window.to = *end;
        if (start != nullptr && end != nullptr && CompareFileTime(start, end) > 0)
            std::swap(window.from, window.to);
        cache.FetchHistory(tag, window, backwards);
    }
    return cache.SampleCountBound();
}

// The reads open on this thread, each with its cache. The kit runs a whole read
// on one thread, so EndItemRead leaves the lock that its BeginItemRead took.
// The first open read of a database on a thread holds its csHistory for all
// reads of it there: a reader must not enter it twice.
struct OpenRead {
    const CHDACallBack* owner;
    DWORD hItem;
    ItemRef ref;
    bool holdsSection;
    std::unique_ptr<CArchiveCache> cache;
};
thread_local std::vector<OpenRead> t_openReads;
// Held while a read is open on this thread: each sample's time goes to UTC and
// back, and the bound searches look at the same instants again.
thread_local std::optional<ZoneOffsetMemo> t_zoneOffsets;

std::vector<OpenRead>::iterator FindOpenRead(const CHDACallBack* owner, DWORD hItem) {
    auto found = std::find_if(t_openReads.rbegin(), t_openReads.rend(), [&](const OpenRead& read) {
        return read.owner == owner && read.hItem == hItem;
    });
    return found == t_openReads.rend() ? t_openReads.end() : std::next(found).base();
}

bool ThreadHoldsSection(const CDBRuntime& rt) {
    return std::any_of(t_openReads.begin(), t_openReads.end(),
                       [&](const OpenRead& read) { return read.ref.runtime == &rt; });
}

// The database's csHistory held shared for this thread's use, unless a read
// open on it holds it already.
class HeldDatabase {
public:
    HeldDatabase() = default;
    explicit HeldDatabase(CDBRuntime& rt) NO_THREAD_SAFETY_ANALYSIS
        : m_runtime(ThreadHoldsSection(rt) ? nullptr : &rt) {
        if (m_runtime != nullptr) m_runtime->csHistory.EnterShared();
    }
    HeldDatabase(HeldDatabase&& other) noexcept : m_runtime(std::exchange(other.m_runtime, nullptr)) {}
    HeldDatabase& operator=(HeldDatabase&& other) noexcept {
        if (this != &other) {
            Leave();
            m_runtime = std::exchange(other.m_runtime, nullptr);
        }
        return *this;
    }
    HeldDatabase(const HeldDatabase&) = delete;
    HeldDatabase& operator=(const HeldDatabase&) = delete;
    ~HeldDatabase() { Leave(); }

    // True when this object entered the section (and will leave it).
    [[nodiscard]] bool Entered() const { return m_runtime != nullptr; }
    // Keeps the section entered past this object: its leave is someone else's.
    void Keep() { m_runtime = nullptr; }
    void Leave() NO_THREAD_SAFETY_ANALYSIS {
        if (m_runtime != nullptr) std::exchange(m_runtime, nullptr)->csHistory.LeaveShared();
    }

private:
    CDBRuntime* m_runtime = nullptr;
};

// The item a call works on and the cache it uses: its open read's, or, outside
// a read, one for this call alone, with the database held for the call.
struct CallRead {
    ItemRef ref;
    CArchiveCache* cache = nullptr;
    HeldDatabase held;
    std::unique_ptr<CArchiveCache> own;  // goes before `held` leaves
};

// Resolves the handle and holds its database shared. The handle is resolved
// again once held: a reload in between may have moved or removed the item.
bool HoldItem(CHDACallBack& callback, DWORD hItem, ItemRef& ref, HeldDatabase& held) {
    for (;;) {
        if (!callback.FindItem(hItem, ref)) return false;
        HeldDatabase entered(*ref.runtime);
        if (!entered.Entered()) return true;  // a read open here holds it already
        ItemRef again;
        if (callback.FindItem(hItem, again) && again.runtime == ref.runtime) {
            ref = again;
            held = std::move(entered);
            return true;
        }
    }
}

bool ResolveCall(CHDACallBack& callback, DWORD hItem, CallRead& call) {
    auto open = FindOpenRead(&callback, hItem);
    if (open != t_openReads.end()) {
        call.ref = open->ref;
        call.cache = open->cache.get();
        return true;
    }
    if (!HoldItem(callback, hItem, call.ref, call.held)) return false;
    call.own = std::make_unique<CArchiveCache>(*call.ref.runtime);
    call.cache = call.own.get();
    return true;
}

// Bound searches of both kinds: exactly at the time, else the nearest sample on
// the side the mode names (0 at or before, 1 at or after).
HRESULT FindBound(CArchiveCache& cache, FILETIME time, FILETIME* bound, DWORD mode, StartAdjust adjust) {
    FILETIME local;
    if (!ToArchiveTime(time, adjust, &local)) return OPC_S_NODATA;
    FILETIME found = local;
    bool have = cache.FindSampleTime(&found) != FALSE;
    if (!have && (mode == kBoundAtOrBefore || mode == kBoundAtOrAfter)) {
        const NearDirection direction =
            mode == kBoundAtOrBefore ? NearDirection::AtOrBefore : NearDirection::AtOrAfter;
        have = CHDACallBack::FindNearSample(cache, direction, &found) != FALSE;
    }
    if (have) {
        FILETIME utc;
        if (!ToClientTime(found, &utc)) return OPC_S_NODATA;
        if (bound != nullptr) *bound = utc;
        return S_OK;
    }
    if (bound != nullptr) *bound = time;
    return static_cast<HRESULT>(OPCHDA_NOBOUND);
}

}  // namespace

CHDACallBack::CHDACallBack() {
    if (InitVarnHDAsvr(CLSID_HDAServer, kKitPeriodMs)) {
        SetHDAServerCallback(this);
        SetVarnHDAsvrQualifier(kQualifier);
        SetHDAVendorInfo(LoadResString(kVendorStringId));
        m_bAttached = TRUE;
    }
    m_pApp = nullptr;
}

CHDACallBack::~CHDACallBack() {
    RequestHDADisconnect();
    // The kit must not call an object that is gone.
    if (m_bAttached) SetHDAServerCallback(nullptr);
}

DWORD CHDACallBack::ReadRawTimes(DWORD hItem, FILETIME* start, FILETIME* end, DWORD maxValues, FILETIME* out,
                                 BOOL* forward) {
    CallRead call;
    if (!ResolveCall(*this, hItem, call)) return 0;
    CArchiveCache& cache = *call.cache;
    std::vector<FILETIME>& selected = cache.m_SelectedTimes;
    selected.clear();

    FILETIME localStart{};
    FILETIME localEnd{};
    if (start != nullptr && !ToArchiveTimeOrPass(*start, StartAdjust::Yes, &localStart)) return 0;
    if (end != nullptr && !ToArchiveTimeOrPass(*end, StartAdjust::No, &localEnd)) return 0;
    // Backwards when the start is later than the end (as passed, in UTC), or
    // when there is no start: then the read covers everything before the end
    // time, newest first, the same range a forward read from the beginning of
    // the archive to that end would give, and a maximum keeps the newest.
    const bool backwards = start == nullptr || (end != nullptr && CompareFileTime(start, end) > 0);
    if (out == nullptr && maxValues == 0)
        return CountSamples(cache, call.ref.tag, start != nullptr ? &localStart : nullptr,
                            end != nullptr ? &localEnd : nullptr, backwards);
    if (out == nullptr) return 0;  // nowhere to write a selection

    const FILETIME* from = start != nullptr ? &localStart : nullptr;
    BOOL isForward = TRUE;
    if (end == nullptr) {
        cache.SelectSamples(from, nullptr, maxValues, call.ref.tag, selected);
    } else if (!backwards) {
        cache.SelectSamples(from, &localEnd, maxValues, call.ref.tag, selected);
    } else {
        isForward = FALSE;
        if (start != nullptr)
            cache.SelectSamples(&localEnd, &localStart, maxValues, call.ref.tag, selected, true);
        else
            cache.SelectSamples(nullptr, &localEnd, maxValues, call.ref.tag, selected, true);
        std::reverse(selected.begin(), selected.end());
    }
    if (forward != nullptr) *forward = isForward;
    return WriteClientTimes(selected, maxValues, out);
}

HRESULT CHDACallBack::FindStartBound(DWORD hItem, FILETIME time, FILETIME* bound, DWORD mode) {
    CallRead call;
    if (!ResolveCall(*this, hItem, call)) return S_FALSE;
    return FindBound(*call.cache, time, bound, mode, StartAdjust::Yes);
}

HRESULT CHDACallBack::FindEndBound(DWORD hItem, FILETIME time, FILETIME* bound, DWORD mode) {
    CallRead call;
    if (!ResolveCall(*this, hItem, call)) return S_FALSE;
    return FindBound(*call.cache, time, bound, mode, StartAdjust::No);
}

HRESULT CHDACallBack::ReadValueAtTime(DWORD hItem, FILETIME time, VARIANT* value, DWORD* quality,
                                      DWORD /*reserved*/) {
    FILETIME local;
    if (!ToArchiveTime(time, StartAdjust::No, &local)) return OPC_S_NODATA;
    if (quality != nullptr) *quality = kQualityNoData;
    CallRead call;
    if (!ResolveCall(*this, hItem, call)) return S_FALSE;
    return call.cache->FindSampleValue(local, value, quality) ? S_OK : OPC_S_NODATA;
}

void CHDACallBack::BeginItemRead(DWORD hItem) {
    ItemRef ref;
    HeldDatabase held;
    if (!HoldItem(*this, hItem, ref, held)) return;
    const bool holdsSection = held.Entered();
    held.Keep();  // EndItemRead leaves it
    t_openReads.push_back(
        OpenRead{this, hItem, ref, holdsSection, std::make_unique<CArchiveCache>(*ref.runtime)});
    if (!t_zoneOffsets) t_zoneOffsets.emplace();
}

// Leaves what its BeginItemRead entered: across two calls, beyond the analysis.
void CHDACallBack::EndItemRead(DWORD hItem, DWORD /*reserved*/) NO_THREAD_SAFETY_ANALYSIS {
    auto open = FindOpenRead(this, hItem);
    if (open == t_openReads.end()) return;  // no read of it was begun here
    OpenRead read = std::move(*open);
    t_openReads.erase(open);
    read.cache.reset();  // the samples' memory goes with the read
    if (read.holdsSection) {
        // Another read of the database still open here keeps the section.
        auto heir = std::find_if(t_openReads.begin(), t_openReads.end(), [&](const OpenRead& other) {
            return other.ref.runtime == read.ref.runtime;
        });
        if (heir != t_openReads.end())
            heir->holdsSection = true;
        else
            read.ref.runtime->csHistory.LeaveShared();
    }
    if (t_openReads.empty()) t_zoneOffsets.reset();
}

HRESULT CHDACallBack::ItemReadStatus(DWORD hItem) {
    auto open = FindOpenRead(this, hItem);
    if (open == t_openReads.end()) return S_OK;  // outside a read nothing was fetched
    return open->cache->FetchFailed() ? E_ARCHIVE_UNREADABLE : S_OK;
}

HRESULT CHDACallBack::ReadAttribute(DWORD /*hItem*/, DWORD attrId, DWORD /*index*/, VARIANT* value) {
    VARIANT answer;
    VariantInit(&answer);
    HRESULT result = OPC_E_INVALIDATTRID;
    if (attrId == OPCHDA_DATA_TYPE) {
        // Every value the system returns is a double.
        answer.vt = VT_I2;
        answer.iVal = VT_R8;
        result = S_OK;
    }
    if (value != nullptr) VariantCopy(value, &answer);
    return result;
}

HRESULT CHDACallBack::ReadAttributeEx(DWORD hItem, DWORD attrId, DWORD index, DWORD /*reserved*/,
                                      VARIANT* value, DWORD /*reserved2*/) {
    return ReadAttribute(hItem, attrId, index, value);
}

BOOL CHDACallBack::FindNearSample(CArchiveCache& cache, NearDirection direction, FILETIME* time) {
    return cache.FindNearSampleTime(direction, time);
}
