// The HDA kit's process-wide state: the class it serves, the callback object,
// the item handles, the attribute and aggregate definitions and the connected
// clients. History reads run side by side: the callback keeps them apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kits/common/connection_common.h"
#include "kits/common/name_index.h"
#include "kits/hda/handle_names.h"
#include "kits/hda/hda_client.h"
#include "kits/hda/hda_kit.h"
#include "platform/mutex.h"

class HDAKitState {
public:
    static HDAKitState& Instance();

    BOOL Init(CLSID clsid, DWORD period);
    bool IsInitialised() const;

    void SetCallback(CVarnHDACallback* callback) { m_callback.store(callback); }
    CVarnHDACallback* Callback() const { return m_callback.load(); }

    void SetQualifier(DWORD qualifier);
    DWORD Qualifier() const;
    void SetVendor(const WCHAR* vendor);
    std::u16string Vendor() const;

    void DefineAttribute(const HDAAttributeInfo& attribute);
    std::vector<HDAAttributeInfo> Attributes() const;
    void DefineAggregate(const HDAAggregateInfo& aggregate);
    std::vector<HDAAggregateInfo> Aggregates() const;
    bool IsAggregateDefined(DWORD id) const;

    DWORD DefineItem(std::u16string_view name);
    // DefineItem of each name in turn into handles[i], with one change told for them all.
    void DefineItems(std::span<const std::u16string_view> names, std::span<DWORD> handles);
    // Room for this many items in all, so that defining them grows no table.
    void ReserveItems(std::size_t count);
    void DeleteItem(std::u16string_view name);
    bool IsItemHandle(DWORD hItem) const;
    std::vector<std::u16string> BrowseItems(std::u16string_view filter) const;
    std::vector<HDAItemHandle> ItemHandles(const std::vector<std::u16string>& names) const;
    std::uint64_t ItemsGeneration() const;

    // Null when the kit is not initialised.
    // Files an opened connection.
    void Admit(std::shared_ptr<KitConnection> connection);
    void Forget(const KitConnection* connection);
    DWORD ClientCount() const;
    void DisconnectAll();

private:
    HDAKitState() = default;
    void TellConnectionsItemsChanged() EXCLUDES(m_mutex);
    // The handle of a new name, or of the defined one; *added says which.
    DWORD Define(std::u16string_view name, std::uint64_t hash, bool* added) REQUIRES(m_mutex);

    mutable Mutex m_mutex;
    bool m_initialised GUARDED_BY(m_mutex) = false;
    CLSID m_clsid GUARDED_BY(m_mutex);
    DWORD m_period GUARDED_BY(m_mutex) = 0;
    std::atomic<CVarnHDACallback*> m_callback{nullptr};
    DWORD m_qualifier GUARDED_BY(m_mutex) = u'.';
    std::u16string m_vendor GUARDED_BY(m_mutex);
    std::map<DWORD, HDAAttributeInfo> m_attributes GUARDED_BY(m_mutex);
    std::map<DWORD, HDAAggregateInfo> m_aggregates GUARDED_BY(m_mutex);
    // Views the names in m_namesByHandle, which never move.
    NameIndex<DWORD> m_handlesByName GUARDED_BY(m_mutex);
    HandleNames m_namesByHandle GUARDED_BY(m_mutex);  // handles rise, so definition order
    DWORD m_nextHandle GUARDED_BY(m_mutex) = 1;
    std::uint64_t m_itemsGeneration GUARDED_BY(m_mutex) = 0;
    std::vector<std::shared_ptr<KitConnection>> m_connections GUARDED_BY(m_mutex);
};
