// The driver's handles and the routines the entry points call. Each handle
// starts with a tag, so a wrong or freed handle is refused, not followed.
#pragma once

#include <ibase.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/firebird/cancel_timer.h"
#include "drivers/firebird/firebird_types.h"
#include "drivers/firebird/transcoder.h"
#include "drivers/firebird/value_convert.h"

namespace orvet::firebird {

enum class HandleTag : std::uint32_t { Env = 0x46424e45, Dbc = 0x46424443, Stmt = 0x46425354, Freed = 0 };

struct DiagRecord {
    std::string sqlState;  // five characters
    SQLINTEGER native = 0;
    std::string message;  // UTF-8
};

// The diagnostics of the last call on a handle.
class Diagnostics {
public:
    void Clear() { m_records.clear(); }
    void Add(std::string_view sqlState, std::string message, SQLINTEGER native = 0);
    // Adds the records of a Firebird status vector; the first one's SQLSTATE
    // is `sqlState` when given, else the one Firebird's error code maps to.
    void AddStatus(const ISC_STATUS* status, std::string_view sqlState = {});
    const std::vector<DiagRecord>& Records() const { return m_records; }

private:
    std::vector<DiagRecord> m_records;
};

// The SQLSTATE of a Firebird status vector (its first error code).
std::string SqlStateOfStatus(const ISC_STATUS* status);

struct HandleBase {
    explicit HandleBase(HandleTag tag) : tag(tag) {}
    HandleTag tag;
    Diagnostics diagnostics;
};

struct Environment : HandleBase {
    Environment() : HandleBase(HandleTag::Env) {}
    SQLINTEGER odbcVersion = SQL_OV_ODBC3;
    int connections = 0;
};

struct Statement;

// A prepared query whose statement handle the application has let go: the
// same text again takes it instead of a new prepare (the catalogue read runs
// one query text per channel kind thousands of times).
struct PreparedQuery {
    std::string sql;  // in the connection character set
    isc_stmt_handle handle = 0;
    int statementType = 0;
    std::unique_ptr<char[]> outArea;
    std::unique_ptr<char[]> inArea;
};

struct Connection : HandleBase {
    explicit Connection(Environment* env) : HandleBase(HandleTag::Dbc), env(env) {}
    Environment* env;
    std::recursive_mutex mutex;  // every call on the connection or its statements
    isc_db_handle db = 0;
    isc_tr_handle transaction = 0;  // manual mode's work, and autocommit's changes
    // Autocommit's queries: one read-only read-committed transaction for the
    // connection's life, so a query starts no transaction of its own (each
    // start writes the database header) and still sees every commit.
    isc_tr_handle readTransaction = 0;
    bool autocommit = true;
    bool readOnly = false;
    SQLUINTEGER loginTimeout = 0;  // seconds, 0: the client's default
    std::string dataSource;
    std::string userName;
    std::string database;
    std::string charset = "WIN1251";  // the connection character set, Firebird's name
    std::string charsetIconv = "CP1251";
    std::string appCodeSet;  // the application's code set for SQL_C_CHAR
    int dialect = 3;
    std::vector<Statement*> statements;
    Transcoder transcoder;
    // Made when a statement with a query timeout first runs.
    std::unique_ptr<CancelTimer> cancelTimer;
    // Oldest first; emptied before DDL runs (a kept query holds its tables
    // in use) and at the disconnect.
    std::vector<PreparedQuery> preparedQueries;

    bool Connected() const { return db != 0; }
    // UTF-8 <-> the connection character set (SQL texts, names).
    std::optional<std::string> ToConnection(std::string_view utf8);
    std::string FromConnection(std::string_view bytes);
};

// A bound column or parameter: where the application's value lives.
struct Binding {
    SQLSMALLINT cType = 0;
    SQLSMALLINT sqlType = 0;  // parameters only
    SQLPOINTER target = nullptr;
    SQLLEN capacity = 0;
    SQLLEN* indicator = nullptr;
    bool bound = false;
};

// One column or parameter of a described statement, with the buffer that
// Firebird fills or reads.
struct Field {
    std::vector<char> data;
    short nullIndicator = 0;
    std::optional<std::string> blob;  // the current row's blob, once read
};

struct Statement : HandleBase {
    explicit Statement(Connection* dbc) : HandleBase(HandleTag::Stmt), dbc(dbc) {}
    Connection* dbc;
    isc_stmt_handle handle = 0;
    isc_tr_handle* transaction = nullptr;  // the one its cursor runs in
    int statementType = 0;                 // isc_info_sql_stmt_*
    std::unique_ptr<char[]> outArea;
    std::unique_ptr<char[]> inArea;
    std::vector<Field> columns;
    std::vector<Field> params;
    std::vector<Binding> columnBindings;
    std::vector<Binding> paramBindings;
    bool prepared = false;
    std::string preparedSql;  // the text of `handle`, in the connection character set
    bool cursorOpen = false;
    bool onRow = false;
    bool singletonPending = false;  // EXECUTE PROCEDURE's one row, not fetched yet
    SQLLEN rowCount = -1;
    SQLULEN queryTimeout = 0;
    SQLULEN maxLength = 0;
    SQLULEN* rowsFetchedPtr = nullptr;
    SQLUSMALLINT* rowStatusPtr = nullptr;
    bool exhausted = false;  // fetched to the end: Firebird's cursor closed, ODBC's still open
    // The parameter values of a catalogue query the driver itself runs.
    std::vector<std::string> ownParams;
    // SQLGetData's place in the current row's value of one column.
    SQLUSMALLINT getDataColumn = 0;
    std::string getDataBytes;
    std::size_t getDataOffset = 0;
    bool getDataDone = false;

    XSQLDA* Out() { return reinterpret_cast<XSQLDA*>(outArea.get()); }
    XSQLDA* In() { return reinterpret_cast<XSQLDA*>(inArea.get()); }
};

// ---- handles -----------------------------------------------------------------

template <typename T>
T* Checked(SQLHANDLE handle, HandleTag tag) {
    auto* base = static_cast<HandleBase*>(handle);
    return base && base->tag == tag ? static_cast<T*>(base) : nullptr;
}

// ---- texts at the API ----------------------------------------------------------

// A text argument of an entry point: ANSI (the application's code set) or wide.
struct ApiText {
    const void* data = nullptr;
    SQLINTEGER length = SQL_NTS;  // in characters (units), or SQL_NTS
    bool wide = false;
};
std::optional<std::string> ApiTextToUtf8(Connection* dbc, const ApiText& text);

// Where a text result of an entry point goes.
struct ApiOut {
    void* buffer = nullptr;
    SQLINTEGER capacity = 0;  // in bytes
    void* length = nullptr;   // SQLSMALLINT* or SQLINTEGER*
    bool lengthIsInteger = false;
    bool wide = false;
    bool lengthInBytes = false;  // SQLGetInfo, SQLGetConnectAttr: bytes, not characters
};
// Writes `utf8` converted for the application; SQL_SUCCESS_WITH_INFO with
// 01004 on `diagnostics` when it was cut.
[[nodiscard]] SQLRETURN PutApiText(Diagnostics& diagnostics, const ApiOut& out, std::string_view utf8);

// ---- connection.cpp ------------------------------------------------------------

[[nodiscard]] SQLRETURN Connect(Connection* dbc, const std::string& dsn, const std::string& user,
                                const std::string& password);
[[nodiscard]] SQLRETURN DriverConnect(Connection* dbc, const std::string& connectionString,
                                      std::string* completed);
[[nodiscard]] SQLRETURN Disconnect(Connection* dbc);
[[nodiscard]] SQLRETURN SetConnectAttr(Connection* dbc, SQLINTEGER attribute, SQLPOINTER value);
[[nodiscard]] SQLRETURN GetConnectAttr(Connection* dbc, SQLINTEGER attribute, SQLPOINTER value,
                                       const ApiOut& textOut);
[[nodiscard]] SQLRETURN EndTran(Connection* dbc, SQLSMALLINT completion);
// The transaction a statement runs in, started on first use: autocommit's
// query transaction for a query, else the connection's; null on failure.
isc_tr_handle* TransactionFor(Connection* dbc, bool query, Diagnostics& diagnostics);
// In autocommit, commits the changes of the statement just run.
[[nodiscard]] bool AutocommitIfIdle(Connection* dbc, Diagnostics& diagnostics);
// In autocommit, undoes what a failed statement may have changed.
void RollBackFailedAutocommit(Connection* dbc);

// ---- statement.cpp -------------------------------------------------------------

[[nodiscard]] SQLRETURN Prepare(Statement* stmt, const std::string& sqlUtf8);
[[nodiscard]] SQLRETURN Execute(Statement* stmt);
[[nodiscard]] SQLRETURN ExecDirect(Statement* stmt, const std::string& sqlUtf8);
[[nodiscard]] SQLRETURN NumResultCols(Statement* stmt, SQLSMALLINT* count);
[[nodiscard]] SQLRETURN NumParams(Statement* stmt, SQLSMALLINT* count);
[[nodiscard]] SQLRETURN DescribeCol(Statement* stmt, SQLUSMALLINT column, const ApiOut& name,
                                    SQLSMALLINT* sqlType, SQLULEN* size, SQLSMALLINT* digits,
                                    SQLSMALLINT* nullable);
[[nodiscard]] SQLRETURN ColAttribute(Statement* stmt, SQLUSMALLINT column, SQLUSMALLINT field,
                                     const ApiOut& text, SQLLEN* number);
[[nodiscard]] SQLRETURN BindCol(Statement* stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                SQLLEN capacity, SQLLEN* indicator);
[[nodiscard]] SQLRETURN BindParameter(Statement* stmt, SQLUSMALLINT number, SQLSMALLINT ioType,
                                      SQLSMALLINT cType, SQLSMALLINT sqlType, SQLPOINTER value,
                                      SQLLEN capacity, SQLLEN* indicator);
[[nodiscard]] SQLRETURN Fetch(Statement* stmt);
[[nodiscard]] SQLRETURN GetData(Statement* stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                SQLLEN capacity, SQLLEN* indicator);
[[nodiscard]] SQLRETURN RowCount(Statement* stmt, SQLLEN* count);
[[nodiscard]] SQLRETURN CloseCursor(Statement* stmt, bool mustBeOpen);
[[nodiscard]] SQLRETURN FreeStmt(Statement* stmt, SQLUSMALLINT option);
[[nodiscard]] SQLRETURN SetStmtAttr(Statement* stmt, SQLINTEGER attribute, SQLPOINTER value);
[[nodiscard]] SQLRETURN GetStmtAttr(Statement* stmt, SQLINTEGER attribute, SQLPOINTER value);
[[nodiscard]] SQLRETURN Tables(Statement* stmt, const std::optional<std::string>& table,
                               const std::optional<std::string>& type);
// Releases the statement's Firebird handle and cursor; a prepared query's
// handle is kept on the connection for the same text again.
void ReleaseStatement(Statement* stmt);
// Drops the prepared queries the connection keeps.
void DropPreparedQueries(Connection* dbc);

// ---- info.cpp --------------------------------------------------------------------

[[nodiscard]] SQLRETURN GetInfo(Connection* dbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT capacity,
                                SQLSMALLINT* length, bool wide);
[[nodiscard]] SQLRETURN GetFunctions(SQLUSMALLINT function, SQLUSMALLINT* supported);

}  // namespace orvet::firebird
