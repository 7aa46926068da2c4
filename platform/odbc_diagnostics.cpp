#include "platform/odbc_diagnostics.h"

#include <algorithm>
#include <iterator>

namespace {

std::u16string_view FromSqlText(const SQLWCHAR* text, std::size_t length) {
    return {reinterpret_cast<const char16_t*>(text), length};
}

void RemoveSecret(std::u16string& text, std::u16string_view secret) {
    if (secret.empty()) return;
    constexpr std::u16string_view kMask = u"***";
    for (auto at = text.find(secret); at != std::u16string::npos; at = text.find(secret, at + kMask.size())) {
        text.replace(at, secret.size(), kMask);
    }
}

}  // namespace

CDBException OdbcDiagnosticException(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN retCode,
                                     std::u16string_view secret) {
    std::u16string messages;
    std::u16string firstState;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLINTEGER native = 0;
        SQLWCHAR message[1024] = {};
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, record, state, &native, message,
                                      static_cast<SQLSMALLINT>(std::size(message)), &length);
        if (!SQL_SUCCEEDED(rc)) break;
        const std::size_t shown = std::min<std::size_t>(length, std::size(message) - 1);
        const auto stateText = FromSqlText(state, SQL_SQLSTATE_SIZE);
        if (!messages.empty()) messages += u'\n';
        messages += u'[';
        messages += stateText;
        messages += u"] ";
        messages += FromSqlText(message, shown);
        if (firstState.empty()) {
            firstState =
                u"State:" + std::u16string(stateText) + u",Native:" + Utf8ToUtf16(std::to_string(native));
        }
    }
    if (messages.empty()) messages = u"ODBC call failed without a diagnostic";
    RemoveSecret(messages, secret);
    return CDBException(CString(std::move(messages)), CString(std::move(firstState)),
                        static_cast<SHORT>(retCode));
}

[[noreturn]] void ThrowOdbcUsage(std::u16string text) {
    throw CDBException(CString(std::move(text)), CString(), static_cast<SHORT>(SQL_ERROR));
}

std::vector<OdbcColumnDescription> DescribeResultColumns(SQLHSTMT stmt) {
    SQLSMALLINT count = 0;
    SQLRETURN rc = SQLNumResultCols(stmt, &count);
    if (!SQL_SUCCEEDED(rc)) throw OdbcDiagnosticException(SQL_HANDLE_STMT, stmt, rc);
    std::vector<OdbcColumnDescription> columns;
    for (SQLUSMALLINT column = 1; column <= static_cast<SQLUSMALLINT>(count); ++column) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT sqlType = 0;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        rc = SQLDescribeColW(stmt, column, name, static_cast<SQLSMALLINT>(std::size(name)), &nameLength,
                             &sqlType, &size, &digits, nullptr);
        if (!SQL_SUCCEEDED(rc)) throw OdbcDiagnosticException(SQL_HANDLE_STMT, stmt, rc);
        const std::size_t shown = std::min<std::size_t>(nameLength, std::size(name) - 1);
        columns.push_back(OdbcColumnDescription{std::u16string(FromSqlText(name, shown)), sqlType});
    }
    return columns;
}

OdbcFieldKind OdbcFieldKindOf(SQLSMALLINT sqlType) {
    switch (sqlType) {
        case SQL_BIT:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
            return OdbcFieldKind::Integer;
        case SQL_BIGINT:
            return OdbcFieldKind::BigInteger;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            return OdbcFieldKind::Double;
        case SQL_DATE:
        case SQL_TIME:
        case SQL_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
        case SQL_TYPE_TIMESTAMP:
            return OdbcFieldKind::Timestamp;
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
            return OdbcFieldKind::WideText;
        default:
            // Character columns, and anything else as the driver renders it in text.
            return OdbcFieldKind::NarrowText;
    }
}
