/*
 * Describes the result columns of a prepared statement to the application, from the XSQLDA that
 * Prepare had the server fill in. DescribeCol and ColAttribute both look up the column through
 * ColumnOf, translate its Firebird type to an ODBC type, and derive sizes and names with the same
 * helpers, which keeps the two calls in agreement. Nothing here contacts the server or changes the
 * descriptor. Without a prepared statement the calls fail with HY010.
 */
#include <algorithm>
#include <cstring>

#include "drivers/firebird/driver.h"
#include "drivers/firebird/statement_internal.h"

namespace orvet::firebird {

// A statement that is no query but has output columns, such as EXECUTE PROCEDURE, reports them
// too, since Execute leaves its single row to be read. Zero tells the application that there is no
// result set.
SQLRETURN NumResultCols(Statement* stmt, SQLSMALLINT* count) {
    if (!stmt->prepared) {
        stmt->diagnostics.Add("HY010", "Function sequence error: no statement prepared");
        return SQL_ERROR;
    }
    const bool rows = IsQuery(stmt->statementType) || stmt->Out()->sqld > 0;
    if (count) *count = rows ? stmt->Out()->sqld : 0;
    return SQL_SUCCESS;
}

namespace {

// Columns count from 1, so column 1 is sqlvar[0], and 0, ODBC's bookmark column, is refused with
// 07009. The pointer leads into the statement's output area and is good only until that area is
// replaced or handed on by another Prepare.
const XSQLVAR* ColumnOf(Statement* stmt, SQLUSMALLINT column) {
    if (!stmt->prepared) {
        stmt->diagnostics.Add("HY010", "Function sequence error: no statement prepared");
        return nullptr;
    }
    if (column < 1 || column > stmt->Out()->sqld) {
        stmt->diagnostics.Add("07009", "Invalid descriptor index " + std::to_string(column));
        return nullptr;
    }
    return &stmt->Out()->sqlvar[column - 1];
}

SQLULEN ColumnSize(Connection* dbc, const XSQLVAR& var, SQLSMALLINT sqlType) {
    switch (sqlType) {
        case SQL_SMALLINT:
            return 5;
        case SQL_INTEGER:
            return 10;
        case SQL_BIGINT:
            return 19;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            // Decimal digits that fit whole in the storage type: 16 bits reach 32767, so 9999 fits
            // but 99999 does not, giving 4; 32 bits hold nine nines and 64 bits eighteen.
            return BaseType(var) == fb::kShort ? 4 : BaseType(var) == fb::kLong ? 9 : 18;
        case SQL_REAL:
            return 7;
        case SQL_DOUBLE:
            return 15;
        case SQL_BIT:
            return 1;
        case SQL_TYPE_TIMESTAMP:
            // Characters of the text form with four fractional digits: 10 for the date, a space, 8
            // for the time, a point and 4 digits make 24. The time alone takes 13.
            return 24;
        case SQL_TYPE_DATE:
            return 10;
        case SQL_TYPE_TIME:
            return 13;
        case SQL_WLONGVARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_LONGVARBINARY:
            return 2147483647;
        default: {
            // Firebird gives the length in bytes, ODBC wants characters. If MaxBytesPerChar
            // answers 4, a sqllen of 80 becomes 20. Under the character set NONE a byte counts as
            // a character, and the lower bound of 1 keeps the division from failing on zero.
            const int perChar = dbc->charset == "NONE" ? 1 : MaxBytesPerChar(dbc->charset);
            return static_cast<SQLULEN>(var.sqllen / std::max(perChar, 1));
        }
    }
}

// Wide and narrow types share one name, because the width is how the driver hands text over, not
// something declared in the table. A type without a case of its own is reported as BLOB.
const char* TypeName(SQLSMALLINT sqlType) {
    switch (sqlType) {
        case SQL_SMALLINT:
            return "SMALLINT";
        case SQL_INTEGER:
            return "INTEGER";
        case SQL_BIGINT:
            return "BIGINT";
        case SQL_NUMERIC:
            return "NUMERIC";
        case SQL_DECIMAL:
            return "DECIMAL";
        case SQL_REAL:
            return "FLOAT";
        case SQL_DOUBLE:
            return "DOUBLE PRECISION";
        case SQL_BIT:
            return "BOOLEAN";
        case SQL_TYPE_TIMESTAMP:
            return "TIMESTAMP";
        case SQL_TYPE_DATE:
            return "DATE";
        case SQL_TYPE_TIME:
            return "TIME";
        case SQL_CHAR:
        case SQL_WCHAR:
        case SQL_BINARY:
            return "CHAR";
        case SQL_VARCHAR:
        case SQL_WVARCHAR:
        case SQL_VARBINARY:
            return "VARCHAR";
        default:
            return "BLOB";
    }
}

// The alias comes with a length and need not end in a zero byte. The clamp keeps the view within
// the name array, and a negative length counts as empty.
std::string NameOf(Statement* stmt, const XSQLVAR& var) {
    const std::string_view alias(var.aliasname,
                                 static_cast<std::size_t>(std::clamp<short>(var.aliasname_length, 0, 31)));
    return stmt->dbc->FromConnection(alias);
}

}  // namespace

SQLRETURN DescribeCol(Statement* stmt, SQLUSMALLINT column, const ApiOut& name, SQLSMALLINT* sqlType,
                      SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable) {
    const XSQLVAR* var = ColumnOf(stmt, column);
    if (!var) return SQL_ERROR;
    const SQLSMALLINT type = SqlTypeOf(DescriptionOf(*var), IsWideText(stmt->dbc, *var));
    if (sqlType) *sqlType = type;
    if (size) *size = ColumnSize(stmt->dbc, *var, type);
    // Firebird stores the scale as a power of ten, so NUMERIC(9,2) has sqlscale -2 and reports 2
    // digits. Times report 4, since Firebird counts in ten-thousandths of a second.
    if (digits) {
        *digits = type == SQL_NUMERIC || type == SQL_DECIMAL ? static_cast<SQLSMALLINT>(-var->sqlscale)
                  : type == SQL_TYPE_TIMESTAMP || type == SQL_TYPE_TIME ? 4
                                                                        : 0;
    }
    // The lowest bit of sqltype marks a nullable column: 496 is kLong, 497 the same type with NULL
    // allowed.
    if (nullable) *nullable = (var->sqltype & 1) ? SQL_NULLABLE : SQL_NO_NULLS;
    // Comes last so that the other outputs are filled in whatever PutApiText returns for the name.
    return PutApiText(stmt->diagnostics, name, NameOf(stmt, *var));
}

SQLRETURN ColAttribute(Statement* stmt, SQLUSMALLINT column, SQLUSMALLINT field, const ApiOut& text,
                       SQLLEN* number) {
    // The count belongs to the whole result, so it is answered before the column number is
    // checked; a column of 0, or a statement without columns, is no error here.
    if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
        SQLSMALLINT count = 0;
        const SQLRETURN rc = NumResultCols(stmt, &count);
        if (number) *number = count;
        return rc;
    }
    const XSQLVAR* var = ColumnOf(stmt, column);
    if (!var) return SQL_ERROR;
    const SQLSMALLINT type = SqlTypeOf(DescriptionOf(*var), IsWideText(stmt->dbc, *var));
    const SQLULEN size = ColumnSize(stmt->dbc, *var, type);
    // Number attributes leave through this helper and text attributes through PutApiText, so each
    // field fills only one of the two outputs.
    auto put = [&](SQLLEN value) {
        if (number) *number = value;
        return SQL_SUCCESS;
    };
    switch (field) {
        case SQL_DESC_NAME:
        case SQL_COLUMN_NAME:
        case SQL_DESC_LABEL:
        case SQL_DESC_BASE_COLUMN_NAME:
            return PutApiText(stmt->diagnostics, text, NameOf(stmt, *var));
        case SQL_DESC_TABLE_NAME:
        case SQL_DESC_BASE_TABLE_NAME: {
            const std::string_view relation(
                var->relname, static_cast<std::size_t>(std::clamp<short>(var->relname_length, 0, 31)));
            return PutApiText(stmt->diagnostics, text, stmt->dbc->FromConnection(relation));
        }
        case SQL_DESC_CATALOG_NAME:
        case SQL_DESC_SCHEMA_NAME:
        case SQL_DESC_LITERAL_PREFIX:
        case SQL_DESC_LITERAL_SUFFIX:
        case SQL_DESC_LOCAL_TYPE_NAME:
            return PutApiText(stmt->diagnostics, text, "");
        case SQL_DESC_TYPE_NAME:
            return PutApiText(stmt->diagnostics, text, TypeName(type));
        case SQL_DESC_TYPE:
        case SQL_DESC_CONCISE_TYPE:
            // SQL_DESC_TYPE wants the general class, SQL_DESC_CONCISE_TYPE the exact type. The
            // range test works because ODBC numbers date, time and timestamp consecutively, 91 to
            // 93.
            return put(field == SQL_DESC_TYPE && type >= SQL_TYPE_DATE && type <= SQL_TYPE_TIMESTAMP
                           ? SQL_DATETIME
                           : type);
        case SQL_DESC_LENGTH:
        case SQL_COLUMN_LENGTH:
        case SQL_DESC_PRECISION:
        case SQL_COLUMN_PRECISION:
            return put(static_cast<SQLLEN>(size));
        case SQL_DESC_OCTET_LENGTH:
            // Wide text is counted as two bytes for each character: a size of 20 gives 40. Other
            // types report the length Firebird described.
            return put(type == SQL_WCHAR || type == SQL_WVARCHAR ? static_cast<SQLLEN>(size * 2)
                                                                 : var->sqllen);
        case SQL_DESC_DISPLAY_SIZE:
            switch (type) {
                case SQL_NUMERIC:
                case SQL_DECIMAL:
                    // Two more places for the sign and the decimal point: NUMERIC with 9 digits
                    // needs 11. The integers below add one, for the sign.
                    return put(static_cast<SQLLEN>(size + 2));
                case SQL_SMALLINT:
                case SQL_INTEGER:
                case SQL_BIGINT:
                    return put(static_cast<SQLLEN>(size + 1));
                case SQL_REAL:
                    return put(14);
                case SQL_DOUBLE:
                    return put(24);
                default:
                    // A blob's size is 2147483647; the cap keeps applications that allocate by
                    // display size from asking for two gigabytes.
                    return put(static_cast<SQLLEN>(std::min<SQLULEN>(size, 65535)));
            }
        case SQL_DESC_SCALE:
        case SQL_COLUMN_SCALE:
            return put(type == SQL_NUMERIC || type == SQL_DECIMAL ? -var->sqlscale : 0);
        case SQL_DESC_NULLABLE:
        case SQL_COLUMN_NULLABLE:
            return put((var->sqltype & 1) ? SQL_NULLABLE : SQL_NO_NULLS);
        case SQL_DESC_UNSIGNED:
            return put(type == SQL_BIT || IsTextType(BaseType(*var)) || type == SQL_TYPE_TIMESTAMP
                           ? SQL_TRUE
                           : SQL_FALSE);
        case SQL_DESC_UPDATABLE:
            return put(SQL_ATTR_READWRITE_UNKNOWN);
        case SQL_DESC_AUTO_UNIQUE_VALUE:
        case SQL_DESC_FIXED_PREC_SCALE:
            return put(SQL_FALSE);
        case SQL_DESC_CASE_SENSITIVE:
            return put(IsTextType(BaseType(*var)) ? SQL_TRUE : SQL_FALSE);
        case SQL_DESC_SEARCHABLE:
            // Tells the application that a blob can be searched with LIKE only.
            return put(BaseType(*var) == fb::kBlob ? SQL_PRED_CHAR : SQL_PRED_SEARCHABLE);
        case SQL_DESC_NUM_PREC_RADIX:
            return put(type == SQL_NUMERIC || type == SQL_DECIMAL || type == SQL_INTEGER ||
                               type == SQL_SMALLINT || type == SQL_BIGINT
                           ? 10
                       : type == SQL_REAL || type == SQL_DOUBLE ? 2
                                                                : 0);
        case SQL_DESC_UNNAMED:
            // An expression without an alias may come back with an empty one, and the application
            // learns that there is no name to show.
            return put(var->aliasname_length > 0 ? SQL_NAMED : SQL_UNNAMED);
        default:
            stmt->diagnostics.Add(
                "HYC00", "Optional feature not implemented: column attribute " + std::to_string(field));
            return SQL_ERROR;
    }
}

}  // namespace orvet::firebird
