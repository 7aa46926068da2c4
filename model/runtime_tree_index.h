// Positions of the nodes of one run-time tree by their names, so that filing a
// tag costs the same whatever the size of the tree: the tree only grows node
// by node (or is emptied whole), so a position, once given, stays right.
#pragma once

#include <string>
#include <unordered_map>

#include "platform/types.h"

class RuntimeTreeIndex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The path of a node: the names from the point down, each ended by a line
    // break (which no name holds).
    static void Extend(std::u16string& path, const WCHAR* name) {
        path += name;
        path += u'\n';
    }

    [[nodiscard]] std::size_t Find(const std::u16string& path) const {
        auto found = m_positions.find(path);
        return found == m_positions.end() ? npos : found->second;
    }
    void Insert(const std::u16string& path, std::size_t position) { m_positions.emplace(path, position); }
    void Clear() { m_positions.clear(); }

private:
    std::unordered_map<std::u16string, std::size_t> m_positions;
};
