// The DA kit's C exports over its process-wide state.
#include <string_view>
#include <vector>

#include "kits/da/da_kit.h"
#include "kits/da/da_kit_state.h"

BOOL StartDAServer(HINSTANCE instance, const CLSID* clsid) {
    return DAKitState::Instance().Start(instance, clsid);
}

void SetCallbackObject(COPCCallback* callback) {
    DAKitState::Instance().SetCallback(callback);
}

void StopDAServer() {
    DAKitState::Instance().Stop();
}

DWORD DAServerInUse() {
    return DAKitState::Instance().ClientCount();
}

BOOL DefineDAItem(const WCHAR* itemID) {
    if (itemID == nullptr || *itemID == 0) return FALSE;
    DAKitState::Instance().AddressSpace().Define(itemID);
    return TRUE;
}

void DefineDAItems(DWORD count, const WCHAR* const* itemIDs) {
    if (itemIDs == nullptr) return;
    // The views borrow the caller's strings, which must stay unchanged until DefineAll returns.
    // Null and empty entries are skipped: three pointers with one null among them pass two IDs on.
    std::vector<std::u16string_view> ids;
    ids.reserve(count);
    for (DWORD i = 0; i < count; ++i)
        if (itemIDs[i] != nullptr && *itemIDs[i] != 0) ids.emplace_back(itemIDs[i]);
    DAKitState::Instance().AddressSpace().DefineAll(ids);
}

void DATagsUpdated(DWORD count, CTag* const* tags) {
    if (count == 0 || tags == nullptr) return;
    DAKitState::Instance().TagsUpdated(std::span<CTag* const>(tags, count));
}

// While this is set, SchedulePass plans no periodic passes, so a store not passed to DATagsUpdated
// stays unreported until some other pass looks at its item. A periodic pass already queued may
// still run once.
void DAStoresAnnounced(BOOL announced) {
    DAKitState::Instance().SetStoresAnnounced(announced != FALSE);
}

void ReserveDAItems(DWORD count) {
    DAKitState::Instance().AddressSpace().Reserve(count);
}

// FALSE means either a null or empty ID or one that Withdraw turned down.
BOOL DeleteDAItem(const WCHAR* itemID) {
    if (itemID == nullptr || *itemID == 0) return FALSE;
    return DAKitState::Instance().AddressSpace().Withdraw(itemID) ? TRUE : FALSE;
}
