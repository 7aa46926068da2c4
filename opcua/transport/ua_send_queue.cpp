/*
 * Decouples callers from a slow socket: Write copies the bytes into a queue and returns, while
 * WriterLoop, on its own thread, passes them to the wrapped sink one buffer at a time. One mutex
 * guards the queue, its byte count and the flags, but is not held during the sink's write. Failure
 * is final: the queue is emptied and later writes return false.
 */
#include "opcua/transport/ua_send_queue.h"

namespace opcua {

namespace {
// With the default 8 MiB capacity, a write that would take the queue above 32 MiB fails it at
// once, however short the stall.
constexpr std::size_t kHardCapacityFactor = 4;
}  // namespace

// The thread starts inside the initializer list, so m_writer must stay the last member: WriterLoop
// uses the mutex and queue immediately.
SendQueue::SendQueue(ByteSink& out, std::function<void()> abort, SendQueueLimits limits)
    : m_out(out), m_abort(std::move(abort)), m_limits(limits), m_writer([this] { WriterLoop(); }) {}

SendQueue::~SendQueue() {
    {
        MutexLock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) m_writer.join();
}

bool SendQueue::Failed() const {
    MutexLock lock(m_mutex);
    return m_failed;
}

std::size_t SendQueue::QueuedBytes() const {
    MutexLock lock(m_mutex);
    return m_queuedBytes;
}

void SendQueue::FailLocked() {
    if (m_failed) return;
    m_failed = true;
    m_queue.clear();
    m_queuedBytes = 0;
    // Runs with m_mutex held, so the callback must not call back into this queue.
    if (m_abort) m_abort();
    m_wake.notify_all();
    m_drained.notify_all();
}

bool SendQueue::Write(std::span<const std::uint8_t> bytes) {
    {
        MutexLock lock(m_mutex);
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
    MutexLock lock(m_mutex);
    if (!m_failed && m_full && now - m_fullSince > m_limits.stallLimit) FailLocked();
    return m_failed;
}

bool SendQueue::IsDrained() const {
    return m_failed || (m_queue.empty() && !m_writing);
}

void SendQueue::Drain(std::chrono::milliseconds limit) {
    MutexLock lock(m_mutex);
    const auto deadline = Clock::now() + limit;
    while (!IsDrained())
        if (m_drained.wait_until(m_mutex, deadline) == std::cv_status::timeout) break;
    if (!IsDrained()) FailLocked();
    m_stopping = true;
    m_wake.notify_all();
}

bool SendQueue::TakeNext(std::vector<std::uint8_t>& buffer) {
    MutexLock lock(m_mutex);
    while (!m_stopping && !m_failed && m_queue.empty()) m_wake.wait(m_mutex);
    // Stopping alone does not end the writer: buffers still queued are handed out first.
    if (m_failed || m_queue.empty()) return false;
    buffer = std::move(m_queue.front());
    m_queue.pop_front();
    m_writing = true;
    return true;
}

bool SendQueue::FinishWrite(std::size_t bytes, bool ok) {
    MutexLock lock(m_mutex);
    m_writing = false;
    if (m_failed) return false;
    if (!ok) {
        FailLocked();
        return false;
    }
    // Subtracted only after the write, so the buffer in flight still counts toward capacity. A
    // failed queue, its count already zero, has returned above.
    m_queuedBytes -= bytes;
    if (m_queuedBytes < m_limits.capacity) m_full = false;
    if (m_queue.empty()) m_drained.notify_all();
    return true;
}

void SendQueue::WriterLoop() {
    std::vector<std::uint8_t> buffer;
    while (TakeNext(buffer))
        if (!FinishWrite(buffer.size(), m_out.Write(buffer))) return;
}

}  // namespace opcua
