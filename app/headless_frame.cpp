#include "app/headless_frame.h"

#include <algorithm>
#include <cstdio>

BOOL CHeadlessFrame::LoadFrame() {
    // The client area of a frame without a window is only its configuration.
    if (m_bReadsConfiguration) ReadConfiguration();
    return TRUE;
}

void CHeadlessFrame::ShowWindow(bool show) {
    if (show) std::fputs("orvet-opcserver: this build has no configuration window; serving clients only\n", stderr);
}

void CHeadlessFrame::SetTimer(UINT id, UINT elapseMs) {
    std::lock_guard lock(m_mutex);
    const auto period = std::chrono::milliseconds(elapseMs);
    auto existing =
        std::find_if(m_timers.begin(), m_timers.end(), [&](const Timer& t) { return t.id == id; });
    if (existing != m_timers.end()) m_timers.erase(existing);
    m_timers.push_back(Timer{id, period, std::chrono::steady_clock::now() + period});
    m_wake.notify_all();
}

void CHeadlessFrame::CloseFrame() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_wake.notify_all();
}

int CHeadlessFrame::RunMessageLoop() {
    std::unique_lock lock(m_mutex);
    while (!m_closed) {
        if (m_timers.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto next = std::min_element(m_timers.begin(), m_timers.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (m_wake.wait_until(lock, next->due) == std::cv_status::timeout) {
            // Re-find: the list may have changed while we waited.
            const auto now = std::chrono::steady_clock::now();
            for (Timer& timer : m_timers) {
                if (timer.due > now) continue;
                timer.due = now + timer.period;
                const UINT id = timer.id;
                lock.unlock();
                OnTimer(id);
                lock.lock();
                break;
            }
        }
    }
    return 0;
}
