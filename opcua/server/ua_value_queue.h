// The queue of a monitored item: a ring that takes memory only while it holds
// values. Most items queue one value at a time, and hold none once it is
// published, and a plant subscribes to hundreds of thousands of them.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "opcua/encoding/ua_types.h"

namespace opcua {

class ValueQueue {
public:
    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    DataValue& front() { return m_slots[m_head]; }
    DataValue& back() { return m_slots[Index(m_count - 1)]; }

    void push_back(DataValue v) {
        if (m_count == m_capacity) Grow();
        m_slots[Index(m_count)] = std::move(v);
        ++m_count;
    }
    // An emptied queue gives its room back: most of the time an item holds
    // no value, its last one published.
    void pop_front() {
        m_slots[m_head] = DataValue{};
        m_head = Index(1);
        --m_count;
        if (m_count == 0) Release();
    }
    void pop_back() {
        --m_count;
        m_slots[Index(m_count)] = DataValue{};
        if (m_count == 0) Release();
    }

private:
    std::size_t Index(std::size_t offset) const { return (m_head + offset) % m_capacity; }
    void Release() {
        m_slots.reset();
        m_capacity = 0;
        m_head = 0;
    }
    void Grow() {
        const std::size_t capacity = m_capacity == 0 ? 1 : m_capacity * 2;
        auto slots = std::make_unique<DataValue[]>(capacity);
        for (std::size_t i = 0; i < m_count; ++i) slots[i] = std::move(m_slots[Index(i)]);
        m_slots = std::move(slots);
        m_capacity = capacity;
        m_head = 0;
    }

    std::unique_ptr<DataValue[]> m_slots;
    std::size_t m_capacity = 0;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

}  // namespace opcua
