// The framework's ODBC classes over the unixODBC driver manager: a connection
// (CDatabase), a forward-reading snapshot of one query (CRecordset), the value of
// one field (CDBVariant) and the error they throw (CDBException).
//
// A connection is opened only with the data source name, login and password as
// three separate texts. They go to the driver manager as separate arguments of
// SQLConnect and are never pasted into a connection string, so a login such as
// "x;DATABASE=other" reaches the server as exactly that login and cannot add an
// attribute to the connection.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/types.h"

// Value types of CDBVariant, numbered as in the framework.
enum DBVariantType : DWORD {
    DBVT_NULL = 0,
    DBVT_BOOL = 1,
    DBVT_UCHAR = 2,
    DBVT_SHORT = 3,
    DBVT_LONG = 4,
    DBVT_SINGLE = 5,
    DBVT_DOUBLE = 6,
    DBVT_DATE = 7,
    DBVT_STRING = 8,
    DBVT_BINARY = 9,
    DBVT_ASTRING = 10,
    DBVT_WSTRING = 11,
};

// Same members and layout as the ODBC timestamp: year..second and the fraction
// in nanoseconds.
struct TIMESTAMP_STRUCT {
    SHORT year;
    WORD month;
    WORD day;
    WORD hour;
    WORD minute;
    WORD second;
    DWORD fraction;
};

// One field value; the type tag says which member is valid. Strings and dates
// are owned by the variant and released by Clear() or the destructor. For
// DBVT_NULL (an SQL NULL, or after Clear) every pointer member is null.
class CDBVariant {
public:
    CDBVariant() = default;
    ~CDBVariant() { Clear(); }
    CDBVariant(const CDBVariant&) = delete;
    CDBVariant& operator=(const CDBVariant&) = delete;

    void Clear();

    DWORD m_dwType = DBVT_NULL;
    union {
        LONG m_lVal;                // DBVT_LONG: every integer column
        double m_dblVal = 0.0;      // DBVT_DOUBLE: float, double, numeric and decimal columns
        TIMESTAMP_STRUCT* m_pdate;  // DBVT_DATE: date, time and timestamp columns
        std::string* m_pstringA;    // DBVT_ASTRING: character columns, bytes as the driver gives them
        CString* m_pstringW;        // DBVT_WSTRING: national (wide) character columns
    };
};

// Thrown by every failing operation. The text is the driver manager's and the
// driver's diagnostics; a password given to Open never appears in it.
class CDBException : public std::exception {
public:
    CDBException(CString error, CString state, SHORT retCode);

    const char* what() const noexcept override { return m_utf8.c_str(); }

    CString m_strError;              // the diagnostic messages, one per line
    CString m_strStateNativeOrigin;  // "State:08001,Native:101,Origin:..." of the first record
    SHORT m_nRetCode;                // the ODBC return code (-1 for SQL_ERROR)

private:
    std::string m_utf8;
};

class CRecordset;
class COdbcStatement;

class CDatabase {
public:
    // Seconds. The login timeout also bounds a server that accepts the
    // connection and then never answers. Queries have no limit by default: the
    // PostgreSQL driver enforces one with two extra statements per query, and
    // the server's own limit would not help against a dead server anyway.
    static constexpr DWORD kDefaultLoginTimeout = 10;
    static constexpr DWORD kDefaultQueryTimeout = 0;

    CDatabase() = default;
    ~CDatabase();  // closes the connection
    CDatabase(const CDatabase&) = delete;
    CDatabase& operator=(const CDatabase&) = delete;

    // Connects to a data source with a login and password, each passed on as
    // its own argument. Returns TRUE; throws CDBException when the connection
    // fails (the object stays closed). An open connection is closed first.
    // readOnly asks the driver for a read-only connection (SQL_ATTR_ACCESS_MODE);
    // that is advice: neither the SQLite nor the PostgreSQL driver enforces it.
    BOOL OpenWithCredentials(const WCHAR* dataSourceName, const WCHAR* login, const WCHAR* password,
                             bool readOnly);

    BOOL IsOpen() const { return m_hDbc != nullptr; }
    // Closes every recordset and statement still open on this connection, then
    // the connection.
    void Close();

    // For connections opened afterwards; 0 waits without limit.
    void SetLoginTimeout(DWORD seconds) { m_dwLoginTimeout = seconds; }
    // For statements executed afterwards; 0 waits without limit.
    void SetQueryTimeout(DWORD seconds) { m_dwQueryTimeout = seconds; }
    DWORD GetQueryTimeout() const { return m_dwQueryTimeout; }

    // Runs a statement that returns no rows; throws CDBException on failure.
    void ExecuteSQL(const WCHAR* sql);

private:
    friend class CRecordset;
    friend class COdbcStatement;
    void* AllocateStatement();  // an SQLHSTMT with the query timeout set; throws
    void Attach(CRecordset* recordset);
    void Detach(CRecordset* recordset);
    void Attach(COdbcStatement* statement);
    void Detach(COdbcStatement* statement);

    void* m_hEnv = nullptr;
    void* m_hDbc = nullptr;
    DWORD m_dwLoginTimeout = kDefaultLoginTimeout;
    DWORD m_dwQueryTimeout = kDefaultQueryTimeout;
    std::vector<CRecordset*> m_recordsets;
    std::vector<COdbcStatement*> m_statements;
};

// The rows of one query, read forward. Open executes the query and stands on
// the first row; each row's fields are read once, as the row is reached, so
// GetFieldValue may take the columns in any order and as often as wanted, and a
// field that cannot be read makes Open or MoveNext throw.
class CRecordset {
public:
    enum OpenType : UINT { dynaset = 0, snapshot = 1, dynamic = 2, forwardOnly = 3 };
    enum OpenOptions : DWORD { none = 0x0, readOnly = 0x4 };

    explicit CRecordset(CDatabase* database);
    ~CRecordset();  // closes the recordset
    CRecordset(const CRecordset&) = delete;
    CRecordset& operator=(const CRecordset&) = delete;

    // Executes sql on the open database and moves to the first row. Every open
    // type is read forward only. Returns TRUE; throws CDBException when the
    // database is not open, the statement fails or returns no result set.
    BOOL Open(UINT openType, const WCHAR* sql, DWORD options);
    BOOL IsOpen() const { return m_hStmt != nullptr; }
    void Close();

    // No current row: past the last row (or no row at all).
    BOOL IsEOF() const { return m_bEOF; }
    // The result had no row.
    BOOL IsBOF() const { return m_bBOF; }
    // Moves to the next row; throws CDBException at the end or on a read error.
    void MoveNext();
    // Relative move: 0 stays on the current row, n > 0 moves n rows forward.
    // A backward move throws CDBException.
    void Move(long rows);
    // Rows reached so far: 1 right after Open when the result has a row, the
    // number of rows once IsEOF().
    long GetRecordCount() const { return m_lRecordCount; }

    short GetODBCFieldCount() const;
    // Value of the current row's column by name, compared without regard to
    // case; throws CDBException for an unknown name or when there is no row.
    void GetFieldValue(const WCHAR* fieldName, CDBVariant& value);
    // The same by 0-based column index.
    void GetFieldValue(short index, CDBVariant& value);

private:
    friend class CDatabase;
    struct Column;
    struct Field;

    void DescribeColumns();
    void FetchRow();
    void ReadFields();
    void ReleaseStatement();
    [[noreturn]] void ThrowStatementError(short retCode);

    CDatabase* m_pDatabase;
    void* m_hStmt = nullptr;
    bool m_bEOF = true;
    bool m_bBOF = true;
    long m_lRecordCount = 0;
    std::vector<Column> m_columns;
    std::vector<Field> m_fields;
};
