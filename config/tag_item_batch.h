// The DA and HDA items of a load's tags, defined a batch at a time: each kit
// then starts the lookups of many IDs together, and their waits for memory
// overlap where one ID after another each would wait in turn.
#pragma once

#include <array>
#include <cstddef>
#include <string>

class CDACallback;
class CDBTag;

class TagItemBatch {
public:
    explicit TagItemBatch(CDACallback& da) : m_da(da) {}
    TagItemBatch(const TagItemBatch&) = delete;
    TagItemBatch& operator=(const TagItemBatch&) = delete;

    // Makes the tag's item ID; its items are defined, in the order the tags
    // came, by the next Flush at the latest.
    void Add(CDBTag& tag);
    void Flush();

private:
    static constexpr std::size_t kCapacity = 64;

    CDACallback& m_da;
    std::array<CDBTag*, kCapacity> m_tags{};
    std::array<std::u16string, kCapacity> m_ids;  // kept from batch to batch with their buffers
    std::size_t m_count = 0;
};
