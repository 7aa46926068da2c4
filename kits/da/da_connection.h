// One client connection of the DA kit: its groups and their items, the worker
// thread on which it calls the callback object, and the update thread that
// compares the items' values with what was last delivered and reports changes.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "kits/common/connection_common.h"
#include "kits/common/kit_worker.h"
#include "kits/common/quiet_notice.h"
#include "kits/da/da_client.h"
#include "kits/da/da_group_feed.h"
#include "kits/da/da_kit_state.h"
#include "kits/da/da_tag_access.h"
#include "platform/mutex.h"

class DAConnection final : public KitConnection, public std::enable_shared_from_this<DAConnection> {
public:
    // A new connection, opened and filed with the kit; null when the kit is not started.
    static std::shared_ptr<DAConnection> Connect(DAKitState& kit);

    explicit DAConnection(DAKitState& kit);
    ~DAConnection();
    // Starts the connection's notices; right after make_shared.
    void Open();

    bool IsConnected() const { return m_connected.load(); }
    // Removes every group through the callback and ends the threads; byKit tells
    // the client's shutdown sink first. Safe to call twice and from a sink.
    void Close(bool byKit) override;

    void SetAddressSpaceSink(DAAddressSpaceSink sink);
    void SetShutdownSink(DAShutdownSink sink);
    void NamesChanged() override;  // the kit's address space changed

    HRESULT GetStatus(DAServerStatus* status);
    HRESULT GetVendorInfo(std::u16string* vendor);
    HRESULT QueryAvailableProperties(const std::u16string& itemID, std::vector<DAPropertyInfo>* properties);
    HRESULT GetItemProperties(const std::u16string& itemID, const std::vector<DWORD>& ids,
                              std::vector<CComVariant>* values, std::vector<HRESULT>* errors);
    HRESULT LookupItemIDs(const std::u16string& itemID, const std::vector<DWORD>& ids,
                          std::vector<std::u16string>* itemIDs, std::vector<HRESULT>* errors);

    HRESULT AddGroup(std::u16string_view name, DWORD requestedRate, bool active, DWORD* hGroup,
                     DWORD* revisedRate);
    HRESULT SetGroupRate(DWORD hGroup, DWORD requestedRate, DWORD* revisedRate);
    HRESULT SetGroupActive(DWORD hGroup, bool active);
    HRESULT SetGroupName(DWORD hGroup, std::u16string_view name);
    HRESULT GetGroupState(DWORD hGroup, DAGroupState* state);
    HRESULT RemoveGroup(DWORD hGroup);
    HRESULT SetDataChangeSink(DWORD hGroup, DADataChangeSink sink);
    HRESULT Refresh(DWORD hGroup);

    HRESULT AddItems(DWORD hGroup, const std::vector<DAItemDef>& items, std::vector<DAItemResult>* results);
    HRESULT ValidateItems(DWORD hGroup, const std::vector<DAItemDef>& items, std::vector<HRESULT>* errors);
    HRESULT RemoveItems(DWORD hGroup, const std::vector<DWORD>& hItems, std::vector<HRESULT>* errors);
    HRESULT SetItemsActive(DWORD hGroup, const std::vector<DWORD>& hItems, bool active,
                           std::vector<HRESULT>* errors);
    HRESULT GetItemAttributes(DWORD hGroup, std::vector<DAItemAttributes>* items);
    HRESULT Read(DWORD hGroup, const std::vector<DWORD>& hItems, DWORD source,
                 std::vector<DAItemValue>* values);
    HRESULT Write(DWORD hGroup, const std::vector<DWORD>& hItems, const std::vector<CComVariant>& values,
                  std::vector<HRESULT>* errors);

private:
    struct Item {
        DWORD hItem = 0;
        DWORD clientHandle = 0;
        CTag* tag = nullptr;
        std::u16string accessPath;
        VARTYPE requestedType = VT_EMPTY;
        VARTYPE canonicalType = VT_EMPTY;
        WORD rights = 0;
        bool active = true;
        bool reported = false;       // `last` holds what was delivered
        std::uint64_t lastPass = 0;  // the pass that last looked at it
        TagSnapshot last;
    };
    struct Group {
        DWORD hGroup = 0;
        std::u16string name;
        DWORD revisedRate = 0;
        bool active = false;
        // By handle; handles grow, so sorting by them gives the order of adding.
        std::unordered_map<DWORD, Item> items;
        DADataChangeSink sink;
        std::uint64_t schedule = 0;  // a new rate cancels the passes planned before
        std::uint64_t passes = 0;
        bool refresh = false;
        bool wholePassDue = false;  // the next pass looks at every active item
        // Items whose tags were stored; its own lock, taken under m_mutex or alone.
        std::unique_ptr<GroupFeed> feed;
    };
    // What one pass found for one item.
    struct Sample {
        DWORD hItem;
        CTag* tag;
        TagSnapshot snapshot;
    };

    // Runs work on the worker thread with the callback object; the connection's
    // failure code when it is closed or no callback object is set.
    HRESULT OnWorker(const std::function<HRESULT(COPCCallback&)>& work);
    Group* FindGroup(DWORD hGroup) REQUIRES(m_mutex);
    bool GroupNameTaken(const std::u16string& candidate) const REQUIRES(m_mutex);
    // The group's name, taken under m_mutex; false for an unknown handle.
    bool GroupName(DWORD hGroup, std::u16string* name);
    std::unique_ptr<Group> NewGroup(std::u16string name, DWORD revisedRate, bool active) REQUIRES(m_mutex);
    // The group, no longer filed, stops watching and lets go of its items' tags.
    void RemoveGroupItems(COPCCallback* callback, const Group& group, std::vector<WatchedItem> items);
    // Lets go of the items' tags and tells the callback.
    static void ReleaseItems(COPCCallback* callback, const std::u16string& groupName,
                             std::span<const WatchedItem> items);
    void TearDown();
    void SchedulePass(Group& group) REQUIRES(m_mutex);
    // The group listens to its feed while it is active and has a sink.
    static void UpdateListening(Group& group);
    // The group's next pass looks at every active item.
    void PostWholePass(Group& group) REQUIRES(m_mutex);
    // A pass of the group's after the delay, once (its periodic passes aside).
    void PostPass(DWORD hGroup, std::chrono::milliseconds delay);
    void RunPass(DWORD hGroup, std::uint64_t schedule, bool periodic);
    // The items a pass looks at: every active one, or those marked in the feed.
    void CollectSamples(Group& group, bool whole, std::vector<Sample>& samples) REQUIRES(m_mutex);
    void Deliver(DWORD hGroup, const std::vector<DAItemValue>& changes);
    void DeliverAddressSpaceNotice();
    // Waits until no sink of this connection is running (not on the update thread).
    void WaitForSinks();
    static std::vector<WatchedItem> WatchedItemsOf(const Group& group);
    static std::vector<CTag*> TagsOf(const std::vector<Sample>& samples);
    static void Snapshot(COPCCallback& callback, std::vector<Sample>& samples);
    static std::u16string TakeText(WCHAR* text);

    DAKitState& m_kit;
    std::atomic<bool> m_connected{true};

    Mutex m_mutex;  // the groups, the sinks and the fields below
    std::map<DWORD, std::unique_ptr<Group>> m_groups GUARDED_BY(m_mutex);
    DWORD m_nextHandle GUARDED_BY(m_mutex) = 1;
    DWORD m_nextTransaction GUARDED_BY(m_mutex) = 1;
    DWORD m_groupNameCounter GUARDED_BY(m_mutex) = 0;
    bool m_tornDown GUARDED_BY(m_mutex) = false;
    FILETIME m_lastUpdate GUARDED_BY(m_mutex);
    DAAddressSpaceSink m_addressSpaceSink GUARDED_BY(m_mutex);
    DAShutdownSink m_shutdownSink GUARDED_BY(m_mutex);

    CloseOnce m_close;

    std::vector<DWORD> m_marked;  // the update thread's, reused from pass to pass

    std::mutex m_deliveryMutex;  // held while a sink runs

    KitWorker m_worker;   // calls into the callback object
    KitWorker m_updates;  // update passes and the sinks
    std::unique_ptr<QuietNotice> m_addressSpaceNotice;
};
