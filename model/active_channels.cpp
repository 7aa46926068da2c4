#include "model/active_channels.h"

#include <algorithm>

#include "model/db_tag.h"

void ActiveChannels::Add(CDBTag* tag) {
    if (tag == nullptr) return;
    CriticalSectionLock lock(m_cs);
    const std::uint64_t key = Key(tag->info.pointId, tag->info.channelId);
    auto [found, added] = m_byKey.try_emplace(key, m_channels.size());
    if (added) m_channels.push_back(ActiveChannel{tag->info.pointId, tag->info.channelId, {}});
    std::vector<CDBTag*>& tags = m_channels[found->second].tags;
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return;
    tags.push_back(tag);
    ++m_tagCount;
    ++m_version;
}

bool ActiveChannels::Remove(CDBTag* tag) {
    if (tag == nullptr) return false;
    CriticalSectionLock lock(m_cs);
    auto found = m_byKey.find(Key(tag->info.pointId, tag->info.channelId));
    if (found == m_byKey.end()) return false;
    const std::size_t index = found->second;
    std::vector<CDBTag*>& tags = m_channels[index].tags;
    auto position = std::find(tags.begin(), tags.end(), tag);
    if (position == tags.end()) return false;
    tags.erase(position);
    --m_tagCount;
    ++m_version;
    if (!tags.empty()) return true;
    // The last channel takes the emptied one's place, so removal stays O(1).
    m_byKey.erase(found);
    if (index + 1 != m_channels.size()) {
        m_channels[index] = std::move(m_channels.back());
        m_byKey[Key(m_channels[index].pointId, m_channels[index].channelId)] = index;
    }
    m_channels.pop_back();
    return true;
}

void ActiveChannels::Clear() {
    CriticalSectionLock lock(m_cs);
    m_channels.clear();
    m_byKey.clear();
    m_tagCount = 0;
    ++m_version;
}

bool ActiveChannels::Empty() const {
    CriticalSectionLock lock(m_cs);
    return m_tagCount == 0;
}

std::size_t ActiveChannels::TagCount() const {
    CriticalSectionLock lock(m_cs);
    return m_tagCount;
}

bool ActiveChannels::CopyIfChanged(std::uint64_t& seenVersion, std::vector<ActiveChannel>& out) const {
    CriticalSectionLock lock(m_cs);
    if (seenVersion == m_version) return false;
    out = m_channels;
    seenVersion = m_version;
    return true;
}
