#include "kits/common/connection_common.h"

bool CloseOnce::Begin(bool onOwnThread) {
    std::unique_lock lock(m_mutex);
    if (m_closing) {
        if (!onOwnThread) m_closedSignal.wait(lock, [this] { return m_closed; });
        return false;
    }
    m_closing = true;
    return true;
}

void CloseOnce::Done() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_closedSignal.notify_all();
}

void RunShutdownSink(const std::function<void()>& sink, KitWorker& notices, std::mutex& delivery) {
    if (!sink) return;
    if (notices.IsWorkerThread()) {
        sink();
        return;
    }
    notices.Call([&] {
        std::lock_guard locked(delivery);
        sink();
    });
}
