// What the ODBC classes share: their errors (a handle's diagnostic records, or a
// misuse found before the driver manager is called, as one CDBException) and the
// description of a result's columns. For the files of the ODBC layer only; they
// include the driver manager's headers anyway.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc.h"
#include "platform/odbc_api.h"

// The diagnostic records of a handle; secret is masked wherever a driver might
// echo it.
CDBException OdbcDiagnosticException(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN retCode,
                                     std::u16string_view secret = {});

[[noreturn]] void ThrowOdbcUsage(std::u16string text);

// The name and SQL type of each column of a statement's current result, in
// order; throws as a failing statement does.
struct OdbcColumnDescription {
    std::u16string name;
    SQLSMALLINT sqlType;
};
std::vector<OdbcColumnDescription> DescribeResultColumns(SQLHSTMT stmt);

// How a column of this SQL type is read by default: as the framework's
// recordsets read it, and as a prepared statement binds it when asked.
enum class OdbcFieldKind { Integer, BigInteger, Double, Timestamp, NarrowText, WideText };
OdbcFieldKind OdbcFieldKindOf(SQLSMALLINT sqlType);
