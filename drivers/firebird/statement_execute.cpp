/*
 * Prepares statements, moves the application's parameters into Firebird's descriptors and executes
 * them. Prepare either takes a kept handle from the connection or has the server parse and
 * describe the text, then attaches buffers to the input and output areas. BindParameter only
 * records addresses; Execute reads the values through SetParameters just before the call. A query
 * leaves a cursor open, while other statements record their row count and go through autocommit.
 * Tables is built on the same path, with a catalog query and a binding of its own.
 */
#include <algorithm>
#include <cstring>

#include "drivers/firebird/driver.h"
#include "drivers/firebird/statement_internal.h"

namespace orvet::firebird {

namespace {

// A first guess for the descriptor areas. Prepare describes a second time when a statement has
// more than 20 columns or parameters.
constexpr short kInitialColumns = 20;

// Makes a zeroed XSQLDA in raw memory, with room for at least one variable. sqln states the
// capacity, and the server reports the number it really found in sqld.
std::unique_ptr<char[]> NewDescriptorArea(short columns) {
    const std::size_t size = XSQLDA_LENGTH(std::max<short>(columns, 1));
    auto area = std::make_unique<char[]>(size);
    std::memset(area.get(), 0, size);
    auto* da = reinterpret_cast<XSQLDA*>(area.get());
    da->version = SQLDA_VERSION1;
    da->sqln = std::max<short>(columns, 1);
    return area;
}

// Gives every described variable a buffer of its own and a null indicator.
void AttachBuffers(XSQLDA* da, std::vector<Field>& fields) {
    // The descriptor will point into these fields, so the vector must not be resized until it is
    // attached anew.
    fields.assign(static_cast<std::size_t>(da->sqld), Field{});
    for (short i = 0; i < da->sqld; ++i) {
        XSQLVAR& var = da->sqlvar[i];
        std::size_t size = static_cast<std::size_t>(var.sqllen);
        // A VARCHAR value starts with a two-byte length that sqllen leaves out: for sqllen 20 the
        // data takes 22 bytes and the buffer 23. The minimum of 8 makes a 4-byte integer's buffer
        // 9 bytes long.
        if (BaseType(var) == fb::kVarying) size += sizeof(short);
        fields[i].data.assign(std::max<std::size_t>(size, 8) + 1, 0);
        var.sqldata = fields[i].data.data();
        var.sqlind = &fields[i].nullIndicator;
    }
}

// The answer holds the item code, a two-byte length with the low byte first, and then the value.
// Bytes 21, 4, 0, 1, 0, 0, 0 mean length 4 and type 1, a SELECT. A failed call gives -1, which
// Prepare treats as an error; an answer of another kind gives 0.
int StatementTypeOf(Statement* stmt, ISC_STATUS* status) {
    const char items[] = {isc_info_sql_stmt_type};
    char answer[16] = {};
    if (isc_dsql_sql_info(status, &stmt->handle, sizeof items, items, sizeof answer, answer)) return -1;
    if (answer[0] != isc_info_sql_stmt_type) return 0;
    const short length = static_cast<short>(isc_vax_integer(answer + 1, 2));
    return static_cast<int>(isc_vax_integer(answer + 3, length));
}

// Adds up the rows inserted, updated and deleted. The answer is a list of counters inside one
// outer item, each a code byte, a two-byte length and a value; the walk starts behind the outer
// three bytes. For 3 updated and 3 selected rows the result is 3, as the select counter is passed
// over. A result of -1 means the count could not be had.
SQLLEN AffectedRows(Statement* stmt) {
    const char items[] = {isc_info_sql_records};
    char answer[64] = {};
    ISC_STATUS_ARRAY status = {};
    if (isc_dsql_sql_info(status, &stmt->handle, sizeof items, items, sizeof answer, answer)) return -1;
    if (answer[0] != isc_info_sql_records) return -1;
    SQLLEN count = 0;
    const char* p = answer + 3;
    const char* end = answer + sizeof answer;
    while (p + 3 <= end && *p != isc_info_end) {
        const char item = *p;
        const short length = static_cast<short>(isc_vax_integer(p + 1, 2));
        // Stops before a counter that would reach past the answer buffer.
        if (p + 3 + length > end) break;
        const ISC_LONG value = isc_vax_integer(p + 3, length);
        if (item == isc_info_req_insert_count || item == isc_info_req_update_count ||
            item == isc_info_req_delete_count) {
            count += value;
        }
        p += 3 + length;
    }
    return count;
}

// ---- parameters ------------------------------------------------------------------

SQLLEN TextBytes(const Binding& b, SQLLEN indicator) {
    // A length given by the application is already in bytes, for wide text as well, and is used
    // unchanged.
    if (indicator >= 0) return indicator;
    // SQL_NTS, or no indicator: up to the terminator.
    if (b.cType == SQL_C_WCHAR) {
        // Counts 16-bit units but compares bytes, because capacity is in bytes. With a capacity of
        // 6 and no terminator the loop stops at n = 3 and returns 6. A capacity of zero or less
        // means no bound, and then the terminator has to be there.
        const auto* units = static_cast<const SQLWCHAR*>(b.target);
        SQLLEN n = 0;
        while ((b.capacity <= 0 || n * 2 < b.capacity) && units[n] != 0) ++n;
        return n * 2;
    }
    const auto* chars = static_cast<const char*>(b.target);
    return static_cast<SQLLEN>(b.capacity > 0 ? strnlen(chars, static_cast<std::size_t>(b.capacity))
                                              : std::strlen(chars));
}

// Replaces the type the server described with that of the C value and leaves the conversion to the
// server. Adding 1 to the type makes it nullable, so that the null indicator set by SetParameter
// is read. The buffer may have moved in the assignment, which is why sqldata is set again at the
// end.
template <typename T>
void SetFixed(XSQLVAR& var, Field& field, short type, const void* source) {
    field.data.assign(std::max<std::size_t>(sizeof(T), 8), 0);
    std::memcpy(field.data.data(), source, sizeof(T));
    var.sqltype = static_cast<short>(type | 1);
    var.sqlscale = 0;
    var.sqllen = sizeof(T);
    var.sqldata = field.data.data();
}

bool SetParameter(Statement* stmt, std::size_t index, const Binding& b) {
    XSQLVAR& var = stmt->In()->sqlvar[index];
    Field& field = stmt->params[index];
    var.sqlind = &field.nullIndicator;
    // Without an indicator the value counts as zero-terminated text; the fixed-size types ignore
    // this.
    const SQLLEN indicator = b.indicator ? *b.indicator : SQL_NTS;
    field.nullIndicator = 0;
    // A missing target is sent as NULL, just like SQL_NULL_DATA. Type and length stay as they
    // were, and only the nullable bit is added so that the indicator of -1 is heeded.
    if (indicator == SQL_NULL_DATA || !b.target) {
        field.nullIndicator = -1;
        var.sqltype = static_cast<short>(var.sqltype | 1);
        return true;
    }
    switch (b.cType) {
        case SQL_C_SLONG:
        case SQL_C_LONG:
            SetFixed<SQLINTEGER>(var, field, fb::kLong, b.target);
            return true;
        case SQL_C_SSHORT:
        case SQL_C_SHORT:
            SetFixed<SQLSMALLINT>(var, field, fb::kShort, b.target);
            return true;
        case SQL_C_SBIGINT:
            SetFixed<SQLBIGINT>(var, field, fb::kInt64, b.target);
            return true;
        case SQL_C_DOUBLE:
            SetFixed<SQLDOUBLE>(var, field, fb::kDouble, b.target);
            return true;
        case SQL_C_FLOAT:
            SetFixed<SQLREAL>(var, field, fb::kFloat, b.target);
            return true;
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP: {
            SQL_TIMESTAMP_STRUCT ts{};
            std::memcpy(&ts, b.target, sizeof ts);
            // The encoder's empty result becomes 22008, and the statement is then not executed at
            // all.
            const std::optional<ISC_TIMESTAMP> encoded = EncodeTimestamp(ts);
            if (!encoded) {
                stmt->diagnostics.Add("22008",
                                      "Datetime field overflow in parameter " + std::to_string(index + 1));
                return false;
            }
            SetFixed<ISC_TIMESTAMP>(var, field, fb::kTimestamp, &*encoded);
            return true;
        }
        case SQL_C_CHAR:
        case SQL_C_WCHAR: {
            Connection* dbc = stmt->dbc;
            const std::string_view bytes(static_cast<const char*>(b.target),
                                         static_cast<std::size_t>(TextBytes(b, indicator)));
            // Wide text arrives as UTF-16, narrow text in the application's own code set. When the
            // connection has no iconv name for its character set, the application's code set is
            // also the target.
            const std::string from = b.cType == SQL_C_WCHAR ? std::string(kUtf16) : dbc->appCodeSet;
            const std::string to = dbc->charsetIconv.empty() ? dbc->appCodeSet : dbc->charsetIconv;
            const std::optional<std::string> text = dbc->transcoder.Convert(bytes, from, to, false);
            if (!text) {
                stmt->diagnostics.Add("22018", "Parameter " + std::to_string(index + 1) +
                                                   " has characters the connection character set lacks");
                return false;
            }
            // Checked after the conversion, since that can change the number of bytes. The limit
            // also keeps the cast to short below from overflowing.
            if (text->size() > 32765) {
                stmt->diagnostics.Add("22001", "Parameter " + std::to_string(index + 1) + " is too long");
                return false;
            }
            field.data.assign(text->begin(), text->end());
            // Keeps the buffer from being empty when the text is; sqllen does not count this byte.
            field.data.push_back('\0');
            // A text for a text parameter keeps its character set; for any
            // other the server converts the characters to the parameter's type.
            if (!IsTextType(BaseType(var))) var.sqlsubtype = 0;
            // Sent as fixed-length text, not VARCHAR, because the buffer has no length prefix.
            var.sqltype = fb::kText | 1;
            var.sqlscale = 0;
            var.sqllen = static_cast<short>(text->size());
            var.sqldata = field.data.data();
            return true;
        }
        default:
            stmt->diagnostics.Add("HYC00",
                                  "Parameters of C type " + std::to_string(b.cType) + " are not supported");
            return false;
    }
}

// Runs on each Execute, so an application may change its variables between two runs without
// binding again. Parameters the statement expects but the application never bound give 07002;
// bindings beyond the expected number are ignored.
bool SetParameters(Statement* stmt) {
    XSQLDA* in = stmt->In();
    for (short i = 0; i < in->sqld; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (index >= stmt->paramBindings.size() || !stmt->paramBindings[index].bound) {
            stmt->diagnostics.Add("07002", "Parameter " + std::to_string(i + 1) + " is not bound");
            return false;
        }
        if (!SetParameter(stmt, index, stmt->paramBindings[index])) return false;
    }
    return true;
}

}  // namespace

SQLRETURN Prepare(Statement* stmt, const std::string& sqlUtf8) {
    Connection* dbc = stmt->dbc;
    // Tested before anything is released, so a refused Prepare leaves the open result as it was.
    if (stmt->cursorOpen || stmt->exhausted) {
        stmt->diagnostics.Add("24000", "Invalid cursor state");
        return SQL_ERROR;
    }
    // Comes before the lookup below: the old query goes to the connection's list first, so
    // preparing the same text again gets the same handle straight back.
    ReleaseHandle(stmt);
    stmt->columns.clear();
    stmt->params.clear();
    stmt->rowCount = -1;
    const std::optional<std::string> sql = dbc->ToConnection(sqlUtf8);
    if (!sql) {
        stmt->diagnostics.Add("22018", "The statement has characters the connection character set lacks");
        return SQL_ERROR;
    }
    // The length goes to the server as an unsigned short, whose largest value is 65535. It is
    // counted in bytes after conversion to the connection's character set.
    if (sql->size() > 65535) {
        stmt->diagnostics.Add("HY090", "The statement is longer than Firebird takes");
        return SQL_ERROR;
    }
    if (TakePreparedQuery(stmt, *sql)) {
        // The descriptor areas taken over still point at the buffers of the statement that used
        // them before, so new ones must be attached before any execution or fetch.
        AttachBuffers(stmt->Out(), stmt->columns);
        AttachBuffers(stmt->In(), stmt->params);
        stmt->preparedSql = *sql;
        stmt->prepared = true;
        return SQL_SUCCESS;
    }
    // Any transaction will do to prepare in; a query's is the one at hand.
    isc_tr_handle* transaction = TransactionFor(dbc, true, stmt->diagnostics);
    if (!transaction) return SQL_ERROR;
    ISC_STATUS_ARRAY status = {};
    if (isc_dsql_allocate_statement(status, &dbc->db, &stmt->handle)) return Fail(stmt, status), SQL_ERROR;

    stmt->outArea = NewDescriptorArea(kInitialColumns);
    // In these chains Fail runs only when the server call before it has failed, and each later
    // step runs only while ok holds.
    bool ok = !isc_dsql_prepare(status, transaction, &stmt->handle, static_cast<unsigned short>(sql->size()),
                                sql->c_str(), static_cast<unsigned short>(dbc->dialect), stmt->Out()) ||
              Fail(stmt, status);
    // With 35 columns and room for 20, the server fills in 20 and sets sqld to 35. The larger area
    // is allocated from that count before the old one is let go, and then described in full.
    if (ok && stmt->Out()->sqld > stmt->Out()->sqln) {
        stmt->outArea = NewDescriptorArea(stmt->Out()->sqld);
        ok = !isc_dsql_describe(status, &stmt->handle, 1, stmt->Out()) || Fail(stmt, status);
    }
    if (ok) {
        // Parameters are not part of the first description and need a call of their own, with the
        // same second round if there are too many.
        stmt->inArea = NewDescriptorArea(kInitialColumns);
        ok = !isc_dsql_describe_bind(status, &stmt->handle, 1, stmt->In()) || Fail(stmt, status);
        if (ok && stmt->In()->sqld > stmt->In()->sqln) {
            stmt->inArea = NewDescriptorArea(stmt->In()->sqld);
            ok = !isc_dsql_describe_bind(status, &stmt->handle, 1, stmt->In()) || Fail(stmt, status);
        }
    }
    if (ok) {
        stmt->statementType = StatementTypeOf(stmt, status);
        ok = stmt->statementType >= 0 || Fail(stmt, status);
    }
    if (!ok) {
        // The prepared flag is still false here, so the handle is dropped and cannot end up in the
        // connection's list.
        ReleaseHandle(stmt);
        RollBackFailedAutocommit(dbc);
        return SQL_ERROR;
    }
    AttachBuffers(stmt->Out(), stmt->columns);
    AttachBuffers(stmt->In(), stmt->params);
    stmt->preparedSql = *sql;
    stmt->prepared = true;
    // A kept query would hold what the DDL changes in use.
    if (stmt->statementType == isc_info_sql_stmt_ddl) DropPreparedQueries(dbc);
    return SQL_SUCCESS;
}

// Needs a prepared statement without an open result; after a query, CloseCursor has to come before
// the next run.
SQLRETURN Execute(Statement* stmt) {
    Connection* dbc = stmt->dbc;
    if (!stmt->prepared) {
        stmt->diagnostics.Add("HY010", "Function sequence error: no statement prepared");
        return SQL_ERROR;
    }
    if (stmt->cursorOpen || stmt->exhausted) {
        stmt->diagnostics.Add("24000", "Invalid cursor state");
        return SQL_ERROR;
    }
    stmt->rowCount = -1;
    // Comes before the transaction is fetched, so a missing or unusable parameter costs no
    // transaction.
    if (!SetParameters(stmt)) return SQL_ERROR;
    const bool query = IsQuery(stmt->statementType);
    // A statement that returns columns without being a query gives exactly one row, which
    // isc_dsql_execute2 writes into the output buffers during the call. No cursor exists for it.
    const bool singleton = !query && stmt->Out()->sqld > 0;
    isc_tr_handle* transaction = TransactionFor(dbc, query, stmt->diagnostics);
    if (!transaction) return SQL_ERROR;
    ISC_STATUS_ARRAY status = {};
    bool timedOut = false;
    const ISC_STATUS failed = TimedCall(stmt, status, &timedOut, [&] {
        return singleton ? isc_dsql_execute2(status, transaction, &stmt->handle, 1, stmt->In(), stmt->Out())
                         : isc_dsql_execute(status, transaction, &stmt->handle, 1, stmt->In());
    });
    if (failed) {
        FailCall(stmt, status, timedOut);
        RollBackFailedAutocommit(dbc);
        return SQL_ERROR;
    }
    ResetGetData(stmt);
    stmt->onRow = false;
    stmt->transaction = transaction;
    if (query) {
        // Returns without autocommit, as the rows are still to be fetched; CloseCursor takes that
        // step later.
        stmt->cursorOpen = true;
        return SQL_SUCCESS;
    }
    // Read before the autocommit step, so the count is recorded even if the commit then fails.
    stmt->rowCount = AffectedRows(stmt);
    if (!AutocommitIfIdle(dbc, stmt->diagnostics)) return SQL_ERROR;
    // EXECUTE PROCEDURE's row is in the buffers already: the commit leaves it.
    stmt->singletonPending = singleton;
    return SQL_SUCCESS;
}

// Prepare and Execute in one call, with the statement left prepared afterwards. An unknown row
// count of -1 is not taken for zero, so it does not turn into SQL_NO_DATA.
SQLRETURN ExecDirect(Statement* stmt, const std::string& sqlUtf8) {
    const SQLRETURN prepared = Prepare(stmt, sqlUtf8);
    if (!SQL_SUCCEEDED(prepared)) return prepared;
    const SQLRETURN executed = Execute(stmt);
    if (!SQL_SUCCEEDED(executed)) return executed;
    // A statement that changed no row answers SQL_NO_DATA, as ODBC 3 says.
    const int type = stmt->statementType;
    const bool changesRows = type == isc_info_sql_stmt_update || type == isc_info_sql_stmt_delete;
    return changesRows && stmt->rowCount == 0 ? SQL_NO_DATA : Worst(prepared, executed);
}

SQLRETURN NumParams(Statement* stmt, SQLSMALLINT* count) {
    if (!stmt->prepared) {
        stmt->diagnostics.Add("HY010", "Function sequence error: no statement prepared");
        return SQL_ERROR;
    }
    if (count) *count = stmt->In()->sqld;
    return SQL_SUCCESS;
}

// Stores addresses, not values: value and indicator must stay valid until Execute has read them.
// Bindings survive a new Prepare and go only through SQL_RESET_PARAMS or by being replaced.
SQLRETURN BindParameter(Statement* stmt, SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType,
                        SQLSMALLINT sqlType, SQLPOINTER value, SQLLEN capacity, SQLLEN* indicator) {
    if (number == 0) {
        stmt->diagnostics.Add("07009", "Invalid descriptor index 0");
        return SQL_ERROR;
    }
    if (ioType != SQL_PARAM_INPUT) {
        stmt->diagnostics.Add("HYC00", "Only input parameters are supported");
        return SQL_ERROR;
    }
    if (cType == SQL_C_DEFAULT) cType = DefaultCTypeOf(sqlType);
    // Parameters may be bound in any order. Binding number 3 first makes three entries, and
    // Execute reports 07002 if the first is still unbound by then. The list is never shortened
    // here.
    if (stmt->paramBindings.size() < number) stmt->paramBindings.resize(number);
    stmt->paramBindings[number - 1] = Binding{cType, sqlType, value, capacity, indicator, true};
    return SQL_SUCCESS;
}

// Gives -1 before any execution and for queries, whose rows are not counted.
SQLRETURN RowCount(Statement* stmt, SQLLEN* count) {
    if (count) *count = stmt->rowCount;
    return SQL_SUCCESS;
}

SQLRETURN Tables(Statement* stmt, const std::optional<std::string>& table,
                 const std::optional<std::string>& type) {
    // The pattern goes in as a parameter; the type list only picks fixed
    // conditions, so nothing the caller gives becomes statement text.
    std::string condition;
    // No type list, an empty one or a lone % leaves the condition out, so all relations are
    // listed.
    if (type && !type->empty() && *type != "%") {
        const std::string wanted = *type;
        auto asks = [&](const char* name) { return wanted.find(name) != std::string::npos; };
        std::vector<std::string> kinds;
        if (asks("SYSTEM TABLE")) kinds.push_back("COALESCE(RDB$SYSTEM_FLAG, 0) <> 0");
        std::string rest = wanted;
        // The words SYSTEM TABLE contain TABLE, so they are cut out before the search for ordinary
        // tables. From 'SYSTEM TABLE','VIEW' there remains '','VIEW', and ordinary tables are
        // rightly left out.
        for (std::size_t at; (at = rest.find("SYSTEM TABLE")) != std::string::npos;) rest.erase(at, 12);
        if (rest.find("TABLE") != std::string::npos)
            kinds.push_back("(COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL)");
        if (asks("VIEW")) kinds.push_back("(COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NOT NULL)");
        // A list that names no known type gives an empty result with the usual columns, not an
        // error and not every table.
        if (kinds.empty()) kinds.push_back("1 = 0");
        condition = " AND (";
        // Two kinds become AND (first OR second). The parentheses are needed because AND binds
        // tighter, and the name pattern would otherwise apply to the first kind only.
        for (std::size_t i = 0; i < kinds.size(); ++i) condition += (i ? " OR " : "") + kinds[i];
        condition += ")";
    }
    // Relation names are stored padded with blanks, so they are trimmed before the comparison;
    // otherwise a pattern without a trailing % would miss them. The result is ordered by type and
    // then by name.
    const std::string sql =
        "SELECT CAST(NULL AS VARCHAR(31)) AS TABLE_CAT, CAST(NULL AS VARCHAR(31)) AS TABLE_SCHEM, "
        "CAST(TRIM(RDB$RELATION_NAME) AS VARCHAR(63)) AS TABLE_NAME, "
        "CAST(CASE WHEN COALESCE(RDB$SYSTEM_FLAG, 0) <> 0 THEN 'SYSTEM TABLE' "
        "WHEN RDB$VIEW_BLR IS NOT NULL THEN 'VIEW' ELSE 'TABLE' END AS VARCHAR(12)) AS TABLE_TYPE, "
        "CAST(NULL AS VARCHAR(255)) AS REMARKS FROM RDB$RELATIONS "
        "WHERE TRIM(RDB$RELATION_NAME) LIKE CAST(? AS VARCHAR(255)) ESCAPE '\\'" +
        condition + " ORDER BY 4, 3";
    const SQLRETURN prepared = Prepare(stmt, sql);
    if (!SQL_SUCCEEDED(prepared)) return prepared;
    // The pattern goes in as wide text, converted to the connection's set.
    Transcoder& t = stmt->dbc->transcoder;
    stmt->ownParams.assign(
        1, t.Convert(table && !table->empty() ? *table : "%", kUtf8, kUtf16, false).value_or(""));
    // The application's own bindings are set aside for this one run and put back whether it
    // succeeds or not. After that nothing refers to the local length any more.
    std::vector<Binding> saved = std::move(stmt->paramBindings);
    SQLLEN length = static_cast<SQLLEN>(stmt->ownParams[0].size());
    stmt->paramBindings = {
        Binding{SQL_C_WCHAR, SQL_WVARCHAR, stmt->ownParams[0].data(), length, &length, true}};
    const SQLRETURN executed = Execute(stmt);
    stmt->paramBindings = std::move(saved);
    return executed;
}

}  // namespace orvet::firebird
