// Threads with waitable handles, and named auto-reset timers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>

#include "platform/thread.h"
#include "tests/support/thread_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int64_t kOneMs = -10000;  // relative, in 100-ns units

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

struct Gate {
    std::atomic<bool> open{false};
    std::atomic<DWORD> seenId{0};
    std::atomic<int> runs{0};
};

DWORD WaitForGate(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->seenId = GetCurrentThreadId();
    while (!gate->open) Sleep(1);
    ++gate->runs;
    return 42;
}

TEST(Thread, WaitTimesOutWhileRunningThenGivesTheExitCode) {
    Gate gate;
    DWORD id = 0;
    HTHREAD thread = CreateThread(WaitForGate, &gate, &id);
    ASSERT_TRUE(thread);

    const auto start = Clock::now();
    DWORD code = 7;
    EXPECT_FALSE(WaitForThread(*thread, 50, &code));
    EXPECT_GE(ElapsedMs(start), 45);
    EXPECT_EQ(code, 7u) << "a timed-out wait leaves the exit code alone";

    gate.open = true;
    EXPECT_TRUE(WaitForThread(*thread, INFINITE, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(gate.seenId, id) << "the id CreateThread gives is the thread's own";
    EXPECT_TRUE(WaitForThread(*thread, 0, &code)) << "an ended thread stays signalled";
}

TEST(Thread, ThreadIdsAreSmallStableAndDistinct) {
    const DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    EXPECT_NE(mine, 0u);

    std::set<DWORD> ids{mine};
    for (int i = 0; i < 8; ++i) {
        Gate gate;
        gate.open = true;
        DWORD id = 0;
        HTHREAD thread = CreateThread(WaitForGate, &gate, &id);
        ASSERT_TRUE(thread);
        ASSERT_TRUE(WaitForThread(*thread, INFINITE));
        EXPECT_TRUE(ids.insert(id).second);
        EXPECT_LT(id, 1000000u);
    }
}

TEST(Thread, ClosingTheHandleOfARunningThreadWaitsForIt) {
    Gate gate;
    {
        HTHREAD thread = CreateThread(
            [](void* argument) -> DWORD {
                Sleep(50);
                return WaitForGate(argument);
            },
            &gate, nullptr);
        ASSERT_TRUE(thread);
        gate.open = true;
    }
    EXPECT_EQ(gate.runs, 1) << "the handle's end joined the thread";
}

HTHREAD g_selfClosing;
std::atomic<bool> g_handleStored{false};
std::atomic<bool> g_selfClosed{false};

TEST(Thread, AThreadMayCloseItsOwnHandle) {
    g_selfClosing = CreateThread(
        [](void*) -> DWORD {
            while (!g_handleStored) Sleep(1);
            g_selfClosing.reset();
            g_selfClosed = true;
            return 0;
        },
        nullptr, nullptr);
    ASSERT_TRUE(g_selfClosing);
    g_handleStored = true;
    const auto start = Clock::now();
    while (!g_selfClosed && ElapsedMs(start) < 5000) Sleep(5);
    EXPECT_TRUE(g_selfClosed);
}

TEST(Timer, IsAutoResetAndRelativeDueTimesHold) {
    HTIMER timer = CreateWaitableTimer(u"TimerOnAutoReset ");
    ASSERT_TRUE(timer);
    EXPECT_FALSE(WaitForTimer(*timer, 20)) << "a new timer is not signalled";

    ASSERT_TRUE(SetWaitableTimer(*timer, 0));
    EXPECT_TRUE(WaitForTimer(*timer, 0)) << "a due time of 0 is due at once";
    EXPECT_FALSE(WaitForTimer(*timer, 30)) << "the wait reset it";

    // Not signalled before its time, however late this thread comes to the wait.
    const auto start = Clock::now();
    ASSERT_TRUE(SetWaitableTimer(*timer, 100 * kOneMs));
    EXPECT_TRUE(WaitForTimer(*timer, 2000));
    EXPECT_GE(ElapsedMs(start), 95);
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST(Timer, ANewArmingReplacesThePreviousOne) {
    HTIMER timer = CreateWaitableTimer(u"TimerOnRearm ");
    ASSERT_TRUE(timer);
    SetWaitableTimer(*timer, 0);
    SetWaitableTimer(*timer, 10000 * kOneMs);
    EXPECT_FALSE(WaitForTimer(*timer, 50)) << "the signal of the first arming is gone";

    SetWaitableTimer(*timer, 0);
    EXPECT_TRUE(WaitForTimer(*timer, 1000)) << "a sooner arming wakes a waiter at once";

    SetWaitableTimer(*timer, INT64_MIN);
    EXPECT_FALSE(WaitForTimer(*timer, 20)) << "the farthest due time is just far";
}

TEST(Timer, TheSameNameIsTheSameTimerAndDifferentNamesAreNot) {
    HTIMER first = CreateWaitableTimer(u"TimerOnBase1 ");
    HTIMER second = CreateWaitableTimer(u"TimerOnBase1 ");
    HTIMER other = CreateWaitableTimer(u"TimerOnbase1 ");  // names are case-sensitive
    HTIMER anonymous = CreateWaitableTimer(nullptr);
    ASSERT_TRUE(first && second && other && anonymous);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    EXPECT_NE(anonymous, CreateWaitableTimer(nullptr));

    SetWaitableTimer(*first, 0);
    EXPECT_FALSE(WaitForTimer(*other, 20));
    EXPECT_TRUE(WaitForTimer(*second, 0));
    EXPECT_FALSE(WaitForTimer(*first, 0)) << "one signal, one wait";
}

TEST(Timer, ANameNoLongerHeldGivesAFreshTimer) {
    {
        HTIMER timer = CreateWaitableTimer(u"TimerOnGone ");
        SetWaitableTimer(*timer, 0);
    }
    HTIMER fresh = CreateWaitableTimer(u"TimerOnGone ");
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(WaitForTimer(*fresh, 20)) << "the signal died with the last handle";
}

struct Waiter {
    HTIMER timer;
    std::atomic<int>* released;
    std::atomic<pid_t> tid{0};
};

DWORD WaitOnce(void* argument) {
    auto* waiter = static_cast<Waiter*>(argument);
    waiter->tid = gettid();
    if (WaitForTimer(*waiter->timer, 5000)) ++*waiter->released;
    return 0;
}

TEST(Timer, OneSignalReleasesOneOfSeveralWaiters) {
    HTIMER timer = CreateWaitableTimer(u"TimerOnShared ");
    ASSERT_TRUE(timer);
    std::atomic<int> released{0};
    Waiter first{timer, &released}, second{timer, &released};
    HTHREAD a = CreateThread(WaitOnce, &first, nullptr);
    HTHREAD b = CreateThread(WaitOnce, &second, nullptr);
    ASSERT_TRUE(a && b);
    const auto waits = [](const Waiter& w) { return w.tid != 0 && orvet::test::SleepsInAFutexWait(w.tid); };
    const auto asked = Clock::now();
    while (!(waits(first) && waits(second)) && ElapsedMs(asked) < 30000) Sleep(1);
    ASSERT_TRUE(waits(first) && waits(second)) << "both wait on the timer";

    SetWaitableTimer(*timer, 10 * kOneMs);
    const auto start = Clock::now();
    while (released == 0 && ElapsedMs(start) < 5000) Sleep(1);
    Sleep(100);
    EXPECT_EQ(released, 1);

    SetWaitableTimer(*timer, 0);
    EXPECT_TRUE(WaitForThread(*a, 5000));
    EXPECT_TRUE(WaitForThread(*b, 5000));
    EXPECT_EQ(released, 2);
}

}  // namespace
