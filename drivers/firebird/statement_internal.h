// Helpers shared by the statement functions' files.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "drivers/firebird/driver.h"

namespace orvet::firebird {

// The low bit of sqltype only says that the column can be NULL; clearing it leaves the type, so
// 449 becomes 448.
inline short BaseType(const XSQLVAR& var) {
    return static_cast<short>(var.sqltype & ~1);
}

// The constant result lets a caller report the error and leave with false in one statement.
inline bool Fail(Statement* stmt, const ISC_STATUS* status) {
    stmt->diagnostics.AddStatus(status);
    return false;
}

// Runs a call that executes or fetches under the statement's query timeout;
// *timedOut says whether the timer cancelled it.
template <typename Call>
ISC_STATUS TimedCall(Statement* stmt, const ISC_STATUS* status, bool* timedOut, Call call) {
    *timedOut = false;
    Connection* dbc = stmt->dbc;
    if (stmt->queryTimeout == 0) return call();
    // The timer is made for the first call that needs one and then kept by the connection.
    if (!dbc->cancelTimer) dbc->cancelTimer = std::make_unique<CancelTimer>();
    dbc->cancelTimer->Arm(dbc->db, std::chrono::seconds(stmt->queryTimeout));
    const ISC_STATUS rc = call();
    // A timer that fired does not prove a timeout: the call may have finished first or failed for
    // another reason. The cancelled code in status has to confirm it.
    const bool fired = dbc->cancelTimer->Disarm();
    *timedOut = fired && rc != 0 && status[0] == isc_arg_gds && status[1] == isc_cancelled;
    return rc;
}

inline bool FailCall(Statement* stmt, const ISC_STATUS* status, bool timedOut) {
    stmt->diagnostics.AddStatus(status, timedOut ? "HYT00" : "");
    return false;
}

inline bool IsQuery(int type) {
    return type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
}

// ResolveCType uses this to pick a default C type. With a connection character set the answer is
// true whatever the column; under NONE it depends on the column's own set.
inline bool IsWideText(Connection* dbc, const XSQLVAR& var) {
    if (dbc->charset != "NONE") return true;
    return !IconvNameOfCharsetId(var.sqlsubtype & 0xFF).empty();
}

inline RawValue DescriptionOf(const XSQLVAR& var) {
    return RawValue{BaseType(var), var.sqlscale, var.sqlsubtype, {}};
}

// Column 0 matches no real column, so a following GetData starts from the beginning.
inline void ResetGetData(Statement* stmt) {
    stmt->getDataColumn = 0;
    stmt->getDataBytes.clear();
    stmt->getDataOffset = 0;
    stmt->getDataDone = false;
    for (Field& f : stmt->columns) f.blob.reset();
}

// Codes other than these two, SQL_NO_DATA included, count as success.
inline SQLRETURN Worst(SQLRETURN a, SQLRETURN b) {
    if (a == SQL_ERROR || b == SQL_ERROR) return SQL_ERROR;
    if (a == SQL_SUCCESS_WITH_INFO || b == SQL_SUCCESS_WITH_INFO) return SQL_SUCCESS_WITH_INFO;
    return SQL_SUCCESS;
}

// Takes the connection's kept handle of the same text, if there is one.
bool TakePreparedQuery(Statement* stmt, const std::string& sql);

void ReleaseHandle(Statement* stmt);

}  // namespace orvet::firebird
