/*
 * Answers an application's questions about the driver: single facts through GetInfo, and which
 * ODBC calls exist through GetFunctions. A fact travels from InfoOf, which returns it as text, a
 * 16-bit number or a 32-bit number, to GetInfo, which copies it out according to the kind it
 * received. GetFunctions works from the constant table kImplemented and needs no connection.
 * Several answers have to agree with behaviour coded elsewhere in the driver, such as the
 * forward-only cursor that SetStmtAttr insists on.
 */
#include <cstring>
#include <variant>

#include "drivers/firebird/driver.h"

namespace orvet::firebird {

namespace {

constexpr char kDriverName[] = "liborvet-firebird-odbc.so";
constexpr char kDriverVersion[] = "01.00.0000";

using InfoValue = std::variant<std::string, SQLUSMALLINT, SQLUINTEGER>;

// The variant alternative returned decides how many bytes GetInfo writes: two for SQLUSMALLINT,
// four for SQLUINTEGER. ODBC fixes that width for each information type, so even a zero has to be
// wrapped in the right type; a 32-bit answer to a 16-bit question would write past the
// application's variable. An empty optional means the type is not handled, unlike an empty string,
// which is a valid answer.
std::optional<InfoValue> InfoOf(Connection* dbc, SQLUSMALLINT type) {
    switch (type) {
        case SQL_DRIVER_NAME:
            return std::string(kDriverName);
        case SQL_DRIVER_VER:
            return std::string(kDriverVersion);
        case SQL_DRIVER_ODBC_VER:
            return std::string("03.51");
        case SQL_ODBC_VER:
            return std::string("03.52");
        case SQL_DBMS_NAME:
            return std::string("Firebird");
        case SQL_DBMS_VER:
            return std::string("03.00.0000");
        case SQL_DATA_SOURCE_NAME:
            return dbc->dataSource;
        case SQL_SERVER_NAME:
        case SQL_DATABASE_NAME:
            return dbc->database;
        case SQL_USER_NAME:
            return dbc->userName;
        case SQL_DATA_SOURCE_READ_ONLY:
            return std::string(dbc->readOnly ? "Y" : "N");
        case SQL_IDENTIFIER_QUOTE_CHAR:
            return std::string("\"");
        // Has to match the ESCAPE clause in Tables. An application looking for the table A_B sends
        // A\_B, because a bare underscore in a pattern matches any one character.
        case SQL_SEARCH_PATTERN_ESCAPE:
            return std::string("\\");
        case SQL_CATALOG_NAME_SEPARATOR:
        case SQL_CATALOG_TERM:
        case SQL_SCHEMA_TERM:
        case SQL_PROCEDURE_TERM:
            return std::string();
        case SQL_TABLE_TERM:
            return std::string("table");
        // Agrees with the zero lengths for schema and catalog names below and with the NULL
        // catalog and schema columns that Tables selects.
        case SQL_CATALOG_NAME:
            return std::string("N");
        case SQL_ACCESSIBLE_TABLES:
        case SQL_ACCESSIBLE_PROCEDURES:
        case SQL_MULT_RESULT_SETS:
        case SQL_ROW_UPDATES:
        case SQL_DESCRIBE_PARAMETER:
        case SQL_NEED_LONG_DATA_LEN:
        case SQL_OUTER_JOINS:
        case SQL_ORDER_BY_COLUMNS_IN_SELECT:
        case SQL_MULTIPLE_ACTIVE_TXN:
            return std::string("N");
        case SQL_SPECIAL_CHARACTERS:
            return std::string("$");
        case SQL_KEYWORDS:
            return std::string();
        // For these limits ODBC reads zero as no limit, or none known.
        case SQL_ACTIVE_STATEMENTS:
        case SQL_MAX_DRIVER_CONNECTIONS:
            return SQLUSMALLINT{0};
        // The same bound as the clamp that NameOf and ColAttribute put on alias and relation
        // names.
        case SQL_MAX_COLUMN_NAME_LEN:
        case SQL_MAX_TABLE_NAME_LEN:
        case SQL_MAX_CURSOR_NAME_LEN:
        case SQL_MAX_USER_NAME_LEN:
            return SQLUSMALLINT{31};
        case SQL_MAX_SCHEMA_NAME_LEN:
        case SQL_MAX_CATALOG_NAME_LEN:
            return SQLUSMALLINT{0};
        case SQL_TXN_CAPABLE:
            return SQLUSMALLINT{SQL_TC_ALL};
        // Tells applications that ending a transaction closes open cursors but keeps statements
        // prepared, so they may execute again without another Prepare.
        case SQL_CURSOR_COMMIT_BEHAVIOR:
        case SQL_CURSOR_ROLLBACK_BEHAVIOR:
            return SQLUSMALLINT{SQL_CB_CLOSE};
        case SQL_CONCAT_NULL_BEHAVIOR:
            return SQLUSMALLINT{SQL_CB_NULL};
        case SQL_NULL_COLLATION:
            return SQLUSMALLINT{SQL_NC_HIGH};
        case SQL_IDENTIFIER_CASE:
            return SQLUSMALLINT{SQL_IC_UPPER};
        case SQL_QUOTED_IDENTIFIER_CASE:
            return SQLUSMALLINT{SQL_IC_SENSITIVE};
        case SQL_CORRELATION_NAME:
            return SQLUSMALLINT{SQL_CN_ANY};
        case SQL_NON_NULLABLE_COLUMNS:
            return SQLUSMALLINT{SQL_NNC_NON_NULL};
        case SQL_FILE_USAGE:
            return SQLUSMALLINT{SQL_FILE_NOT_SUPPORTED};
        case SQL_GROUP_BY:
            return SQLUSMALLINT{SQL_GB_GROUP_BY_CONTAINS_SELECT};
        // The first type asks for one level and the second for a mask of levels. With a single
        // level on offer, the same bit answers both.
        case SQL_DEFAULT_TXN_ISOLATION:
        case SQL_TXN_ISOLATION_OPTION:
            return SQLUINTEGER{SQL_TXN_READ_COMMITTED};
        case SQL_GETDATA_EXTENSIONS:
            return SQLUINTEGER{SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER};
        // Mirrors SetStmtAttr, which refuses any cursor type but forward-only; a wider answer here
        // would invite requests that fail there.
        case SQL_SCROLL_OPTIONS:
            return SQLUINTEGER{SQL_SO_FORWARD_ONLY};
        case SQL_CURSOR_SENSITIVITY:
            return SQLUINTEGER{SQL_UNSPECIFIED};
        case SQL_ASYNC_MODE:
            return SQLUINTEGER{SQL_AM_NONE};
        case SQL_MAX_ASYNC_CONCURRENT_STATEMENTS:
        case SQL_MAX_ROW_SIZE:
        case SQL_MAX_STATEMENT_LEN:
            return SQLUINTEGER{0};
        case SQL_ODBC_INTERFACE_CONFORMANCE:
            return SQLUINTEGER{SQL_OIC_CORE};
        case SQL_SQL_CONFORMANCE:
            return SQLUINTEGER{SQL_SC_SQL92_ENTRY};
        case SQL_BATCH_SUPPORT:
        case SQL_BATCH_ROW_COUNT:
        case SQL_BOOKMARK_PERSISTENCE:
        case SQL_POS_OPERATIONS:
        case SQL_STATIC_SENSITIVITY:
        case SQL_LOCK_TYPES:
        case SQL_DYNAMIC_CURSOR_ATTRIBUTES1:
        case SQL_DYNAMIC_CURSOR_ATTRIBUTES2:
        case SQL_KEYSET_CURSOR_ATTRIBUTES1:
        case SQL_KEYSET_CURSOR_ATTRIBUTES2:
        case SQL_STATIC_CURSOR_ATTRIBUTES1:
        case SQL_STATIC_CURSOR_ATTRIBUTES2:
        case SQL_TIMEDATE_FUNCTIONS:
        case SQL_NUMERIC_FUNCTIONS:
        case SQL_STRING_FUNCTIONS:
        case SQL_SYSTEM_FUNCTIONS:
        case SQL_CONVERT_FUNCTIONS:
        case SQL_SCHEMA_USAGE:
        case SQL_CATALOG_USAGE:
            return SQLUINTEGER{0};
        case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1:
            return SQLUINTEGER{SQL_CA1_NEXT};
        case SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2:
            return SQLUINTEGER{SQL_CA2_READ_ONLY_CONCURRENCY};
        case SQL_PARAM_ARRAY_ROW_COUNTS:
            return SQLUINTEGER{SQL_PARC_NO_BATCH};
        case SQL_PARAM_ARRAY_SELECTS:
            return SQLUINTEGER{SQL_PAS_NO_SELECT};
        default:
            return std::nullopt;
    }
}

}  // namespace

// Numbers are copied without a look at capacity, so value must have room for two or four bytes.
// Either of value and length may be null on the number paths, and that part is then skipped. A
// type InfoOf does not handle adds HYC00 with its number and leaves both outputs untouched.
SQLRETURN GetInfo(Connection* dbc, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT capacity,
                  SQLSMALLINT* length, bool wide) {
    const std::optional<InfoValue> info = InfoOf(dbc, type);
    if (!info) {
        dbc->diagnostics.Add("HYC00",
                             "Optional feature not implemented: information type " + std::to_string(type));
        return SQL_ERROR;
    }
    if (const auto* text = std::get_if<std::string>(&*info)) {
        ApiOut out{value, capacity, length, false, wide, true};
        return PutApiText(dbc->diagnostics, out, *text);
    }
    if (const auto* small = std::get_if<SQLUSMALLINT>(&*info)) {
        // A byte copy, so the application's buffer needs no particular alignment.
        if (value) std::memcpy(value, small, sizeof *small);
        if (length) *length = sizeof *small;
        return SQL_SUCCESS;
    }
    const SQLUINTEGER number = std::get<SQLUINTEGER>(*info);
    if (value) std::memcpy(value, &number, sizeof number);
    if (length) *length = sizeof number;
    return SQL_SUCCESS;
}

namespace {

// GetFunctions reports exactly these, so an entry has to come and go together with the function it
// stands for. Order does not matter, and a duplicate would change nothing, since each hit only
// sets a flag.
constexpr SQLUSMALLINT kImplemented[] = {
    SQL_API_SQLALLOCHANDLE,    SQL_API_SQLFREEHANDLE,     SQL_API_SQLFREESTMT,      SQL_API_SQLSETENVATTR,
    SQL_API_SQLGETENVATTR,     SQL_API_SQLCONNECT,        SQL_API_SQLDRIVERCONNECT, SQL_API_SQLDISCONNECT,
    SQL_API_SQLSETCONNECTATTR, SQL_API_SQLGETCONNECTATTR, SQL_API_SQLEXECDIRECT,    SQL_API_SQLPREPARE,
    SQL_API_SQLEXECUTE,        SQL_API_SQLNUMRESULTCOLS,  SQL_API_SQLDESCRIBECOL,   SQL_API_SQLCOLATTRIBUTE,
    SQL_API_SQLBINDCOL,        SQL_API_SQLBINDPARAMETER,  SQL_API_SQLFETCH,         SQL_API_SQLFETCHSCROLL,
    SQL_API_SQLGETDATA,        SQL_API_SQLROWCOUNT,       SQL_API_SQLCLOSECURSOR,   SQL_API_SQLGETDIAGREC,
    SQL_API_SQLGETDIAGFIELD,   SQL_API_SQLGETINFO,        SQL_API_SQLGETFUNCTIONS,  SQL_API_SQLENDTRAN,
    SQL_API_SQLTABLES,         SQL_API_SQLSETSTMTATTR,    SQL_API_SQLGETSTMTATTR,   SQL_API_SQLNUMPARAMS,
    SQL_API_SQLMORERESULTS,
};

}  // namespace

// The function argument picks one of three answer shapes: a bitmap, an array of 100 flags or a
// single flag. The caller's buffer must be as large as the shape it asks for, because no size is
// passed in.
SQLRETURN GetFunctions(SQLUSMALLINT function, SQLUSMALLINT* supported) {
    if (!supported) return SQL_SUCCESS;
    if (function == SQL_API_ODBC3_ALL_FUNCTIONS) {
        std::memset(supported, 0, sizeof(SQLUSMALLINT) * SQL_API_ODBC3_ALL_FUNCTIONS_SIZE);
        // Sixteen ids share one word: the upper bits of the id pick the word, the lower four the
        // bit. SQLAllocHandle has id 1001, so 1001 >> 4 = 62 and 1001 & 15 = 9, which sets bit 9
        // of word 62.
        for (SQLUSMALLINT f : kImplemented) supported[f >> 4] |= static_cast<SQLUSMALLINT>(1u << (f & 0xF));
        return SQL_SUCCESS;
    }
    if (function == SQL_API_ALL_FUNCTIONS) {
        std::memset(supported, 0, sizeof(SQLUSMALLINT) * 100);
        for (SQLUSMALLINT f : kImplemented) {
            // This older array has 100 slots, while ids such as 1001 lie far beyond it; without
            // the test they would be written outside the caller's array.
            if (f < 100) supported[f] = SQL_TRUE;
        }
        return SQL_SUCCESS;
    }
    *supported = SQL_FALSE;
    for (SQLUSMALLINT f : kImplemented) {
        if (f == function) *supported = SQL_TRUE;
    }
    return SQL_SUCCESS;
}

}  // namespace orvet::firebird
