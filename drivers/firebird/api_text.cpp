/*
 * Carries text across the ODBC boundary in both directions. Arguments arrive as ANSI or UTF-16 and
 * become UTF-8; results leave as UTF-8 and are converted into the caller's buffer with a
 * terminator. Lengths are counted in units, one byte for ANSI and two for wide text, and turned
 * into bytes only where the call reports bytes.
 */
#include <cstring>

#include "drivers/firebird/driver.h"

namespace orvet::firebird {

namespace {

std::size_t UnitsOf(const ApiText& text) {
    // A negative length other than SQL_NTS counts as empty text, so the cast cannot turn it into a
    // huge size.
    if (text.length != SQL_NTS) return text.length < 0 ? 0 : static_cast<std::size_t>(text.length);
    std::size_t n = 0;
    if (text.wide) {
        const auto* units = static_cast<const SQLWCHAR*>(text.data);
        while (units[n] != 0) ++n;
    } else {
        n = std::strlen(static_cast<const char*>(text.data));
    }
    return n;
}

void PutLength(const ApiOut& out, SQLINTEGER value) {
    if (!out.length) return;
    if (out.lengthIsInteger) {
        *static_cast<SQLINTEGER*>(out.length) = value;
    } else {
        *static_cast<SQLSMALLINT*>(out.length) = static_cast<SQLSMALLINT>(std::min<SQLINTEGER>(value, 32767));
    }
}

}  // namespace

std::optional<std::string> ApiTextToUtf8(Connection* dbc, const ApiText& text) {
    if (!text.data) return std::string();
    const std::size_t units = UnitsOf(text);
    thread_local Transcoder spare;  // before a connection exists
    Transcoder& transcoder = dbc ? dbc->transcoder : spare;
    if (text.wide)
        return transcoder.Convert({static_cast<const char*>(text.data), units * 2}, kUtf16, kUtf8, false);
    const std::string codeSet = dbc && !dbc->appCodeSet.empty() ? dbc->appCodeSet : ApplicationCodeSet();
    return transcoder.Convert({static_cast<const char*>(text.data), units}, codeSet, kUtf8, false);
}

SQLRETURN PutApiText(Diagnostics& diagnostics, const ApiOut& out, std::string_view utf8) {
    thread_local Transcoder transcoder;
    const std::string codeSet = out.wide ? std::string(kUtf16) : ApplicationCodeSet();
    const std::string converted = transcoder.Convert(utf8, kUtf8, codeSet).value_or("?");
    const std::size_t unit = out.wide ? 2 : 1;
    const auto units = static_cast<SQLINTEGER>(converted.size() / unit);
    // Reported before any copying, so a caller with no buffer, or one too small, still learns the
    // full length.
    PutLength(out, out.lengthInBytes ? units * static_cast<SQLINTEGER>(unit) : units);
    if (!out.buffer || out.capacity <= 0) return SQL_SUCCESS;
    const std::size_t room = static_cast<std::size_t>(out.capacity) / unit;  // units, with the terminator
    if (room == 0) {
        diagnostics.Add("01004", "String data, right truncated");
        return SQL_SUCCESS_WITH_INFO;
    }
    // One unit is kept for the terminator: a wide buffer of 10 bytes has room for 5 units, so at
    // most 4 are copied.
    const std::size_t copied = std::min(converted.size() / unit, room - 1);
    std::memcpy(out.buffer, converted.data(), copied * unit);
    std::memset(static_cast<char*>(out.buffer) + copied * unit, 0, unit);
    if (copied * unit < converted.size()) {
        diagnostics.Add("01004", "String data, right truncated");
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

}  // namespace orvet::firebird
