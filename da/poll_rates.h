// The polling period of each database: the fastest update rate among the
// active groups that hold an active item of it, the DA default while none
// does. Counts of items per group and tag, and of active items per group and
// database, are kept as items come and go, so a change costs its own items
// and never a walk over all of them.
//
// The kit names groups per client connection and calls the callback on a
// worker thread of that connection: a group is its name on its caller's thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/types.h"

class CDBRuntime;
class CTag;

struct GroupRef {
    std::thread::id caller;
    std::u16string_view name;
};

// The group of that name of the connection whose thread calls.
GroupRef CallersGroup(const WCHAR* name);

// One item a group accepted, of a tag of that database.
struct AcceptedItem {
    const CTag* tag;
    CDBRuntime* db;
};

// A leaf lock: nothing else is taken while it is held. Each change stores the
// new periods in the databases' dwPeriod and returns the databases whose
// period got shorter, whose threads should start a pass now rather than wait
// out the longer one (not under this lock: waking takes csThread).
class PollRates {
public:
    using Faster = std::vector<CDBRuntime*>;

    // A group starts active, at the DA default until its rate is set.
    void AddGroup(GroupRef group);
    void RemoveGroup(GroupRef group);
    // False when the caller already has a group of the new name.
    [[nodiscard]] bool RenameGroup(GroupRef group, std::u16string_view newName);
    [[nodiscard]] Faster SetGroupRate(GroupRef group, DWORD rate);
    [[nodiscard]] Faster SetGroupActive(GroupRef group, bool active);

    // Accepted items start active.
    [[nodiscard]] Faster AddItems(GroupRef group, std::span<const AcceptedItem> items);
    void RemoveItems(GroupRef group, std::span<CTag* const> tags);
    [[nodiscard]] Faster SetItemsActive(GroupRef group, std::span<CTag* const> tags, bool active);

private:
    // The items of one tag in one group. The kit tells which tag an item
    // removal is of, not which item: of a tag with active and inactive items
    // in the group, a removed one counts as inactive while any inactive one is
    // left. The group then asks for the database until the tag's next change
    // of state corrects it, never less than it should.
    struct TagUse {
        CDBRuntime* db = nullptr;
        DWORD items = 0;
        DWORD active = 0;
    };
    struct Group {
        DWORD rate;
        bool active = true;
        using Tags = std::unordered_map<const CTag*, TagUse>;
        Tags tags;
        // Active items by database; a database with none has no entry.
        std::unordered_map<CDBRuntime*, DWORD> activeItems;
    };
    struct GroupKey {
        std::thread::id caller;
        std::u16string name;
    };
    struct GroupKeyHash {
        using is_transparent = void;
        std::size_t operator()(const GroupKey& key) const { return (*this)(GroupRef{key.caller, key.name}); }
        std::size_t operator()(const GroupRef& ref) const;
    };
    struct GroupKeyEqual {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return a.caller == b.caller && std::u16string_view(a.name) == std::u16string_view(b.name);
        }
    };
    using Groups = std::unordered_map<GroupKey, Group, GroupKeyHash, GroupKeyEqual>;
    // The databases a change touches, each once, with the period each had before it.
    using Touched = std::vector<std::pair<CDBRuntime*, DWORD>>;

    Group& GroupOf(GroupRef group) REQUIRES(m_mutex);
    // The group starts or stops asking its rate of the database.
    void Ask(CDBRuntime* db, DWORD rate, Touched& touched) REQUIRES(m_mutex);
    void Unask(CDBRuntime* db, DWORD rate, Touched& touched) REQUIRES(m_mutex);
    // Every database the group asks of starts or stops asking.
    void AskAll(const Group& group, Touched& touched) REQUIRES(m_mutex);
    void UnaskAll(const Group& group, Touched& touched) REQUIRES(m_mutex);
    // One more or one less active item of the database in the group.
    void CountActive(Group& group, CDBRuntime* db, Touched& touched) REQUIRES(m_mutex);
    void UncountActive(Group& group, CDBRuntime* db, Touched& touched) REQUIRES(m_mutex);
    // Calls change(group, use) for each of these tags the group has items of.
    template <typename Change>
    void ForEachUse(GroupRef group, std::span<CTag* const> tags, Change change) REQUIRES(m_mutex);
    // Stores the touched databases' new periods; the ones that got shorter.
    Faster Store(const Touched& touched) REQUIRES(m_mutex);

    Mutex m_mutex;
    Groups m_groups GUARDED_BY(m_mutex);
    // By database: the rates that groups ask of it, with how many ask each.
    std::unordered_map<CDBRuntime*, std::map<DWORD, DWORD>> m_asked GUARDED_BY(m_mutex);
};
