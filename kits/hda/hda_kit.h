// Layer kits/hda: the HDA kit; its public face is this header (exports and callback) and hda_client.h.
//
// The OPC HDA server kit as the system uses it: the callback base class whose
// eight slots the kit calls, and the kit's exports.
//
// The kit keeps the item handles, the attribute and aggregate definitions and its
// client connections (kits/hda_client.h). It runs every history read of one item
// on a kit thread, never the client's, in this order: BeginItemRead; ReadRawTimes
// (the count request, with a null output and maximum 0, or a selection); bound
// searches and value reads; EndItemRead, which always follows a BeginItemRead.
// History reads are serialised kit-wide, so the callbacks see one read at a time.
#pragma once

#include "kits/common/opc_codes.h"
#include "platform/filetime.h"
#include "platform/guid.h"
#include "platform/types.h"
#include "platform/variant.h"

// The callback object the system hands to the kit. Slot order is part of the
// interface. Times are UTC. The base answers every operation with "no data".
class CVarnHDACallback {
public:
    CVarnHDACallback();
    virtual ~CVarnHDACallback();
    CVarnHDACallback(const CVarnHDACallback&) = delete;
    CVarnHDACallback& operator=(const CVarnHDACallback&) = delete;

    // 1: the sample times of a range; start and end may be null; maxValues 0 is
    // no limit; with out null and maxValues 0 it is the count request. Returns the
    // number of times written (the number of archive rows for the count request).
    virtual DWORD ReadRawTimes(DWORD hItem, FILETIME* start, FILETIME* end, DWORD maxValues, FILETIME* out,
                               BOOL* forward);
    // 2, 3: mode 0 searches at or before the time, mode 1 at or after it.
    virtual HRESULT FindStartBound(DWORD hItem, FILETIME time, FILETIME* bound, DWORD mode);
    virtual HRESULT FindEndBound(DWORD hItem, FILETIME time, FILETIME* bound, DWORD mode);
    // 4: the raw value at exactly this time.
    virtual HRESULT ReadValueAtTime(DWORD hItem, FILETIME time, VARIANT* value, DWORD* quality,
                                    DWORD reserved);
    // 5, 6: bracket one history read of one item.
    virtual void BeginItemRead(DWORD hItem);
    virtual void EndItemRead(DWORD hItem, DWORD reserved);
    // 7, 8: the value of an item attribute.
    virtual HRESULT ReadAttribute(DWORD hItem, DWORD attrId, DWORD index, VARIANT* value);
    virtual HRESULT ReadAttributeEx(DWORD hItem, DWORD attrId, DWORD index, DWORD reserved, VARIANT* value,
                                    DWORD reserved2);
    // 9: after the count request, whether the item's archive could be read:
    // S_OK, or E_ARCHIVE_UNREADABLE, which the read then returns instead of
    // "no data". The base always answers S_OK.
    virtual HRESULT ItemReadStatus(DWORD hItem);
};

// Exports. Texts are NUL-terminated UTF-16, only borrowed for the call.
extern "C" {
// Readies the kit for this class. The DWORD is kept but steers nothing: the kit
// has no periodic work. Nonzero when ready; may be called again.
BOOL InitVarnHDAsvr(CLSID clsid, DWORD periodMs);
// The kit calls this object from now on; null detaches it.
void SetHDAServerCallback(CVarnHDACallback* callback);
// The character that separates the parts of an item name (for browsing).
void SetVarnHDAsvrQualifier(DWORD qualifier);
void SetHDAVendorInfo(const WCHAR* vendor);
// Attribute and aggregate definitions; a second definition of an id replaces it.
void DefineHDAAttribute(DWORD id, const WCHAR* name, const WCHAR* description, DWORD vt, DWORD flags);
void DefineHDAAggregate(DWORD id, const WCHAR* name, const WCHAR* description);
// A new handle for a new name, the existing handle for a defined one; handles
// are never reused. (DWORD)-1 for a null or empty name.
DWORD DefineHDAItem(const WCHAR* name);
// DefineHDAItem of each name in turn, its handle into handles[i]; clients are
// told of the change once.
void DefineHDAItems(DWORD count, const WCHAR* const* names, DWORD* handles);
void DeleteHDAItem(const WCHAR* name);
// Makes room for this many items in all before many are defined; defines none.
void ReserveHDAItems(DWORD count);
// Writes (or removes) the class's keys under HKEY_CLASSES_ROOT: the ProgID keys
// and CLSID\{...} with ProgID, VersionIndependentProgID, LocalServer32 and the
// OPC HDA implemented category. Nonzero on success.
BOOL HDAUpdateRegistry(CLSID clsid, const WCHAR* progId, const WCHAR* versionIndependentProgId,
                       const WCHAR* modulePath);
BOOL UnregisterHDAServer(CLSID clsid, const WCHAR* progId);
// The number of connected clients.
DWORD NumbrHDAClientConnections();
// Tells every client to leave and drops the connections.
void RequestHDADisconnect();
}
