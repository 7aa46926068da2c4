#include "da/poll_rates.h"

#include <algorithm>
#include <functional>

#include "model/db_runtime.h"
#include "model/single_vectors.h"

GroupRef CallersGroup(const WCHAR* name) {
    return GroupRef{std::this_thread::get_id(),
                    name != nullptr ? std::u16string_view(name) : std::u16string_view()};
}

std::size_t PollRates::GroupKeyHash::operator()(const GroupRef& ref) const {
    const std::size_t caller = std::hash<std::thread::id>()(ref.caller);
    return std::hash<std::u16string_view>()(ref.name) ^ (caller + 0x9e3779b97f4a7c15ULL + (caller << 6));
}

PollRates::Group& PollRates::GroupOf(GroupRef group) {
    auto found = m_groups.find(group);
    if (found != m_groups.end()) return found->second;
    // A group the kit names before it told of it: as a new one.
    Group added;
    added.rate = CSingleVectors::kDefaultPollPeriodMs;
    return m_groups.emplace(GroupKey{group.caller, std::u16string(group.name)}, std::move(added))
        .first->second;
}

namespace {

void Touch(CDBRuntime* db, std::vector<std::pair<CDBRuntime*, DWORD>>& touched) {
    if (std::none_of(touched.begin(), touched.end(), [db](const auto& t) { return t.first == db; }))
        touched.emplace_back(db, db->dwPeriod.load());
}

}  // namespace

void PollRates::Ask(CDBRuntime* db, DWORD rate, Touched& touched) {
    ++m_asked[db][rate];
    Touch(db, touched);
}

void PollRates::Unask(CDBRuntime* db, DWORD rate, Touched& touched) {
    auto asked = m_asked.find(db);
    if (asked == m_asked.end()) return;
    std::map<DWORD, DWORD>& rates = asked->second;
    auto atRate = rates.find(rate);
    if (atRate == rates.end()) return;
    if (--atRate->second == 0) rates.erase(atRate);
    Touch(db, touched);
    if (rates.empty()) m_asked.erase(asked);
}

void PollRates::AskAll(const Group& group, Touched& touched) {
    for (const auto& [db, count] : group.activeItems) Ask(db, group.rate, touched);
}

void PollRates::UnaskAll(const Group& group, Touched& touched) {
    for (const auto& [db, count] : group.activeItems) Unask(db, group.rate, touched);
}

void PollRates::CountActive(Group& group, CDBRuntime* db, Touched& touched) {
    if (++group.activeItems[db] == 1 && group.active) Ask(db, group.rate, touched);
}

void PollRates::UncountActive(Group& group, CDBRuntime* db, Touched& touched) {
    auto found = group.activeItems.find(db);
    if (found == group.activeItems.end()) return;
    if (--found->second > 0) return;
    group.activeItems.erase(found);
    if (group.active) Unask(db, group.rate, touched);
}

PollRates::Faster PollRates::Store(const Touched& touched) {
    Faster faster;
    for (const auto& [db, before] : touched) {
        auto asked = m_asked.find(db);
        const DWORD period =
            asked != m_asked.end() ? asked->second.begin()->first : CSingleVectors::kDefaultPollPeriodMs;
        db->dwPeriod = period;
        if (period < before) faster.push_back(db);
    }
    return faster;
}

void PollRates::AddGroup(GroupRef group) {
    MutexLock lock(m_mutex);
    (void)GroupOf(group);
}

void PollRates::RemoveGroup(GroupRef group) {
    MutexLock lock(m_mutex);
    auto found = m_groups.find(group);
    if (found == m_groups.end()) return;
    Touched touched;
    if (found->second.active) UnaskAll(found->second, touched);
    m_groups.erase(found);
    (void)Store(touched);  // only ever slower
}

bool PollRates::RenameGroup(GroupRef group, std::u16string_view newName) {
    MutexLock lock(m_mutex);
    if (m_groups.find(GroupRef{group.caller, newName}) != m_groups.end()) return false;
    auto found = m_groups.find(group);
    if (found == m_groups.end()) return true;
    auto node = m_groups.extract(found);
    node.key().name = std::u16string(newName);
    m_groups.insert(std::move(node));
    return true;
}

PollRates::Faster PollRates::SetGroupRate(GroupRef group, DWORD rate) {
    MutexLock lock(m_mutex);
    Group& g = GroupOf(group);
    if (g.rate == rate) return {};
    Touched touched;
    if (g.active) UnaskAll(g, touched);
    g.rate = rate;
    if (g.active) AskAll(g, touched);
    return Store(touched);
}

PollRates::Faster PollRates::SetGroupActive(GroupRef group, bool active) {
    MutexLock lock(m_mutex);
    Group& g = GroupOf(group);
    if (g.active == active) return {};
    Touched touched;
    if (active)
        AskAll(g, touched);
    else
        UnaskAll(g, touched);
    g.active = active;
    return Store(touched);
}

PollRates::Faster PollRates::AddItems(GroupRef group, std::span<const AcceptedItem> items) {
    MutexLock lock(m_mutex);
    Group& g = GroupOf(group);
    Touched touched;
    for (const AcceptedItem& item : items) {
        TagUse& use = g.tags[item.tag];
        use.db = item.db;
        ++use.items;
        ++use.active;
        CountActive(g, item.db, touched);
    }
    return Store(touched);
}

template <typename Change>
void PollRates::ForEachUse(GroupRef group, std::span<CTag* const> tags, Change change) {
    auto found = m_groups.find(group);
    if (found == m_groups.end()) return;
    for (const CTag* tag : tags) {
        auto use = found->second.tags.find(tag);
        if (use != found->second.tags.end()) change(found->second, use);
    }
}

void PollRates::RemoveItems(GroupRef group, std::span<CTag* const> tags) {
    MutexLock lock(m_mutex);
    Touched touched;
    ForEachUse(group, tags, [&](Group& g, Group::Tags::iterator use) {
        m_mutex.AssertHeld();
        TagUse& u = use->second;
        if (u.active == u.items) {
            --u.active;
            UncountActive(g, u.db, touched);
        }
        if (--u.items == 0) g.tags.erase(use);
    });
    (void)Store(touched);  // only ever slower
}

PollRates::Faster PollRates::SetItemsActive(GroupRef group, std::span<CTag* const> tags, bool active) {
    MutexLock lock(m_mutex);
    Touched touched;
    ForEachUse(group, tags, [&](Group& g, Group::Tags::iterator use) {
        m_mutex.AssertHeld();
        TagUse& u = use->second;
        if (active && u.active < u.items) {
            ++u.active;
            CountActive(g, u.db, touched);
        } else if (!active && u.active > 0) {
            --u.active;
            UncountActive(g, u.db, touched);
        }
    });
    return Store(touched);
}
