// The server-wide gate of history fetches, with real threads: a few run at
// once, the others go in the order they came, and a caller that would wait too
// long, or finds the line full, is turned away without waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "opcua/history/ua_history_gate.h"
#include "tests/support/installed_server.h"

namespace {

using namespace std::chrono_literals;
using opcua::HistoryWorkGate;
using orvet::test::WaitUntil;

TEST(HistoryWorkGate, RunsAFewAtOnceAndLetsTheOthersInInTheOrderTheyCame) {
    HistoryWorkGate gate({2, 8, 60s});
    HistoryWorkGate::Permit first = gate.Enter(), second = gate.Enter();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        // Each in line before the next one starts.
        waiters.emplace_back([&, i] {
            HistoryWorkGate::Permit permit = gate.Enter();
            ASSERT_TRUE(permit);
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == static_cast<std::size_t>(i + 1); }, 30s));
    }
    EXPECT_EQ(gate.Running(), 2u);
    // One slot for the line: each waiter runs alone, in its turn.
    first.Release();
    for (std::thread& t : waiters) t.join();
    second.Release();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(gate.Running(), 0u);
    EXPECT_EQ(gate.Refused(), 0u);
}

// The line's wait is a minute here, so that a caller who waited for a turn
// could not be taken for one turned away at once on any machine.
TEST(HistoryWorkGate, TurnsAwayAtOnceWhenTheLineIsFull) {
    HistoryWorkGate gate({1, 1, 60s});
    HistoryWorkGate::Permit held = gate.Enter();
    ASSERT_TRUE(held);
    std::atomic<bool> waiterGotIn{false};
    std::thread waiter([&] { waiterGotIn = static_cast<bool>(gate.Enter()); });
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1u; }, 30s));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.Enter());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    EXPECT_EQ(gate.Refused(), 1u);
    // Once the running one is done, the one in line gets in.
    held.Release();
    waiter.join();
    EXPECT_TRUE(waiterGotIn);
    EXPECT_EQ(gate.Waiting(), 0u);
}

TEST(HistoryWorkGate, TurnsAwayACallerWhoseTurnDoesNotComeInTime) {
    HistoryWorkGate gate({1, 1, 300ms});
    HistoryWorkGate::Permit held = gate.Enter();
    ASSERT_TRUE(held);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.Enter());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
    EXPECT_EQ(gate.Waiting(), 0u);
    EXPECT_EQ(gate.Refused(), 1u);

    // Once the running one is done, the next gets in at once.
    held.Release();
    EXPECT_TRUE(gate.Enter());
}

}  // namespace
