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

void TagWatches::Announce(std::span<CTag* const> tags) {
    SharedSectionLock lock(m_mutex);
    for (CTag* tag : tags)
        for (const TagWatch& watch : CDAKitAccess::Watches(*tag)) watch.feed->Mark(watch.hItem);
}
