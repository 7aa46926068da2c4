// A section that many threads may hold together, or one alone: readers share
// it, a writer excludes them all. A waiting writer goes before readers that
// come after it, so that a steady stream of readers cannot keep it out.
//
// The writer's hold is re-entrant for its thread (as a critical section's is),
// and a writer may also enter shared while it holds the section. A reader
// must not enter shared twice: with a writer waiting in between, the second
// entry would wait for a writer that waits for the first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/thread_annotations.h"

class CAPABILITY("shared section") SharedSection {
public:
    SharedSection() = default;
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    void Enter() ACQUIRE();
    void Leave() RELEASE();
    bool TryEnter() TRY_ACQUIRE(true);
    void EnterShared() ACQUIRE_SHARED();
    void LeaveShared() RELEASE_SHARED();
    // Writers waiting for the section now: how a test or a diagnostic sees one.
    [[nodiscard]] std::size_t WritersWaiting();

private:
    [[nodiscard]] bool HeldAloneHere() const { return m_writer == std::this_thread::get_id(); }
    [[nodiscard]] bool FreeForWriter() const { return m_writer == std::thread::id{} && m_readers == 0; }
    [[nodiscard]] bool FreeForReader() const {
        return m_writer == std::thread::id{} && m_writersWaiting == 0;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread::id m_writer;       // none: no writer holds it
    std::size_t m_writerDepth = 0;  // the writer's entries, shared ones included
    std::size_t m_readers = 0;
    std::size_t m_writersWaiting = 0;
};

// Scoped shared hold of a section.
class SCOPED_CAPABILITY SharedSectionLock {
public:
    explicit SharedSectionLock(SharedSection& section) ACQUIRE_SHARED(section) : m_section(section) {
        m_section.EnterShared();
    }
    ~SharedSectionLock() RELEASE() { m_section.LeaveShared(); }
    SharedSectionLock(const SharedSectionLock&) = delete;
    SharedSectionLock& operator=(const SharedSectionLock&) = delete;

private:
    SharedSection& m_section;
};

// Scoped sole hold of a section.
class SCOPED_CAPABILITY ExclusiveSectionLock {
public:
    explicit ExclusiveSectionLock(SharedSection& section) ACQUIRE(section) : m_section(section) {
        m_section.Enter();
    }
    ~ExclusiveSectionLock() RELEASE() { m_section.Leave(); }
    ExclusiveSectionLock(const ExclusiveSectionLock&) = delete;
    ExclusiveSectionLock& operator=(const ExclusiveSectionLock&) = delete;

private:
    SharedSection& m_section;
};
