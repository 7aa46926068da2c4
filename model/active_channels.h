// The active tags of one database, grouped by archive channel (point id and
// channel id): what a polling pass reads, one latest-value query per channel,
// kept up to date as tags are activated and deactivated instead of being
// looked for in the whole run-time tree.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

class CDBTag;

struct ActiveChannel {
    DWORD pointId = 0;
    DWORD channelId = 0;
    std::vector<CDBTag*> tags;  // not owned
};

// Its lock is a leaf: nothing else is taken while it is held, so DA calls,
// the load and the polling thread may use it under any of theirs.
class ActiveChannels {
public:
    ActiveChannels() = default;
    ActiveChannels(const ActiveChannels&) = delete;
    ActiveChannels& operator=(const ActiveChannels&) = delete;

    // Adding a tag that is there, or removing one that is not, changes nothing.
    // Listed under the tag's point and channel ids as they are when it is added.
    void Add(CDBTag* tag);
    // True when the tag was listed.
    bool Remove(CDBTag* tag);
    void Clear();
    [[nodiscard]] bool Empty() const;
    [[nodiscard]] std::size_t TagCount() const;
    // Copies the channels into `out` when they changed since `seenVersion`
    // (which is then brought up to date); false when `out` is current.
    [[nodiscard]] bool CopyIfChanged(std::uint64_t& seenVersion, std::vector<ActiveChannel>& out) const;

private:
    static std::uint64_t Key(DWORD pointId, DWORD channelId) {
        return (static_cast<std::uint64_t>(pointId) << 32) | channelId;
    }

    mutable CRITICAL_SECTION m_cs;
    std::vector<ActiveChannel> m_channels;
    std::unordered_map<std::uint64_t, std::size_t> m_byKey;  // into m_channels
    std::size_t m_tagCount = 0;
    // Starts at 1 so that a reader's 0 always copies the first time.
    std::uint64_t m_version = 1;
};
