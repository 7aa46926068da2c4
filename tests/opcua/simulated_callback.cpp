#include "tests/opcua/simulated_callback.h"

#include <chrono>
#include <cmath>

#include "kits/common/opc_codes.h"
#include "kits/da/da.h"
#include "platform/text.h"

namespace opcua_test {

namespace {

WCHAR* TaskMemCopy(const std::u16string& text) {
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = 0;
    return copy;
}

struct Property {
    DWORD id;
    const char16_t* description;
    VARTYPE type;
};
constexpr Property kProperties[] = {
    {1, u"Item Canonical DataType", VT_I2},
    {2, u"Item Value", VT_R8},
    {3, u"Item Quality", VT_I2},
    {4, u"Item Timestamp", VT_DATE},
    {5, u"Item Access Rights", VT_I4},
    {101, u"Item Description", VT_BSTR},
    {6, u"Server Scan Rate", VT_R4},
};

}  // namespace

SimulatedTag::SimulatedTag(std::u16string id, double s) : itemID(std::move(id)), seed(s) {
    dataType = VT_R8;
    value.vt = VT_R8;
    value.dblVal = 0.0;
    quality = OPC_QUALITY_UNCERTAIN;  // never polled yet
    rights = OPC_READABLE;
    CoFileTimeNow(&timeStamp);
}

SimulatedCallback::SimulatedCallback(int databases, int points, int parameters) {
    int n = 0;
    for (int d = 1; d <= databases; ++d)
        for (int p = 1; p <= points; ++p)
            for (int k = 1; k <= parameters; ++k) {
                std::string id = "Sim" + std::to_string(d) + ".Point" + std::to_string(p) + ".Param" +
                                 std::to_string(k) + " Line 1.VAL";
                std::u16string wide = Utf8ToUtf16(id);
                m_ids.push_back(wide);
                m_tags.emplace(wide, std::make_unique<SimulatedTag>(wide, ++n));
            }
    m_poller = std::thread([this] { Poll(); });
}

SimulatedCallback::~SimulatedCallback() {
    m_stop = true;
    m_poller.join();
}

void SimulatedCallback::DefineAll() {
    for (const auto& id : m_ids) DefineDAItem(id.c_str());
}

void SimulatedCallback::SetDatabaseUp(bool up) {
    m_up = up;
}

std::size_t SimulatedCallback::ActiveCount() {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (auto& [id, tag] : m_tags)
        if (tag->addCount > 0) ++n;
    return n;
}

SimulatedTag* SimulatedCallback::Find(const WCHAR* itemID) {
    if (!itemID) return nullptr;
    auto it = m_tags.find(itemID);
    return it == m_tags.end() ? nullptr : it->second.get();
}

void SimulatedCallback::UpdateTag(SimulatedTag& tag) {
    CriticalSectionLock lock(CallbackLock());
    tag.value.vt = VT_R8;
    if (m_up) {
        ++tag.updates;
        tag.value.dblVal = tag.seed * 1000 + static_cast<double>(tag.updates);
        tag.quality = OPC_QUALITY_GOOD;
        CoFileTimeNow(&tag.timeStamp);
    } else {
        tag.value.dblVal = 0.0;
        tag.quality = OPC_QUALITY_BAD;  // time stamp kept, as the polling does
    }
}

void SimulatedCallback::StepValues() {
    std::vector<SimulatedTag*> active;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, tag] : m_tags)
            if (tag->addCount > 0) active.push_back(tag.get());
    }
    for (SimulatedTag* tag : active) UpdateTag(*tag);
    std::vector<CTag*> updated(active.begin(), active.end());
    if (!updated.empty()) DATagsUpdated(static_cast<DWORD>(updated.size()), updated.data());
}

void SimulatedCallback::Poll() {
    using namespace std::chrono;
    auto next = steady_clock::now();
    std::map<SimulatedTag*, bool> seen;
    while (!m_stop) {
        std::vector<SimulatedTag*> active;
        {
            std::lock_guard lock(m_mutex);
            for (auto& [id, tag] : m_tags)
                if (tag->addCount > 0) active.push_back(tag.get());
        }
        for (SimulatedTag* tag : active) {
            // A new item gets its first value at once; later ones follow the rate.
            bool first = false;
            {
                CriticalSectionLock lock(CallbackLock());
                first = tag->quality == OPC_QUALITY_UNCERTAIN;
            }
            if (first ? !m_holdFirst : m_auto.load()) UpdateTag(*tag);
        }
        // As the system's polling does: the groups of these tags look at them now.
        std::vector<CTag*> updated(active.begin(), active.end());
        if (!updated.empty()) DATagsUpdated(static_cast<DWORD>(updated.size()), updated.data());
        next += milliseconds(m_rate.load());
        auto now = steady_clock::now();
        if (next < now) next = now;
        while (!m_stop && steady_clock::now() < next) std::this_thread::sleep_for(milliseconds(5));
    }
}

HRESULT SimulatedCallback::QueryPropertyCount(const WCHAR* itemID, DWORD* pCount) {
    if (!Find(itemID)) return OPC_E_UNKNOWNITEMID;
    *pCount = 7;
    return S_OK;
}

HRESULT SimulatedCallback::QueryAvailableProperties(const WCHAR* itemID, DWORD count, DWORD* pIDs,
                                                    WCHAR** pDescriptions, VARTYPE* pTypes) {
    if (!itemID) return OPC_E_INVALIDITEMID;
    if (!Find(itemID)) return OPC_E_UNKNOWNITEMID;
    for (DWORD i = 0; i < count && i < 7; ++i) {
        pIDs[i] = kProperties[i].id;
        pDescriptions[i] = TaskMemCopy(kProperties[i].description);
        pTypes[i] = kProperties[i].type;
    }
    return S_OK;
}

HRESULT SimulatedCallback::GetItemProperties(const WCHAR* itemID, DWORD count, const DWORD* pIDs,
                                             VARIANT* pData, HRESULT* pErrors) {
    if (!itemID || count == 0) return E_INVALIDARG;
    SimulatedTag* tag = Find(itemID);
    if (!tag) return OPC_E_UNKNOWNITEMID;
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        pErrors[i] = S_OK;
        switch (pIDs[i]) {
            case 1:
                pData[i].vt = VT_I2;
                pData[i].iVal = VT_R8;
                break;
            case 2: {
                CriticalSectionLock lock(CallbackLock());
                VariantCopy(&pData[i], &tag->value);
                break;
            }
            case 3:
                pData[i].vt = VT_I2;
                pData[i].iVal = static_cast<SHORT>(tag->quality);
                break;
            case 5:
                pData[i].vt = VT_I4;
                pData[i].lVal = OPC_READABLE;
                break;
            case 6:
                pData[i].vt = VT_R4;
                pData[i].fltVal = static_cast<float>(m_rate.load());
                break;
            case 101:
                pData[i].vt = VT_BSTR;
                pData[i].bstrVal = SysAllocString(u"Value");
                break;
            default:
                pErrors[i] = OPC_E_INVALID_PID;
                result = S_FALSE;
        }
    }
    return result;
}

HRESULT SimulatedCallback::LookupItemIDs(const WCHAR* itemID, DWORD count, const DWORD* pIDs,
                                         WCHAR** pNewItemIDs, HRESULT* pErrors) {
    if (!itemID || count == 0) return E_INVALIDARG;
    if (!Find(itemID)) return OPC_E_UNKNOWNITEMID;
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        pErrors[i] = OPC_E_INVALID_PID;
        for (const Property& p : kProperties)
            if (p.id == pIDs[i]) {
                pErrors[i] = S_OK;
                pNewItemIDs[i] = TaskMemCopy(p.description);
            }
        if (pErrors[i] != S_OK) result = S_FALSE;
    }
    return result;
}

DWORD SimulatedCallback::SetUpdateRateGroup(const WCHAR*, DWORD requestedRate) {
    DWORD revised = requestedRate < 10 ? 10 : requestedRate;
    m_rate = revised;
    return revised;
}

HRESULT SimulatedCallback::AddTag(const WCHAR*, DWORD count, const WCHAR* const* itemIDs, const WCHAR* const*,
                                  const VARTYPE* requestedTypes, CTag** pTags, HRESULT* pErrors) {
    HRESULT result = S_OK;
    std::lock_guard lock(m_mutex);
    for (DWORD i = 0; i < count; ++i) {
        SimulatedTag* tag = Find(itemIDs[i]);
        pTags[i] = nullptr;
        if (!tag) {
            pErrors[i] = OPC_E_UNKNOWNITEMID;
        } else if (requestedTypes && requestedTypes[i] != VT_EMPTY && requestedTypes[i] != VT_R8) {
            pErrors[i] = OPC_E_BADTYPE;
        } else {
            pErrors[i] = S_OK;
            tag->addedAs = itemIDs[i];
            ++tag->addCount;
            pTags[i] = tag;
        }
        if (pErrors[i] != S_OK) result = S_FALSE;
    }
    return result;
}

HRESULT SimulatedCallback::ValidateTag(const WCHAR*, DWORD count, const WCHAR* const* itemIDs,
                                       const WCHAR* const*, const VARTYPE* requestedTypes, HRESULT* pErrors) {
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        SimulatedTag* tag = Find(itemIDs[i]);
        pErrors[i] = !tag ? OPC_E_UNKNOWNITEMID
                     : (requestedTypes && requestedTypes[i] != VT_EMPTY && requestedTypes[i] != VT_R8)
                         ? OPC_E_BADTYPE
                         : S_OK;
        if (pErrors[i] != S_OK) result = S_FALSE;
    }
    return result;
}

HRESULT SimulatedCallback::RemoveTag(const WCHAR*, DWORD count, CTag** tags) {
    if (count == 0) return E_INVALIDARG;
    if (!tags) return S_FALSE;
    std::lock_guard lock(m_mutex);
    for (DWORD i = 0; i < count; ++i) {
        auto* tag = static_cast<SimulatedTag*>(tags[i]);
        if (tag && tag->addCount > 0) --tag->addCount;
        if (tag && tag->addCount == 0) {
            CriticalSectionLock cb(CallbackLock());
            tag->quality = OPC_QUALITY_UNCERTAIN;
        }
    }
    return S_OK;
}

WCHAR* SimulatedCallback::GetTagItemID(CTag* tag) {
    return TaskMemCopy(static_cast<SimulatedTag*>(tag)->addedAs);
}

HRESULT SimulatedCallback::ReadTag(DWORD count, CTag** tags, DWORD) {
    return count == 0 || !tags ? E_INVALIDARG : S_OK;
}

HRESULT SimulatedCallback::WriteTag(DWORD count, CTag** tags, const VARIANT* values, HRESULT* pErrors) {
    if (count == 0 || !tags || !values || !pErrors) return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) pErrors[i] = tags[i] ? OPC_E_BADRIGHTS : E_INVALIDARG;
    return S_FALSE;
}

WCHAR* SimulatedCallback::GetVendorInfo() {
    return TaskMemCopy(u"SPC VARN");
}

std::unique_ptr<SimulatedCallback> StartSimulatedKit(int databases, int points, int parameters) {
    // The DA class the kit registers under in the tests.
    static constexpr CLSID kDAClass = {
        0x3F9A2C61, 0x7B4E, 0x4d8a, {0x9E, 0x15, 0xC2, 0xB6, 0xA0, 0xD4, 0x7E, 0x3B}};
    auto callback = std::make_unique<SimulatedCallback>(databases, points, parameters);
    callback->DefineAll();
    if (!StartDAServer(nullptr, &kDAClass)) return nullptr;
    // Like the system's polling, it tells the kit of every value it stores.
    DAStoresAnnounced(TRUE);
    SetCallbackObject(callback.get());
    return callback;
}

void StopSimulatedKit(std::unique_ptr<SimulatedCallback>& callback) {
    StopDAServer();
    DAStoresAnnounced(FALSE);
    SetCallbackObject(nullptr);
    if (callback)
        for (const auto& id : callback->ItemIds()) DeleteDAItem(id.c_str());
    callback.reset();
}

}  // namespace opcua_test
