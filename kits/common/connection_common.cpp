/*
 * Two flags under one mutex let a single caller close a connection, and the shutdown sink goes
 * through the notice worker.
 */
#include "kits/common/connection_common.h"

bool CloseOnce::Begin(bool onOwnThread) {
    MutexLock lock(m_mutex);
    if (m_closing) {
        if (!onOwnThread)
            while (!m_closed) m_closedSignal.wait(m_mutex);
        return false;
    }
    m_closing = true;
    return true;
}

void CloseOnce::Done() {
    {
        MutexLock lock(m_mutex);
        m_closed = true;
    }
    m_closedSignal.notify_all();
}

void RunShutdownSink(const std::function<void()>& sink, KitWorker& notices, std::mutex& delivery) {
    if (!sink) return;
    if (notices.IsWorkerThread()) {
        // The delivery under way already holds the lock; std::mutex is not recursive.
        sink();
        return;
    }
    // Call waits, so the captured references stay valid; a stopping worker skips the sink.
    notices.Call([&] {
        std::lock_guard locked(delivery);
        sink();
    });
}
