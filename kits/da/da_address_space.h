// The DA kit's address space: the item IDs the system has defined, in definition
// order, each once.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kits/common/name_index.h"
#include "platform/mutex.h"

class DAAddressSpace {
public:
    // Called after every change, outside the address space's lock.
    void SetChangeListener(std::function<void()> listener) EXCLUDES(m_mutex);

    // True when the ID was added; a defined ID stays where it is.
    bool Define(std::u16string_view itemID) EXCLUDES(m_mutex);
    // Define of each ID in turn, with one change told for them all; the number added.
    std::size_t DefineAll(std::span<const std::u16string_view> itemIDs) EXCLUDES(m_mutex);
    // True when the ID was defined.
    bool Withdraw(std::u16string_view itemID) EXCLUDES(m_mutex);
    // Room for this many IDs in all; no change that clients see.
    void Reserve(std::size_t count) EXCLUDES(m_mutex);

    bool Contains(std::u16string_view itemID) const;
    std::vector<std::u16string> Browse(std::u16string_view filter) const;
    std::size_t Size() const;
    // Counts the changes: a new value means the set of IDs may differ.
    std::uint64_t Generation() const;

private:
    void NotifyChange() EXCLUDES(m_mutex);
    bool Add(std::u16string_view itemID, std::uint64_t hash) REQUIRES(m_mutex);

    mutable Mutex m_mutex;
    std::list<std::u16string> m_ordered GUARDED_BY(m_mutex);
    // Keys view the IDs in m_ordered, whose nodes never move: one copy of each ID.
    NameIndex<std::list<std::u16string>::iterator> m_index GUARDED_BY(m_mutex);
    std::uint64_t m_generation GUARDED_BY(m_mutex) = 0;
    std::function<void()> m_listener GUARDED_BY(m_mutex);
};
