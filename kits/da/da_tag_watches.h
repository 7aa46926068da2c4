// Which group items watch each tag, filed as items are added: a stored tag
// reaches the groups that hold it through its own list, with no walk over
// connections, groups or items.
#pragma once

#include <span>

#include "kits/da/da_kit.h"
#include "platform/shared_section.h"

struct WatchedItem {
    CTag* tag;
    DWORD hItem;
};

class TagWatches {
public:
    void Watch(GroupFeed& feed, std::span<const WatchedItem> items) EXCLUDES(m_mutex);
    void Unwatch(const GroupFeed& feed, std::span<const WatchedItem> items) EXCLUDES(m_mutex);
    // Marks every item that watches one of these tags in its group's feed.
    void Announce(std::span<CTag* const> tags) EXCLUDES(m_mutex);

private:
    // Held shared by the stores of every polling thread, alone while groups
    // add or remove items. The tags' watch lists are under it.
    SharedSection m_mutex;
};
