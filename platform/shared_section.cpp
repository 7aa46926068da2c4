#include "platform/shared_section.h"

// The section's own state is guarded by m_mutex, which the analysis cannot
// see through std::unique_lock; the capability itself is checked at callers.

void SharedSection::Enter() NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lock(m_mutex);
    if (HeldAloneHere()) {
        ++m_writerDepth;
        return;
    }
    ++m_writersWaiting;
    m_changed.wait(lock, [this] { return FreeForWriter(); });
    --m_writersWaiting;
    m_writer = std::this_thread::get_id();
    m_writerDepth = 1;
}

bool SharedSection::TryEnter() NO_THREAD_SAFETY_ANALYSIS {
    std::lock_guard lock(m_mutex);
    if (HeldAloneHere()) {
        ++m_writerDepth;
        return true;
    }
    if (!FreeForWriter()) return false;
    m_writer = std::this_thread::get_id();
    m_writerDepth = 1;
    return true;
}

void SharedSection::Leave() NO_THREAD_SAFETY_ANALYSIS {
    std::lock_guard lock(m_mutex);
    if (--m_writerDepth != 0) return;
    m_writer = std::thread::id{};
    m_changed.notify_all();
}

void SharedSection::EnterShared() NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lock(m_mutex);
    if (HeldAloneHere()) {
        ++m_writerDepth;
        return;
    }
    m_changed.wait(lock, [this] { return FreeForReader(); });
    ++m_readers;
}

void SharedSection::LeaveShared() NO_THREAD_SAFETY_ANALYSIS {
    std::lock_guard lock(m_mutex);
    if (HeldAloneHere()) {
        --m_writerDepth;
        return;
    }
    if (--m_readers == 0) m_changed.notify_all();
}

std::size_t SharedSection::WritersWaiting() NO_THREAD_SAFETY_ANALYSIS {
    std::lock_guard lock(m_mutex);
    return m_writersWaiting;
}
