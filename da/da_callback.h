// The DA callback object: answers the DA kit about items, adds and removes
// them, and so starts and stops the polling of their databases and sets the
// period of each from the groups that hold its items. It also carries the
// configuration load that defines the items.
#pragma once

#include <span>
#include <string>

#include "da/poll_rates.h"
#include "kits/da/da.h"
#include "model/db_tag.h"
#include "platform/text.h"

class COPCServerApp;
class CHDACallBack;
class CDBRuntime;
struct DBRecord;

class CDACallback : public COPCCallback {
public:
    CDACallback();
    ~CDACallback() override;

    void SetApp(COPCServerApp* app) { m_pApp = app; }
    // The HDA callback the configuration load defines each tag's history item in.
    void SetHDACallback(CHDACallBack* hda) { m_pHDACallback = hda; }

    // The configuration load: the file's databases become tags, DA items and
    // HDA items. TRUE when every record was read and every database opened.
    BOOL LoadConfiguration(const WCHAR* pszPath);

    // Item names.
    BOOL SetItemAttributes(ItemInfo* info);
    // The item of a tag, under the ID that MakeItemID gave it (none when empty).
    BOOL DefineTagItem(const std::u16string& itemID);
    // The same for each ID in turn, clients told of the change once.
    BOOL DefineTagItems(std::span<const std::u16string> itemIDs);
    BOOL DeleteTagItem(CDBTag* tag);
    CDBTag* FindTag(const WCHAR* itemID);

    // Stops every polling thread (at exit).
    BOOL StopPolling();

    HRESULT QueryPropertyCount(const WCHAR* itemID, DWORD* pCount) override;
    HRESULT QueryAvailableProperties(const WCHAR* itemID, DWORD count, DWORD* pIDs, WCHAR** pDescriptions,
                                     VARTYPE* pTypes) override;
    HRESULT GetItemProperties(const WCHAR* itemID, DWORD count, const DWORD* pIDs, VARIANT* pData,
                              HRESULT* pErrors) override;
    HRESULT LookupItemIDs(const WCHAR* itemID, DWORD count, const DWORD* pIDs, WCHAR** pNewItemIDs,
                          HRESULT* pErrors) override;
    HRESULT AddGroup(const WCHAR* group) override;
    HRESULT RemoveGroup(const WCHAR* group) override;
    HRESULT SetNameGroup(const WCHAR* oldName, const WCHAR* newName) override;
    HRESULT SetActiveGroup(const WCHAR* group, BOOL active) override;
    DWORD SetUpdateRateGroup(const WCHAR* group, DWORD requestedRate) override;
    HRESULT AddTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs,
                   const WCHAR* const* accessPaths, const VARTYPE* requestedTypes, CTag** pTags,
                   HRESULT* pErrors) override;
    HRESULT ValidateTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs,
                        const WCHAR* const* accessPaths, const VARTYPE* requestedTypes,
                        HRESULT* pErrors) override;
    HRESULT RemoveTag(const WCHAR* group, DWORD count, CTag** tags) override;
    HRESULT SetActiveTag(const WCHAR* group, DWORD count, CTag** tags, BOOL active) override;
    WCHAR* GetTagItemID(CTag* tag) override;
    HRESULT AcceptRequest(DWORD request, DWORD count, DWORD transactionId) override;
    HRESULT ReadTag(DWORD count, CTag** tags, DWORD source) override;
    HRESULT WriteTag(DWORD count, CTag** tags, const VARIANT* values, HRESULT* pErrors) override;
    WCHAR* GetVendorInfo() override;

private:
    // What AddOneItem filed: the tag, its database, and whether the tag was
    // made active by it. No tag when the item was refused.
    struct FiledItem {
        CDBTag* tag = nullptr;
        CDBRuntime* db = nullptr;
        bool newlyActive = false;
    };
    // One item of AddTag: resolves, checks the type, files and activates the tag.
    FiledItem AddOneItem(const WCHAR* itemID, VARTYPE requestedType, HRESULT* error);

    PollRates m_pollRates;

public:
    CString m_strVendor;
    COPCServerApp* m_pApp = nullptr;
    CHDACallBack* m_pHDACallback = nullptr;
};
