// The HDA kit's exports over its process-wide state (registration apart).
#include "kits/hda/hda_kit.h"
#include "kits/hda/hda_kit_state.h"

namespace {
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
    if (name == nullptr) return static_cast<DWORD>(-1);
    return HDAKitState::Instance().DefineItem(name);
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
