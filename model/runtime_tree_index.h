// Positions of the nodes of one run-time tree by their names, so that filing a
// tag costs the same whatever the size of the tree: the tree only grows node
// by node (or is emptied whole), so a position, once given, stays right.
//
// The index keys a node by a hash of its path and keeps no copy of a name:
// the tree holds the names, and a candidate position is taken only when the
// node there has the name looked for, so two paths of the same hash still
// find their own nodes.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "platform/types.h"

class RuntimeTreeIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // The key of the path above the points.
    static constexpr std::uint64_t kRootKey = 0x6a09e667f3bcc908ull;

    // The key of a node below the node of `parentKey`.
    [[nodiscard]] static std::uint64_t Extend(std::uint64_t parentKey, const WCHAR* name) {
        const std::uint64_t h = std::hash<std::u16string_view>{}(std::u16string_view(name));
        return parentKey ^ (h + 0x9e3779b97f4a7c15ull + (parentKey << 6) + (parentKey >> 2));
    }

    // The first position filed under `key` that `isNode(position)` accepts.
    template <typename IsNode>
    [[nodiscard]] std::size_t Find(std::uint64_t key, IsNode isNode) const {
        auto [first, last] = m_positions.equal_range(key);
        for (; first != last; ++first)
            if (isNode(first->second)) return first->second;
        return npos;
    }
    void Insert(std::uint64_t key, std::size_t position) { m_positions.emplace(key, position); }
    void Clear() { m_positions.clear(); }

private:
    std::unordered_multimap<std::uint64_t, std::size_t> m_positions;
};
