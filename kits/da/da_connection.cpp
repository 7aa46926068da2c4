/*
 * Carries out one client's calls: work that needs the callback object goes through OnWorker to
 * m_worker, while notices run on m_updates. A typical call looks up its group under m_mutex,
 * copies what it needs, releases the lock for the callback, then locks again to store the outcome.
 * m_mutex guards the groups, the sinks and m_tornDown; m_deliveryMutex is held while a notice's
 * sink runs and is taken before m_mutex. Open must come before the kit admits the connection, and
 * Close takes the groups down before it stops the two threads.
 */
#include "kits/da/da_connection.h"

#include <algorithm>

#include "kits/common/connection_common.h"
#include "kits/da/da_kit_state.h"
#include "platform/text.h"

// Arrays of CComVariant are handed to the callback object as arrays of VARIANT.
static_assert(sizeof(CComVariant) == sizeof(VARIANT));

namespace {

// AcceptRequest's first argument: what the client asks for.
enum : DWORD { kRequestRead = 1, kRequestWrite = 2 };

// The item IDs, access paths and requested types of the items, as the callback
// object takes them. The pointers point into the strings: no copies.
class ItemArrays {
public:
    // The items must outlive this object and stay unchanged, since the arrays hold pointers into
    // their strings. An empty ID or path becomes a pointer to an empty string, not null.
    explicit ItemArrays(const std::vector<DAItemDef>& items) {
        m_ids.reserve(items.size());
        m_paths.reserve(items.size());
        m_types.reserve(items.size());
        for (const DAItemDef& item : items) {
            m_ids.push_back(item.itemID.c_str());
            m_paths.push_back(item.accessPath.c_str());
            m_types.push_back(item.requestedType);
        }
    }
    ItemArrays(const ItemArrays&) = delete;
    ItemArrays& operator=(const ItemArrays&) = delete;

    DWORD Count() const { return static_cast<DWORD>(m_ids.size()); }
    const WCHAR* const* IDs() const { return m_ids.data(); }
    const WCHAR* const* Paths() const { return m_paths.data(); }
    const VARTYPE* Types() const { return m_types.data(); }

private:
    // Parallel arrays: entry i of each describes item i.
    std::vector<const WCHAR*> m_ids, m_paths;
    std::vector<VARTYPE> m_types;
};

// Turns per-item results into the result of the call. Any code but S_OK, even another success
// code, gives S_FALSE, so S_OK promises that no entry needs a look.
HRESULT WorstOf(const std::vector<HRESULT>& errors) {
    for (HRESULT error : errors)
        if (error != S_OK) return S_FALSE;
    return S_OK;
}

}  // namespace

// Returns null when the kit does not admit the connection. Open comes first, so the notice exists
// by the time the kit knows the connection.
std::shared_ptr<DAConnection> DAConnection::Connect(DAKitState& kit) {
    auto connection = std::make_shared<DAConnection>(kit);
    connection->Open();
    if (kit.Admit(connection)) return connection;
    connection->Close(false);
    return nullptr;
}

DAConnection::DAConnection(DAKitState& kit) : m_kit(kit), m_lastUpdate() {}

// Separate from the constructor because weak_from_this yields nothing until a shared_ptr owns the
// object.
void DAConnection::Open() {
    std::weak_ptr<DAConnection> weak = weak_from_this();
    // The callback holds a weak reference: the connection owns the notice, so a shared one would
    // form a cycle and the connection would never be destroyed.
    auto notice = std::make_unique<QuietNotice>(m_updates, kDefinitionsQuietPeriod, [weak] {
        if (auto self = weak.lock()) self->DeliverAddressSpaceNotice();
    });
    MutexLock lock(m_mutex);
    m_addressSpaceNotice = std::move(notice);
}

DAConnection::~DAConnection() {
    // No shared_ptr owns the object any more, so the self reference inside Close is empty here.
    Close(false);
}

// Takes over a string that the callback object allocated with the COM task allocator: copies it,
// then frees it. Null gives an empty string, and CoTaskMemFree accepts null.
std::u16string DAConnection::TakeText(WCHAR* text) {
    std::u16string copy = text != nullptr ? std::u16string(text) : std::u16string();
    CoTaskMemFree(text);
    return copy;
}

// Runs work on the worker thread and waits, which is why the callers' lambdas may capture their
// locals by reference. It returns RPC_E_DISCONNECTED when the call did not run or the connection
// is torn down, E_FAIL when there is no callback object, and the outcome of the work otherwise.
HRESULT DAConnection::OnWorker(const std::function<HRESULT(COPCCallback&)>& work) {
    HRESULT result = RPC_E_DISCONNECTED;
    const bool ran = m_worker.Call([&] {
        {
            // Released before the work starts, because the work locks m_mutex itself.
            MutexLock lock(m_mutex);
            // Leaves result at its initial RPC_E_DISCONNECTED.
            if (m_tornDown) return;
        }
        COPCCallback* callback = m_kit.Callback();
        result = callback != nullptr ? GuardedCall(work, *callback) : E_FAIL;
    });
    return ran ? result : RPC_E_DISCONNECTED;
}

// The caller holds m_mutex. The pointer should not be kept across an unlock; methods that call the
// callback in between look the group up again.
DAConnection::Group* DAConnection::FindGroup(DWORD hGroup) {
    auto found = m_groups.find(hGroup);
    return found == m_groups.end() ? nullptr : found->second.get();
}

// Hands out a copy, so the callback can be given the name without m_mutex being held.
bool DAConnection::GroupName(DWORD hGroup, std::u16string* name) {
    MutexLock lock(m_mutex);
    const Group* group = FindGroup(hGroup);
    if (group == nullptr) return false;
    *name = group->name;
    return true;
}

// ---- closing ----

void DAConnection::Close(bool byKit) {
    // Keeps the connection alive to the end of this call when the kit's
    // reference is the last one to go.
    const std::shared_ptr<DAConnection> self = weak_from_this().lock();
    // Begin is told whether this is one of the connection's own threads; when it returns false,
    // this call does none of the closing.
    if (!m_close.Begin(m_worker.IsWorkerThread() || m_updates.IsWorkerThread())) return;
    // Cleared before the sinks and groups go, so IsConnected is already false when the shutdown
    // sink runs.
    m_connected.store(false);
    if (byKit) {
        DAShutdownSink sink;
        {
            MutexLock lock(m_mutex);
            // Copied under the lock and run outside it, so the sink can use the client.
            sink = m_shutdownSink;
        }
        RunShutdownSink(sink, m_updates, m_deliveryMutex);
    }
    // Teardown belongs on the worker, in line with the other calls that change groups. If the
    // worker no longer takes calls, it is done on this thread instead.
    if (!m_worker.Call([this] { TearDown(); })) TearDown();
    {
        MutexLock lock(m_mutex);
        // Cleared before the wait: a notice that starts later copies an empty sink, and one that
        // has already copied the old sink is waited for.
        m_addressSpaceSink = nullptr;
        m_shutdownSink = nullptr;
    }
    WaitForSinks();
    // The threads stop only after teardown and the wait, as both may need them.
    m_updates.Stop();
    m_worker.Stop();
    m_kit.Forget(this);
    m_close.Done();
}

void DAConnection::TearDown() {
    std::map<DWORD, std::unique_ptr<Group>> groups;
    {
        MutexLock lock(m_mutex);
        if (m_tornDown) return;
        // Set in the same locked step that empties the map, so that a call finding no group can
        // tell a closed connection from a wrong handle.
        m_tornDown = true;
        groups.swap(m_groups);
    }
    COPCCallback* callback = m_kit.Callback();
    for (auto& [handle, group] : groups) {
        // The swapped-out map keeps each group, and with it the feed that Unwatch needs, alive
        // through this loop. Items are removed before their group.
        RemoveGroupItems(callback, *group, WatchedItemsOf(*group));
        if (callback != nullptr) callback->RemoveGroup(group->name.c_str());
    }
}

void DAConnection::RemoveGroupItems(COPCCallback* callback, const Group& group,
                                    std::vector<WatchedItem> items) {
    // Watches go first, so that none still refers to a tag or feed when the tags are let go.
    m_kit.Watches().Unwatch(*group.feed, items);
    ReleaseItems(callback, group.name, items);
}

// The kit lets go of the tags first, so that InUse already tells RemoveTag
// whether another group still holds each of them.
void DAConnection::ReleaseItems(COPCCallback* callback, const std::u16string& groupName,
                                std::span<const WatchedItem> items) {
    std::vector<CTag*> tags;
    tags.reserve(items.size());
    for (const WatchedItem& item : items) {
        // Undoes one Hold from AddItems. A tag held by two items is dropped once for each of them.
        CDAKitAccess::Drop(*item.tag);
        tags.push_back(item.tag);
    }
    if (callback != nullptr && !tags.empty())
        callback->RemoveTag(groupName.c_str(), static_cast<DWORD>(tags.size()), tags.data());
}

// Waits until a sink that is running has returned, by taking the mutex it runs under. On the
// update thread it returns at once: the caller may be that very sink, which would wait for itself.
// Callers must not hold m_mutex, because a delivery takes it while holding m_deliveryMutex.
void DAConnection::WaitForSinks() {
    if (m_updates.IsWorkerThread()) return;
    std::lock_guard barrier(m_deliveryMutex);
}

// ---- sinks and notices ----

void DAConnection::SetAddressSpaceSink(DAAddressSpaceSink sink) {
    {
        MutexLock lock(m_mutex);
        if (m_tornDown) return;
        m_addressSpaceSink = std::move(sink);
    }
    // After this the replaced sink is no longer running, so its owner may destroy what it
    // captured.
    WaitForSinks();
}

// After teardown the new sink is ignored, so Close does not leave one behind.
void DAConnection::SetShutdownSink(DAShutdownSink sink) {
    MutexLock lock(m_mutex);
    if (!m_tornDown) m_shutdownSink = std::move(sink);
}

void DAConnection::NamesChanged() {
    MutexLock lock(m_mutex);
    // There is no notice before Open. A burst of calls only moves the time of the one delivery.
    if (m_addressSpaceNotice) m_addressSpaceNotice->Changed();
}

// Holds m_deliveryMutex throughout, which is what WaitForSinks waits on, but m_mutex just for the
// copy, so the sink may call back into the client. The generation is read at delivery and so
// covers the whole burst.
void DAConnection::DeliverAddressSpaceNotice() {
    std::lock_guard delivery(m_deliveryMutex);
    DAAddressSpaceSink sink;
    {
        MutexLock lock(m_mutex);
        sink = m_addressSpaceSink;
    }
    if (sink) sink(m_kit.AddressSpace().Generation());
}

HRESULT DAConnection::SetDataChangeSink(DWORD hGroup, DADataChangeSink sink) {
    {
        MutexLock lock(m_mutex);
        Group* group = FindGroup(hGroup);
        // Teardown empties the map, so a group missing after it means a lost connection, not a bad
        // handle.
        if (group == nullptr) return m_tornDown ? RPC_E_DISCONNECTED : OPC_E_INVALIDHANDLE;
        group->sink = std::move(sink);
        UpdateListening(*group);
        // An empty sink ends the subscription: there is nobody to report to, so no pass is posted.
        if (group->sink) {
            // A new subscriber starts from the current values.
            for (auto& [hItem, item] : group->items) item.reported = false;
            PostWholePass(*group);
        }
    }
    // Outside the locked block, as a running delivery may need m_mutex to finish.
    WaitForSinks();
    return S_OK;
}

// ---- groups ----

bool DAConnection::GroupNameTaken(const std::u16string& candidate) const {
    for (auto& [handle, group] : m_groups)
        if (group->name == candidate) return true;
    return false;
}

HRESULT DAConnection::AddGroup(std::u16string_view name, DWORD requestedRate, bool active, DWORD* hGroup,
                               DWORD* revisedRate) {
    if (hGroup == nullptr) return E_INVALIDARG;
    // The callback is asked first and the group is filed last, so a refusal leaves nothing to undo
    // in m_groups.
    return OnWorker([&](COPCCallback& callback) {
        std::u16string groupName(name);
        {
            MutexLock lock(m_mutex);
            if (groupName.empty()) {
                // The counter never goes back, but a client may have chosen such a name itself:
                // with "Group1" taken and the counter at 0, the loop passes over it and settles on
                // "Group2".
                do {
                    groupName = u"Group" + Utf8ToUtf16(std::to_string(++m_groupNameCounter));
                } while (GroupNameTaken(groupName));
            } else if (GroupNameTaken(groupName)) {
                return OPC_E_DUPLICATENAME;
            }
        }
        const HRESULT added = callback.AddGroup(groupName.c_str());
        if (FAILED(added)) return added;
        const DWORD revised = callback.SetUpdateRateGroup(groupName.c_str(), requestedRate);
        // The callback is told only of an inactive start. Its answer is ignored, and the group is
        // created as inactive either way.
        if (!active) (void)callback.SetActiveGroup(groupName.c_str(), FALSE);

        MutexLock lock(m_mutex);
        std::unique_ptr<Group> group = NewGroup(std::move(groupName), revised, active);
        *hGroup = group->hGroup;
        if (revisedRate != nullptr) *revisedRate = revised;
        SchedulePass(*group);
        m_groups.emplace(group->hGroup, std::move(group));
        // Both are success codes: asking for 100 and getting 250 still creates the group, with 250
        // in revisedRate.
        return revised == requestedRate ? S_OK : OPC_S_UNSUPPORTEDRATE;
    });
}

namespace {

// Stores come a channel at a time: the pass for them waits a moment for those
// that follow, where a pass (and a wake-up of the update thread) for every
// store would cost the stores more than their queries.
constexpr auto kGatherStores = std::chrono::milliseconds(10);

}  // namespace

std::unique_ptr<DAConnection::Group> DAConnection::NewGroup(std::u16string name, DWORD revisedRate,
                                                            bool active) {
    auto group = std::make_unique<Group>();
    // Groups and items take handles from the same counter, so within a connection a group and an
    // item do not share a number.
    group->hGroup = m_nextHandle++;
    group->name = std::move(name);
    group->revisedRate = revisedRate;
    group->active = active;
    // Captures the handle instead of the group's address, so the feed's posts do not depend on
    // where the group lives.
    group->feed =
        std::make_unique<GroupFeed>([this, hGroup = group->hGroup] { PostPass(hGroup, kGatherStores); });
    return group;
}

HRESULT DAConnection::SetGroupRate(DWORD hGroup, DWORD requestedRate, DWORD* revisedRate) {
    return OnWorker([&](COPCCallback& callback) {
        std::u16string name;
        if (!GroupName(hGroup, &name)) return OPC_E_INVALIDHANDLE;
        const DWORD revised = callback.SetUpdateRateGroup(name.c_str(), requestedRate);
        MutexLock lock(m_mutex);
        // Looked up anew, since the lock was released for the callback.
        Group* group = FindGroup(hGroup);
        group->revisedRate = revised;
        // Comes after the new rate is stored, so that scheduling sees it.
        SchedulePass(*group);
        if (revisedRate != nullptr) *revisedRate = revised;
        return revised == requestedRate ? S_OK : OPC_S_UNSUPPORTEDRATE;
    });
}

HRESULT DAConnection::SetGroupActive(DWORD hGroup, bool active) {
    return OnWorker([&](COPCCallback& callback) {
        std::u16string name;
        if (!GroupName(hGroup, &name)) return OPC_E_INVALIDHANDLE;
        const HRESULT result = callback.SetActiveGroup(name.c_str(), active ? TRUE : FALSE);
        // On refusal the stored state stays as it was, in step with the callback's.
        if (FAILED(result)) return result;
        MutexLock lock(m_mutex);
        Group* group = FindGroup(hGroup);
        // Only a real switch from inactive to active resets the items; activating an active group
        // again does not resend its values.
        if (active && !group->active) {
            // An activated group reports every active item again.
            for (auto& [hItem, item] : group->items) item.reported = false;
            PostWholePass(*group);
        }
        group->active = active;
        // Follows the change of active, just as SetDataChangeSink calls it after changing the
        // sink.
        UpdateListening(*group);
        return S_OK;
    });
}

// An empty name is refused here, while AddGroup would make one up.
HRESULT DAConnection::SetGroupName(DWORD hGroup, std::u16string_view name) {
    if (name.empty()) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        std::u16string oldName;
        const std::u16string newName(name);
        {
            MutexLock lock(m_mutex);
            Group* group = FindGroup(hGroup);
            if (group == nullptr) return OPC_E_INVALIDHANDLE;
            // The group itself is skipped, so renaming it to its present name is no duplicate.
            for (auto& [handle, other] : m_groups)
                if (handle != hGroup && other->name == newName) return OPC_E_DUPLICATENAME;
            oldName = group->name;
        }
        // The callback knows groups by name, so it needs the old one to find the group. The new
        // name is stored only once it has agreed.
        const HRESULT result = callback.SetNameGroup(oldName.c_str(), newName.c_str());
        if (FAILED(result)) return result;
        MutexLock lock(m_mutex);
        FindGroup(hGroup)->name = newName;
        return S_OK;
    });
}

// Needs nothing from the callback object, so it answers on the caller's thread under m_mutex
// alone.
HRESULT DAConnection::GetGroupState(DWORD hGroup, DAGroupState* state) {
    if (state == nullptr) return E_INVALIDARG;
    MutexLock lock(m_mutex);
    Group* group = FindGroup(hGroup);
    if (group == nullptr) return m_tornDown ? RPC_E_DISCONNECTED : OPC_E_INVALIDHANDLE;
    state->name = group->name;
    state->updateRate = group->revisedRate;
    state->active = group->active;
    state->itemCount = group->items.size();
    return S_OK;
}

HRESULT DAConnection::RemoveGroup(DWORD hGroup) {
    const HRESULT result = OnWorker([&](COPCCallback& callback) {
        std::unique_ptr<Group> group;
        {
            MutexLock lock(m_mutex);
            auto found = m_groups.find(hGroup);
            if (found == m_groups.end()) return OPC_E_INVALIDHANDLE;
            // Taken out of the map under the lock, so later lookups fail at once, while the local
            // pointer keeps the group and its feed alive for the callbacks below.
            group = std::move(found->second);
            m_groups.erase(found);
        }
        RemoveGroupItems(&callback, *group, WatchedItemsOf(*group));
        callback.RemoveGroup(group->name.c_str());
        return S_OK;
    });
    // Waits on the caller's thread, not inside the work. A sink may itself be waiting for the
    // worker, and a worker waiting for that sink would block both. It also lets WaitForSinks
    // notice a call made from a sink.
    WaitForSinks();
    return result;
}

// ---- items ----

HRESULT DAConnection::AddItems(DWORD hGroup, const std::vector<DAItemDef>& items,
                               std::vector<DAItemResult>* results) {
    if (results == nullptr || items.empty()) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        std::u16string name;
        if (!GroupName(hGroup, &name)) return OPC_E_INVALIDHANDLE;
        // Points into items, which stay alive because the caller waits for the work.
        const ItemArrays arrays(items);
        const DWORD count = arrays.Count();
        std::vector<CTag*> tags(count, nullptr);
        // Where the callback leaves an entry unwritten (an empty item ID), the
        // item stays refused.
        std::vector<HRESULT> errors(count, OPC_E_INVALIDITEMID);
        callback.AddTag(name.c_str(), count, arrays.IDs(), arrays.Paths(), arrays.Types(), tags.data(),
                        errors.data());

        // Accepted items are held before they are filed; their type and rights
        // are taken under the callback lock like every other field of a tag.
        std::vector<Item> accepted(count);
        results->assign(count, DAItemResult{});
        {
            CriticalSectionLock valueLock(callback.CallbackLock());
            for (DWORD i = 0; i < count; ++i) {
                DAItemResult& result = (*results)[i];
                result.error = errors[i];
                // Tests for failure, not for S_OK: a success code such as S_FALSE still adds the
                // item, though it makes the whole call return S_FALSE.
                if (FAILED(errors[i])) continue;
                if (tags[i] == nullptr) {
                    result.error = E_FAIL;
                    continue;
                }
                Item& item = accepted[i];
                item.tag = tags[i];
                item.clientHandle = items[i].clientHandle;
                item.accessPath = items[i].accessPath;
                item.requestedType = items[i].requestedType;
                item.canonicalType = tags[i]->dataType;
                item.rights = tags[i]->rights;
                item.active = items[i].active;
                result.canonicalType = item.canonicalType;
                result.accessRights = item.rights;
            }
        }
        // The callback takes what AddTag accepted as active until told otherwise.
        std::vector<CTag*> inactive;
        for (const Item& item : accepted)
            if (item.tag != nullptr && !item.active) inactive.push_back(item.tag);
        // Called before m_mutex is taken, as are the other callback calls here.
        if (!inactive.empty())
            callback.SetActiveTag(name.c_str(), static_cast<DWORD>(inactive.size()), inactive.data(), FALSE);
        std::vector<WatchedItem> filed;
        std::vector<DWORD> handles;
        filed.reserve(count);
        handles.reserve(count);
        MutexLock lock(m_mutex);
        Group* group = FindGroup(hGroup);
        group->items.reserve(group->items.size() + count);
        for (DWORD i = 0; i < count; ++i) {
            if (accepted[i].tag == nullptr) continue;
            // One hold for each item, so a tag added twice is held twice. ReleaseItems drops them
            // one by one.
            CDAKitAccess::Hold(*accepted[i].tag);
            accepted[i].hItem = m_nextHandle++;
            (*results)[i].hItem = accepted[i].hItem;
            // Noted with its new handle, which ties a watched tag to this one item even when
            // several items share the tag.
            filed.push_back(WatchedItem{accepted[i].tag, accepted[i].hItem});
            handles.push_back(accepted[i].hItem);
            group->items.emplace(accepted[i].hItem, std::move(accepted[i]));
        }
        // The items are in the group before the feed hears of them, so a handle it marks can be
        // found there.
        m_kit.Watches().Watch(*group->feed, filed);
        // The new items report their first values with the group's next pass.
        group->feed->Mark(handles);
        for (const DAItemResult& result : *results)
            if (result.error != S_OK) return S_FALSE;
        return S_OK;
    });
}

// Asks the callback about the items without creating tags or filing anything. Entries it leaves
// unwritten keep OPC_E_INVALIDITEMID, as in AddItems.
HRESULT DAConnection::ValidateItems(DWORD hGroup, const std::vector<DAItemDef>& items,
                                    std::vector<HRESULT>* errors) {
    if (errors == nullptr || items.empty()) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        std::u16string name;
        if (!GroupName(hGroup, &name)) return OPC_E_INVALIDHANDLE;
        const ItemArrays arrays(items);
        errors->assign(items.size(), OPC_E_INVALIDITEMID);
        callback.ValidateTag(name.c_str(), arrays.Count(), arrays.IDs(), arrays.Paths(), arrays.Types(),
                             errors->data());
        return WorstOf(*errors);
    });
}

HRESULT DAConnection::RemoveItems(DWORD hGroup, const std::vector<DWORD>& hItems,
                                  std::vector<HRESULT>* errors) {
    if (errors == nullptr || hItems.empty()) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        // Handles start as invalid, and only those found are set to S_OK. A handle given twice is
        // found once: {7, 7} gives S_OK and OPC_E_INVALIDHANDLE, and the call returns S_FALSE.
        errors->assign(hItems.size(), OPC_E_INVALIDHANDLE);
        std::vector<WatchedItem> removed;
        std::u16string name;
        {
            MutexLock lock(m_mutex);
            Group* group = FindGroup(hGroup);
            if (group == nullptr) return OPC_E_INVALIDHANDLE;
            name = group->name;
            for (std::size_t i = 0; i < hItems.size(); ++i) {
                auto found = group->items.find(hItems[i]);
                if (found == group->items.end()) continue;
                removed.push_back(WatchedItem{found->second.tag, hItems[i]});
                group->items.erase(found);
                (*errors)[i] = S_OK;
            }
            // While the group, which the watches point to, cannot go.
            m_kit.Watches().Unwatch(*group->feed, removed);
        }
        // RemoveTag is called without m_mutex, hence the copied name and the list of removed
        // items.
        ReleaseItems(&callback, name, removed);
        return WorstOf(*errors);
    });
}

HRESULT DAConnection::SetItemsActive(DWORD hGroup, const std::vector<DWORD>& hItems, bool active,
                                     std::vector<HRESULT>* errors) {
    if (errors == nullptr || hItems.empty()) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        errors->assign(hItems.size(), OPC_E_INVALIDHANDLE);
        std::vector<CTag*> tags;
        std::vector<DWORD> changed;
        std::u16string name;
        {
            MutexLock lock(m_mutex);
            Group* group = FindGroup(hGroup);
            if (group == nullptr) return OPC_E_INVALIDHANDLE;
            name = group->name;
            for (std::size_t i = 0; i < hItems.size(); ++i) {
                auto found = group->items.find(hItems[i]);
                if (found == group->items.end()) continue;
                (*errors)[i] = S_OK;
                Item& item = found->second;
                // Already in the wanted state counts as success but is not passed on. This also
                // keeps a handle given twice from reaching the callback twice.
                if (item.active == active) continue;
                item.active = active;
                item.reported = false;  // an activated item reports its value again
                tags.push_back(item.tag);
                changed.push_back(item.hItem);
            }
            // Only activation needs a mark, because an inactive item has nothing to report.
            if (active) group->feed->Mark(changed);
        }
        // Skipped when nothing changed, so the callback never gets an empty list.
        if (!tags.empty())
            callback.SetActiveTag(name.c_str(), static_cast<DWORD>(tags.size()), tags.data(),
                                  active ? TRUE : FALSE);
        return WorstOf(*errors);
    });
}

HRESULT DAConnection::GetItemAttributes(DWORD hGroup, std::vector<DAItemAttributes>* items) {
    if (items == nullptr) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        // Copies let the callback be asked about each tag without m_mutex being held.
        std::vector<Item> copies;
        {
            MutexLock lock(m_mutex);
            Group* group = FindGroup(hGroup);
            if (group == nullptr) return OPC_E_INVALIDHANDLE;
            copies.reserve(group->items.size());
            for (auto& [hItem, item] : group->items) copies.push_back(item);
        }
        // Handles rise as items are added, so this lists the items in the order they were added.
        std::sort(copies.begin(), copies.end(),
                  [](const Item& a, const Item& b) { return a.hItem < b.hItem; });
        items->clear();
        for (const Item& item : copies) {
            DAItemAttributes attributes;
            attributes.hItem = item.hItem;
            attributes.clientHandle = item.clientHandle;
            WCHAR* itemID = callback.GetTagItemID(item.tag);
            attributes.itemID = TakeText(itemID);
            WCHAR* accessPath = callback.GetTagAccessPath(item.tag);
            // Null falls back to the path the client gave when adding the item. An empty string
            // that is not null is taken as the callback's answer.
            attributes.accessPath = accessPath != nullptr ? TakeText(accessPath) : item.accessPath;
            attributes.active = item.active;
            attributes.requestedType = item.requestedType;
            // Type and rights are those noted when the item was added, not read from the tag
            // again.
            attributes.canonicalType = item.canonicalType;
            attributes.accessRights = item.rights;
            items->push_back(std::move(attributes));
        }
        return S_OK;
    });
}

HRESULT DAConnection::Read(DWORD hGroup, const std::vector<DWORD>& hItems, DWORD source,
                           std::vector<DAItemValue>* values) {
    if (values == nullptr || hItems.empty()) return E_INVALIDARG;
    if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        values->assign(hItems.size(), DAItemValue{});
        std::vector<Sample> samples;
        // Holds, for each sample, its place in the result, because unknown handles leave gaps. For
        // handles {5, 99, 7} with 99 unknown it is {0, 2}, so samples[1] fills values[2].
        std::vector<std::size_t> positions;
        DWORD transaction = 0;
        {
            MutexLock lock(m_mutex);
            Group* group = FindGroup(hGroup);
            if (group == nullptr) return OPC_E_INVALIDHANDLE;
            // Read and Write number their requests from the same counter.
            transaction = m_nextTransaction++;
            for (std::size_t i = 0; i < hItems.size(); ++i) {
                DAItemValue& value = (*values)[i];
                value.hItem = hItems[i];
                auto found = group->items.find(hItems[i]);
                if (found == group->items.end()) {
                    value.error = OPC_E_INVALIDHANDLE;
                    continue;
                }
                value.clientHandle = found->second.clientHandle;
                samples.push_back(Sample{hItems[i], found->second.tag, {}});
                positions.push_back(i);
            }
        }
        if (!samples.empty()) {
            std::vector<CTag*> tags = TagsOf(samples);
            const auto count = static_cast<DWORD>(tags.size());
            HRESULT refused = callback.AcceptRequest(kRequestRead, count, transaction);
            // The tags are read only when the request was accepted; refused then carries the
            // failure of whichever step said no.
            if (SUCCEEDED(refused)) refused = callback.ReadTag(count, tags.data(), source);
            if (FAILED(refused)) {
                // A refusal covers every known item. Unknown handles keep their own
                // OPC_E_INVALIDHANDLE.
                for (std::size_t position : positions) (*values)[position].error = refused;
            } else {
                // Taken after ReadTag, so that the copies include what it stored in the tags.
                Snapshot(callback, samples);
                for (std::size_t k = 0; k < samples.size(); ++k) {
                    DAItemValue& value = (*values)[positions[k]];
                    value.value = samples[k].snapshot.value;
                    value.quality = samples[k].snapshot.quality;
                    value.timeStamp = samples[k].snapshot.timeStamp;
                }
            }
        }
        for (const DAItemValue& value : *values)
            if (value.error != S_OK) return S_FALSE;
        return S_OK;
    });
}

HRESULT DAConnection::Write(DWORD hGroup, const std::vector<DWORD>& hItems,
                            const std::vector<CComVariant>& values, std::vector<HRESULT>* errors) {
    // Each handle needs its value, so lists of different length are refused before any work is
    // posted.
    if (errors == nullptr || hItems.empty() || values.size() != hItems.size()) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        errors->assign(hItems.size(), OPC_E_INVALIDHANDLE);
        std::vector<CTag*> tags;
        std::vector<VARIANT> written;
        std::vector<std::size_t> positions;
        DWORD transaction = 0;
        {
            MutexLock lock(m_mutex);
            Group* group = FindGroup(hGroup);
            if (group == nullptr) return OPC_E_INVALIDHANDLE;
            transaction = m_nextTransaction++;
            for (std::size_t i = 0; i < hItems.size(); ++i) {
                auto found = group->items.find(hItems[i]);
                // The entry keeps OPC_E_INVALIDHANDLE, and the remaining items are still written.
                if (found == group->items.end()) continue;
                tags.push_back(found->second.tag);
                written.push_back(values[i]);  // a shallow view: values outlive the call
                positions.push_back(i);
            }
        }
        if (!tags.empty()) {
            const auto count = static_cast<DWORD>(tags.size());
            // Starts as failed, so an item for which WriteTag reports nothing does not pass for
            // written.
            std::vector<HRESULT> results(count, E_FAIL);
            HRESULT refused = callback.AcceptRequest(kRequestWrite, count, transaction);
            // The return value is not used; the outcome comes from the per-item results.
            if (SUCCEEDED(refused)) callback.WriteTag(count, tags.data(), written.data(), results.data());
            // Goes back from the packed lists to the client's order. If the request was refused,
            // each known item gets that code and results is not consulted.
            for (std::size_t k = 0; k < positions.size(); ++k)
                (*errors)[positions[k]] = FAILED(refused) ? refused : results[k];
        }
        return WorstOf(*errors);
    });
}
