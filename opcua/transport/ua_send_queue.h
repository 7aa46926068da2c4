// What a channel sends goes through a bounded queue that a writer thread of the
// connection drains to the socket: the threads that serve many channels (the
// publishing timer, the maintenance pass) never wait for one slow client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "opcua/transport/ua_channel.h"
#include "platform/mutex.h"

namespace opcua {

struct SendQueueLimits {
    // Bytes queued beyond this mean the client is not reading.
    std::size_t capacity = 8u << 20;
    // A queue full this long closes the connection.
    std::chrono::milliseconds stallLimit{5000};
};

class SendQueue : public ByteSink {
public:
    using Clock = std::chrono::steady_clock;

    // `out` is written from the queue's own thread only; `abort` (called from any
    // thread, at most once) must make a blocked write of `out` return.
    SendQueue(ByteSink& out, std::function<void()> abort, SendQueueLimits limits = {});
    ~SendQueue() override;
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Never waits for the socket. False once the queue has failed: a write of the
    // socket failed, or the queue has stayed full past the stall limit (then the
    // connection is aborted).
    bool Write(std::span<const std::uint8_t> bytes) override EXCLUDES(m_mutex);
    // True (and the connection aborted) when the queue has been full past the limit.
    bool CheckStalled(Clock::time_point now) EXCLUDES(m_mutex);
    // Sends what is queued, waiting at most `limit`, then stops the writer.
    void Drain(std::chrono::milliseconds limit) EXCLUDES(m_mutex);

    bool Failed() const EXCLUDES(m_mutex);
    std::size_t QueuedBytes() const EXCLUDES(m_mutex);

private:
    void WriterLoop() EXCLUDES(m_mutex);
    // Waits for the next buffer; false when the writer is to stop.
    bool TakeNext(std::vector<std::uint8_t>& buffer) EXCLUDES(m_mutex);
    // False when the writer is to stop.
    bool FinishWrite(std::size_t bytes, bool ok) EXCLUDES(m_mutex);
    bool IsDrained() const REQUIRES(m_mutex);
    void FailLocked() REQUIRES(m_mutex);

    ByteSink& m_out;
    std::function<void()> m_abort;
    SendQueueLimits m_limits;

    mutable Mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable_any m_drained;
    std::deque<std::vector<std::uint8_t>> m_queue GUARDED_BY(m_mutex);
    std::size_t m_queuedBytes GUARDED_BY(m_mutex) = 0;
    bool m_writing GUARDED_BY(m_mutex) = false;  // the writer holds a buffer taken off the queue
    bool m_failed GUARDED_BY(m_mutex) = false;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    bool m_full GUARDED_BY(m_mutex) = false;
    Clock::time_point m_fullSince GUARDED_BY(m_mutex){};
    std::thread m_writer;
};

}  // namespace opcua
