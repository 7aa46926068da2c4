#include "platform/odbc.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>
#include <variant>

#include "platform/odbc_api.h"
#include "platform/odbc_diagnostics.h"
#include "platform/odbc_statement.h"
#include "platform/sqlite_library.h"

static_assert(sizeof(SQLWCHAR) == sizeof(WCHAR), "UTF-16 units are passed to the driver manager as they are");

namespace {

SQLWCHAR* SqlText(const WCHAR* text) {
    return reinterpret_cast<SQLWCHAR*>(const_cast<WCHAR*>(text ? text : u""));
}

// unixODBC's SQLConnectW converts each of its texts from a fixed span of
// SQL_MAX_DSN_LENGTH + 1 units whatever the text's length, so shorter texts are
// handed over in zero-filled buffers of at least that size.
class ConnectText {
public:
    explicit ConnectText(const WCHAR* text) : m_units(text ? text : u"") {
        m_units.resize(std::max<std::size_t>(m_units.size(), SQL_MAX_DSN_LENGTH + 1) + 1, u'\0');
    }
    SQLWCHAR* get() { return reinterpret_cast<SQLWCHAR*>(m_units.data()); }

private:
    std::u16string m_units;
};

void SetConnectNumber(SQLHDBC dbc, SQLINTEGER attribute, SQLULEN value) {
    // A driver that lacks the attribute still connects; the setting is advice.
    // ODBC passes an integer attribute in the SQLPOINTER argument itself.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    SQLSetConnectAttrW(dbc, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
}

// Owns a statement handle until released.
class StatementHandle {
public:
    explicit StatementHandle(SQLHSTMT handle) : m_handle(handle) {}
    ~StatementHandle() {
        if (m_handle) SQLFreeHandle(SQL_HANDLE_STMT, m_handle);
    }
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;
    SQLHSTMT get() const { return m_handle; }

private:
    SQLHSTMT m_handle;
};

}  // namespace

// ---- CDBVariant ------------------------------------------------------------

void CDBVariant::Clear() {
    switch (m_dwType) {
        case DBVT_DATE:
            delete m_pdate;
            break;
        case DBVT_ASTRING:
            delete m_pstringA;
            break;
        case DBVT_WSTRING:
            delete m_pstringW;
            break;
        default:
            break;
    }
    m_dwType = DBVT_NULL;
    m_dblVal = 0.0;
}

// ---- CDBException ----------------------------------------------------------

CDBException::CDBException(CString error, CString state, SHORT retCode)
    : m_strError(std::move(error)),
      m_strStateNativeOrigin(std::move(state)),
      m_nRetCode(retCode),
      m_utf8(Utf16ToUtf8(m_strError.str())) {}

// ---- CDatabase -------------------------------------------------------------

CDatabase::~CDatabase() {
    Close();
}

BOOL CDatabase::OpenWithCredentials(const WCHAR* dataSourceName, const WCHAR* login, const WCHAR* password,
                                    bool readOnly) {
    Close();
    static const bool librariesPrepared = (StopSqliteAllocationCount(), true);
    (void)librariesPrepared;
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        ThrowOdbcUsage(u"No ODBC environment could be allocated");
    }
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (!SQL_SUCCEEDED(rc)) {
        CDBException error = OdbcDiagnosticException(SQL_HANDLE_ENV, env, rc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw error;
    }
    SetConnectNumber(dbc, SQL_ATTR_LOGIN_TIMEOUT, m_dwLoginTimeout);
    SetConnectNumber(dbc, SQL_ATTR_CONNECTION_TIMEOUT, m_dwLoginTimeout);
    if (readOnly) SetConnectNumber(dbc, SQL_ATTR_ACCESS_MODE, SQL_MODE_READ_ONLY);

    ConnectText dsnText(dataSourceName), loginText(login), passwordText(password);
    rc = SQLConnectW(dbc, dsnText.get(), SQL_NTS, loginText.get(), SQL_NTS, passwordText.get(), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
        CDBException error =
            OdbcDiagnosticException(SQL_HANDLE_DBC, dbc, rc, password ? std::u16string_view(password) : u"");
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
        throw error;
    }
    m_hEnv = env;
    m_hDbc = dbc;
    return TRUE;
}

void CDatabase::Close() {
    // Statements must go before the connection that owns them.
    for (CRecordset* recordset : m_recordsets) recordset->ReleaseStatement();
    m_recordsets.clear();
    for (COdbcStatement* statement : m_statements) statement->Release();
    m_statements.clear();
    if (m_hDbc) {
        SQLDisconnect(m_hDbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
        m_hDbc = nullptr;
    }
    if (m_hEnv) {
        SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
        m_hEnv = nullptr;
    }
}

void* CDatabase::AllocateStatement() {
    if (!IsOpen()) ThrowOdbcUsage(u"The database is not open");
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &stmt);
    if (!SQL_SUCCEEDED(rc)) throw OdbcDiagnosticException(SQL_HANDLE_DBC, m_hDbc, rc);
    if (m_dwQueryTimeout != 0) {
        // ODBC passes an integer attribute in the SQLPOINTER argument itself.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        const auto timeout = reinterpret_cast<SQLPOINTER>(SQLULEN{m_dwQueryTimeout});
        SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, timeout, 0);
    }
    return stmt;
}

void CDatabase::ExecuteSQL(const WCHAR* sql) {
    StatementHandle stmt(AllocateStatement());
    SQLRETURN rc = SQLExecDirectW(stmt.get(), SqlText(sql), SQL_NTS);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        throw OdbcDiagnosticException(SQL_HANDLE_STMT, stmt.get(), rc);
}

void CDatabase::Attach(CRecordset* recordset) {
    m_recordsets.push_back(recordset);
}

void CDatabase::Detach(CRecordset* recordset) {
    std::erase(m_recordsets, recordset);
}

void CDatabase::Attach(COdbcStatement* statement) {
    m_statements.push_back(statement);
}

void CDatabase::Detach(COdbcStatement* statement) {
    std::erase(m_statements, statement);
}

// ---- CRecordset ------------------------------------------------------------

// How a column is read: the framework's default type for its SQL type.
using FieldKind = OdbcFieldKind;

namespace {

using FieldValue = std::variant<std::monostate, LONG, double, TIMESTAMP_STRUCT, std::string, std::u16string>;

}  // namespace

struct CRecordset::Column {
    std::u16string name;
    FieldKind kind;
};

struct CRecordset::Field {
    FieldValue value;
};

namespace {

// Reads one column of the current row with SQLGetData, piece by piece for text.
class FieldReader {
public:
    FieldReader(SQLHSTMT stmt, SQLUSMALLINT column, std::u16string_view name)
        : m_stmt(stmt), m_column(column), m_name(name) {}

    FieldValue Read(FieldKind kind) {
        switch (kind) {
            case FieldKind::Integer:
                return ReadFixed<SQLINTEGER, LONG>(SQL_C_SLONG);
            case FieldKind::BigInteger:
                return ReadBigInteger();
            case FieldKind::Double:
                return ReadFixed<SQLDOUBLE, double>(SQL_C_DOUBLE);
            case FieldKind::Timestamp:
                return ReadTimestamp();
            case FieldKind::NarrowText:
                return ReadText<char, std::string>(SQL_C_CHAR);
            case FieldKind::WideText:
                return ReadText<SQLWCHAR, std::u16string>(SQL_C_WCHAR);
        }
        return std::monostate{};
    }

private:
    void Check(SQLRETURN rc) {
        if (!SQL_SUCCEEDED(rc)) throw OdbcDiagnosticException(SQL_HANDLE_STMT, m_stmt, rc);
    }

    template <typename Raw, typename Stored>
    FieldValue ReadFixed(SQLSMALLINT cType) {
        Raw raw{};
        SQLLEN indicator = 0;
        Check(SQLGetData(m_stmt, m_column, cType, &raw, sizeof raw, &indicator));
        if (indicator == SQL_NULL_DATA) return std::monostate{};
        return static_cast<Stored>(raw);
    }

    // The system's identifiers are 32-bit; a 64-bit value that does not fit is an
    // error rather than a silently different number.
    FieldValue ReadBigInteger() {
        SQLBIGINT raw = 0;
        SQLLEN indicator = 0;
        Check(SQLGetData(m_stmt, m_column, SQL_C_SBIGINT, &raw, sizeof raw, &indicator));
        if (indicator == SQL_NULL_DATA) return std::monostate{};
        if (raw < std::numeric_limits<LONG>::min() || raw > std::numeric_limits<LONG>::max()) {
            ThrowOdbcUsage(u"The value of column " + std::u16string(m_name) +
                           u" does not fit a 32-bit integer");
        }
        return static_cast<LONG>(raw);
    }

    FieldValue ReadTimestamp() {
        SQL_TIMESTAMP_STRUCT raw{};
        SQLLEN indicator = 0;
        Check(SQLGetData(m_stmt, m_column, SQL_C_TYPE_TIMESTAMP, &raw, sizeof raw, &indicator));
        if (indicator == SQL_NULL_DATA) return std::monostate{};
        return TIMESTAMP_STRUCT{raw.year, raw.month, raw.day, raw.hour, raw.minute, raw.second, raw.fraction};
    }

    // Long text arrives in pieces: each full piece ends with a terminator and
    // 01004 (data truncated) until the last one.
    template <typename Unit, typename Text>
    FieldValue ReadText(SQLSMALLINT cType) {
        Text text;
        Unit piece[2048];
        constexpr SQLLEN kPieceBytes = sizeof piece;
        for (;;) {
            SQLLEN indicator = 0;
            SQLRETURN rc = SQLGetData(m_stmt, m_column, cType, piece, kPieceBytes, &indicator);
            if (rc == SQL_NO_DATA) break;
            Check(rc);
            if (indicator == SQL_NULL_DATA) return std::monostate{};
            const bool more = indicator == SQL_NO_TOTAL || indicator >= kPieceBytes;
            const SQLLEN bytes = more ? kPieceBytes - static_cast<SQLLEN>(sizeof(Unit)) : indicator;
            const auto* units = reinterpret_cast<const typename Text::value_type*>(piece);
            text.append(units, static_cast<std::size_t>(bytes) / sizeof(Unit));
            if (!more || rc == SQL_SUCCESS) break;
        }
        return text;
    }

    SQLHSTMT m_stmt;
    SQLUSMALLINT m_column;
    std::u16string_view m_name;
};

}  // namespace

CRecordset::CRecordset(CDatabase* database) : m_pDatabase(database) {}

CRecordset::~CRecordset() {
    Close();
}

short CRecordset::GetODBCFieldCount() const {
    return static_cast<short>(m_columns.size());
}

BOOL CRecordset::Open(UINT /*openType*/, const WCHAR* sql, DWORD options) {
    Close();
    if (!m_pDatabase || !m_pDatabase->IsOpen()) ThrowOdbcUsage(u"The database is not open");
    m_hStmt = m_pDatabase->AllocateStatement();
    m_pDatabase->Attach(this);
    try {
        if (options & readOnly) {
            SQLSetStmtAttrW(m_hStmt, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY),
                            0);
        }
        SQLRETURN rc = SQLExecDirectW(m_hStmt, SqlText(sql), SQL_NTS);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) ThrowStatementError(rc);
        DescribeColumns();
        if (m_columns.empty()) ThrowOdbcUsage(u"The statement returned no result set");
        FetchRow();
        m_bBOF = m_bEOF;
    } catch (...) {
        Close();
        throw;
    }
    return TRUE;
}

void CRecordset::DescribeColumns() {
    m_columns.clear();
    for (OdbcColumnDescription& column : DescribeResultColumns(m_hStmt))
        m_columns.push_back(Column{std::move(column.name), OdbcFieldKindOf(column.sqlType)});
}

void CRecordset::FetchRow() {
    m_fields.clear();
    SQLRETURN rc = SQLFetch(m_hStmt);
    if (rc == SQL_NO_DATA) {
        m_bEOF = true;
        return;
    }
    if (!SQL_SUCCEEDED(rc)) ThrowStatementError(rc);
    m_bEOF = false;
    ++m_lRecordCount;
    ReadFields();
}

void CRecordset::ReadFields() {
    m_fields.reserve(m_columns.size());
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        FieldReader reader(m_hStmt, static_cast<SQLUSMALLINT>(i + 1), m_columns[i].name);
        m_fields.push_back(Field{reader.Read(m_columns[i].kind)});
    }
}

void CRecordset::MoveNext() {
    if (!IsOpen()) ThrowOdbcUsage(u"The recordset is not open");
    if (m_bEOF) ThrowOdbcUsage(u"No row to move from: the end of the recordset is reached");
    FetchRow();
}

void CRecordset::Move(long rows) {
    if (rows < 0) ThrowOdbcUsage(u"The recordset reads forward only");
    for (long i = 0; i < rows; ++i) MoveNext();
}

void CRecordset::GetFieldValue(const WCHAR* fieldName, CDBVariant& value) {
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        if (TextEqualsNoCase(m_columns[i].name.c_str(), fieldName)) {
            GetFieldValue(static_cast<short>(i), value);
            return;
        }
    }
    ThrowOdbcUsage(u"No column named " + std::u16string(fieldName ? fieldName : u"") + u" in the recordset");
}

void CRecordset::GetFieldValue(short index, CDBVariant& value) {
    if (!IsOpen()) ThrowOdbcUsage(u"The recordset is not open");
    if (m_bEOF) ThrowOdbcUsage(u"No current row");
    if (index < 0 || static_cast<std::size_t>(index) >= m_fields.size()) ThrowOdbcUsage(u"No such column");
    value.Clear();
    std::visit(
        [&value](const auto& field) {
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, LONG>) {
                value.m_lVal = field;
                value.m_dwType = DBVT_LONG;
            } else if constexpr (std::is_same_v<T, double>) {
                value.m_dblVal = field;
                value.m_dwType = DBVT_DOUBLE;
            } else if constexpr (std::is_same_v<T, TIMESTAMP_STRUCT>) {
                value.m_pdate = new TIMESTAMP_STRUCT(field);
                value.m_dwType = DBVT_DATE;
            } else if constexpr (std::is_same_v<T, std::string>) {
                value.m_pstringA = new std::string(field);
                value.m_dwType = DBVT_ASTRING;
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                value.m_pstringW = new CString(field);
                value.m_dwType = DBVT_WSTRING;
            }
        },
        m_fields[static_cast<std::size_t>(index)].value);
}

void CRecordset::ReleaseStatement() {
    if (m_hStmt) SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
    m_hStmt = nullptr;
    m_bEOF = true;
    m_bBOF = true;
    m_lRecordCount = 0;
    m_columns.clear();
    m_fields.clear();
}

void CRecordset::Close() {
    if (m_hStmt && m_pDatabase) m_pDatabase->Detach(this);
    ReleaseStatement();
}

void CRecordset::ThrowStatementError(short retCode) {
    throw OdbcDiagnosticException(SQL_HANDLE_STMT, m_hStmt, retCode);
}
