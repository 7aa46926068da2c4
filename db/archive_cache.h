// The archive cache of one history read: the item's HARHIV rows of the read's
// window, fetched once (with the samples next to it), then selected and looked
// up. Each read has its own, so reads of one database run side by side; the
// database's csHistory is held shared across the read, so that a reload or an
// edit of the database (which holds it alone) never meets a read inside.
#pragma once

#include <optional>
#include <vector>

#include "db/archive_fetch.h"
#include "db/history_connection.h"
#include "model/db_runtime.h"
#include "model/records.h"
#include "platform/variant.h"

class CDBTag;

// Which side of a time a bounding sample is looked for on.
enum class NearDirection { AtOrBefore, AtOrAfter };

class CArchiveCache {
public:
    explicit CArchiveCache(CDBRuntime& runtime) : m_runtime(runtime) {}
    CArchiveCache(const CArchiveCache&) = delete;
    CArchiveCache& operator=(const CArchiveCache&) = delete;

    // The item's rows of the window (local times); the number of samples added.
    // The fetch takes the samples from the side the read starts on (the newest
    // first for a backward read) and stops after the runtime's block of them;
    // the cache then holds them and the searches below fetch the rest when
    // they need it.
    DWORD FetchHistory(CDBTag* tag, const ArchiveWindow& window, bool newestFirst = false);
    // At least as many as a read of the cache's window can select.
    [[nodiscard]] DWORD SampleCountBound() const;
    BOOL SelectSamples(const FILETIME* from, const FILETIME* to, DWORD maxCount, CDBTag* tag,
                       std::vector<FILETIME>& selected, bool newestFirst = false);
    BOOL FindSampleTime(FILETIME* time);
    BOOL FindSampleValue(FILETIME time, VARIANT* value, DWORD* quality);
    // The nearest sample time on the asked side of *time (inclusive).
    BOOL FindNearSampleTime(NearDirection direction, FILETIME* time);
    // The last fetch failed (no connection, a query error): the read is an
    // error, not an empty archive.
    [[nodiscard]] bool FetchFailed() const { return m_fetchFailed; }

    std::vector<ArchiveSample> m_Samples;
    // The times that one ReadRawTimes selected.
    std::vector<FILETIME> m_SelectedTimes;

private:
    // How much of a read's window the cache was fetched with: a block from
    // the read's starting side, the same with the samples next to the window,
    // or all of it. A search that needs more fetches the next.
    enum class CacheLevel { Block, BlockWithEdges, Complete };
    // The window the cache was fetched for and what it holds: everything
    // (Complete), or every sample of the whole seconds heldFrom..heldTo (an
    // open side: everything there), maybe cut short on the side away from the
    // read's start.
    struct CacheExtent {
        CDBTag* tag = nullptr;
        std::optional<FILETIME> from, to;
        bool newestFirst = false;
        CacheLevel level = CacheLevel::Complete;
        std::optional<FILETIME> heldFrom, heldTo;
        bool cut = false;
        std::uint64_t rowsInRange = 0;
    };

    DWORD FetchInto(CDBTag* tag, const ArchiveWindow& window, bool newestFirst, CacheLevel level);
    // The read's connection, opened (or opened again) as needed; null when the
    // database cannot be reached.
    HistoryConnection* OpenConnection(CDBTag* tag);
    void MarkFetchFailed(CDBTag& tag);
    [[nodiscard]] bool CacheCovers(const FILETIME& time) const;
    [[nodiscard]] bool CacheHoldsSelection(const FILETIME* from, const FILETIME* to, DWORD maxCount,
                                           std::size_t selected, bool newestFirst) const;
    // Fetches the cache again at the next level that can hold the time needed
    // (none: a selection's range); false when it is complete.
    bool FetchMore(const FILETIME* needed);
    void SelectCachedSamples(const FILETIME* from, const FILETIME* to, DWORD maxCount,
                             std::vector<FILETIME>& selected) const;

    CDBRuntime& m_runtime;
    HistoryConnectionPool::Lease m_connection;  // borrowed at the first fetch, for the whole read
    CacheExtent m_extent;
    bool m_fetchFailed = false;
};

// The pool of the database's history connections, made at its first use.
HistoryConnectionPool& HistoryConnectionsOf(CDBRuntime& runtime);
