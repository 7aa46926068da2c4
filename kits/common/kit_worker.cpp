#include "kits/common/kit_worker.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/mutex.h"

struct KitWorker::State {
    Mutex mutex;
    std::condition_variable_any wake;
    std::deque<Task> ready GUARDED_BY(mutex);
    std::multimap<Clock::time_point, Task> timed GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    std::thread::id threadId GUARDED_BY(mutex);

    // Waits for the next task; none once stopping with no task due.
    std::optional<Task> Next() EXCLUDES(mutex);
    // Timed tasks that have come due join the ready queue in time order.
    void ReadyDueTasks() REQUIRES(mutex);
};

namespace {

// An exception from a callback object must not end a kit thread.
void RunGuarded(const KitWorker::Task& task) {
    try {
        task();
    } catch (...) {
    }
}

}  // namespace

void KitWorker::State::ReadyDueTasks() {
    const auto now = Clock::now();
    while (!timed.empty() && timed.begin()->first <= now) {
        ready.push_back(std::move(timed.begin()->second));
        timed.erase(timed.begin());
    }
}

std::optional<KitWorker::Task> KitWorker::State::Next() {
    MutexLock lock(mutex);
    for (;;) {
        ReadyDueTasks();
        if (!ready.empty()) {
            Task task = std::move(ready.front());
            ready.pop_front();
            return task;
        }
        if (stopping) return std::nullopt;
        if (timed.empty()) {
            wake.wait(mutex);
        } else {
            // A copy: the map's node may be gone when the wait returns.
            const Clock::time_point due = timed.begin()->first;
            wake.wait_until(mutex, due);
        }
    }
}

KitWorker::KitWorker() : m_state(std::make_shared<State>()) {
    MutexLock lock(m_state->mutex);
    m_thread = std::thread(&KitWorker::Run, m_state);
    m_state->threadId = m_thread.get_id();
}

KitWorker::~KitWorker() {
    Stop();
}

void KitWorker::Run(const std::shared_ptr<State>& state) {
    // Each task, and what it captured, ends outside the lock.
    while (std::optional<Task> task = state->Next()) RunGuarded(*task);
}

bool KitWorker::Call(const Task& task) {
    if (IsWorkerThread()) {
        task();
        return true;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    const bool queued = Post([&] {
        // The waiter is released however the task ends.
        struct Release {
            std::mutex& mutex;
            std::condition_variable& signal;
            bool& flag;
            ~Release() {
                std::lock_guard lock(mutex);
                flag = true;
                signal.notify_one();
            }
        } release{doneMutex, doneSignal, done};
        task();
    });
    if (!queued) return false;
    // A queued task always runs: the thread drains the ready queue before it ends.
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    return true;
}

bool KitWorker::Post(Task task) {
    MutexLock lock(m_state->mutex);
    if (m_state->stopping) return false;
    m_state->ready.push_back(std::move(task));
    m_state->wake.notify_one();
    return true;
}

bool KitWorker::PostAt(Clock::time_point when, Task task) {
    MutexLock lock(m_state->mutex);
    if (m_state->stopping) return false;
    m_state->timed.emplace(when, std::move(task));
    m_state->wake.notify_one();
    return true;
}

void KitWorker::Stop() {
    std::multimap<Clock::time_point, Task> dropped;
    {
        MutexLock lock(m_state->mutex);
        m_state->stopping = true;
        dropped.swap(m_state->timed);
        m_state->wake.notify_one();
    }
    dropped.clear();  // what the tasks hold is let go outside the lock
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

bool KitWorker::IsWorkerThread() const {
    return std::this_thread::get_id() == ThreadId();
}

std::thread::id KitWorker::ThreadId() const {
    MutexLock lock(m_state->mutex);
    return m_state->threadId;
}
