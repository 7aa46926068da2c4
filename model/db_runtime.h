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
#include "platform/mutex.h"
#include "platform/shared_section.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/variant.h"

class CDatabase;
class CurrentValueReader;
class HistoryConnectionPool;

// How one polling thread is stopped: a run flag and a wake-up timer of its own,
// never shared with the thread that follows it for the same database.
struct PollThreadControl {
    std::atomic<bool> run{true};
    HTIMER wake;
};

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
    // Held shared by each history read from BeginItemRead to EndItemRead, and
    // alone by whatever changes the tree under them (a reload, an edit).
    SharedSection csHistory;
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

    // Read by every history read's cache, set by tests while none runs:
    // fetches the whole archive whatever the window (how tests compare the
    // windowed reads with reads of everything).
    bool m_fetchWholeArchive = false;
    // Samples a fetch takes before it knows how many the read wants: more than
    // the OPC UA front asks for a page and the block behind it, so that its
    // pages fetch no more than that. 0: no limit.
    static constexpr std::size_t kFetchBlockSamples = 250'000;
    std::size_t m_fetchBlockSamples = kFetchBlockSamples;
    // The most samples one fetch has taken: what tests see of the fetches.
    std::atomic<std::size_t> m_largestFetch{0};
    // The connections of this database's history reads, made at the first
    // read. (A shared_ptr, as the type is complete only in db/.)
    Mutex m_historyPoolMutex;
    std::shared_ptr<HistoryConnectionPool> m_historyPool GUARDED_BY(m_historyPoolMutex);
};

DWORD PollThreadProc(void* runtime);
