// The names of the HDA kit's items by handle. Handles are handed out rising
// and never again, so the names sit in a deque from the oldest filed handle
// on, with no node or tree to make per item; a withdrawn name leaves an empty
// place until every older one is gone too (a defined name is never empty).
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "platform/types.h"

class HandleNames {
public:
    // Files `name` under `handle`, which is above every handle filed before.
    // The stored text stays in place until its handle is erased.
    const std::u16string& Add(DWORD handle, std::u16string_view name) {
        if (m_names.empty()) m_first = handle;
        while (m_first + m_names.size() < handle) m_names.emplace_back();
        return m_names.emplace_back(name);
    }

    void Erase(DWORD handle) {
        if (!Contains(handle)) return;
        std::u16string().swap(m_names[handle - m_first]);
        while (!m_names.empty() && m_names.front().empty()) {
            m_names.pop_front();
            ++m_first;
        }
    }

    [[nodiscard]] bool Contains(DWORD handle) const {
        return handle >= m_first && handle - m_first < m_names.size() && !m_names[handle - m_first].empty();
    }

    // Each filed name, in rising handle order.
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (const std::u16string& name : m_names)
            if (!name.empty()) visit(name);
    }

private:
    std::deque<std::u16string> m_names;
    DWORD m_first = 0;  // the handle of m_names.front()
};
