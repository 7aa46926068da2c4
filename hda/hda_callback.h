// The HDA callback object: declares the attribute, aggregate and items to the
// HDA kit and answers its history reads from the archive.
#pragma once

#include <string>
#include <vector>

#include "db/archive_cache.h"
#include "kits/hda/hda.h"
#include "model/db_runtime.h"
#include "model/records.h"

class COPCServerApp;
class CDBRuntime;
class CDBTag;

// What an HDA item handle resolves to.
struct ItemRef {
    CDBRuntime* runtime = nullptr;
    CDBTag* tag = nullptr;
};

class CHDACallBack : public CVarnHDACallback {
public:
    CHDACallBack();
    ~CHDACallBack() override;

    void SetApp(COPCServerApp* app) { m_pApp = app; }

    // Items, attributes and aggregates.
    void DefineAttributes();
    BOOL DeleteAllItems();
    BOOL DefineItem(const DBRecord& record, CDBTag* tag);
    // The same with the tag's ID as MakeItemID gave it, made once by a load.
    BOOL DefineItem(const DBRecord& record, CDBTag* tag, const std::u16string& itemID);
    BOOL FindItem(DWORD hItem, ItemRef& ref);

    DWORD ReadRawTimes(DWORD hItem, FILETIME* start, FILETIME* end, DWORD maxValues, FILETIME* out,
                       BOOL* forward) override;
    HRESULT FindStartBound(DWORD hItem, FILETIME time, FILETIME* bound, DWORD mode) override;
    HRESULT FindEndBound(DWORD hItem, FILETIME time, FILETIME* bound, DWORD mode) override;
    HRESULT ReadValueAtTime(DWORD hItem, FILETIME time, VARIANT* value, DWORD* quality,
                            DWORD reserved) override;
    void BeginItemRead(DWORD hItem) override;
    void EndItemRead(DWORD hItem, DWORD reserved) override;
    HRESULT ReadAttribute(DWORD hItem, DWORD attrId, DWORD index, VARIANT* value) override;
    HRESULT ReadAttributeEx(DWORD hItem, DWORD attrId, DWORD index, DWORD reserved, VARIANT* value,
                            DWORD reserved2) override;
    // E_ARCHIVE_UNREADABLE when the read in progress could not fetch its archive.
    HRESULT ItemReadStatus(DWORD hItem) override;

    // The sample nearest to *time on the given side, in the read's cache; sets
    // *time to it and returns TRUE, or leaves *time and returns FALSE. Local times.
    static BOOL FindNearSample(CArchiveCache& cache, NearDirection direction, FILETIME* time);

private:
    COPCServerApp* m_pApp = nullptr;
    BOOL m_bAttached = FALSE;  // InitVarnHDAsvr accepted and the kit calls this object
};
