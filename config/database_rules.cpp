#include "config/database_rules.h"

#include "model/single_vectors.h"
#include "platform/sync.h"
#include "platform/text.h"

bool IsDuplicateDatabaseName(const WCHAR* name, const WCHAR* oldName) {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    CriticalSectionLock lock(model.m_cs);
    return model.FindDB(name) != nullptr && !TextEquals(name, oldName);
}
