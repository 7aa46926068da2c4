#include "da/da_callback.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "da/database_diagnostics.h"
#include "da/tree_locks.h"
#include "model/single_vectors.h"
#include "model/tag_values.h"
#include "platform/string_table.h"

namespace {

struct ItemProperty {
    DWORD id;
    UINT descriptionId;
    VARTYPE type;
};

// The seven properties of every item, in the order they are listed.
constexpr std::array<ItemProperty, 7> kItemProperties = {{
    {1, 61222, VT_I2},
    {2, 61223, VT_R8},
    {3, 61224, VT_I2},
    {4, 61225, VT_DATE},
    {5, 61226, VT_I4},
    {101, 61229, VT_BSTR},
    {6, 61227, VT_R4},
}};

const ItemProperty* FindProperty(DWORD id) {
    for (const ItemProperty& p : kItemProperties)
        if (p.id == id) return &p;
    return nullptr;
}

CSingleVectors& Model() {
    return *CSingleVectors::GetInstance();
}

template <typename Node>
const Node* FindNamed(const std::vector<Node>& nodes, const WCHAR* name) {
    for (const Node& n : nodes)
        if (TextEquals(n.name, name)) return &n;
    return nullptr;
}

// The tag that the model files under this tag's own names, exact at every level.
CDBTag* FindTagByOwnNames(const CDBTag& tag) {
    const DBRecord* db = Model().FindDB(tag.info.dbName);
    if (db == nullptr) return nullptr;
    const PointRecord* point = FindNamed(db->points, tag.info.pointName);
    if (point == nullptr) return nullptr;
    const ChannelRecord* channel = FindNamed(point->channels, tag.info.channelName);
    if (channel == nullptr) return nullptr;
    const ParamRecord* param = FindNamed(channel->params, tag.info.paramName);
    if (param == nullptr) return nullptr;
    for (CDBTag* candidate : param->tags)
        if (candidate != nullptr && candidate->valueColumn == tag.valueColumn) return candidate;
    return nullptr;
}

// Sets active to 0 on the tag filed under this tag's names in the run-time tree.
void DeactivateTag(const std::vector<CDBRuntime*>& runtimes, const CDBTag& tag) {
    CDBRuntime* runtime = nullptr;
    for (CDBRuntime* candidate : runtimes) {
        if (TextEquals(candidate->name, tag.info.dbName)) {
            runtime = candidate;
            break;
        }
    }
    if (runtime == nullptr) return;
    const RuntimePoint* point = FindNamed(runtime->points, tag.info.pointName);
    if (point == nullptr) return;
    const RuntimeChannel* channel = FindNamed(point->channels, tag.info.channelName);
    if (channel == nullptr) return;
    const RuntimeParam* param = FindNamed(channel->params, tag.info.paramName);
    if (param == nullptr) return;
    for (CDBTag* filed : param->tags) {
        if (filed->valueColumn == tag.valueColumn) {
            runtime->SetTagActive(filed, false);
            return;
        }
    }
}

bool HasActiveTag(const CDBRuntime& runtime) {
    return !runtime.m_active.Empty();
}

void SetInUse(const WCHAR* dbName, DWORD inUse) {
    CriticalSectionLock model(Model().m_cs);
    if (DBStateRecord* state = Model().FindDBState(dbName)) state->inUse = inUse;
}

// A shorter period counts from now, not from the end of the longer wait.
void WakePollThreads(const PollRates::Faster& faster) {
    for (CDBRuntime* runtime : faster) runtime->WakePollThread();
}

// The period the tag's database is polled at. The caller holds the model lock.
DWORD PollPeriodOf(const CDBTag& tag) {
    const CDBRuntime* runtime = Model().FindRuntime(tag.info.dbName);
    return runtime != nullptr ? runtime->dwPeriod.load() : CSingleVectors::kDefaultPollPeriodMs;
}

// A database that an AddTag call filed items in, and whether it made one of
// its tags active.
struct FiledDatabase {
    CDBRuntime* db;
    bool newlyActive;
};

void NoteFiled(std::vector<FiledDatabase>& filed, CDBRuntime* db, bool newlyActive) {
    // Items of a batch mostly come in runs of one database.
    auto found =
        !filed.empty() && filed.back().db == db
            ? filed.end() - 1
            : std::find_if(filed.begin(), filed.end(), [db](const FiledDatabase& f) { return f.db == db; });
    if (found == filed.end())
        filed.push_back({db, newlyActive});
    else
        found->newlyActive = found->newlyActive || newlyActive;
}

// Starts each database's thread (its tags are active before, so that its first
// pass reads them) and wakes it when it has a new active tag or a shorter
// period: a pass takes a fraction of the period now, and a new item gets its
// first value from a pass right after AddTag, not a period later.
void StartPolling(const std::vector<FiledDatabase>& filed, const PollRates::Faster& faster) {
    for (const FiledDatabase& f : filed) {
        const BOOL running = f.db->StartPollThread();
        const bool sooner = std::find(faster.begin(), faster.end(), f.db) != faster.end();
        if (running && (f.newlyActive || sooner)) f.db->WakePollThread();
        SetInUse(f.db->name, running ? 1 : 0);
    }
}

}  // namespace

CDACallback::CDACallback() : m_strVendor(LoadResString(61221)) {
    SetTagValueLock(&CallbackLock());
    SetDatabaseDiagnosticsSource(CollectDatabaseDiagnostics);
    // Polling tells the kit of every value it stores: the groups need no
    // periodic pass over all their items.
    DAStoresAnnounced(TRUE);
}

CDACallback::~CDACallback() {
    DAStoresAnnounced(FALSE);
    SetDatabaseDiagnosticsSource(nullptr);
}

// The property operations look tags up under the model lock, so that a
// configuration reload cannot change m_DBs under them.

HRESULT CDACallback::QueryPropertyCount(const WCHAR* itemID, DWORD* pCount) {
    CriticalSectionLock model(Model().m_cs);
    if (FindTag(itemID) == nullptr) return OPC_E_UNKNOWNITEMID;
    *pCount = static_cast<DWORD>(kItemProperties.size());
    return S_OK;
}

HRESULT CDACallback::QueryAvailableProperties(const WCHAR* itemID, DWORD count, DWORD* pIDs,
                                              WCHAR** pDescriptions, VARTYPE* pTypes) {
    if (itemID == nullptr) return OPC_E_INVALIDITEMID;
    {
        CriticalSectionLock model(Model().m_cs);
        if (FindTag(itemID) == nullptr) return OPC_E_UNKNOWNITEMID;
    }
    for (DWORD i = 0; i < count && i < kItemProperties.size(); ++i) {
        pIDs[i] = kItemProperties[i].id;
        pDescriptions[i] = DupString(LoadResString(kItemProperties[i].descriptionId));
        pTypes[i] = kItemProperties[i].type;
    }
    return S_OK;
}

HRESULT CDACallback::GetItemProperties(const WCHAR* itemID, DWORD count, const DWORD* pIDs, VARIANT* pData,
                                       HRESULT* pErrors) {
    if (itemID == nullptr || count == 0) return E_INVALIDARG;
    CriticalSectionLock model(Model().m_cs);
    CDBTag* tag = FindTag(itemID);
    if (tag == nullptr) return OPC_E_UNKNOWNITEMID;

    // Refreshes the tag from the tag the model files under its own names.
    auto refresh = [&]() -> bool {
        if (FindTag(itemID) == nullptr) return false;
        CDBTag* filed = FindTagByOwnNames(*tag);
        if (filed == nullptr) return false;
        if (filed != tag) {
            {
                CriticalSectionLock values(CallbackLock());
                VariantCopy(&tag->value, &filed->value);
                tag->quality = filed->quality;
                tag->timeStamp = filed->timeStamp;
            }
            CTag* refreshed[] = {tag};
            DATagsUpdated(1, refreshed);
        }
        return true;
    };

    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        pErrors[i] = S_OK;
        VARIANT& data = pData[i];
        switch (pIDs[i]) {
            case 1:
                data.vt = VT_I2;
                data.iVal = static_cast<SHORT>(tag->info.canonicalType);
                break;
            case 2:
            case 3:
            case 4: {
                if (!refresh()) {
                    pErrors[i] = S_FALSE;
                    break;
                }
                CriticalSectionLock values(CallbackLock());
                if (pIDs[i] == 2) {
                    VariantCopy(&data, &tag->value);
                } else if (pIDs[i] == 3) {
                    data.vt = VT_I2;
                    data.iVal = static_cast<SHORT>(tag->quality);
                } else {
                    FILETIME local;
                    SYSTEMTIME st;
                    DATE date;
                    if (FileTimeToLocalFileTime(&tag->timeStamp, &local) &&
                        FileTimeToSystemTime(&local, &st) && SystemTimeToVariantTime(&st, &date)) {
                        data.vt = VT_DATE;
                        data.date = date;
                    }
                }
                break;
            }
            case 5:
                data.vt = VT_I4;
                data.lVal = static_cast<SHORT>(tag->info.accessRights);
                break;
            case 6:
                data.vt = VT_R4;
                data.fltVal = static_cast<float>(PollPeriodOf(*tag));
                break;
            case 101:
                data.vt = VT_BSTR;
                data.bstrVal = SysAllocString(u"Value");
                break;
            default:
                pErrors[i] = OPC_E_INVALID_PID;
                result = S_FALSE;
                break;
        }
    }
    return result;
}

HRESULT CDACallback::LookupItemIDs(const WCHAR* itemID, DWORD count, const DWORD* pIDs, WCHAR** pNewItemIDs,
                                   HRESULT* pErrors) {
    if (itemID == nullptr || count == 0) return E_INVALIDARG;
    {
        CriticalSectionLock model(Model().m_cs);
        if (FindTag(itemID) == nullptr) return OPC_E_UNKNOWNITEMID;
    }
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        pErrors[i] = S_OK;
        const ItemProperty* property = FindProperty(pIDs[i]);
        if (property == nullptr) {
            pErrors[i] = OPC_E_INVALID_PID;
            result = S_FALSE;
            continue;
        }
        pNewItemIDs[i] = DupString(LoadResString(property->descriptionId));
    }
    return result;
}

HRESULT CDACallback::AddGroup(const WCHAR* group) {
    m_pollRates.AddGroup(CallersGroup(group));
    return S_OK;
}

HRESULT CDACallback::RemoveGroup(const WCHAR* group) {
    m_pollRates.RemoveGroup(CallersGroup(group));
    return S_OK;
}

HRESULT CDACallback::SetNameGroup(const WCHAR* oldName, const WCHAR* newName) {
    if (newName == nullptr || newName[0] == 0) return E_INVALIDARG;
    return m_pollRates.RenameGroup(CallersGroup(oldName), newName) ? S_OK : OPC_E_DUPLICATENAME;
}

HRESULT CDACallback::SetActiveGroup(const WCHAR* group, BOOL active) {
    WakePollThreads(m_pollRates.SetGroupActive(CallersGroup(group), active != FALSE));
    return S_OK;
}

DWORD CDACallback::SetUpdateRateGroup(const WCHAR* group, DWORD requestedRate) {
    const DWORD revised = requestedRate < 10 ? 10 : requestedRate;
    WakePollThreads(m_pollRates.SetGroupRate(CallersGroup(group), revised));
    return revised;
}

HRESULT CDACallback::AddTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs,
                            const WCHAR* const* /*accessPaths*/, const VARTYPE* requestedTypes, CTag** pTags,
                            HRESULT* pErrors) {
    TreeLocks trees(Model().RuntimesSnapshot());
    HRESULT result = S_OK;
    std::vector<AcceptedItem> accepted;
    accepted.reserve(count);
    std::vector<FiledDatabase> filed;
    for (DWORD i = 0; i < count; ++i) {
        if (itemIDs[i] == nullptr || itemIDs[i][0] == 0) {
            result = S_FALSE;
            continue;
        }
        const FiledItem item = AddOneItem(
            itemIDs[i], requestedTypes != nullptr ? requestedTypes[i] : VARTYPE{VT_EMPTY}, &pErrors[i]);
        pTags[i] = item.tag;
        if (pErrors[i] != S_OK) result = S_FALSE;
        if (item.tag == nullptr) continue;
        accepted.push_back({item.tag, item.db});
        NoteFiled(filed, item.db, item.newlyActive);
    }
    // The periods are set before the threads start, so that a new thread's
    // first wait is already its own.
    StartPolling(filed, m_pollRates.AddItems(CallersGroup(group), accepted));
    return result;
}

CDACallback::FiledItem CDACallback::AddOneItem(const WCHAR* itemID, VARTYPE requestedType, HRESULT* error) {
    CSingleVectors& model = Model();
    // FindTag reads m_DBs: under the model lock, taken after the tree locks.
    CriticalSectionLock lock(model.m_cs);
    CDBTag* tag = FindTag(itemID);
    if (tag == nullptr) {
        *error = OPC_E_UNKNOWNITEMID;
        return {};
    }
    if (requestedType != VT_EMPTY && requestedType != tag->info.canonicalType) {
        *error = OPC_E_BADTYPE;
        return {};
    }
    *error = S_OK;
    {
        // The kit serves these fields under the same lock. A tag that polling
        // already keeps carries its archive time: stamping it "now" would hand a
        // new client a time no row has.
        CriticalSectionLock values(CallbackLock());
        if (tag->active == 0) CoFileTimeNow(&tag->timeStamp);
        tag->rights = tag->info.accessRights;
    }
    tag->itemID = itemID;

    DWORD index = 0;
    CDBTag* filed = nullptr;
    if (!model.AddRuntimeTag(tag, &index, &filed)) return {};
    CDBRuntime* runtime = model.m_Runtimes[index];
    // A tag that the tree does not hold (another with its names was filed
    // first) is marked active but is not what the pass reads.
    const bool newlyActive = filed == tag && tag->active == 0;
    if (filed == tag)
        runtime->SetTagActive(tag, true);
    else
        tag->active = 1;
    ++tag->addCount;
    return {tag, runtime, newlyActive};
}

HRESULT CDACallback::ValidateTag(const WCHAR* /*group*/, DWORD count, const WCHAR* const* itemIDs,
                                 const WCHAR* const* /*accessPaths*/, const VARTYPE* requestedTypes,
                                 HRESULT* pErrors) {
    CriticalSectionLock model(Model().m_cs);
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        if (itemIDs[i] == nullptr || itemIDs[i][0] == 0) {
            result = S_FALSE;
            continue;
        }
        const CDBTag* tag = FindTag(itemIDs[i]);
        const VARTYPE requested = requestedTypes != nullptr ? requestedTypes[i] : VARTYPE{VT_EMPTY};
        if (tag == nullptr) {
            pErrors[i] = OPC_E_UNKNOWNITEMID;
        } else if (requested != VT_EMPTY && requested != tag->info.canonicalType) {
            pErrors[i] = OPC_E_BADTYPE;
        } else {
            pErrors[i] = S_OK;
        }
        if (pErrors[i] != S_OK) result = S_FALSE;
    }
    return result;
}

HRESULT CDACallback::RemoveTag(const WCHAR* group, DWORD count, CTag** tags) {
    if (count == 0) return E_INVALIDARG;
    if (tags == nullptr) return S_FALSE;
    m_pollRates.RemoveItems(CallersGroup(group), std::span<CTag* const>(tags, count));
    std::vector<CDBRuntime*> idle;
    {
        TreeLocks trees(Model().RuntimesSnapshot());
        for (DWORD i = 0; i < count; ++i) {
            auto* tag = static_cast<CDBTag*>(tags[i]);
            if (tag == nullptr) continue;
            const DWORD before = tag->addCount;
            if (before > 0) --tag->addCount;  // never wraps below zero
            if (!tag->InUse() && before == 1) DeactivateTag(trees.Runtimes(), *tag);
        }
        for (CDBRuntime* runtime : trees.Runtimes()) {
            if (!HasActiveTag(*runtime)) idle.push_back(runtime);
            trees.Release(runtime);
        }
    }
    // The threads are stopped with no tree lock held: waiting for one while
    // holding another database's lock deadlocks against an AddTag that holds
    // this one and waits for that. An item added meanwhile starts it again.
    for (CDBRuntime* runtime : idle) {
        runtime->StopPollThread();
        TreeLocks tree({runtime});
        runtime->bInterrupt = 0;
        const bool running = HasActiveTag(*runtime) && runtime->StartPollThread();
        SetInUse(runtime->name, running ? 1 : 0);
    }
    return S_OK;
}

HRESULT CDACallback::SetActiveTag(const WCHAR* group, DWORD count, CTag** tags, BOOL active) {
    if (count == 0) return E_INVALIDARG;
    if (tags == nullptr) return S_FALSE;
    WakePollThreads(m_pollRates.SetItemsActive(CallersGroup(group), std::span<CTag* const>(tags, count),
                                               active != FALSE));
    return S_OK;
}

WCHAR* CDACallback::GetTagItemID(CTag* tag) {
    if (tag == nullptr) return nullptr;
    CriticalSectionLock model(Model().m_cs);
    return DupString(static_cast<CDBTag*>(tag)->itemID);
}

HRESULT CDACallback::AcceptRequest(DWORD /*request*/, DWORD /*count*/, DWORD /*transactionId*/) {
    return S_OK;
}

HRESULT CDACallback::ReadTag(DWORD count, CTag** tags, DWORD /*source*/) {
    if (count == 0 || tags == nullptr) return E_INVALIDARG;
    // The values are those that polling stored last.
    return S_OK;
}

HRESULT CDACallback::WriteTag(DWORD count, CTag** tags, const VARIANT* values, HRESULT* pErrors) {
    if (count == 0 || tags == nullptr || values == nullptr || pErrors == nullptr) return E_INVALIDARG;
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        if (tags[i] == nullptr) {
            pErrors[i] = E_INVALIDARG;
        } else {
            pErrors[i] = (tags[i]->rights & OPC_WRITEABLE) != 0 ? E_FAIL : OPC_E_BADRIGHTS;
        }
        if (pErrors[i] != S_OK) result = S_FALSE;
    }
    return result;
}

WCHAR* CDACallback::GetVendorInfo() {
    return DupString(m_strVendor);
}
