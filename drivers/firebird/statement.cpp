/*
 * Manages what a statement holds between calls: its Firebird handle, its cursor state and its
 * attributes. When a statement gives up a prepared query, ReleaseHandle passes the handle and
 * descriptor areas to a list on the connection, where TakePreparedQuery finds them for a later
 * Prepare of the same text. A handle thus belongs either to one statement or to one list entry.
 * CloseCursor ends a result but leaves the statement prepared for another Execute.
 */
#include <algorithm>
#include <cstring>

#include "drivers/firebird/driver.h"
#include "drivers/firebird/statement_internal.h"

namespace orvet::firebird {

namespace {

constexpr std::size_t kKeptQueries = 16;

// A successful drop zeroes the handle itself; after a failed one it is zeroed here, so nobody uses
// or frees it again. A handle that is already zero is skipped.
void DropHandle(isc_stmt_handle* handle) {
    ISC_STATUS_ARRAY status = {};
    if (*handle && isc_dsql_free_statement(status, handle, DSQL_drop)) *handle = 0;
}

// Hands a prepared query's handle, its cursor closed, to the connection.
bool KeepPreparedQuery(Statement* stmt) {
    // A false result leaves the handle with the statement, and ReleaseHandle then drops it. That
    // covers non-queries, a Prepare that failed halfway and a cursor that would not close.
    if (!stmt->prepared || !IsQuery(stmt->statementType) || stmt->preparedSql.empty()) return false;
    ISC_STATUS_ARRAY status = {};
    if (stmt->cursorOpen && isc_dsql_free_statement(status, &stmt->handle, DSQL_close)) return false;
    std::vector<PreparedQuery>& kept = stmt->dbc->preparedQueries;
    // New entries go to the back, so the front is the oldest. With 16 kept, a seventeenth pushes
    // that one out, and its handle is freed before the entry disappears.
    if (kept.size() >= kKeptQueries) {
        DropHandle(&kept.front().handle);
        kept.erase(kept.begin());
    }
    kept.push_back(PreparedQuery{std::move(stmt->preparedSql), stmt->handle, stmt->statementType,
                                 std::move(stmt->outArea), std::move(stmt->inArea)});
    // The list entry owns the handle from here on; a copy left behind would let this statement
    // free or reuse it.
    stmt->handle = 0;
    return true;
}

}  // namespace

// Takes the connection's kept handle of the same text, if there is one.
bool TakePreparedQuery(Statement* stmt, const std::string& sql) {
    // The match is on the exact text, in the connection's character set. The search runs from the
    // newest entry, since two statements with the same text can each have left a handle. The
    // caller still has to attach fresh buffers and set preparedSql and prepared.
    std::vector<PreparedQuery>& kept = stmt->dbc->preparedQueries;
    const auto found =
        std::find_if(kept.rbegin(), kept.rend(), [&](const PreparedQuery& q) { return q.sql == sql; });
    if (found == kept.rend()) return false;
    stmt->handle = found->handle;
    stmt->statementType = found->statementType;
    stmt->outArea = std::move(found->outArea);
    stmt->inArea = std::move(found->inArea);
    // Turns the reverse iterator into a forward one for the same element: with three entries and
    // the last one found, found.base() is index 3 and std::next(found).base() is index 2. Removing
    // the entry keeps the handle from being handed out twice.
    kept.erase(std::next(found).base());
    return true;
}

void ReleaseHandle(Statement* stmt) {
    if (stmt->handle && !KeepPreparedQuery(stmt)) DropHandle(&stmt->handle);
    // Needed even after the text was moved to the list, because a moved-from string has no
    // specified content.
    stmt->preparedSql.clear();
    stmt->prepared = false;
    stmt->cursorOpen = false;
    stmt->exhausted = false;
    stmt->onRow = false;
    stmt->singletonPending = false;
}

void ReleaseStatement(Statement* stmt) {
    ReleaseHandle(stmt);
}

void DropPreparedQueries(Connection* dbc) {
    for (PreparedQuery& query : dbc->preparedQueries) DropHandle(&query.handle);
    dbc->preparedQueries.clear();
}

// An open result is a server cursor, a fetch that has reached the end, or a procedure's row not
// yet read. With nothing open, mustBeOpen decides between error 24000 and quiet success, the
// latter being what SQL_CLOSE wants.
SQLRETURN CloseCursor(Statement* stmt, bool mustBeOpen) {
    const bool open = stmt->cursorOpen || stmt->exhausted || stmt->singletonPending;
    if (!open) {
        if (!mustBeOpen) return SQL_SUCCESS;
        stmt->diagnostics.Add("24000", "Invalid cursor state: no cursor open");
        return SQL_ERROR;
    }
    if (stmt->cursorOpen && stmt->handle) {
        ISC_STATUS_ARRAY status = {};
        isc_dsql_free_statement(status, &stmt->handle, DSQL_close);
    }
    stmt->cursorOpen = false;
    stmt->exhausted = false;
    stmt->onRow = false;
    stmt->singletonPending = false;
    ResetGetData(stmt);
    // The flags are already cleared at this point, so after a failed autocommit a repeated
    // SQL_CLOSE finds nothing open and succeeds.
    return AutocommitIfIdle(stmt->dbc, stmt->diagnostics) ? SQL_SUCCESS : SQL_ERROR;
}

SQLRETURN FreeStmt(Statement* stmt, SQLUSMALLINT option) {
    switch (option) {
        case SQL_CLOSE:
            return CloseCursor(stmt, false);
        case SQL_UNBIND:
            stmt->columnBindings.clear();
            return SQL_SUCCESS;
        case SQL_RESET_PARAMS:
            stmt->paramBindings.clear();
            return SQL_SUCCESS;
        default:
            stmt->diagnostics.Add("HY092", "Invalid option for SQLFreeStmt");
            return SQL_ERROR;
    }
}

// ODBC passes integer attributes inside the pointer argument itself, hence the cast. A value the
// driver does not accept gives HYC00 instead of being replaced by a near one.
SQLRETURN SetStmtAttr(Statement* stmt, SQLINTEGER attribute, SQLPOINTER value) {
    const auto number = static_cast<SQLULEN>(reinterpret_cast<std::uintptr_t>(value));
    switch (attribute) {
        case SQL_ATTR_QUERY_TIMEOUT:
            stmt->queryTimeout = number;
            return SQL_SUCCESS;
        case SQL_ATTR_MAX_LENGTH:
            stmt->maxLength = number;
            return SQL_SUCCESS;
        case SQL_ATTR_CONCURRENCY:
            if (number == SQL_CONCUR_READ_ONLY) return SQL_SUCCESS;
            break;
        case SQL_ATTR_CURSOR_TYPE:
            if (number == SQL_CURSOR_FORWARD_ONLY) return SQL_SUCCESS;
            break;
        case SQL_ATTR_ROW_ARRAY_SIZE:
        case SQL_ROWSET_SIZE:
        case SQL_ATTR_PARAMSET_SIZE:
            if (number == 1) return SQL_SUCCESS;
            break;
        case SQL_ATTR_ROW_BIND_TYPE:
        case SQL_ATTR_PARAM_BIND_TYPE:
            if (number == SQL_BIND_BY_COLUMN) return SQL_SUCCESS;
            break;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            // The address itself is stored, so the application's variable has to stay alive while
            // it is set.
            stmt->rowsFetchedPtr = static_cast<SQLULEN*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_STATUS_PTR:
            stmt->rowStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_NOSCAN:
        case SQL_ATTR_RETRIEVE_DATA:
        case SQL_ATTR_MAX_ROWS:
        case SQL_ATTR_CURSOR_SCROLLABLE:
        case SQL_ATTR_CURSOR_SENSITIVITY:
            // Zero is the plain setting for row limit, scrollability and sensitivity.
            // SQL_ATTR_MAX_ROWS = 0 passes, for instance, while 100 falls through to the error
            // below.
            if (number == 0 || attribute == SQL_ATTR_NOSCAN ||
                (attribute == SQL_ATTR_RETRIEVE_DATA && number == SQL_RD_ON))
                return SQL_SUCCESS;
            break;
        default:
            break;
    }
    stmt->diagnostics.Add("HYC00", "Optional feature not implemented: statement attribute " +
                                       std::to_string(attribute) + " = " + std::to_string(number));
    return SQL_ERROR;
}

SQLRETURN GetStmtAttr(Statement* stmt, SQLINTEGER attribute, SQLPOINTER value) {
    // Writes a full SQLULEN, so the application's variable must be that wide. A null value skips
    // the write and still succeeds.
    auto put = [&](SQLULEN number) {
        if (value) *static_cast<SQLULEN*>(value) = number;
        return SQL_SUCCESS;
    };
    switch (attribute) {
        case SQL_ATTR_QUERY_TIMEOUT:
            return put(stmt->queryTimeout);
        case SQL_ATTR_MAX_LENGTH:
            return put(stmt->maxLength);
        case SQL_ATTR_CONCURRENCY:
            return put(SQL_CONCUR_READ_ONLY);
        case SQL_ATTR_CURSOR_TYPE:
            return put(SQL_CURSOR_FORWARD_ONLY);
        case SQL_ATTR_ROW_ARRAY_SIZE:
        case SQL_ROWSET_SIZE:
        case SQL_ATTR_PARAMSET_SIZE:
            return put(1);
        case SQL_ATTR_ROW_BIND_TYPE:
            return put(SQL_BIND_BY_COLUMN);
        case SQL_ATTR_MAX_ROWS:
        case SQL_ATTR_CURSOR_SCROLLABLE:
            return put(0);
        case SQL_ATTR_ROWS_FETCHED_PTR:
            // Pointer attributes return the stored address, so value is here the address of a
            // pointer.
            if (value) *static_cast<SQLULEN**>(value) = stmt->rowsFetchedPtr;
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_STATUS_PTR:
            if (value) *static_cast<SQLUSMALLINT**>(value) = stmt->rowStatusPtr;
            return SQL_SUCCESS;
        default:
            stmt->diagnostics.Add("HYC00", "Optional feature not implemented: statement attribute " +
                                               std::to_string(attribute));
            return SQL_ERROR;
    }
}

}  // namespace orvet::firebird
