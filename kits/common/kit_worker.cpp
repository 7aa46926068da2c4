#include "kits/common/kit_worker.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

struct KitWorker::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> ready;
    std::multimap<Clock::time_point, Task> timed;
    bool stopping = false;
    std::thread::id threadId;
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

KitWorker::KitWorker() : m_state(std::make_shared<State>()) {
    std::unique_lock lock(m_state->mutex);
    m_thread = std::thread(&KitWorker::Run, m_state);
    m_state->threadId = m_thread.get_id();
}

KitWorker::~KitWorker() {
    Stop();
}

void KitWorker::Run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        // Timed tasks that have come due join the ready queue in time order.
        const auto now = Clock::now();
        while (!state->timed.empty() && state->timed.begin()->first <= now) {
            state->ready.push_back(std::move(state->timed.begin()->second));
            state->timed.erase(state->timed.begin());
        }
        if (!state->ready.empty()) {
            Task task = std::move(state->ready.front());
            state->ready.pop_front();
            lock.unlock();
            RunGuarded(task);
            task = nullptr;  // captured state is released outside the lock too
            lock.lock();
            continue;
        }
        if (state->stopping) return;
        if (state->timed.empty()) {
            state->wake.wait(lock);
        } else {
            // A copy: the map's node may be gone when the wait returns.
            const Clock::time_point due = state->timed.begin()->first;
            state->wake.wait_until(lock, due);
        }
    }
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
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping) return false;
    m_state->ready.push_back(std::move(task));
    m_state->wake.notify_one();
    return true;
}

bool KitWorker::PostAt(Clock::time_point when, Task task) {
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping) return false;
    m_state->timed.emplace(when, std::move(task));
    m_state->wake.notify_one();
    return true;
}

void KitWorker::Stop() {
    std::multimap<Clock::time_point, Task> dropped;
    {
        std::lock_guard lock(m_state->mutex);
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
    std::lock_guard lock(m_state->mutex);
    return m_state->threadId;
}
