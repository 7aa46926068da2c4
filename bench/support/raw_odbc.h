// The raw baseline of the benches: plain unixODBC calls on one connection.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "model/records.h"
#include "platform/odbc_api.h"

namespace orvet::bench {

inline void Check(SQLRETURN rc, const char* what) {
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(what);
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

    // The raw form of a history fetch: sql gives DDATE and VAL, bound, and each
    // row is appended as the cache holds it (local FILETIME at the whole second,
    // the value as a double); a NULL in either is no sample. Returns the rows.
    std::size_t FetchArchiveRows(const std::string& sql, std::vector<ArchiveSample>& samples) {
        SQL_TIMESTAMP_STRUCT ts{};
        double value = 0;
        SQLLEN tsIndicator = 0, valueIndicator = 0;
        std::size_t rows = 0;
        QueryBound(
            sql,
            [&] {
                Bind(1, SQL_C_TYPE_TIMESTAMP, ts, tsIndicator);
                Bind(2, SQL_C_DOUBLE, value, valueIndicator);
            },
            [&] {
                ++rows;
                if (tsIndicator == SQL_NULL_DATA || valueIndicator == SQL_NULL_DATA) return;
                SYSTEMTIME st{};
                st.wYear = static_cast<WORD>(ts.year);
                st.wMonth = ts.month;
                st.wDay = ts.day;
                st.wHour = ts.hour;
                st.wMinute = ts.minute;
                st.wSecond = ts.second;
                ArchiveSample& sample = samples.emplace_back();
                SystemTimeToFileTime(&st, &sample.time);
                sample.value = value;
            });
        return rows;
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

}  // namespace orvet::bench
