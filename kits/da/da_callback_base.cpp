// The base answers of the DA callback object: nothing is supported until a
// derived class says otherwise.
#include "kits/da/da_kit.h"

COPCCallback::COPCCallback() = default;
COPCCallback::~COPCCallback() = default;

// The count is zeroed as well as refused, so a caller that looks only at the count finds no
// properties.
HRESULT COPCCallback::QueryPropertyCount(const WCHAR*, DWORD* pCount) {
    if (pCount != nullptr) *pCount = 0;
    return E_NOTIMPL;
}

// The output arrays stay untouched, so a caller must not read them after this result.
HRESULT COPCCallback::QueryAvailableProperties(const WCHAR*, DWORD, DWORD*, WCHAR**, VARTYPE*) {
    return E_NOTIMPL;
}

HRESULT COPCCallback::GetItemProperties(const WCHAR*, DWORD, const DWORD*, VARIANT*, HRESULT*) {
    return E_NOTIMPL;
}

HRESULT COPCCallback::LookupItemIDs(const WCHAR*, DWORD, const DWORD*, WCHAR**, HRESULT*) {
    return E_NOTIMPL;
}

DWORD COPCCallback::GetServerState() {
    return OPC_STATUS_RUNNING;
}

HRESULT COPCCallback::AddGroup(const WCHAR*) {
    return S_OK;
}

HRESULT COPCCallback::RemoveGroup(const WCHAR*) {
    return S_OK;
}

HRESULT COPCCallback::SetNameGroup(const WCHAR*, const WCHAR*) {
    return S_OK;
}

HRESULT COPCCallback::SetActiveGroup(const WCHAR*, BOOL) {
    return S_OK;
}

// Granting the rate unchanged makes DAConnection::AddGroup return S_OK instead of
// OPC_S_UNSUPPORTEDRATE.
DWORD COPCCallback::SetUpdateRateGroup(const WCHAR*, DWORD requestedRate) {
    return requestedRate;
}

// Refuses every item by itself. The call still returns a success code, S_FALSE, so callers have to
// look at pErrors.
HRESULT COPCCallback::AddTag(const WCHAR*, DWORD count, const WCHAR* const*, const WCHAR* const*,
                             const VARTYPE*, CTag** pTags, HRESULT* pErrors) {
    for (DWORD i = 0; i < count; ++i) {
        if (pTags != nullptr) pTags[i] = nullptr;
        if (pErrors != nullptr) pErrors[i] = OPC_E_UNKNOWNITEMID;
    }
    // With no items nothing was refused, hence S_OK.
    return count == 0 ? S_OK : S_FALSE;
}

HRESULT COPCCallback::ValidateTag(const WCHAR*, DWORD count, const WCHAR* const*, const WCHAR* const*,
                                  const VARTYPE*, HRESULT* pErrors) {
    for (DWORD i = 0; i < count; ++i)
        if (pErrors != nullptr) pErrors[i] = OPC_E_UNKNOWNITEMID;
    return count == 0 ? S_OK : S_FALSE;
}

HRESULT COPCCallback::RemoveTag(const WCHAR*, DWORD, CTag**) {
    return S_OK;
}

HRESULT COPCCallback::SetActiveTag(const WCHAR*, DWORD, CTag**, BOOL) {
    return S_OK;
}

WCHAR* COPCCallback::GetTagAccessPath(CTag*) {
    return nullptr;
}

// Null means nothing to report; DAConnection turns it into an empty ID.
WCHAR* COPCCallback::GetTagItemID(CTag*) {
    return nullptr;
}

HRESULT COPCCallback::AcceptRequest(DWORD, DWORD, DWORD) {
    return S_OK;
}

HRESULT COPCCallback::Scan(DWORD, CTag**) {
    return S_OK;
}

// Success without touching the tags: a read then returns the values the tags already hold.
HRESULT COPCCallback::ReadTag(DWORD, CTag**, DWORD) {
    return S_OK;
}

// Tags are read-only by default: each write is refused with OPC_E_BADRIGHTS, and the call returns
// S_FALSE unless count is 0.
HRESULT COPCCallback::WriteTag(DWORD count, CTag**, const VARIANT*, HRESULT* pErrors) {
    for (DWORD i = 0; i < count; ++i)
        if (pErrors != nullptr) pErrors[i] = OPC_E_BADRIGHTS;
    return count == 0 ? S_OK : S_FALSE;
}

WCHAR* COPCCallback::GetVendorInfo() {
    return nullptr;
}
