// The one process-wide model: configured databases, their states, the run-time
// objects, the defined HDA items, and the model lock.
#pragma once

#include <vector>

#include "model/db_runtime.h"
#include "model/records.h"
#include "platform/sync.h"

class CSingleVectors {
public:
    static CSingleVectors* GetInstance();

    CSingleVectors() = default;
    CSingleVectors(const CSingleVectors&) = delete;
    CSingleVectors& operator=(const CSingleVectors&) = delete;
    virtual ~CSingleVectors() = default;

    // Files the tag in the run-time tree of its database, making what is missing.
    // *pIndex receives the position in m_Runtimes of that database's run-time
    // object. FALSE when no configured database has the tag's database name.
    // The caller holds m_cs.
    // *pFiled, when given, receives the tag the tree holds under the tag's names:
    // the tag itself, or one filed before it.
    BOOL AddRuntimeTag(CDBTag* pTag, DWORD* pIndex, CDBTag** pFiled = nullptr);
    // Takes the named database's run-time object out of m_Runtimes; its tree is
    // emptied, no tag is deleted, the object itself lives on. The caller holds
    // the object's csHistory (taken before m_cs) so no history read is inside.
    BOOL RemoveRuntime(const WCHAR* pszDBName);

    // Lookups by name: the three lists are kept apart by name, never by position,
    // so a database without parameters (and so without a run-time object) cannot
    // shift the others.
    DBRecord* FindDB(const WCHAR* name);
    int FindDBIndex(const WCHAR* name) const;
    DBStateRecord* FindDBState(const WCHAR* name);
    CDBRuntime* FindRuntime(const WCHAR* name);
    // Appends a state with inUse 0 when the name has none.
    void EnsureDBState(const WCHAR* name);

    // A copy of m_Runtimes for walking the objects without m_cs (the objects are
    // never deleted). Writers of m_Runtimes hold m_cs and take the list lock
    // too; nothing else is taken while the list lock is held.
    std::vector<CDBRuntime*> RuntimesSnapshot() const;

    std::vector<HDAItemRecord> m_HDAItems;
    std::vector<DBRecord> m_DBs;
    std::vector<CDBRuntime*> m_Runtimes;
    std::vector<DBStateRecord> m_DBStates;
    CRITICAL_SECTION m_cs;
    // The polling period of a database that no active group asks a rate of
    // (a new run-time object starts with it): the DA default.
    static constexpr DWORD kDefaultPollPeriodMs = 1000;

private:
    mutable CRITICAL_SECTION m_csRuntimeList;
};

// Copies of texts in CoTaskMemAlloc memory for the kits and their clients.
WCHAR* DupString(const WCHAR* psz);
// ANSI code-page text (the process locale's code set) to UTF-16 in
// CoTaskMemAlloc memory; null only when memory is short.
WCHAR* AnsiToWide(const char* psz);
