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
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "opcua/transport/ua_channel.h"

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
    bool Write(std::span<const std::uint8_t> bytes) override;
    // True (and the connection aborted) when the queue has been full past the limit.
    bool CheckStalled(Clock::time_point now);
    // Sends what is queued, waiting at most `limit`, then stops the writer.
    void Drain(std::chrono::milliseconds limit);

    bool Failed() const;
    std::size_t QueuedBytes() const;

private:
    void WriterLoop();
    void FailLocked();

    ByteSink& m_out;
    std::function<void()> m_abort;
    SendQueueLimits m_limits;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<std::vector<std::uint8_t>> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false;  // the writer holds a buffer taken off the queue
    bool m_failed = false;
    bool m_stopping = false;
    bool m_full = false;
    Clock::time_point m_fullSince{};
    std::thread m_writer;
};

}  // namespace opcua
