// Threads with waitable handles and named auto-reset timers over the C++ thread library.
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;
std::atomic<ThreadStartHook> g_startHook{nullptr};

DWORD NewThreadId() {
    return g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Shared by the handle and the running thread, so that either may go first.
// Outside the anonymous namespace: the handle, which has linkage, holds it.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    DWORD exitCode = 0;
};

class ThreadHandle {
public:
    ThreadHandle(ThreadProc proc, void* argument, DWORD id)
        : m_state(std::make_shared<ThreadState>()), m_id(id) {
        m_thread = std::thread(&ThreadHandle::Run, m_state, proc, argument, id);
    }

    ~ThreadHandle() {
        if (!m_thread.joinable()) return;
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }

    DWORD Id() const { return m_id; }

    bool Wait(DWORD timeoutMs, DWORD* exitCode) {
        std::unique_lock lock(m_state->mutex);
        auto isDone = [this] { return m_state->done; };
        if (timeoutMs == INFINITE)
            m_state->ended.wait(lock, isDone);
        else if (!m_state->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), isDone))
            return false;
        if (exitCode) *exitCode = m_state->exitCode;
        return true;
    }

private:
    static void Run(const std::shared_ptr<ThreadState>& state, ThreadProc proc, void* argument, DWORD id) {
        t_threadId = id;
        if (const ThreadStartHook hook = g_startHook.load()) hook();
        DWORD code = proc(argument);
        std::lock_guard lock(state->mutex);
        state->exitCode = code;
        state->done = true;
        state->ended.notify_all();
    }

    std::shared_ptr<ThreadState> m_state;
    DWORD m_id;
    std::thread m_thread;
};

void std::default_delete<ThreadHandle>::operator()(ThreadHandle* thread) const {
    delete thread;
}

HTHREAD CreateThread(ThreadProc proc, void* argument, DWORD* threadId) {
    if (!proc) return nullptr;
    try {
        auto handle = HTHREAD(new ThreadHandle(proc, argument, NewThreadId()));
        if (threadId) *threadId = handle->Id();
        return handle;
    } catch (const std::system_error&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool WaitForThread(ThreadHandle& thread, DWORD timeoutMs, DWORD* exitCode) {
    return thread.Wait(timeoutMs, exitCode);
}

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = NewThreadId();
    return t_threadId;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The timer is signalled while it is armed and its due time has passed; a
// successful wait disarms it, which is the auto-reset.
class WaitableTimer {
public:
    void Arm(Clock::time_point due) {
        std::lock_guard lock(m_mutex);
        m_armed = true;
        m_due = due;
        m_changed.notify_all();
    }

    bool Wait(DWORD timeoutMs) {
        std::unique_lock lock(m_mutex);
        const bool forever = timeoutMs == INFINITE;
        const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
        for (;;) {
            const auto now = Clock::now();
            if (m_armed && now >= m_due) {
                m_armed = false;
                return true;
            }
            if (!forever && now >= deadline) return false;
            if (m_armed && (forever || m_due < deadline))
                m_changed.wait_until(lock, m_due);
            else if (!forever)
                m_changed.wait_until(lock, deadline);
            else
                m_changed.wait(lock);
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    Clock::time_point m_due{};
};

namespace {

// Live named timers; an entry dies with the last handle to its timer.
struct TimerRegistry {
    std::mutex mutex;
    std::map<std::u16string, std::weak_ptr<WaitableTimer>> byName;
};

TimerRegistry& Timers() {
    static auto* registry = new TimerRegistry;  // never destroyed: timers may outlive static teardown
    return *registry;
}

HTIMER MakeNamedTimer(const std::u16string& name) {
    return HTIMER(new WaitableTimer, [name](WaitableTimer* timer) {
        delete timer;
        TimerRegistry& registry = Timers();
        std::lock_guard lock(registry.mutex);
        auto it = registry.byName.find(name);
        if (it != registry.byName.end() && it->second.expired()) registry.byName.erase(it);
    });
}

}  // namespace

HTIMER CreateWaitableTimer(const WCHAR* name) {
    try {
        if (!name || !*name) return std::make_shared<WaitableTimer>();
        TimerRegistry& registry = Timers();
        std::lock_guard lock(registry.mutex);
        std::weak_ptr<WaitableTimer>& entry = registry.byName[name];
        if (HTIMER existing = entry.lock()) return existing;
        HTIMER timer = MakeNamedTimer(name);
        entry = timer;
        return timer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

BOOL SetWaitableTimer(WaitableTimer& timer, std::int64_t dueTime) {
    // Only relative due times are used; a positive (absolute) time counts as due now.
    // Capped at about 31 years, far beyond any period, so the clock arithmetic cannot overflow.
    constexpr std::int64_t kLongest100ns = 10'000'000'000'000'000;
    const std::int64_t relative100ns = dueTime >= 0 ? 0 : dueTime < -kLongest100ns ? kLongest100ns : -dueTime;
    timer.Arm(Clock::now() + std::chrono::microseconds(relative100ns / 10));
    return TRUE;
}

bool WaitForTimer(WaitableTimer& timer, DWORD timeoutMs) {
    return timer.Wait(timeoutMs);
}

void SetThreadStartHook(ThreadStartHook hook) {
    g_startHook.store(hook);
}
