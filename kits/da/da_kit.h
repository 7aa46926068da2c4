// Layer kits/da: the DA kit; its public face is this header (exports, callback and tag) and da_client.h.
//
// The OPC DA server kit as the system uses it: the tag base class, the callback
// base class whose virtual operations the kit calls, and the kit's C exports.
//
// The kit keeps the address space of defined item IDs, the client connections with
// their groups and items, and serves value, quality and time stamp from the CTag
// fields of the tags that AddTag returned. It calls the callback object only on
// threads of its own, never on the thread of the caller of an export or of a
// client (kits/da_client.h).
#pragma once

#include <atomic>
#include <vector>

#include "kits/common/opc_codes.h"
#include "platform/filetime.h"
#include "platform/guid.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "platform/variant.h"

class CDAKitAccess;
class GroupFeed;

// A group item that watches a tag: the group's feed and the item's handle.
struct TagWatch {
    GroupFeed* feed;
    DWORD hItem;
};

// An item object. The system derives its tags from it and owns them: the kit never
// deletes a tag, and Release never deletes either.
class CTag {
public:
    CTag();
    virtual ~CTag();
    CTag(const CTag&) = delete;
    CTag& operator=(const CTag&) = delete;

    // An intrusive count of references; the kit takes one for every group item
    // that refers to the tag. Returns the new count.
    virtual ULONG AddRef();
    virtual ULONG Release();

    // Nonzero while some client's group item refers to the tag.
    BOOL InUse() const;

    VARTYPE dataType;    // data type of the value
    VARIANT value;       // the current value
    FILETIME timeStamp;  // time of the value, UTC
    WORD quality;        // OPC quality (OPC_QUALITY_*)
    WORD rights;         // OPC access rights (OPC_READABLE, OPC_WRITEABLE)

    // The kit's own fields.
private:
    friend class CDAKitAccess;
    std::atomic<ULONG> m_refCount{0};
    std::atomic<ULONG> m_kitHolds{0};  // group items referring to the tag
    std::vector<TagWatch> m_watches;   // under the kit's watch lock
};

// The callback object the system hands to the kit. Slot order is part of the
// interface: destructor; 1..4 item properties; 5..9 the kit's group notices;
// 10..13 rate and items; 14, 15 the kit's; 16, 17; 18 the kit's Scan; 19..21.
// The base answers every operation with "not supported". Group names are a
// connection's own (two connections may both have a "Group1"); each connection
// makes its calls on one worker thread of its own, which tells them apart.
class COPCCallback {
public:
    COPCCallback();
    virtual ~COPCCallback();
    COPCCallback(const COPCCallback&) = delete;
    COPCCallback& operator=(const COPCCallback&) = delete;

    // 1..4: item properties. Texts handed back are CoTaskMemAlloc copies the kit frees.
    virtual HRESULT QueryPropertyCount(const WCHAR* itemID, DWORD* pCount);
    virtual HRESULT QueryAvailableProperties(const WCHAR* itemID, DWORD count, DWORD* pIDs,
                                             WCHAR** pDescriptions, VARTYPE* pTypes);
    virtual HRESULT GetItemProperties(const WCHAR* itemID, DWORD count, const DWORD* pIDs, VARIANT* pData,
                                      HRESULT* pErrors);
    virtual HRESULT LookupItemIDs(const WCHAR* itemID, DWORD count, const DWORD* pIDs, WCHAR** pNewItemIDs,
                                  HRESULT* pErrors);

    // 5..9: the kit's own; the kit tells the callback about its groups. A
    // group added inactive has SetActiveGroup(FALSE) right after its rate.
    virtual DWORD GetServerState();  // an OPC_STATUS_* value
    virtual HRESULT AddGroup(const WCHAR* group);
    virtual HRESULT RemoveGroup(const WCHAR* group);
    virtual HRESULT SetNameGroup(const WCHAR* oldName, const WCHAR* newName);
    virtual HRESULT SetActiveGroup(const WCHAR* group, BOOL active);

    // 10..13. SetUpdateRateGroup returns the revised rate in milliseconds.
    virtual DWORD SetUpdateRateGroup(const WCHAR* group, DWORD requestedRate);
    virtual HRESULT AddTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs,
                           const WCHAR* const* accessPaths, const VARTYPE* requestedTypes, CTag** pTags,
                           HRESULT* pErrors);
    virtual HRESULT ValidateTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs,
                                const WCHAR* const* accessPaths, const VARTYPE* requestedTypes,
                                HRESULT* pErrors);
    virtual HRESULT RemoveTag(const WCHAR* group, DWORD count, CTag** tags);

    // 14, 15: the kit's own. Items added inactive have SetActiveTag(FALSE)
    // right after the AddTag that accepted them.
    virtual HRESULT SetActiveTag(const WCHAR* group, DWORD count, CTag** tags, BOOL active);
    virtual WCHAR* GetTagAccessPath(CTag* tag);

    // 16, 17.
    virtual WCHAR* GetTagItemID(CTag* tag);
    virtual HRESULT AcceptRequest(DWORD request, DWORD count, DWORD transactionId);

    // 18: the kit's own; called by a group's update pass, with the group's active
    // items, before the pass takes their values.
    virtual HRESULT Scan(DWORD count, CTag** tags);

    // 19..21. ReadTag's last argument is the data source (OPC_DS_CACHE, OPC_DS_DEVICE).
    virtual HRESULT ReadTag(DWORD count, CTag** tags, DWORD source);
    virtual HRESULT WriteTag(DWORD count, CTag** tags, const VARIANT* values, HRESULT* pErrors);
    virtual WCHAR* GetVendorInfo();

    // The callback lock: held by the kit around every copy of a tag's value,
    // quality and time stamp, and by the system around every write of them.
    CRITICAL_SECTION& CallbackLock() { return m_csCallback; }

protected:
    CRITICAL_SECTION m_csCallback;
};

// C exports. The item ID texts are only borrowed for the call.
extern "C" {
// Nonzero on success. May be called again after StopDAServer.
BOOL StartDAServer(HINSTANCE instance, const CLSID* clsid);
// The kit calls this object from now on; null detaches it.
void SetCallbackObject(COPCCallback* callback);
// Apply the registration script (resource REGISTRY 5, %MODULE% = the executable's
// path) to the registry store, registering or unregistering.
BOOL RegisterServer();
BOOL UnregisterServer();
// Disconnects every client (their groups are removed, RemoveTag included) and
// stops the kit's threads. The address space stays defined.
void StopDAServer();
// The number of connected clients.
DWORD DAServerInUse();
// Adds one item ID to the address space (defining it twice keeps one entry);
// DeleteDAItem withdraws it. FALSE for a null or empty item ID, and for
// DeleteDAItem of an ID that is not defined.
BOOL DefineDAItem(const WCHAR* itemID);
BOOL DeleteDAItem(const WCHAR* itemID);
// DefineDAItem of each ID in turn, null and empty ones passed over; clients
// are told of the change once.
void DefineDAItems(DWORD count, const WCHAR* const* itemIDs);
// Makes room for this many item IDs in all before many are defined; defines
// none and tells no client.
void ReserveDAItems(DWORD count);
// The system has stored new values in these tags: the active groups that hold
// them look at them now rather than at their next update (what did not change
// is not reported, as at the update). The cost follows the tags told of, not
// the groups or their items.
void DATagsUpdated(DWORD count, CTag* const* tags);
// Nonzero: the system tells of every value it stores (DATagsUpdated), so the
// groups look only at the tags told of and make no periodic pass over all
// their items. Zero (the default): periodic passes also find values stored
// untold. Set before clients connect.
void DAStoresAnnounced(BOOL announced);
}
