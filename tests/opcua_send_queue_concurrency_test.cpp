// The send queue with real threads: writers on many threads and the queue's
// own writer thread, a socket that is slow, one that fails, and one that
// stops reading until the connection is aborted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "opcua/transport/ua_send_queue.h"
#include "tests/support/installed_server.h"

namespace {

using namespace std::chrono_literals;
using opcua::SendQueue;
using orvet::test::WaitUntil;

// Stands for the socket: records what arrives, can fail, and can block until
// released (as a write to a peer that reads nothing blocks until the abort).
class FakeSocket : public opcua::ByteSink {
public:
    // The write is counted before it can block, so a test that sees Writes() == 1 knows the writer
    // thread has reached the socket. The wait releases the mutex, which lets Abort and the getters
    // run meanwhile.
    bool Write(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(m_mutex);
        ++m_writes;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !blocking || aborted; });
        // Checked after the wait, so a write released by the abort reports failure and records
        // nothing. As aborted is never reset, later writes fail too.
        if (aborted || failWrites) return false;
        received.insert(received.end(), bytes.begin(), bytes.end());
        return true;
    }
    // Wakes a blocked Write, as closing a real socket would. The calls are counted so that tests
    // can tell one abort from several.
    void Abort() {
        std::lock_guard lock(m_mutex);
        aborted = true;
        ++aborts;
        m_changed.notify_all();
    }
    std::vector<std::uint8_t> Received() {
        std::lock_guard lock(m_mutex);
        return received;
    }
    int Writes() {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    int Aborts() {
        std::lock_guard lock(m_mutex);
        return aborts;
    }

    // Set before the queue's writer starts.
    bool blocking = false;
    bool failWrites = false;

private:
    bool aborted = false;
    int aborts = 0;
    std::vector<std::uint8_t> received;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_writes = 0;
};

TEST(SendQueueConcurrency, WritesOfManyThreadsAllArriveEachInOrder) {
    FakeSocket socket;
    // Declared after the socket and so destroyed before it: the queue's writer thread must not
    // outlive the socket it writes to.
    SendQueue queue(socket, [&] { socket.Abort(); });
    constexpr int kThreads = 4, kMessages = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                // Two bytes: the thread and the low byte of the counter, which wraps, so message
                // 300 carries 44.
                const std::uint8_t message[] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
                ASSERT_TRUE(queue.Write(message));
            }
        });
    // All writers must finish before Drain, which stops the queue: a later Write is refused, as
    // the last line of the test shows.
    for (std::thread& w : writers) w.join();
    queue.Drain(30s);

    EXPECT_FALSE(queue.Failed());
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    EXPECT_EQ(socket.Aborts(), 0);
    const std::vector<std::uint8_t> received = socket.Received();
    ASSERT_EQ(received.size(), std::size_t{2 * kThreads * kMessages});
    std::map<int, int> next;
    // Walks the stream message by message and keeps a counter for each thread, starting at 0.
    // Threads may interleave freely, but within one thread no message may be lost, repeated or
    // overtaken, nor may one be split.
    for (std::size_t k = 0; k < received.size(); k += 2)
        EXPECT_EQ(received[k + 1], static_cast<std::uint8_t>(next[received[k]]++));
    EXPECT_FALSE(queue.Write(std::vector<std::uint8_t>{1}));  // stopped
}

TEST(SendQueueConcurrency, AFailedSocketWriteFailsTheQueue) {
    FakeSocket socket;
    socket.failWrites = true;
    SendQueue queue(socket, [&] { socket.Abort(); });
    // Succeeds although the socket will fail: Write only queues, and the failure appears once the
    // writer thread has tried to send.
    ASSERT_TRUE(queue.Write(std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_TRUE(WaitUntil([&] { return queue.Failed(); }, 30s));
    // The bytes that could not be sent no longer count as queued.
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    EXPECT_FALSE(queue.Write(std::vector<std::uint8_t>{4}));
    queue.Drain(30s);  // returns at once
}

TEST(SendQueueConcurrency, AClientThatStopsReadingIsAbortedOncePastTheStallLimit) {
    FakeSocket socket;
    socket.blocking = true;
    SendQueue queue(socket, [&] { socket.Abort(); }, {.capacity = 64, .stallLimit = 50ms});
    ASSERT_TRUE(queue.Write(std::vector<std::uint8_t>(16)));
    // Waiting here fixes the order of events: the first 16 bytes are in the blocked socket write
    // before the next message fills the queue of 64.
    ASSERT_TRUE(WaitUntil([&] { return socket.Writes() == 1; }, 30s));  // the writer is stuck
    ASSERT_TRUE(queue.Write(std::vector<std::uint8_t>(64)));            // now full
    EXPECT_FALSE(queue.CheckStalled(SendQueue::Clock::now()));
    // The time is passed in, so the stall is tested without sleeping: one second ahead is well
    // past the 50 ms limit.
    EXPECT_TRUE(queue.CheckStalled(SendQueue::Clock::now() + 1s));
    EXPECT_TRUE(queue.Failed());
    EXPECT_FALSE(queue.Write(std::vector<std::uint8_t>{1}));
    queue.Drain(30s);
    // Still one abort, although the stall check and Drain have both run since the queue became
    // stuck.
    EXPECT_EQ(socket.Aborts(), 1);
    EXPECT_TRUE(socket.Received().empty());
}

TEST(SendQueueConcurrency, ADrainThatRunsOutOfTimeAbortsTheConnection) {
    FakeSocket socket;
    socket.blocking = true;
    SendQueue queue(socket, [&] { socket.Abort(); });
    ASSERT_TRUE(queue.Write(std::vector<std::uint8_t>(8)));
    ASSERT_TRUE(WaitUntil([&] { return socket.Writes() == 1; }, 30s));
    // The socket never accepts the 8 bytes, so 20 ms pass in vain and Drain aborts. That abort
    // also frees the blocked writer thread, without which the queue could not end.
    queue.Drain(20ms);
    EXPECT_TRUE(queue.Failed());
    EXPECT_EQ(socket.Aborts(), 1);
}

}  // namespace
