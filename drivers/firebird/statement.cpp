#include <algorithm>
#include <cstring>

#include "drivers/firebird/driver.h"

namespace orvet::firebird {

namespace {

constexpr short kInitialColumns = 20;

std::unique_ptr<char[]> NewDescriptorArea(short columns) {
    const std::size_t size = XSQLDA_LENGTH(std::max<short>(columns, 1));
    auto area = std::make_unique<char[]>(size);
    std::memset(area.get(), 0, size);
    auto* da = reinterpret_cast<XSQLDA*>(area.get());
    da->version = SQLDA_VERSION1;
    da->sqln = std::max<short>(columns, 1);
    return area;
}

short BaseType(const XSQLVAR& var) {
    return static_cast<short>(var.sqltype & ~1);
}

// Gives every described variable a buffer of its own and a null indicator.
void AttachBuffers(XSQLDA* da, std::vector<Field>& fields) {
    fields.assign(static_cast<std::size_t>(da->sqld), Field{});
    for (short i = 0; i < da->sqld; ++i) {
        XSQLVAR& var = da->sqlvar[i];
        std::size_t size = static_cast<std::size_t>(var.sqllen);
        if (BaseType(var) == fb::kVarying) size += sizeof(short);
        fields[i].data.assign(std::max<std::size_t>(size, 8) + 1, 0);
        var.sqldata = fields[i].data.data();
        var.sqlind = &fields[i].nullIndicator;
    }
}

bool Fail(Statement* stmt, const ISC_STATUS* status) {
    stmt->diagnostics.AddStatus(status);
    return false;
}

// Runs a call that executes or fetches under the statement's query timeout;
// *timedOut says whether the timer cancelled it.
template <typename Call>
ISC_STATUS TimedCall(Statement* stmt, const ISC_STATUS* status, bool* timedOut, Call call) {
    *timedOut = false;
    Connection* dbc = stmt->dbc;
    if (stmt->queryTimeout == 0) return call();
    if (!dbc->cancelTimer) dbc->cancelTimer = std::make_unique<CancelTimer>();
    dbc->cancelTimer->Arm(dbc->db, std::chrono::seconds(stmt->queryTimeout));
    const ISC_STATUS rc = call();
    const bool fired = dbc->cancelTimer->Disarm();
    *timedOut = fired && rc != 0 && status[0] == isc_arg_gds && status[1] == isc_cancelled;
    return rc;
}

bool FailCall(Statement* stmt, const ISC_STATUS* status, bool timedOut) {
    stmt->diagnostics.AddStatus(status, timedOut ? "HYT00" : "");
    return false;
}

int StatementTypeOf(Statement* stmt, ISC_STATUS* status) {
    const char items[] = {isc_info_sql_stmt_type};
    char answer[16] = {};
    if (isc_dsql_sql_info(status, &stmt->handle, sizeof items, items, sizeof answer, answer)) return -1;
    if (answer[0] != isc_info_sql_stmt_type) return 0;
    const short length = static_cast<short>(isc_vax_integer(answer + 1, 2));
    return static_cast<int>(isc_vax_integer(answer + 3, length));
}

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

bool IsQuery(int type) {
    return type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
}

bool IsWideText(Connection* dbc, const XSQLVAR& var) {
    if (dbc->charset != "NONE") return true;
    return !IconvNameOfCharsetId(var.sqlsubtype & 0xFF).empty();
}

RawValue DescriptionOf(const XSQLVAR& var) {
    return RawValue{BaseType(var), var.sqlscale, var.sqlsubtype, {}};
}

// The code set of a text column's bytes as they arrive.
std::string CodeSetOfColumn(Connection* dbc, const XSQLVAR& var) {
    if (!dbc->charsetIconv.empty()) return dbc->charsetIconv;
    const std::string own = IconvNameOfCharsetId(var.sqlsubtype & 0xFF);
    return own.empty() ? dbc->appCodeSet : own;
}

constexpr std::size_t kKeptQueries = 16;

void DropHandle(isc_stmt_handle* handle) {
    ISC_STATUS_ARRAY status = {};
    if (*handle && isc_dsql_free_statement(status, handle, DSQL_drop)) *handle = 0;
}

// Hands a prepared query's handle, its cursor closed, to the connection.
bool KeepPreparedQuery(Statement* stmt) {
    if (!stmt->prepared || !IsQuery(stmt->statementType) || stmt->preparedSql.empty()) return false;
    ISC_STATUS_ARRAY status = {};
    if (stmt->cursorOpen && isc_dsql_free_statement(status, &stmt->handle, DSQL_close)) return false;
    std::vector<PreparedQuery>& kept = stmt->dbc->preparedQueries;
    if (kept.size() >= kKeptQueries) {
        DropHandle(&kept.front().handle);
        kept.erase(kept.begin());
    }
    kept.push_back(PreparedQuery{std::move(stmt->preparedSql), stmt->handle, stmt->statementType,
                                 std::move(stmt->outArea), std::move(stmt->inArea)});
    stmt->handle = 0;
    return true;
}

// Takes the connection's kept handle of the same text, if there is one.
bool TakePreparedQuery(Statement* stmt, const std::string& sql) {
    std::vector<PreparedQuery>& kept = stmt->dbc->preparedQueries;
    const auto found =
        std::find_if(kept.rbegin(), kept.rend(), [&](const PreparedQuery& q) { return q.sql == sql; });
    if (found == kept.rend()) return false;
    stmt->handle = found->handle;
    stmt->statementType = found->statementType;
    stmt->outArea = std::move(found->outArea);
    stmt->inArea = std::move(found->inArea);
    kept.erase(std::next(found).base());
    return true;
}

void ReleaseHandle(Statement* stmt) {
    if (stmt->handle && !KeepPreparedQuery(stmt)) DropHandle(&stmt->handle);
    stmt->preparedSql.clear();
    stmt->prepared = false;
    stmt->cursorOpen = false;
    stmt->exhausted = false;
    stmt->onRow = false;
    stmt->singletonPending = false;
}

void ResetGetData(Statement* stmt) {
    stmt->getDataColumn = 0;
    stmt->getDataBytes.clear();
    stmt->getDataOffset = 0;
    stmt->getDataDone = false;
    for (Field& f : stmt->columns) f.blob.reset();
}

std::optional<std::string> ReadBlob(Statement* stmt, ISC_QUAD id) {
    Connection* dbc = stmt->dbc;
    ISC_STATUS_ARRAY status = {};
    isc_blob_handle blob = 0;
    if (!stmt->transaction || isc_open_blob2(status, &dbc->db, stmt->transaction, &blob, &id, 0, nullptr)) {
        Fail(stmt, status);
        return std::nullopt;
    }
    std::string content;
    char segment[32768];
    for (;;) {
        unsigned short got = 0;
        const ISC_STATUS rc = isc_get_segment(status, &blob, &got, sizeof segment, segment);
        if (rc != 0 && rc != isc_segment) {
            if (rc == isc_segstr_eof) break;
            Fail(stmt, status);
            ISC_STATUS_ARRAY ignored = {};
            isc_cancel_blob(ignored, &blob);
            return std::nullopt;
        }
        content.append(segment, got);
    }
    isc_close_blob(status, &blob);
    return content;
}

// The bytes of a column's value in the current row; nullopt when a blob
// could not be read (diagnostics are set).
std::optional<RawValue> ValueOf(Statement* stmt, std::size_t index) {
    const XSQLVAR& var = stmt->Out()->sqlvar[index];
    Field& field = stmt->columns[index];
    RawValue value = DescriptionOf(var);
    const char* data = field.data.data();
    switch (value.sqlType) {
        case fb::kVarying: {
            short length = 0;
            std::memcpy(&length, data, sizeof length);
            length = std::clamp<short>(length, 0, var.sqllen);
            value.bytes = std::string_view(data + sizeof(short), static_cast<std::size_t>(length));
            break;
        }
        case fb::kBlob: {
            if (!field.blob) {
                ISC_QUAD id{};
                std::memcpy(&id, data, sizeof id);
                field.blob = ReadBlob(stmt, id);
                if (!field.blob) return std::nullopt;
            }
            value.bytes = *field.blob;
            break;
        }
        default:
            value.bytes = std::string_view(data, static_cast<std::size_t>(var.sqllen));
            break;
    }
    return value;
}

bool IsNull(Statement* stmt, std::size_t index) {
    const XSQLVAR& var = stmt->Out()->sqlvar[index];
    return (var.sqltype & 1) && stmt->columns[index].nullIndicator < 0;
}

// A value in the form a character or binary C type receives: the whole
// text in the application's encoding, or the bytes as they are.
std::optional<std::string> CharacterForm(Statement* stmt, std::size_t index, const RawValue& value,
                                         SQLSMALLINT cType) {
    Connection* dbc = stmt->dbc;
    const XSQLVAR& var = stmt->Out()->sqlvar[index];
    const bool binaryValue = (value.sqlType == fb::kBlob && value.subType != 1) ||
                             (IsTextType(value.sqlType) && (value.subType & 0xFF) == 1);
    if (cType == SQL_C_BINARY) {
        if (IsTextType(value.sqlType) || value.sqlType == fb::kBlob) return std::string(value.bytes);
        return std::nullopt;
    }
    const std::string& to = cType == SQL_C_WCHAR ? std::string(kUtf16) : dbc->appCodeSet;
    if (binaryValue) return std::nullopt;
    if (IsTextType(value.sqlType) || value.sqlType == fb::kBlob) {
        return dbc->transcoder.Convert(value.bytes, CodeSetOfColumn(dbc, var), to);
    }
    const std::optional<std::string> text = TextOfValue(value);
    if (!text) return std::nullopt;
    return dbc->transcoder.Convert(*text, kUtf8, to);
}

SQLRETURN ReportConversion(Statement* stmt, Converted result) {
    switch (result) {
        case Converted::Ok:
            return SQL_SUCCESS;
        case Converted::FractionLost:
            stmt->diagnostics.Add("01S07", "Fractional truncation");
            return SQL_SUCCESS_WITH_INFO;
        case Converted::Unsupported:
            stmt->diagnostics.Add("07006", "Restricted data type attribute violation");
            return SQL_ERROR;
        case Converted::OutOfRange:
            stmt->diagnostics.Add("22003", "Numeric value out of range");
            return SQL_ERROR;
        case Converted::NotANumber:
            stmt->diagnostics.Add("22018", "Invalid character value for the cast");
            return SQL_ERROR;
        case Converted::BadLength:
            stmt->diagnostics.Add("HY000", "The server sent a value shorter than its type");
            return SQL_ERROR;
    }
    return SQL_ERROR;
}

bool IsCharacterCType(SQLSMALLINT cType) {
    return cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY;
}

SQLSMALLINT ResolveCType(Statement* stmt, std::size_t index, SQLSMALLINT cType) {
    if (cType != SQL_C_DEFAULT) return cType;
    const XSQLVAR& var = stmt->Out()->sqlvar[index];
    return DefaultCTypeOf(SqlTypeOf(DescriptionOf(var), IsWideText(stmt->dbc, var)));
}

// Copies the next piece of `bytes` from `offset` into the target; sets the
// indicator to what is left and says whether the piece was the last.
SQLRETURN PutPiece(Statement* stmt, const std::string& bytes, std::size_t* offset, SQLSMALLINT cType,
                   SQLPOINTER target, SQLLEN capacity, SQLLEN* indicator, bool* last) {
    const std::size_t terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_CHAR ? 1 : 0;
    const std::size_t left = bytes.size() - *offset;
    if (indicator) *indicator = static_cast<SQLLEN>(left);
    std::size_t room = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    room = room >= terminator ? room - terminator : 0;
    if (terminator == 2) room &= ~std::size_t{1};
    const std::size_t copied = std::min(left, room);
    if (target && capacity > 0) {
        std::memcpy(target, bytes.data() + *offset, copied);
        if (terminator && static_cast<std::size_t>(capacity) >= copied + terminator)
            std::memset(static_cast<char*>(target) + copied, 0, terminator);
    }
    *offset += copied;
    *last = copied == left;
    if (!*last) {
        stmt->diagnostics.Add("01004", "String data, right truncated");
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

// One column's value of the current row into an application buffer, whole.
SQLRETURN PutValue(Statement* stmt, std::size_t index, SQLSMALLINT cType, SQLPOINTER target, SQLLEN capacity,
                   SQLLEN* indicator) {
    if (IsNull(stmt, index)) {
        if (!indicator) {
            stmt->diagnostics.Add("22002", "Indicator variable required but not supplied");
            return SQL_ERROR;
        }
        *indicator = SQL_NULL_DATA;
        return SQL_SUCCESS;
    }
    cType = ResolveCType(stmt, index, cType);
    const std::optional<RawValue> value = ValueOf(stmt, index);
    if (!value) return SQL_ERROR;
    if (IsCharacterCType(cType)) {
        const std::optional<std::string> form = CharacterForm(stmt, index, *value, cType);
        if (!form) return ReportConversion(stmt, Converted::Unsupported);
        std::size_t offset = 0;
        bool last = false;
        return PutPiece(stmt, *form, &offset, cType, target, capacity, indicator, &last);
    }
    const SQLLEN size = FixedCTypeSize(cType);
    if (size == 0) return ReportConversion(stmt, Converted::Unsupported);
    alignas(8) char scratch[64] = {};
    const SQLRETURN rc = ReportConversion(stmt, ToFixedC(*value, cType, scratch));
    if (!SQL_SUCCEEDED(rc)) return rc;
    if (target) std::memcpy(target, scratch, static_cast<std::size_t>(size));
    if (indicator) *indicator = size;
    return rc;
}

SQLRETURN Worst(SQLRETURN a, SQLRETURN b) {
    if (a == SQL_ERROR || b == SQL_ERROR) return SQL_ERROR;
    if (a == SQL_SUCCESS_WITH_INFO || b == SQL_SUCCESS_WITH_INFO) return SQL_SUCCESS_WITH_INFO;
    return SQL_SUCCESS;
}

SQLRETURN FillBoundColumns(Statement* stmt) {
    SQLRETURN rc = SQL_SUCCESS;
    for (std::size_t i = 0; i < stmt->columns.size() && i < stmt->columnBindings.size(); ++i) {
        const Binding& b = stmt->columnBindings[i];
        if (!b.bound) continue;
        rc = Worst(rc, PutValue(stmt, i, b.cType, b.target, b.capacity, b.indicator));
    }
    return rc;
}

// ---- parameters ------------------------------------------------------------------

SQLLEN TextBytes(const Binding& b, SQLLEN indicator) {
    if (indicator >= 0) return indicator;
    // SQL_NTS, or no indicator: up to the terminator.
    if (b.cType == SQL_C_WCHAR) {
        const auto* units = static_cast<const SQLWCHAR*>(b.target);
        SQLLEN n = 0;
        while ((b.capacity <= 0 || n * 2 < b.capacity) && units[n] != 0) ++n;
        return n * 2;
    }
    const auto* chars = static_cast<const char*>(b.target);
    return static_cast<SQLLEN>(b.capacity > 0 ? strnlen(chars, static_cast<std::size_t>(b.capacity))
                                              : std::strlen(chars));
}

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
    const SQLLEN indicator = b.indicator ? *b.indicator : SQL_NTS;
    field.nullIndicator = 0;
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
            const std::string from = b.cType == SQL_C_WCHAR ? std::string(kUtf16) : dbc->appCodeSet;
            const std::string to = dbc->charsetIconv.empty() ? dbc->appCodeSet : dbc->charsetIconv;
            const std::optional<std::string> text = dbc->transcoder.Convert(bytes, from, to, false);
            if (!text) {
                stmt->diagnostics.Add("22018", "Parameter " + std::to_string(index + 1) +
                                                   " has characters the connection character set lacks");
                return false;
            }
            if (text->size() > 32765) {
                stmt->diagnostics.Add("22001", "Parameter " + std::to_string(index + 1) + " is too long");
                return false;
            }
            field.data.assign(text->begin(), text->end());
            field.data.push_back('\0');
            // A text for a text parameter keeps its character set; for any
            // other the server converts the characters to the parameter's type.
            if (!IsTextType(BaseType(var))) var.sqlsubtype = 0;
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

void ReleaseStatement(Statement* stmt) {
    ReleaseHandle(stmt);
}

void DropPreparedQueries(Connection* dbc) {
    for (PreparedQuery& query : dbc->preparedQueries) DropHandle(&query.handle);
    dbc->preparedQueries.clear();
}

SQLRETURN Prepare(Statement* stmt, const std::string& sqlUtf8) {
    Connection* dbc = stmt->dbc;
    if (stmt->cursorOpen || stmt->exhausted) {
        stmt->diagnostics.Add("24000", "Invalid cursor state");
        return SQL_ERROR;
    }
    ReleaseHandle(stmt);
    stmt->columns.clear();
    stmt->params.clear();
    stmt->rowCount = -1;
    const std::optional<std::string> sql = dbc->ToConnection(sqlUtf8);
    if (!sql) {
        stmt->diagnostics.Add("22018", "The statement has characters the connection character set lacks");
        return SQL_ERROR;
    }
    if (sql->size() > 65535) {
        stmt->diagnostics.Add("HY090", "The statement is longer than Firebird takes");
        return SQL_ERROR;
    }
    if (TakePreparedQuery(stmt, *sql)) {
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
    bool ok = !isc_dsql_prepare(status, transaction, &stmt->handle, static_cast<unsigned short>(sql->size()),
                                sql->c_str(), static_cast<unsigned short>(dbc->dialect), stmt->Out()) ||
              Fail(stmt, status);
    if (ok && stmt->Out()->sqld > stmt->Out()->sqln) {
        stmt->outArea = NewDescriptorArea(stmt->Out()->sqld);
        ok = !isc_dsql_describe(status, &stmt->handle, 1, stmt->Out()) || Fail(stmt, status);
    }
    if (ok) {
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
    if (!SetParameters(stmt)) return SQL_ERROR;
    const bool query = IsQuery(stmt->statementType);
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
        stmt->cursorOpen = true;
        return SQL_SUCCESS;
    }
    stmt->rowCount = AffectedRows(stmt);
    if (!AutocommitIfIdle(dbc, stmt->diagnostics)) return SQL_ERROR;
    // EXECUTE PROCEDURE's row is in the buffers already: the commit leaves it.
    stmt->singletonPending = singleton;
    return SQL_SUCCESS;
}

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

SQLRETURN NumResultCols(Statement* stmt, SQLSMALLINT* count) {
    if (!stmt->prepared) {
        stmt->diagnostics.Add("HY010", "Function sequence error: no statement prepared");
        return SQL_ERROR;
    }
    const bool rows = IsQuery(stmt->statementType) || stmt->Out()->sqld > 0;
    if (count) *count = rows ? stmt->Out()->sqld : 0;
    return SQL_SUCCESS;
}

SQLRETURN NumParams(Statement* stmt, SQLSMALLINT* count) {
    if (!stmt->prepared) {
        stmt->diagnostics.Add("HY010", "Function sequence error: no statement prepared");
        return SQL_ERROR;
    }
    if (count) *count = stmt->In()->sqld;
    return SQL_SUCCESS;
}

namespace {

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
            return BaseType(var) == fb::kShort ? 4 : BaseType(var) == fb::kLong ? 9 : 18;
        case SQL_REAL:
            return 7;
        case SQL_DOUBLE:
            return 15;
        case SQL_BIT:
            return 1;
        case SQL_TYPE_TIMESTAMP:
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
            const int perChar = dbc->charset == "NONE" ? 1 : MaxBytesPerChar(dbc->charset);
            return static_cast<SQLULEN>(var.sqllen / std::max(perChar, 1));
        }
    }
}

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
    if (digits) {
        *digits = type == SQL_NUMERIC || type == SQL_DECIMAL ? static_cast<SQLSMALLINT>(-var->sqlscale)
                  : type == SQL_TYPE_TIMESTAMP || type == SQL_TYPE_TIME ? 4
                                                                        : 0;
    }
    if (nullable) *nullable = (var->sqltype & 1) ? SQL_NULLABLE : SQL_NO_NULLS;
    return PutApiText(stmt->diagnostics, name, NameOf(stmt, *var));
}

SQLRETURN ColAttribute(Statement* stmt, SQLUSMALLINT column, SQLUSMALLINT field, const ApiOut& text,
                       SQLLEN* number) {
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
            return put(field == SQL_DESC_TYPE && type >= SQL_TYPE_DATE && type <= SQL_TYPE_TIMESTAMP
                           ? SQL_DATETIME
                           : type);
        case SQL_DESC_LENGTH:
        case SQL_COLUMN_LENGTH:
        case SQL_DESC_PRECISION:
        case SQL_COLUMN_PRECISION:
            return put(static_cast<SQLLEN>(size));
        case SQL_DESC_OCTET_LENGTH:
            return put(type == SQL_WCHAR || type == SQL_WVARCHAR ? static_cast<SQLLEN>(size * 2)
                                                                 : var->sqllen);
        case SQL_DESC_DISPLAY_SIZE:
            switch (type) {
                case SQL_NUMERIC:
                case SQL_DECIMAL:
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
            return put(BaseType(*var) == fb::kBlob ? SQL_PRED_CHAR : SQL_PRED_SEARCHABLE);
        case SQL_DESC_NUM_PREC_RADIX:
            return put(type == SQL_NUMERIC || type == SQL_DECIMAL || type == SQL_INTEGER ||
                               type == SQL_SMALLINT || type == SQL_BIGINT
                           ? 10
                       : type == SQL_REAL || type == SQL_DOUBLE ? 2
                                                                : 0);
        case SQL_DESC_UNNAMED:
            return put(var->aliasname_length > 0 ? SQL_NAMED : SQL_UNNAMED);
        default:
            stmt->diagnostics.Add(
                "HYC00", "Optional feature not implemented: column attribute " + std::to_string(field));
            return SQL_ERROR;
    }
}

SQLRETURN BindCol(Statement* stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target, SQLLEN capacity,
                  SQLLEN* indicator) {
    if (column == 0) {
        stmt->diagnostics.Add("HYC00", "Bookmarks are not supported");
        return SQL_ERROR;
    }
    if (stmt->columnBindings.size() < column) stmt->columnBindings.resize(column);
    Binding& b = stmt->columnBindings[column - 1];
    if (!target) {
        b = Binding{};  // unbinds
        return SQL_SUCCESS;
    }
    if (cType != SQL_C_DEFAULT && !IsCharacterCType(cType) && FixedCTypeSize(cType) == 0) {
        stmt->diagnostics.Add("HY003", "Program type out of range or not supported");
        return SQL_ERROR;
    }
    b = Binding{cType, 0, target, capacity, indicator, true};
    return SQL_SUCCESS;
}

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
    if (stmt->paramBindings.size() < number) stmt->paramBindings.resize(number);
    stmt->paramBindings[number - 1] = Binding{cType, sqlType, value, capacity, indicator, true};
    return SQL_SUCCESS;
}

SQLRETURN Fetch(Statement* stmt) {
    if (stmt->rowsFetchedPtr) *stmt->rowsFetchedPtr = 0;
    ResetGetData(stmt);
    stmt->onRow = false;
    if (stmt->singletonPending) {
        stmt->singletonPending = false;
        stmt->exhausted = true;  // the one row: the next fetch finds the end
        stmt->onRow = true;
    } else if (stmt->exhausted) {
        return SQL_NO_DATA;
    } else if (!stmt->cursorOpen) {
        stmt->diagnostics.Add("24000", "Invalid cursor state: no result set");
        return SQL_ERROR;
    } else {
        // Left unset: the call writes it, and clearing it a row showed in long reads.
        ISC_STATUS_ARRAY status;
        bool timedOut = false;
        const ISC_STATUS rc = TimedCall(
            stmt, status, &timedOut, [&] { return isc_dsql_fetch(status, &stmt->handle, 1, stmt->Out()); });
        if (rc == 100) {
            // The end: Firebird's cursor closes now, so an autocommit
            // transaction can end while the application still holds the statement.
            ISC_STATUS_ARRAY ignored = {};
            isc_dsql_free_statement(ignored, &stmt->handle, DSQL_close);
            stmt->cursorOpen = false;
            stmt->exhausted = true;
            if (!AutocommitIfIdle(stmt->dbc, stmt->diagnostics)) return SQL_ERROR;
            return SQL_NO_DATA;
        }
        if (rc != 0) {
            FailCall(stmt, status, timedOut);
            return SQL_ERROR;
        }
        stmt->onRow = true;
    }
    if (stmt->rowsFetchedPtr) *stmt->rowsFetchedPtr = 1;
    const SQLRETURN rc = FillBoundColumns(stmt);
    if (stmt->rowStatusPtr) {
        *stmt->rowStatusPtr = rc == SQL_ERROR               ? SQL_ROW_ERROR
                              : rc == SQL_SUCCESS_WITH_INFO ? SQL_ROW_SUCCESS_WITH_INFO
                                                            : SQL_ROW_SUCCESS;
    }
    return rc;
}

SQLRETURN GetData(Statement* stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target, SQLLEN capacity,
                  SQLLEN* indicator) {
    if (!stmt->onRow) {
        stmt->diagnostics.Add("24000", "Invalid cursor state: not on a row");
        return SQL_ERROR;
    }
    if (column < 1 || column > stmt->columns.size()) {
        stmt->diagnostics.Add("07009", "Invalid descriptor index " + std::to_string(column));
        return SQL_ERROR;
    }
    const std::size_t index = column - 1u;
    if (stmt->getDataColumn != column) {
        stmt->getDataColumn = column;
        stmt->getDataBytes.clear();
        stmt->getDataOffset = 0;
        stmt->getDataDone = false;
    } else if (stmt->getDataDone) {
        return SQL_NO_DATA;
    }
    cType = ResolveCType(stmt, index, cType);
    if (!IsCharacterCType(cType) || IsNull(stmt, index)) {
        const SQLRETURN rc = PutValue(stmt, index, cType, target, capacity, indicator);
        stmt->getDataDone = SQL_SUCCEEDED(rc);
        return rc;
    }
    if (stmt->getDataOffset == 0 && stmt->getDataBytes.empty()) {
        const std::optional<RawValue> value = ValueOf(stmt, index);
        if (!value) return SQL_ERROR;
        std::optional<std::string> form = CharacterForm(stmt, index, *value, cType);
        if (!form) return ReportConversion(stmt, Converted::Unsupported);
        stmt->getDataBytes = std::move(*form);
    }
    bool last = false;
    const SQLRETURN rc =
        PutPiece(stmt, stmt->getDataBytes, &stmt->getDataOffset, cType, target, capacity, indicator, &last);
    stmt->getDataDone = last;
    return rc;
}

SQLRETURN RowCount(Statement* stmt, SQLLEN* count) {
    if (count) *count = stmt->rowCount;
    return SQL_SUCCESS;
}

SQLRETURN CloseCursor(Statement* stmt, bool mustBeOpen) {
    const bool open = stmt->cursorOpen || stmt->exhausted || stmt->singletonPending;
    if (!open) {
        if (!mustBeOpen) return SQL_SUCCESS;
        stmt->diagnostics.Add("24000", "Invalid cursor state: no cursor open");
        return SQL_ERROR;
    }
    if (stmt->cursorOpen && stmt->handle) {
        ISC_STATUS_ARRAY status = {};
        isc_dsql_free_statement(status, &stmt->handle, DSQL_close);
    }
    stmt->cursorOpen = false;
    stmt->exhausted = false;
    stmt->onRow = false;
    stmt->singletonPending = false;
    ResetGetData(stmt);
    return AutocommitIfIdle(stmt->dbc, stmt->diagnostics) ? SQL_SUCCESS : SQL_ERROR;
}

SQLRETURN FreeStmt(Statement* stmt, SQLUSMALLINT option) {
    switch (option) {
        case SQL_CLOSE:
            return CloseCursor(stmt, false);
        case SQL_UNBIND:
            stmt->columnBindings.clear();
            return SQL_SUCCESS;
        case SQL_RESET_PARAMS:
            stmt->paramBindings.clear();
            return SQL_SUCCESS;
        default:
            stmt->diagnostics.Add("HY092", "Invalid option for SQLFreeStmt");
            return SQL_ERROR;
    }
}

SQLRETURN SetStmtAttr(Statement* stmt, SQLINTEGER attribute, SQLPOINTER value) {
    const auto number = static_cast<SQLULEN>(reinterpret_cast<std::uintptr_t>(value));
    switch (attribute) {
        case SQL_ATTR_QUERY_TIMEOUT:
            stmt->queryTimeout = number;
            return SQL_SUCCESS;
        case SQL_ATTR_MAX_LENGTH:
            stmt->maxLength = number;
            return SQL_SUCCESS;
        case SQL_ATTR_CONCURRENCY:
            if (number == SQL_CONCUR_READ_ONLY) return SQL_SUCCESS;
            break;
        case SQL_ATTR_CURSOR_TYPE:
            if (number == SQL_CURSOR_FORWARD_ONLY) return SQL_SUCCESS;
            break;
        case SQL_ATTR_ROW_ARRAY_SIZE:
        case SQL_ROWSET_SIZE:
        case SQL_ATTR_PARAMSET_SIZE:
            if (number == 1) return SQL_SUCCESS;
            break;
        case SQL_ATTR_ROW_BIND_TYPE:
        case SQL_ATTR_PARAM_BIND_TYPE:
            if (number == SQL_BIND_BY_COLUMN) return SQL_SUCCESS;
            break;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            stmt->rowsFetchedPtr = static_cast<SQLULEN*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_STATUS_PTR:
            stmt->rowStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return SQL_SUCCESS;
        case SQL_ATTR_NOSCAN:
        case SQL_ATTR_RETRIEVE_DATA:
        case SQL_ATTR_MAX_ROWS:
        case SQL_ATTR_CURSOR_SCROLLABLE:
        case SQL_ATTR_CURSOR_SENSITIVITY:
            if (number == 0 || attribute == SQL_ATTR_NOSCAN ||
                (attribute == SQL_ATTR_RETRIEVE_DATA && number == SQL_RD_ON))
                return SQL_SUCCESS;
            break;
        default:
            break;
    }
    stmt->diagnostics.Add("HYC00", "Optional feature not implemented: statement attribute " +
                                       std::to_string(attribute) + " = " + std::to_string(number));
    return SQL_ERROR;
}

SQLRETURN GetStmtAttr(Statement* stmt, SQLINTEGER attribute, SQLPOINTER value) {
    auto put = [&](SQLULEN number) {
        if (value) *static_cast<SQLULEN*>(value) = number;
        return SQL_SUCCESS;
    };
    switch (attribute) {
        case SQL_ATTR_QUERY_TIMEOUT:
            return put(stmt->queryTimeout);
        case SQL_ATTR_MAX_LENGTH:
            return put(stmt->maxLength);
        case SQL_ATTR_CONCURRENCY:
            return put(SQL_CONCUR_READ_ONLY);
        case SQL_ATTR_CURSOR_TYPE:
            return put(SQL_CURSOR_FORWARD_ONLY);
        case SQL_ATTR_ROW_ARRAY_SIZE:
        case SQL_ROWSET_SIZE:
        case SQL_ATTR_PARAMSET_SIZE:
            return put(1);
        case SQL_ATTR_ROW_BIND_TYPE:
            return put(SQL_BIND_BY_COLUMN);
        case SQL_ATTR_MAX_ROWS:
        case SQL_ATTR_CURSOR_SCROLLABLE:
            return put(0);
        case SQL_ATTR_ROWS_FETCHED_PTR:
            if (value) *static_cast<SQLULEN**>(value) = stmt->rowsFetchedPtr;
            return SQL_SUCCESS;
        case SQL_ATTR_ROW_STATUS_PTR:
            if (value) *static_cast<SQLUSMALLINT**>(value) = stmt->rowStatusPtr;
            return SQL_SUCCESS;
        default:
            stmt->diagnostics.Add("HYC00", "Optional feature not implemented: statement attribute " +
                                               std::to_string(attribute));
            return SQL_ERROR;
    }
}

SQLRETURN Tables(Statement* stmt, const std::optional<std::string>& table,
                 const std::optional<std::string>& type) {
    // The pattern goes in as a parameter; the type list only picks fixed
    // conditions, so nothing the caller gives becomes statement text.
    std::string condition;
    if (type && !type->empty() && *type != "%") {
        const std::string wanted = *type;
        auto asks = [&](const char* name) { return wanted.find(name) != std::string::npos; };
        std::vector<std::string> kinds;
        if (asks("SYSTEM TABLE")) kinds.push_back("COALESCE(RDB$SYSTEM_FLAG, 0) <> 0");
        std::string rest = wanted;
        for (std::size_t at; (at = rest.find("SYSTEM TABLE")) != std::string::npos;) rest.erase(at, 12);
        if (rest.find("TABLE") != std::string::npos)
            kinds.push_back("(COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL)");
        if (asks("VIEW")) kinds.push_back("(COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NOT NULL)");
        if (kinds.empty()) kinds.push_back("1 = 0");
        condition = " AND (";
        for (std::size_t i = 0; i < kinds.size(); ++i) condition += (i ? " OR " : "") + kinds[i];
        condition += ")";
    }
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
    std::vector<Binding> saved = std::move(stmt->paramBindings);
    SQLLEN length = static_cast<SQLLEN>(stmt->ownParams[0].size());
    stmt->paramBindings = {
        Binding{SQL_C_WCHAR, SQL_WVARCHAR, stmt->ownParams[0].data(), length, &length, true}};
    const SQLRETURN executed = Execute(stmt);
    stmt->paramBindings = std::move(saved);
    return executed;
}

}  // namespace orvet::firebird
