#include "drivers/firebird/cancel_timer.h"

namespace orvet::firebird {

CancelTimer::CancelTimer() : m_thread([this] { Run(); }) {}

CancelTimer::~CancelTimer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_one();
    m_thread.join();
}

void CancelTimer::Arm(isc_db_handle db, std::chrono::seconds seconds) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_db = db;
        m_fired = false;
        m_deadline = std::chrono::steady_clock::now() + seconds;
    }
    m_changed.notify_one();
}

bool CancelTimer::Disarm() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deadline.reset();
    return m_fired;
}

void CancelTimer::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (!m_deadline) {
            m_changed.wait(lock);
            continue;
        }
        if (m_changed.wait_until(lock, *m_deadline) != std::cv_status::timeout || !m_deadline) continue;
        if (std::chrono::steady_clock::now() < *m_deadline) continue;
        // Under the lock, so the call cannot have been disarmed meanwhile; the
        // library takes the cancel from another thread while the call runs.
        ISC_STATUS_ARRAY status = {};
        fb_cancel_operation(status, &m_db, fb_cancel_raise);
        m_fired = true;
        m_deadline.reset();
    }
}

}  // namespace orvet::firebird
