// The base answers of the HDA callback object: no item has data.
#include "kits/hda/hda_kit.h"

// Gives the callback object its default answers, so a derived class need override only what it
// supports. Reads report no values, bound searches report no bound and attribute queries report an
// invalid attribute. Output pointers may be null and are filled only when present.
CVarnHDACallback::CVarnHDACallback() = default;
CVarnHDACallback::~CVarnHDACallback() = default;

DWORD CVarnHDACallback::ReadRawTimes(DWORD, FILETIME*, FILETIME*, DWORD, FILETIME*, BOOL*) {
    return 0;
}

HRESULT CVarnHDACallback::FindStartBound(DWORD, FILETIME time, FILETIME* bound, DWORD) {
    // The requested time comes back as the bound, so the output is set even though the result says
    // none was found.
    if (bound != nullptr) *bound = time;
    return MakeHResult(OPCHDA_NOBOUND);
}

HRESULT CVarnHDACallback::FindEndBound(DWORD, FILETIME time, FILETIME* bound, DWORD) {
    if (bound != nullptr) *bound = time;
    return MakeHResult(OPCHDA_NOBOUND);
}

HRESULT CVarnHDACallback::ReadValueAtTime(DWORD, FILETIME, VARIANT*, DWORD* quality, DWORD) {
    // OPC_S_NODATA is a success code that FAILED does not catch, so the quality says it as well.
    if (quality != nullptr) *quality = OPCHDA_NODATA;
    return OPC_S_NODATA;
}

void CVarnHDACallback::BeginItemRead(DWORD) {}

void CVarnHDACallback::EndItemRead(DWORD, DWORD) {}

HRESULT CVarnHDACallback::ReadAttribute(DWORD, DWORD, DWORD, VARIANT* value) {
    // Leaves the caller's variant VT_EMPTY, which requires that it was initialized before the
    // call.
    if (value != nullptr) VariantClear(value);
    return OPC_E_INVALIDATTRID;
}

HRESULT CVarnHDACallback::ReadAttributeEx(DWORD, DWORD, DWORD, DWORD, VARIANT* value, DWORD) {
    if (value != nullptr) VariantClear(value);
    return OPC_E_INVALIDATTRID;
}

HRESULT CVarnHDACallback::ItemReadStatus(DWORD) {
    return S_OK;
}
