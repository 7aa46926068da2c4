// Critical sections: re-entrant for their owner thread, as on Windows.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

class CAPABILITY("critical section") CRITICAL_SECTION {
public:
    CRITICAL_SECTION() = default;
    CRITICAL_SECTION(const CRITICAL_SECTION&) = delete;
    CRITICAL_SECTION& operator=(const CRITICAL_SECTION&) = delete;

    void Enter() ACQUIRE() { m_mutex.lock(); }
    void Leave() RELEASE() { m_mutex.unlock(); }
    bool TryEnter() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

    // For std::lock_guard / std::unique_lock.
    void lock() ACQUIRE() { Enter(); }
    void unlock() RELEASE() { Leave(); }
    bool try_lock() TRY_ACQUIRE(true) { return TryEnter(); }

private:
    std::recursive_mutex m_mutex;
};

inline void EnterCriticalSection(CRITICAL_SECTION* cs) ACQUIRE(*cs) { cs->Enter(); }
inline void LeaveCriticalSection(CRITICAL_SECTION* cs) RELEASE(*cs) { cs->Leave(); }

// Scoped ownership of a critical section.
class SCOPED_CAPABILITY CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& cs) ACQUIRE(cs) : m_cs(cs) { m_cs.Enter(); }
    ~CriticalSectionLock() RELEASE() { m_cs.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION& m_cs;
};
