// The run-time object of one database: its run-time tree, its polling thread
// and the locks that polling, DA callbacks and history reads share.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "model/active_channels.h"
#include "model/db_statistics.h"
#include "model/records.h"
#include "model/runtime_tree_index.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/variant.h"

class CDatabase;
class CurrentValueReader;
struct ArchiveWindow;
class HistoryConnection;

// How one polling thread is stopped: a run flag and a wake-up timer of its own,
// never shared with the thread that follows it for the same database.
struct PollThreadControl {
    std::atomic<bool> run{true};
    HTIMER wake;
};

// Which side of a time a bounding sample is looked for on.
enum class NearDirection { AtOrBefore, AtOrAfter };

class CDBRuntime {
public:
    CDBRuntime() = default;
    CDBRuntime(const CDBRuntime&) = delete;
    CDBRuntime& operator=(const CDBRuntime&) = delete;
    // Stops the polling thread. Not virtual: nothing derives from a run-time
    // object, and the model creates them without reaching into polling.
    ~CDBRuntime();

    // Current-value polling.
    BOOL StartPollThread();
    BOOL StopPollThread();
    // Starts the next pass now instead of at the end of the period.
    void WakePollThread();
    BOOL ConnectArchive(CDatabase& db, CDBTag* tag);
    void DisconnectArchive(CDatabase& db);
    // Reads the latest archive row of one channel into every tag of it; TRUE
    // when the value was stored as good.
    BOOL ReadChannelValue(CurrentValueReader& reader, const ActiveChannel& channel);
    // Marks a tag filed in this tree active or not, and keeps the pass's list.
    void SetTagActive(CDBTag* tag, bool active);

    // History: fills and searches this database's archive cache. Used only
    // between BeginItemRead and EndItemRead, that is with csHistory held.
    // The item's rows of the window (local times); the number of samples added.
    // The fetch takes the samples from the side the read starts on (the newest
    // first for a backward read) and stops after m_fetchBlockSamples of them;
    // the cache then holds them and the searches below fetch the rest when
    // they need it.
    DWORD FetchHistory(CDBTag* tag, const ArchiveWindow& window, bool newestFirst = false);
    // At least as many as a read of the cache's window can select.
    [[nodiscard]] DWORD SampleCountBound() const;
    // The connection of history reads, opened (or opened again) as needed;
    // null when the database cannot be reached.
    HistoryConnection* OpenHistoryConnection(CDBTag* tag);
    BOOL SelectSamples(const FILETIME* from, const FILETIME* to, DWORD maxCount, CDBTag* tag,
                       std::vector<FILETIME>& selected, bool newestFirst = false);
    BOOL FindSampleTime(FILETIME* time);
    BOOL FindSampleValue(FILETIME time, VARIANT* value, DWORD* quality);
    // The nearest sample time on the asked side of *time (inclusive).
    BOOL FindNearSampleTime(NearDirection direction, FILETIME* time);

    NameBuffer name = {};
    NameBuffer login = {};
    NameBuffer password = {};
    std::vector<RuntimePoint> points;
    // Where each node of `points` is; kept by the model's filing.
    RuntimeTreeIndex m_treeIndex;

    HTHREAD hThread;
    DWORD dwThreadId = 0;
    // Guards hThread and the control of the thread it names. Each thread has a
    // control of its own, so a thread being stopped ends even when a new one is
    // started for the database before it has.
    CRITICAL_SECTION csThread;
    std::shared_ptr<PollThreadControl> m_threadControl;
    // Written by DA callbacks, read by the polling thread between steps.
    std::atomic<DWORD> dwPeriod{0};
    std::atomic<DWORD> bRun{0};
    std::atomic<DWORD> bInterrupt{0};
    CRITICAL_SECTION csTree;
    CRITICAL_SECTION csHistory;
    DWORD bTreeLocked = 0;
    // DA calls waiting for csTree: the polling thread lets them in first.
    std::atomic<DWORD> m_treeWaiters{0};
    // Passes begun by the polling thread since the object was made: how an
    // operator (or a test) sees that polling runs and at what pace.
    std::atomic<std::uint64_t> m_passCount{0};
    // The active tags that a pass reads, by channel.
    ActiveChannels m_active;
    DBStatistics m_stats;
    // Archive rows that could not be read are reported once per load.
    std::atomic<bool> m_unreadableReported{false};

    // The archive cache of the history read in progress and the times that one
    // ReadRawTimes selected. One per database, so reads of two databases never
    // share them; csHistory keeps reads of one database apart.
    std::vector<ArchiveSample> m_Samples;
    std::vector<FILETIME> m_SelectedTimes;
    // Fetches the whole archive whatever the window: how tests compare the
    // windowed reads with reads of everything.
    bool m_fetchWholeArchive = false;
    // Samples a fetch takes before it knows how many the read wants: more than
    // the OPC UA front asks for a page and the block behind it, so that its
    // pages fetch no more than that. 0: no limit.
    static constexpr std::size_t kFetchBlockSamples = 250'000;
    std::size_t m_fetchBlockSamples = kFetchBlockSamples;
    // The most samples one fetch has taken: what tests see of the fetches.
    std::size_t m_largestFetch = 0;
    // Shared by the history reads of this database one after another; guarded
    // by csHistory. (A shared_ptr, as the type is complete only in db/.)
    std::shared_ptr<HistoryConnection> m_historyConnection;
    // The last fetch of the read in progress failed (no connection, a query
    // error): the read is an error, not an empty archive.
    bool m_fetchFailed = false;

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
    [[nodiscard]] bool CacheCovers(const FILETIME& time) const;
    [[nodiscard]] bool CacheHoldsSelection(const FILETIME* from, const FILETIME* to, DWORD maxCount,
                                           std::size_t selected, bool newestFirst) const;
    // Fetches the cache again at the next level that can hold the time needed
    // (none: a selection's range); false when it is complete.
    bool FetchMore(const FILETIME* needed);
    void SelectCachedSamples(const FILETIME* from, const FILETIME* to, DWORD maxCount,
                             std::vector<FILETIME>& selected) const;
    CacheExtent m_cacheExtent;
};

DWORD PollThreadProc(void* runtime);
