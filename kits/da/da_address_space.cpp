/*
 * Keeps the item IDs in a list for their order and in an index for fast lookup, both changed
 * together under one mutex. Changes bump the generation under the lock, then call the listener
 * after releasing it, so the listener may call back in.
 */
#include "kits/da/da_address_space.h"

#include "kits/common/wildcard.h"

void DAAddressSpace::SetChangeListener(std::function<void()> listener) {
    MutexLock lock(m_mutex);
    m_listener = std::move(listener);
}

bool DAAddressSpace::Define(std::u16string_view itemID) {
    return DefineAll({&itemID, 1}) != 0;
}

std::size_t DAAddressSpace::DefineAll(std::span<const std::u16string_view> itemIDs) {
    std::size_t added = 0;
    {
        MutexLock lock(m_mutex);
        m_index.ForEachLookedAhead(itemIDs, [&](std::size_t i, std::uint64_t hash) {
            // Tells the thread-safety analysis, which does not look through the lambda, that the
            // lock is held.
            m_mutex.AssertHeld();
            added += Add(itemIDs[i], hash) ? 1 : 0;
        });
        // Counts IDs, not calls: five IDs of which two are known add 3.
        m_generation += added;
    }
    if (added != 0) NotifyChange();
    return added;
}

bool DAAddressSpace::Add(std::u16string_view itemID, std::uint64_t hash) {
    if (m_index.Find(itemID, hash) != nullptr) return false;
    const auto stored = m_ordered.emplace(m_ordered.end(), itemID);
    // The key must view the stored copy, since the caller's text may not outlive the call.
    m_index.InsertNew(*stored, hash, stored);
    return true;
}

bool DAAddressSpace::Withdraw(std::u16string_view itemID) {
    {
        MutexLock lock(m_mutex);
        const auto* found = m_index.Find(itemID);
        if (found == nullptr) return false;
        // Copied out, because erasing the index entry ends what found points to.
        const auto stored = *found;
        m_index.Erase(*stored);  // before the ID it views
        m_ordered.erase(stored);
        ++m_generation;
    }
    NotifyChange();
    return true;
}

void DAAddressSpace::Reserve(std::size_t count) {
    MutexLock lock(m_mutex);
    m_index.Reserve(count);
}

bool DAAddressSpace::Contains(std::u16string_view itemID) const {
    MutexLock lock(m_mutex);
    return m_index.Find(itemID) != nullptr;
}

std::vector<std::u16string> DAAddressSpace::Browse(std::u16string_view filter) const {
    MutexLock lock(m_mutex);
    std::vector<std::u16string> ids;
    for (const std::u16string& id : m_ordered)
        if (MatchesItemFilter(id, filter)) ids.push_back(id);
    return ids;
}

std::size_t DAAddressSpace::Size() const {
    MutexLock lock(m_mutex);
    return m_ordered.size();
}

std::uint64_t DAAddressSpace::Generation() const {
    MutexLock lock(m_mutex);
    return m_generation;
}

void DAAddressSpace::NotifyChange() {
    std::function<void()> listener;
    {
        MutexLock lock(m_mutex);
        // Copied so that the listener runs without the lock, even if it is replaced meanwhile.
        listener = m_listener;
    }
    if (listener) listener();
}
