// The shared section on real threads: readers together, a writer alone, a
// waiting writer ahead of later readers, and the writer's own re-entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shared_section.h"

namespace {

using Clock = std::chrono::steady_clock;
// Only a failing run waits this long, since a wait that succeeds ends as soon as its condition
// holds.
constexpr auto kLimit = std::chrono::seconds(30);

// Waits for a condition another thread makes true, up to a generous limit.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto limit = Clock::now() + kLimit;
    while (!condition()) {
        if (Clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// Entries and leaves that a test spreads over its steps (and over assertions
// that may return early): beyond what the analysis follows.
void Enter(SharedSection& s) NO_THREAD_SAFETY_ANALYSIS {
    s.Enter();
}
bool TryEnter(SharedSection& s) NO_THREAD_SAFETY_ANALYSIS {
    return s.TryEnter();
}
void Leave(SharedSection& s) NO_THREAD_SAFETY_ANALYSIS {
    s.Leave();
}
void EnterShared(SharedSection& s) NO_THREAD_SAFETY_ANALYSIS {
    s.EnterShared();
}
void LeaveShared(SharedSection& s) NO_THREAD_SAFETY_ANALYSIS {
    s.LeaveShared();
}

// Records the order in which threads got into the section. It has its own mutex, so a test can
// look at it while the section is held, and Entries returns a copy made under that mutex.
class Journal {
public:
    void Add(std::string entry) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

TEST(SharedSectionTest, ReadersHoldItTogetherAndAWriterWaitsForThemAll) {
    SharedSection section;
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            SharedSectionLock hold(section);
            ++inside;
            // The result is ignored on purpose: if release is never set, the reader still leaves
            // after the limit.
            Eventually([&] { return release.load(); });
            --inside;
        });
    }
    // No reader counts itself out before release is set, so a count of 3 means all three hold the
    // section at the same moment.
    ASSERT_TRUE(Eventually([&] { return inside.load() == 3; })) << "readers did not share the section";
    // No count of readers can be -1, so a final 0 proves both that the writer ran and that it
    // found nobody inside.
    std::atomic<int> insideWhenWritten{-1};
    std::thread writer([&] {
        ExclusiveSectionLock hold(section);
        insideWhenWritten = inside.load();
    });
    // Release must wait until the writer is queued. Otherwise the writer might arrive after the
    // readers had gone, and the test would pass without any waiting.
    ASSERT_TRUE(Eventually([&] { return section.WritersWaiting() == 1; }));
    release = true;
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(insideWhenWritten.load(), 0);
}

TEST(SharedSectionTest, AWaitingWriterGoesBeforeReadersThatComeAfterIt) {
    SharedSection section;
    Journal journal;
    EnterShared(section);  // the first reader, here
    std::thread writer([&] {
        ExclusiveSectionLock hold(section);
        journal.Add("writer");
    });
    ASSERT_TRUE(Eventually([&] { return section.WritersWaiting() == 1; }));
    std::atomic<bool> lateReaderAsked{false};
    std::thread lateReader([&] {
        lateReaderAsked = true;
        SharedSectionLock hold(section);
        journal.Add("late reader");
    });
    // The flag is set just before the reader asks, so it may not be queued yet. The expected order
    // holds either way, because the writer is already waiting.
    ASSERT_TRUE(Eventually([&] { return lateReaderAsked.load(); }));
    EXPECT_TRUE(journal.Entries().empty());
    LeaveShared(section);
    writer.join();
    lateReader.join();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"writer", "late reader"}));
}

TEST(SharedSectionTest, TheWriterEntersAgainAndSharedAndOthersGetItOnceItHasLeftEveryEntry) {
    SharedSection section;
    Enter(section);
    ASSERT_TRUE(TryEnter(section));
    EnterShared(section);
    // Tries from a new thread, because the test's own thread may re-enter as the writer. TryEnter
    // returns at once instead of blocking, and join makes got readable here.
    auto otherThreadGetsIt = [&] {
        bool got = false;
        std::thread other([&] {
            got = TryEnter(section);
            if (got) Leave(section);
        });
        other.join();
        return got;
    };
    // Three entries are open: two exclusive and one shared. This leave and the next close two of
    // them, so the first check still finds one exclusive entry.
    LeaveShared(section);
    Leave(section);
    EXPECT_FALSE(otherThreadGetsIt()) << "one entry of the writer is still open";
    Leave(section);
    EXPECT_TRUE(otherThreadGetsIt());
}

}  // namespace
