// The raw baseline of the benches: plain unixODBC calls on one connection.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/archive_rows.h"
#include "model/records.h"
#include "platform/odbc.h"
#include "platform/odbc_api.h"

namespace orvet::bench {

inline void Check(SQLRETURN rc, const char* what) {
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(what);
}

// The same, naming the driver's first diagnostic of the handle.
inline void Check(SQLRETURN rc, const char* what, SQLSMALLINT handleType, SQLHANDLE handle) {
    if (SQL_SUCCEEDED(rc)) return;
    SQLCHAR state[6] = {}, message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(handleType, handle, 1, state, &native, message, sizeof message, &length);
    throw std::runtime_error(std::string(what) + ": [" + reinterpret_cast<char*>(state) + "] " +
                             reinterpret_cast<char*>(message));
}

class RawConnection {
public:
    explicit RawConnection(const std::string& dsn, const std::string& login = "",
                           const std::string& password = "") {
        Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env), "env");
        Check(SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              "version");
        Check(SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc), "dbc");
        Check(SQLConnect(m_dbc, (SQLCHAR*)dsn.c_str(), SQL_NTS, (SQLCHAR*)login.c_str(), SQL_NTS,
                         (SQLCHAR*)password.c_str(), SQL_NTS),
              "connect");
        Check(SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt), "stmt");
    }
    ~RawConnection() {
        SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
        SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    SQLHDBC Handle() { return m_dbc; }

    // The connection's one statement, for a baseline that prepares its query.
    SQLHSTMT Statement() { return m_stmt; }

    // Runs sql and calls row() for every row, with the statement positioned on it.
    template <typename Row>
    void Query(const std::string& sql, Row row) {
        Check(SQLExecDirect(m_stmt, (SQLCHAR*)sql.c_str(), SQL_NTS), "execute");
        while (SQLFetch(m_stmt) == SQL_SUCCESS) row();
        SQLCloseCursor(m_stmt);
    }

    // Like Query, with columns bound to buffers that every fetch fills: bind()
    // binds them through Bind once the statement has run.
    template <typename Binding, typename Row>
    void QueryBound(const std::string& sql, Binding bind, Row row) {
        Check(SQLExecDirect(m_stmt, (SQLCHAR*)sql.c_str(), SQL_NTS), "execute");
        bind();
        while (SQLFetch(m_stmt) == SQL_SUCCESS) row();
        SQLCloseCursor(m_stmt);
        SQLFreeStmt(m_stmt, SQL_UNBIND);
    }
    template <typename T>
    void Bind(SQLUSMALLINT column, SQLSMALLINT type, T& target, SQLLEN& indicator) {
        Check(SQLBindCol(m_stmt, column, type, &target, sizeof target, &indicator), "bind");
    }

    LONG Long(SQLUSMALLINT column) {
        SQLINTEGER value = 0;
        SQLLEN indicator = 0;
        SQLGetData(m_stmt, column, SQL_C_SLONG, &value, sizeof value, &indicator);
        return value;
    }
    double Double(SQLUSMALLINT column) {
        double value = 0;
        SQLLEN indicator = 0;
        SQLGetData(m_stmt, column, SQL_C_DOUBLE, &value, sizeof value, &indicator);
        return value;
    }
    SQL_TIMESTAMP_STRUCT Timestamp(SQLUSMALLINT column) {
        SQL_TIMESTAMP_STRUCT value{};
        SQLLEN indicator = 0;
        SQLGetData(m_stmt, column, SQL_C_TYPE_TIMESTAMP, &value, sizeof value, &indicator);
        return value;
    }
    // The driver converts to UTF-16 straight into the record's field.
    void Name(SQLUSMALLINT column, NameBuffer& name) {
        SQLLEN indicator = 0;
        SQLGetData(m_stmt, column, SQL_C_WCHAR, name, sizeof name, &indicator);
    }

private:
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
};

// The ODBC types of a bound C buffer. Timestamps are declared to the
// microsecond, as the product's parameters are.
template <typename T>
struct OdbcTypeOf;
template <>
struct OdbcTypeOf<SQLINTEGER> {
    static constexpr SQLSMALLINT c = SQL_C_SLONG, sql = SQL_INTEGER, digits = 0;
    static constexpr SQLULEN size = 0;
};
template <>
struct OdbcTypeOf<double> {
    static constexpr SQLSMALLINT c = SQL_C_DOUBLE, sql = SQL_DOUBLE, digits = 0;
    static constexpr SQLULEN size = 0;
};
template <>
struct OdbcTypeOf<SQL_TIMESTAMP_STRUCT> {
    static constexpr SQLSMALLINT c = SQL_C_TYPE_TIMESTAMP, sql = SQL_TYPE_TIMESTAMP, digits = 6;
    static constexpr SQLULEN size = 26;
};

// A statement as the product runs its queries: prepared once, parameters and
// columns bound once to buffers the caller keeps, rows fetched a block at a
// time (SQL_ATTR_ROW_ARRAY_SIZE, bound by column) and, for writes, a block of
// parameter sets sent in one execution (SQL_ATTR_PARAMSET_SIZE).
class RawStatement {
public:
    RawStatement(RawConnection& db, const std::string& sql, SQLULEN rowsPerFetch = 1) {
        Check(SQLAllocHandle(SQL_HANDLE_STMT, db.Handle(), &m_stmt), "stmt", SQL_HANDLE_DBC, db.Handle());
        if (rowsPerFetch > 1) {
            // A driver may grant fewer (01S02), or fetch one row at a time only
            // (HYC00), as the product's statements allow for.
            if (SQL_SUCCEEDED(SQLSetStmtAttr(m_stmt, SQL_ATTR_ROW_ARRAY_SIZE, Attribute(rowsPerFetch), 0)))
                SQLGetStmtAttr(m_stmt, SQL_ATTR_ROW_ARRAY_SIZE, &m_rowsPerFetch, 0, nullptr);
        }
        Checked(SQLSetStmtAttr(m_stmt, SQL_ATTR_ROWS_FETCHED_PTR, &m_fetched, 0), "rows fetched");
        Checked(SQLPrepare(m_stmt, (SQLCHAR*)sql.c_str(), SQL_NTS), "prepare");
    }
    ~RawStatement() { SQLFreeHandle(SQL_HANDLE_STMT, m_stmt); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    SQLULEN RowsPerFetch() const { return m_rowsPerFetch; }

    // values[0..sets) are read at each Execute; see SetParameterSets.
    template <typename T>
    void BindParameter(SQLUSMALLINT parameter, T* values, SQLLEN* indicators = nullptr) {
        using Type = OdbcTypeOf<T>;
        Checked(SQLBindParameter(m_stmt, parameter, SQL_PARAM_INPUT, Type::c, Type::sql, Type::size,
                                 Type::digits, values, sizeof(T), indicators),
                "bind parameter");
    }
    void SetParameterSets(SQLULEN sets) {
        Checked(SQLSetStmtAttr(m_stmt, SQL_ATTR_PARAMSET_SIZE, Attribute(sets), 0), "parameter sets");
    }

    // values and indicators hold RowsPerFetch() elements.
    template <typename T>
    void BindColumn(SQLUSMALLINT column, T* values, SQLLEN* indicators) {
        Checked(SQLBindCol(m_stmt, column, OdbcTypeOf<T>::c, values, sizeof(T), indicators), "bind column");
    }

    void Execute() {
        const SQLRETURN rc = SQLExecute(m_stmt);
        if (rc != SQL_NO_DATA) Checked(rc, "execute");
    }
    // The rows of the next block, 0 at the end.
    SQLULEN Fetch() {
        const SQLRETURN rc = SQLFetch(m_stmt);
        if (rc == SQL_NO_DATA) return 0;
        Checked(rc, "fetch");
        return m_fetched;
    }
    void Close() { SQLFreeStmt(m_stmt, SQL_CLOSE); }

private:
    void Checked(SQLRETURN rc, const char* what) const { Check(rc, what, SQL_HANDLE_STMT, m_stmt); }
    static SQLPOINTER Attribute(SQLULEN value) { return reinterpret_cast<SQLPOINTER>(value); }

    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    SQLULEN m_rowsPerFetch = 1;
    SQLULEN m_fetched = 0;
};

// An archive row's DDATE as the cache holds it, by the server's own conversion.
[[nodiscard]] inline bool ArchiveTime(const SQL_TIMESTAMP_STRUCT& ts, FILETIME& time) {
    TIMESTAMP_STRUCT same;
    static_assert(sizeof same == sizeof ts);
    std::memcpy(&same, &ts, sizeof same);
    return ArchiveTimeToFileTime(same, time);
}

// The raw form of a history fetch: a query of DDATE and VAL whose markers are
// the point, the channel and then any times, prepared once, fetched in blocks
// as large as the product's, each row appended as the cache holds it; a NULL
// in either column is no sample.
class RawArchiveQuery {
public:
    static constexpr SQLULEN kRowsPerFetch = 512;  // the product's block

    // sql has timeBounds time markers (at most two) after point and channel.
    RawArchiveQuery(RawConnection& db, const std::string& sql, std::size_t timeBounds = 0)
        : m_statement(db, sql, kRowsPerFetch),
          m_boundCount(timeBounds),
          m_times(m_statement.RowsPerFetch()),
          m_values(m_statement.RowsPerFetch()),
          m_timeIndicators(m_statement.RowsPerFetch()),
          m_valueIndicators(m_statement.RowsPerFetch()) {
        m_statement.BindParameter(1, &m_point);
        m_statement.BindParameter(2, &m_channel);
        if (m_boundCount > m_bounds.size()) throw std::runtime_error("at most two time bounds");
        for (std::size_t i = 0; i < m_boundCount; ++i)
            m_statement.BindParameter(static_cast<SQLUSMALLINT>(3 + i), &m_bounds[i]);
        m_statement.BindColumn(1, m_times.data(), m_timeIndicators.data());
        m_statement.BindColumn(2, m_values.data(), m_valueIndicators.data());
    }

    // The values of the time markers, in their order.
    void SetBounds(const std::vector<SQL_TIMESTAMP_STRUCT>& bounds) {
        if (bounds.size() != m_boundCount) throw std::runtime_error("not one value per time marker");
        std::copy(bounds.begin(), bounds.end(), m_bounds.begin());
    }

    // The rows read, samples or not.
    std::size_t Fetch(SQLINTEGER point, SQLINTEGER channel, std::vector<ArchiveSample>& samples) {
        m_point = point;
        m_channel = channel;
        m_statement.Execute();
        std::size_t rows = 0;
        for (SQLULEN block = m_statement.Fetch(); block != 0; block = m_statement.Fetch()) {
            rows += block;
            for (SQLULEN row = 0; row < block; ++row) {
                if (m_timeIndicators[row] == SQL_NULL_DATA || m_valueIndicators[row] == SQL_NULL_DATA)
                    continue;
                ArchiveSample& sample = samples.emplace_back();
                if (!ArchiveTime(m_times[row], sample.time)) throw std::runtime_error("a DDATE out of range");
                sample.value = m_values[row];
            }
        }
        m_statement.Close();
        return rows;
    }

private:
    RawStatement m_statement;
    std::size_t m_boundCount;
    SQLINTEGER m_point = 0, m_channel = 0;
    std::array<SQL_TIMESTAMP_STRUCT, 2> m_bounds{};
    std::vector<SQL_TIMESTAMP_STRUCT> m_times;
    std::vector<double> m_values;
    std::vector<SQLLEN> m_timeIndicators, m_valueIndicators;
};

}  // namespace orvet::bench
