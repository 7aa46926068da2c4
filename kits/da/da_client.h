// The DA kit's in-process client interface: what an OPC DA client does through
// the kit's COM objects, as one C++ class. Tests act as OPC clients through it, and
// the network front serves its clients through it; nothing else of the kit is
// needed for either.
//
// Threads: every call that reaches the callback object is run on a worker thread
// of the connection and the caller waits for it. Data changes and notices are
// delivered on the connection's update thread. A sink may call back into its
// client (even destroy it); after RemoveGroup, SetDataChangeSink or the destructor
// returns on another thread, the sink in question is no longer running or called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kits/da/da_kit.h"

// One item as a client adds or validates it.
struct DAItemDef {
    DAItemDef() = default;
    DAItemDef(std::u16string id, std::u16string path = {}, VARTYPE type = VT_EMPTY, DWORD handle = 0,
              bool isActive = true)
        : itemID(std::move(id)),
          accessPath(std::move(path)),
          requestedType(type),
          clientHandle(handle),
          active(isActive) {}

    std::u16string itemID;
    std::u16string accessPath;
    VARTYPE requestedType = VT_EMPTY;  // VT_EMPTY: the canonical type
    DWORD clientHandle = 0;            // echoed in values and data changes
    bool active = true;
};

// The outcome of adding one item.
struct DAItemResult {
    HRESULT error = E_FAIL;
    DWORD hItem = 0;  // the kit's handle of the item, unique within the connection
    VARTYPE canonicalType = VT_EMPTY;
    WORD accessRights = 0;
};

// One item's value as read or as reported by a data change.
struct DAItemValue {
    DWORD hItem = 0;
    DWORD clientHandle = 0;
    CComVariant value;
    WORD quality = OPC_QUALITY_BAD;
    FILETIME timeStamp;  // UTC
    HRESULT error = S_OK;
};

// One item of a group as the kit describes it.
struct DAItemAttributes {
    DWORD hItem = 0;
    DWORD clientHandle = 0;
    std::u16string itemID;  // as the callback reports it (GetTagItemID), empty when it reports none
    std::u16string accessPath;
    bool active = true;
    VARTYPE requestedType = VT_EMPTY;
    VARTYPE canonicalType = VT_EMPTY;
    WORD accessRights = 0;
};

struct DAPropertyInfo {
    DWORD id = 0;
    std::u16string description;
    VARTYPE type = VT_EMPTY;
};

struct DAGroupState {
    std::u16string name;
    DWORD updateRate = 0;  // the revised rate in use, milliseconds
    bool active = false;
    std::size_t itemCount = 0;
};

struct DAServerStatus {
    FILETIME startTime;       // when the kit was started, UTC
    FILETIME currentTime;     // now, UTC
    FILETIME lastUpdateTime;  // the last data change delivered to this client, UTC
    DWORD serverState = OPC_STATUS_FAILED;
    DWORD groupCount = 0;
    std::u16string vendorInfo;
};

// Called with the items of one group whose value, quality or time stamp differ
// from what was last delivered (every active item on the first pass, after an
// activation and after Refresh).
using DADataChangeSink = std::function<void(DWORD hGroup, const std::vector<DAItemValue>& changes)>;
// Called once the address space has changed and then stayed unchanged for a
// short while (a configuration load defines and withdraws items in bursts).
using DAAddressSpaceSink = std::function<void(std::uint64_t generation)>;
// Called once when the kit drops the connection (StopDAServer).
using DAShutdownSink = std::function<void()>;

class DAConnection;

class DAClient {
public:
    // Connects; IsConnected() tells whether the kit accepted the connection (it
    // must be started). The destructor removes every group and disconnects.
    DAClient();
    ~DAClient();
    DAClient(const DAClient&) = delete;
    DAClient& operator=(const DAClient&) = delete;

    bool IsConnected() const;

    // Address space: defined item IDs in definition order, filtered with the
    // wildcards '*' (any run) and '?' (one character); an empty filter lists all.
    std::vector<std::u16string> BrowseItemIDs(std::u16string_view filter = {}) const;
    bool IsItemDefined(std::u16string_view itemID) const;
    std::uint64_t AddressSpaceGeneration() const;
    void SetAddressSpaceSink(DAAddressSpaceSink sink);
    void SetShutdownSink(DAShutdownSink sink);

    // Server.
    HRESULT GetStatus(DAServerStatus* status);
    HRESULT GetVendorInfo(std::u16string* vendor);

    // Item properties, passed through to the callback object.
    HRESULT QueryAvailableProperties(const std::u16string& itemID, std::vector<DAPropertyInfo>* properties);
    HRESULT GetItemProperties(const std::u16string& itemID, const std::vector<DWORD>& ids,
                              std::vector<CComVariant>* values, std::vector<HRESULT>* errors);
    HRESULT LookupItemIDs(const std::u16string& itemID, const std::vector<DWORD>& ids,
                          std::vector<std::u16string>* itemIDs, std::vector<HRESULT>* errors);

    // Groups. An empty name gets a unique one; a name used by another group of
    // this client gives OPC_E_DUPLICATENAME. A revised rate that differs from the
    // requested one gives OPC_S_UNSUPPORTEDRATE.
    HRESULT AddGroup(std::u16string_view name, DWORD requestedRate, bool active, DWORD* hGroup,
                     DWORD* revisedRate);
    HRESULT SetGroupRate(DWORD hGroup, DWORD requestedRate, DWORD* revisedRate);
    HRESULT SetGroupActive(DWORD hGroup, bool active);
    HRESULT SetGroupName(DWORD hGroup, std::u16string_view name);
    HRESULT GetGroupState(DWORD hGroup, DAGroupState* state);
    HRESULT RemoveGroup(DWORD hGroup);
    HRESULT SetDataChangeSink(DWORD hGroup, DADataChangeSink sink);
    // The next update pass delivers every active item of the group.
    HRESULT Refresh(DWORD hGroup);

    // Items. Per-item results; S_FALSE when any item failed.
    HRESULT AddItems(DWORD hGroup, const std::vector<DAItemDef>& items, std::vector<DAItemResult>* results);
    HRESULT ValidateItems(DWORD hGroup, const std::vector<DAItemDef>& items, std::vector<HRESULT>* errors);
    HRESULT RemoveItems(DWORD hGroup, const std::vector<DWORD>& hItems, std::vector<HRESULT>* errors);
    HRESULT SetItemsActive(DWORD hGroup, const std::vector<DWORD>& hItems, bool active,
                           std::vector<HRESULT>* errors);
    HRESULT GetItemAttributes(DWORD hGroup, std::vector<DAItemAttributes>* items);
    // source is OPC_DS_CACHE or OPC_DS_DEVICE (passed to ReadTag). The values come
    // from the tags' fields, copied under the callback lock.
    HRESULT Read(DWORD hGroup, const std::vector<DWORD>& hItems, DWORD source,
                 std::vector<DAItemValue>* values);
    HRESULT Write(DWORD hGroup, const std::vector<DWORD>& hItems, const std::vector<CComVariant>& values,
                  std::vector<HRESULT>* errors);

private:
    std::shared_ptr<DAConnection> m_connection;
};
