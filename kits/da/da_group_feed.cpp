/*
 * Gathers item handles from storing threads and queues one pass for however many marks precede the
 * next take.
 */
#include "kits/da/da_group_feed.h"

void GroupFeed::SetListening(bool listening) {
    MutexLock lock(m_mutex);
    m_listening = listening;
    if (!listening) m_marked.clear();
}

void GroupFeed::Mark(std::span<const DWORD> hItems) {
    MutexLock lock(m_mutex);
    if (!m_listening) return;
    m_marked.insert(m_marked.end(), hItems.begin(), hItems.end());
    if (m_posted) return;
    m_posted = true;
    m_post();
}

void GroupFeed::Take(std::vector<DWORD>& marked) {
    marked.clear();
    MutexLock lock(m_mutex);
    // The swap leaves the caller's old capacity here for later marks.
    m_marked.swap(marked);
    m_posted = false;
}
