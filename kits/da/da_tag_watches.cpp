#include "kits/da/da_tag_watches.h"

#include <algorithm>

#include "kits/da/da_group_feed.h"
#include "kits/da/da_tag_access.h"

void TagWatches::Watch(GroupFeed& feed, std::span<const WatchedItem> items) {
    ExclusiveSectionLock lock(m_mutex);
    for (const WatchedItem& item : items)
        CDAKitAccess::Watches(*item.tag).push_back(TagWatch{&feed, item.hItem});
}

void TagWatches::Unwatch(const GroupFeed& feed, std::span<const WatchedItem> items) {
    ExclusiveSectionLock lock(m_mutex);
    for (const WatchedItem& item : items) {
        std::vector<TagWatch>& watches = CDAKitAccess::Watches(*item.tag);
        std::erase_if(watches, [&](const TagWatch& w) { return w.feed == &feed && w.hItem == item.hItem; });
        if (watches.empty()) watches.shrink_to_fit();
    }
}

// A pass announces thousands of tags at once: each group's feed is marked
// once for all of its items, not locked once per item against the group's
// update thread taking it.
void TagWatches::Announce(std::span<CTag* const> tags) {
    SharedSectionLock lock(m_mutex);
    std::vector<std::pair<GroupFeed*, std::vector<DWORD>>> byFeed;
    for (CTag* tag : tags) {
        for (const TagWatch& watch : CDAKitAccess::Watches(*tag)) {
            // A tag's groups are mostly those of the tag before.
            auto feed = std::find_if(byFeed.rbegin(), byFeed.rend(),
                                     [&](const auto& entry) { return entry.first == watch.feed; });
            if (feed == byFeed.rend()) {
                byFeed.emplace_back(watch.feed, std::vector<DWORD>{watch.hItem});
            } else {
                feed->second.push_back(watch.hItem);
            }
        }
    }
    for (const auto& [feed, items] : byFeed) feed->Mark(items);
}
