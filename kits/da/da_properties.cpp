/*
 * Answers a client's questions about server status and item properties by passing them to the
 * system's callback object through OnWorker. Each method rejects null output pointers first, then
 * lends the callback plain arrays sized to the request and turns the filled arrays into strings
 * and vectors. Texts that the callback hands back pass through TakeText.
 */
#include "kits/da/da_connection.h"
#include "kits/da/da_connection_internal.h"
#include "kits/da/da_kit_state.h"

// ---- server ----

HRESULT DAConnection::GetStatus(DAServerStatus* status) {
    if (status == nullptr) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        status->serverState = callback.GetServerState();
        status->vendorInfo = TakeText(callback.GetVendorInfo());
        status->startTime = m_kit.StartTime();
        status->currentTime = Now();
        // Taken only after the callback has answered, so the connection's mutex is not held while
        // system code runs. It covers both the update time and the group count, which therefore
        // belong to the same moment.
        MutexLock lock(m_mutex);
        status->lastUpdateTime = m_lastUpdate;
        status->groupCount = static_cast<DWORD>(m_groups.size());
        return S_OK;
    });
}

HRESULT DAConnection::GetVendorInfo(std::u16string* vendor) {
    if (vendor == nullptr) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        *vendor = TakeText(callback.GetVendorInfo());
        return S_OK;
    });
}

// ---- properties ----

HRESULT DAConnection::QueryAvailableProperties(const std::u16string& itemID,
                                               std::vector<DAPropertyInfo>* properties) {
    if (properties == nullptr) return E_INVALIDARG;
    // Cleared before the work is handed over, so a failure at any later point leaves an empty list
    // and not the result of an earlier call.
    properties->clear();
    return OnWorker([&](COPCCallback& callback) {
        DWORD count = 0;
        HRESULT result = callback.QueryPropertyCount(itemID.c_str(), &count);
        // An item without properties ends here with the callback's own success code and an empty
        // list. From here on count is at least 1.
        if (FAILED(result) || count == 0) return result;
        std::vector<DWORD> ids(count, 0);
        std::vector<WCHAR*> descriptions(count, nullptr);
        std::vector<VARTYPE> types(count, VT_EMPTY);
        result = callback.QueryAvailableProperties(itemID.c_str(), count, ids.data(), descriptions.data(),
                                                   types.data());
        // Runs even after a failed call, because the callback may have set some texts before
        // failing and ownership of those has passed to the kit. Only success fills the list: a
        // count of 3 gives three entries, or none on failure.
        for (DWORD i = 0; i < count; ++i) {
            std::u16string description = TakeText(descriptions[i]);
            if (SUCCEEDED(result))
                properties->push_back(DAPropertyInfo{ids[i], std::move(description), types[i]});
        }
        return result;
    });
}

HRESULT DAConnection::GetItemProperties(const std::u16string& itemID, const std::vector<DWORD>& ids,
                                        std::vector<CComVariant>* values, std::vector<HRESULT>* errors) {
    if (values == nullptr || errors == nullptr) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        const auto count = static_cast<DWORD>(ids.size());
        // The callback steps through this array as plain VARIANTs, which works only while
        // CComVariant adds no data members to VARIANT.
        std::vector<CComVariant> data(count);
        // Starts as E_FAIL so that an ID the callback passes over reads as failed; a zero-filled
        // entry would read as S_OK.
        std::vector<HRESULT> results(count, E_FAIL);
        const HRESULT result =
            callback.GetItemProperties(itemID.c_str(), count, ids.data(), data.data(), results.data());
        *values = std::move(data);
        *errors = std::move(results);
        // Once the callback has run, both vectors are replaced whatever it returned, so a failed
        // call still delivers its per-ID errors.
        return result;
    });
}

HRESULT DAConnection::LookupItemIDs(const std::u16string& itemID, const std::vector<DWORD>& ids,
                                    std::vector<std::u16string>* itemIDs, std::vector<HRESULT>* errors) {
    if (itemIDs == nullptr || errors == nullptr) return E_INVALIDARG;
    return OnWorker([&](COPCCallback& callback) {
        const auto count = static_cast<DWORD>(ids.size());
        std::vector<WCHAR*> texts(count, nullptr);
        std::vector<HRESULT> results(count, E_FAIL);
        const HRESULT result =
            callback.LookupItemIDs(itemID.c_str(), count, ids.data(), texts.data(), results.data());
        itemIDs->clear();
        // One text is added for each requested ID, so entry i of itemIDs and of errors both belong
        // to ids[i].
        for (WCHAR* text : texts) itemIDs->push_back(TakeText(text));
        *errors = std::move(results);
        return result;
    });
}
