// The archive connection of a run-time object: opened read-only with the
// database's own login, by the polling thread and by each history read.
#include "kits/common/opc_codes.h"
#include "model/db_runtime.h"
#include "model/db_tag.h"
#include "model/tag_values.h"
#include "platform/odbc.h"

BOOL CDBRuntime::ConnectArchive(CDatabase& db, CDBTag* tag) {
    if (db.IsOpen()) return TRUE;
    try {
        return db.OpenWithCredentials(name, login, password, /*readOnly=*/true);
    } catch (...) {
        if (tag != nullptr) StoreTagValue(*tag, 0.0, OPC_QUALITY_BAD, nullptr);
        db.Close();
        return FALSE;
    }
}

void CDBRuntime::DisconnectArchive(CDatabase& db) {
    if (db.IsOpen()) db.Close();
}
