// A sink for the kits' definition notices that keeps the kit's notice thread
// inside its first notice until Release. Changes made meanwhile wait for that
// thread, so a burst of them is one burst however slowly the test runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvet::test {

class HeldNoticeSink {
public:
    // Called by the kit, on its notice thread.
    void Notice(std::uint64_t generation) {
        std::unique_lock lock(m_mutex);
        ++m_notices;
        m_lastGeneration = generation;
        m_changed.notify_all();
        // Bounded, so that a test that fails before Release does not hang.
        if (m_notices == 1) m_changed.wait_for(lock, kLimit, [&] { return m_released; });
    }

    // Waits for the count of notices to reach `count`.
    bool WaitForNotices(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kLimit, [&] { return m_notices >= count; });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    int Notices() {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }
    std::uint64_t LastGeneration() {
        std::lock_guard lock(m_mutex);
        return m_lastGeneration;
    }

private:
    static constexpr std::chrono::seconds kLimit{30};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_notices = 0;
    std::uint64_t m_lastGeneration = 0;
    bool m_released = false;
};

}  // namespace orvet::test
