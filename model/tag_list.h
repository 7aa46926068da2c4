// The tags of one parameter: nearly always one, which is held without an
// allocation (a load of 100,000 parameters makes two such lists for each);
// a second tag moves them all to the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

class CDBTag;

class TagList {
public:
    using value_type = CDBTag*;
    using iterator = CDBTag**;
    using const_iterator = CDBTag* const*;

    [[nodiscard]] iterator begin() { return m_size > 1 ? m_more.data() : &m_one; }
    [[nodiscard]] iterator end() { return begin() + m_size; }
    [[nodiscard]] const_iterator begin() const { return m_size > 1 ? m_more.data() : &m_one; }
    [[nodiscard]] const_iterator end() const { return begin() + m_size; }
    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    [[nodiscard]] CDBTag* operator[](std::size_t i) const { return begin()[i]; }

    void push_back(CDBTag* tag) {
        if (m_size == 0) {
            m_one = tag;
        } else {
            if (m_size == 1) m_more.push_back(m_one);
            m_more.push_back(tag);
        }
        ++m_size;
    }
    void clear() {
        m_one = nullptr;
        m_more.clear();
        m_size = 0;
    }

    friend bool operator==(const TagList& a, const TagList& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const TagList& a, const std::vector<CDBTag*>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    CDBTag* m_one = nullptr;      // the only tag while there is one
    std::vector<CDBTag*> m_more;  // every tag once there are two or more
    std::size_t m_size = 0;
};
