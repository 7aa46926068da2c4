/*
 * Moves result rows from Firebird into the application's buffers. Fetch advances to a row and
 * fills the columns bound earlier through BindCol; GetData then hands out single columns of that
 * row, in pieces when the buffer is short. Both paths let ValueOf find the raw bytes, which
 * CharacterForm turns into text or plain bytes for PutPiece to copy, or which are converted to a
 * fixed-size C type. Blobs are read on first use and stay cached in the column's field until
 * ResetGetData clears them. GetData needs a Fetch that reached a row.
 */
#include <algorithm>
#include <cstring>

#include "drivers/firebird/driver.h"
#include "drivers/firebird/statement_internal.h"

namespace orvet::firebird {

namespace {

// The code set of a text column's bytes as they arrive.
std::string CodeSetOfColumn(Connection* dbc, const XSQLVAR& var) {
    // The connection's set wins, since Firebird converts text to it before sending.
    if (!dbc->charsetIconv.empty()) return dbc->charsetIconv;
    // The low byte of a text column's subtype is the character set id; the bits above it hold the
    // collation. A subtype of 308 (0x0134) gives id 52, so CP1251.
    const std::string own = IconvNameOfCharsetId(var.sqlsubtype & 0xFF);
    return own.empty() ? dbc->appCodeSet : own;
}

// Reads the whole blob into memory through a handle that lives only during this call. A failure
// gives nullopt, while an empty blob gives an empty string, so the two stay distinct.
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
        // isc_segment is not a failure: the segment was longer than the buffer and the next call
        // delivers more of it. A 40,000-byte segment arrives as 32,768 bytes and then 7,232.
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
    // The nullable flag is stripped here, so the cases below match nullable and non-nullable
    // columns alike.
    RawValue value = DescriptionOf(var);
    const char* data = field.data.data();
    switch (value.sqlType) {
        case fb::kVarying: {
            // A varying value starts with a two-byte length, copied out with memcpy because the
            // buffer need not be aligned for a short.
            short length = 0;
            std::memcpy(&length, data, sizeof length);
            // Keeps the view inside the column's declared size: with sqllen 20, a length of 25
            // becomes 20 and -1 becomes 0.
            length = std::clamp<short>(length, 0, var.sqllen);
            value.bytes = std::string_view(data + sizeof(short), static_cast<std::size_t>(length));
            break;
        }
        case fb::kBlob: {
            // A blob that is both bound and asked for with GetData is read from the server once
            // per row. A failed read leaves the field empty, so a later call tries again.
            if (!field.blob) {
                ISC_QUAD id{};
                std::memcpy(&id, data, sizeof id);
                field.blob = ReadBlob(stmt, id);
                if (!field.blob) return std::nullopt;
            }
            // This view points into the cached blob and is valid until ResetGetData drops it; for
            // the other types it points into field.data.
            value.bytes = *field.blob;
            break;
        }
        default:
            value.bytes = std::string_view(data, static_cast<std::size_t>(var.sqllen));
            break;
    }
    return value;
}

// The indicator counts only when the low bit of sqltype marks the column as nullable.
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
    // Bytes without a character set: a blob whose subtype is not 1 (text), or a text column whose
    // set id is 1, OCTETS in the transcoder's table. They can go to SQL_C_BINARY but not to a
    // character type.
    const bool binaryValue = (value.sqlType == fb::kBlob && value.subType != 1) ||
                             (IsTextType(value.sqlType) && (value.subType & 0xFF) == 1);
    if (cType == SQL_C_BINARY) {
        if (IsTextType(value.sqlType) || value.sqlType == fb::kBlob) return std::string(value.bytes);
        return std::nullopt;
    }
    // The conditional makes a temporary string; binding it to a const reference keeps it alive to
    // the end of the function.
    const std::string& to = cType == SQL_C_WCHAR ? std::string(kUtf16) : dbc->appCodeSet;
    if (binaryValue) return std::nullopt;
    if (IsTextType(value.sqlType) || value.sqlType == fb::kBlob) {
        return dbc->transcoder.Convert(value.bytes, CodeSetOfColumn(dbc, var), to);
    }
    // The remaining types are written out as UTF-8 text first, then converted to the target's
    // encoding.
    const std::optional<std::string> text = TextOfValue(value);
    if (!text) return std::nullopt;
    return dbc->transcoder.Convert(*text, kUtf8, to);
}

// Turns a conversion's outcome into a return code and its SQLSTATE. A lost fraction still counts
// as success, so PutValue goes on to deliver that value.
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

// SQL_C_BINARY belongs here because, like text, it varies in length and can be delivered in
// pieces.
bool IsCharacterCType(SQLSMALLINT cType) {
    return cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY;
}

// Replaces SQL_C_DEFAULT by a concrete type. This has to happen before IsCharacterCType or
// FixedCTypeSize is asked, as their answers choose the path the value takes.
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
    // The length is taken before copying and leaves out the terminator. Ten bytes read as
    // SQL_C_CHAR through a 4-byte buffer report 10, 7, 4 and 1, while 3, 3, 3 and 1 bytes are
    // copied.
    if (indicator) *indicator = static_cast<SQLLEN>(left);
    std::size_t room = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    room = room >= terminator ? room - terminator : 0;
    // An odd capacity must not split a UTF-16 unit: 7 bytes less the terminator leave 5, rounded
    // down to 4.
    if (terminator == 2) room &= ~std::size_t{1};
    const std::size_t copied = std::min(left, room);
    if (target && capacity > 0) {
        std::memcpy(target, bytes.data() + *offset, copied);
        if (terminator && static_cast<std::size_t>(capacity) >= copied + terminator)
            std::memset(static_cast<char*>(target) + copied, 0, terminator);
    }
    *offset += copied;
    *last = copied == left;
    // A capacity of 0 also ends here for a non-empty value: the indicator holds the length,
    // nothing is copied and the offset stays put, so a caller can ask for the size first.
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
        // NULL can only be told through the indicator, so a missing one is an error. The target is
        // not touched in either case.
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
        // The offset is not kept after the call: a bound column that does not fit is cut with
        // 01004, and GetData can still read it from the start.
        std::size_t offset = 0;
        bool last = false;
        return PutPiece(stmt, *form, &offset, cType, target, capacity, indicator, &last);
    }
    const SQLLEN size = FixedCTypeSize(cType);
    if (size == 0) return ReportConversion(stmt, Converted::Unsupported);
    // Converting into scratch first leaves the application's buffer unchanged when the conversion
    // fails, and the memcpy then copes with a target of any alignment.
    alignas(8) char scratch[64] = {};
    const SQLRETURN rc = ReportConversion(stmt, ToFixedC(*value, cType, scratch));
    if (!SQL_SUCCEEDED(rc)) return rc;
    if (target) std::memcpy(target, scratch, static_cast<std::size_t>(size));
    if (indicator) *indicator = size;
    return rc;
}

// A column that fails does not stop the ones after it; the worst result is returned. The loop ends
// at the shorter list, since bindings may exist for columns the result does not have.
SQLRETURN FillBoundColumns(Statement* stmt) {
    SQLRETURN rc = SQL_SUCCESS;
    for (std::size_t i = 0; i < stmt->columns.size() && i < stmt->columnBindings.size(); ++i) {
        const Binding& b = stmt->columnBindings[i];
        if (!b.bound) continue;
        rc = Worst(rc, PutValue(stmt, i, b.cType, b.target, b.capacity, b.indicator));
    }
    return rc;
}

}  // namespace

// Records where Fetch shall put a column; nothing is copied yet, so the buffer and the indicator
// must stay valid for as long as the binding is used. Column n lives in slot n - 1.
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
    // SQL_C_DEFAULT is let through because its real type is worked out at fetch time. A rejected
    // type leaves an earlier binding of the column in place.
    if (cType != SQL_C_DEFAULT && !IsCharacterCType(cType) && FixedCTypeSize(cType) == 0) {
        stmt->diagnostics.Add("HY003", "Program type out of range or not supported");
        return SQL_ERROR;
    }
    b = Binding{cType, 0, target, capacity, indicator, true};
    return SQL_SUCCESS;
}

// Takes a row that is already held, reports the end or a missing cursor, or asks the server for
// the next row. The row count is 0 from the start and becomes 1 only once a row is there.
SQLRETURN Fetch(Statement* stmt) {
    if (stmt->rowsFetchedPtr) *stmt->rowsFetchedPtr = 0;
    // Must come before the new row arrives, or blobs cached for the old row would be returned for
    // the new one.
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
        // The lambda writes the same status array that TimedCall reads to tell a timeout from
        // other failures.
        const ISC_STATUS rc = TimedCall(
            stmt, status, &timedOut, [&] { return isc_dsql_fetch(status, &stmt->handle, 1, stmt->Out()); });
        if (rc == 100) {
            // The end: Firebird's cursor closes now, so an autocommit
            // transaction can end while the application still holds the statement.
            ISC_STATUS_ARRAY ignored = {};
            isc_dsql_free_statement(ignored, &stmt->handle, DSQL_close);
            stmt->cursorOpen = false;
            stmt->exhausted = true;
            // exhausted is already set, so after a failure here the next Fetch returns
            // SQL_NO_DATA, not 24000.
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
    // The row counts as fetched even if a column fails: onRow stays set and GetData can still be
    // used on it.
    const SQLRETURN rc = FillBoundColumns(stmt);
    if (stmt->rowStatusPtr) {
        *stmt->rowStatusPtr = rc == SQL_ERROR               ? SQL_ROW_ERROR
                              : rc == SQL_SUCCESS_WITH_INFO ? SQL_ROW_SUCCESS_WITH_INFO
                                                            : SQL_ROW_SUCCESS;
    }
    return rc;
}

// Continues where the last call for the same column stopped. The state covers one column at a
// time, so reading column 2, then 3, then 2 again starts column 2 from its beginning.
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
    // ResetGetData leaves 0 here, which no valid column equals, so the first call after a fetch
    // starts afresh.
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
        // Fixed-size values and NULL come whole, so one success finishes the column. After an
        // error it can be asked for again, perhaps as another type.
        stmt->getDataDone = SQL_SUCCEEDED(rc);
        return rc;
    }
    // The value is converted once and later calls copy from the result. An empty value succeeds on
    // the first call with a length of 0, and the next call returns SQL_NO_DATA.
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

}  // namespace orvet::firebird
