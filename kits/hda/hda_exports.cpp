// The HDA kit's exports over its process-wide state (registration apart).
#include <string_view>
#include <vector>

#include "kits/hda/hda_kit.h"
#include "kits/hda/hda_kit_state.h"

namespace {
// Copies the text, because the caller lends it only for the call while the kit keeps the
// definition. Null becomes an empty string, as constructing a u16string from null is undefined.
std::u16string TextOrEmpty(const WCHAR* text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}
}  // namespace

BOOL InitVarnHDAsvr(CLSID clsid, DWORD periodMs) {
    return HDAKitState::Instance().Init(clsid, periodMs);
}

void SetHDAServerCallback(CVarnHDACallback* callback) {
    HDAKitState::Instance().SetCallback(callback);
}

void SetVarnHDAsvrQualifier(DWORD qualifier) {
    HDAKitState::Instance().SetQualifier(qualifier);
}

void SetHDAVendorInfo(const WCHAR* vendor) {
    // Null is passed on as it is; SetVendor stores it as an empty text.
    HDAKitState::Instance().SetVendor(vendor);
}

void DefineHDAAttribute(DWORD id, const WCHAR* name, const WCHAR* description, DWORD vt, DWORD flags) {
    HDAKitState::Instance().DefineAttribute(
        HDAAttributeInfo{id, TextOrEmpty(name), TextOrEmpty(description), vt, flags});
}

void DefineHDAAggregate(DWORD id, const WCHAR* name, const WCHAR* description) {
    HDAKitState::Instance().DefineAggregate(
        HDAAggregateInfo{id, TextOrEmpty(name), TextOrEmpty(description)});
}

DWORD DefineHDAItem(const WCHAR* name) {
    // Null must stop here because it cannot become a string view. An empty name goes on and gets
    // the same (DWORD)-1 from DefineItems.
    if (name == nullptr) return static_cast<DWORD>(-1);
    return HDAKitState::Instance().DefineItem(name);
}

void DefineHDAItems(DWORD count, const WCHAR* const* names, DWORD* handles) {
    if (names == nullptr || handles == nullptr) return;
    std::vector<std::u16string_view> views;
    views.reserve(count);
    // A null entry becomes an empty name instead of being skipped, which keeps handles[i] matched
    // to names[i]: in a batch of three with a null in the middle, handles[1] is (DWORD)-1 and
    // handles[2] still belongs to names[2].
    for (DWORD i = 0; i < count; ++i) views.emplace_back(names[i] != nullptr ? names[i] : u"");
    HDAKitState::Instance().DefineItems(views, {handles, count});
}

void ReserveHDAItems(DWORD count) {
    HDAKitState::Instance().ReserveItems(count);
}

void DeleteHDAItem(const WCHAR* name) {
    if (name != nullptr) HDAKitState::Instance().DeleteItem(name);
}

DWORD NumbrHDAClientConnections() {
    return HDAKitState::Instance().ClientCount();
}

void RequestHDADisconnect() {
    HDAKitState::Instance().DisconnectAll();
}
