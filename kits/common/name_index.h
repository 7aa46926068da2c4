// Names to values in one open-addressed array: a lookup reads one slot and,
// when the hashes agree, the name it views, where a node-based map reads a
// bucket, a node before it, the node and then the name. The kits look up every
// item of a configuration load this way, in tables of a hundred thousand.
//
// The index views the names; their owner keeps them alive and in place while
// they are filed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

template <typename Value>
class NameIndex {
public:
    [[nodiscard]] static std::uint64_t Hash(std::u16string_view name) {
        return std::hash<std::u16string_view>{}(name);
    }

    // The value filed under `name`, or null; `hash` is Hash(name).
    [[nodiscard]] const Value* Find(std::u16string_view name) const { return Find(name, Hash(name)); }
    [[nodiscard]] const Value* Find(std::u16string_view name, std::uint64_t hash) const {
        if (m_size == 0) return nullptr;
        for (std::size_t i = Home(hash);; i = Next(i)) {
            const Slot& slot = m_slots[i];
            if (slot.data == nullptr) return nullptr;
            if (slot.hash == hash && slot.Holds(name)) return &slot.value;
        }
    }

    // False, with nothing changed, when the name is filed already.
    bool Insert(std::u16string_view name, Value value) {
        const std::uint64_t hash = Hash(name);
        if (Find(name, hash) != nullptr) return false;
        InsertNew(name, hash, std::move(value));
        return true;
    }

    // Files a name that Find(name, hash) has just not found.
    void InsertNew(std::u16string_view name, std::uint64_t hash, Value value) {
        Reserve(m_size + 1);
        std::size_t i = Home(hash);
        while (m_slots[i].data != nullptr) i = Next(i);
        // A view of no text still names the empty text: a null pointer marks an empty slot.
        m_slots[i] = Slot{hash, name.data() != nullptr ? name.data() : u"", name.size(), std::move(value)};
        ++m_size;
    }

    // Starts the memory reads that lookups of these hashes will make: their
    // home slots, then the names those slots view. A batch of lookups then
    // waits for memory about once, where one after another each waits twice.
    // Always inlined: GCC drops a call whose body only prefetches.
    [[gnu::always_inline]] void Prefetch(std::span<const std::uint64_t> hashes) const {
        if (m_size == 0) return;
        for (const std::uint64_t hash : hashes) __builtin_prefetch(&m_slots[Home(hash)]);
        for (const std::uint64_t hash : hashes) {
            const Slot& slot = m_slots[Home(hash)];
            if (slot.data != nullptr && slot.hash == hash) __builtin_prefetch(slot.data);
        }
    }

    // Names whose lookups are started together: enough to overlap their waits
    // for memory, few enough that their slots are still cached when used.
    static constexpr std::size_t kLookupRun = 32;

    // Calls each(i, hash) for names[i] in order, having started the memory
    // reads of a run of them at once; `each` may file names in between.
    template <typename Each>
    void ForEachLookedAhead(std::span<const std::u16string_view> names, Each each) const {
        std::uint64_t hashes[kLookupRun];
        for (std::size_t first = 0; first < names.size(); first += kLookupRun) {
            const std::size_t count = std::min(kLookupRun, names.size() - first);
            for (std::size_t i = 0; i < count; ++i) hashes[i] = Hash(names[first + i]);
            Prefetch({hashes, count});
            for (std::size_t i = 0; i < count; ++i) each(first + i, hashes[i]);
        }
    }

    // False when the name was not filed.
    bool Erase(std::u16string_view name) {
        if (m_size == 0) return false;
        const std::uint64_t hash = Hash(name);
        std::size_t hole = Home(hash);
        for (;; hole = Next(hole)) {
            const Slot& slot = m_slots[hole];
            if (slot.data == nullptr) return false;
            if (slot.hash == hash && slot.Holds(name)) break;
        }
        // Moves back every later slot of the run that may sit in the hole, so
        // that no lookup stops short at it.
        for (std::size_t i = Next(hole); m_slots[i].data != nullptr; i = Next(i)) {
            const std::size_t home = Home(m_slots[i].hash);
            const bool homeAfterHole = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
            if (homeAfterHole) continue;
            m_slots[hole] = std::move(m_slots[i]);
            hole = i;
        }
        m_slots[hole] = Slot{};
        --m_size;
        return true;
    }

    // Room for `count` names in all without growing.
    void Reserve(std::size_t count) {
        std::size_t capacity = m_slots.empty() ? kMinimumSlots : m_slots.size();
        while (count > capacity / 4 * 3) capacity *= 2;
        if (capacity != m_slots.size()) Rehash(capacity);
    }

    [[nodiscard]] std::size_t Size() const { return m_size; }

private:
    static constexpr std::size_t kMinimumSlots = 16;

    struct Slot {
        std::uint64_t hash = 0;
        const char16_t* data = nullptr;  // null: an empty slot
        std::size_t length = 0;
        Value value{};
        // Bytes compared at once: char_traits<char16_t> compares unit by unit.
        bool Holds(std::u16string_view name) const {
            return length == name.size() &&
                   (length == 0 || std::memcmp(data, name.data(), length * sizeof(char16_t)) == 0);
        }
    };

    std::size_t Home(std::uint64_t hash) const { return hash & (m_slots.size() - 1); }
    std::size_t Next(std::size_t i) const { return (i + 1) & (m_slots.size() - 1); }

    void Rehash(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(m_slots);
        for (Slot& slot : old) {
            if (slot.data == nullptr) continue;
            std::size_t i = Home(slot.hash);
            while (m_slots[i].data != nullptr) i = Next(i);
            m_slots[i] = std::move(slot);
        }
    }

    std::vector<Slot> m_slots;  // a power of two of them, at most three quarters used
    std::size_t m_size = 0;
};
