#include "opcua/transport/ua_send_queue.h"

namespace opcua {

namespace {
constexpr std::size_t kHardCapacityFactor = 4;
}  // namespace

SendQueue::SendQueue(ByteSink& out, std::function<void()> abort, SendQueueLimits limits)
    : m_out(out), m_abort(std::move(abort)), m_limits(limits), m_writer([this] { WriterLoop(); }) {}

SendQueue::~SendQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) m_writer.join();
}

bool SendQueue::Failed() const {
    std::lock_guard lock(m_mutex);
    return m_failed;
}

std::size_t SendQueue::QueuedBytes() const {
    std::lock_guard lock(m_mutex);
    return m_queuedBytes;
}

void SendQueue::FailLocked() {
    if (m_failed) return;
    m_failed = true;
    m_queue.clear();
    m_queuedBytes = 0;
    if (m_abort) m_abort();
    m_wake.notify_all();
    m_drained.notify_all();
}

bool SendQueue::Write(std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(m_mutex);
        if (m_failed || m_stopping) return false;
        const auto now = Clock::now();
        // Full for too long, or far beyond full: the client is not reading.
        if ((m_full && now - m_fullSince > m_limits.stallLimit) ||
            m_queuedBytes + bytes.size() > kHardCapacityFactor * m_limits.capacity) {
            FailLocked();
            return false;
        }
        m_queue.emplace_back(bytes.begin(), bytes.end());
        m_queuedBytes += bytes.size();
        if (!m_full && m_queuedBytes >= m_limits.capacity) {
            m_full = true;
            m_fullSince = now;
        }
    }
    m_wake.notify_one();
    return true;
}

bool SendQueue::CheckStalled(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    if (!m_failed && m_full && now - m_fullSince > m_limits.stallLimit) FailLocked();
    return m_failed;
}

void SendQueue::Drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    const bool drained =
        m_drained.wait_for(lock, limit, [&] { return m_failed || (m_queue.empty() && !m_writing); });
    if (!drained) FailLocked();
    m_stopping = true;
    m_wake.notify_all();
}

void SendQueue::WriterLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || m_failed || !m_queue.empty(); });
        if (m_failed || m_queue.empty()) {
            if (m_stopping || m_failed) return;
            continue;
        }
        std::vector<std::uint8_t> buffer = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        lock.unlock();
        const bool ok = m_out.Write(buffer);
        lock.lock();
        m_writing = false;
        if (m_failed) return;
        if (!ok) {
            FailLocked();
            return;
        }
        m_queuedBytes -= buffer.size();
        if (m_queuedBytes < m_limits.capacity) m_full = false;
        if (m_queue.empty()) m_drained.notify_all();
    }
}

}  // namespace opcua
