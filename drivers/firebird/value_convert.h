// Firebird column values (the bytes of an XSQLVAR) to the C types of ODBC,
// and the parameter values the driver sends back. No handles, no I/O: the
// statement code gives each value's bytes and its description.
#pragma once

#include <ibase.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvet::firebird {

// One value as Firebird described and delivered it. For VARCHAR `bytes` is
// the text after the length word, for BLOB the whole blob's content.
struct RawValue {
    short sqlType = 0;  // without the nullable bit
    short scale = 0;
    short subType = 0;
    std::string_view bytes;
};

// How a conversion went, in the terms of ODBC's SQLSTATEs.
enum class Converted {
    Ok,
    FractionLost,  // 01S07: digits after the point dropped
    Unsupported,   // 07006: no conversion between these types
    OutOfRange,    // 22003: the number does not fit the C type
    NotANumber,    // 22018: text that is no number or time
    BadLength,     // the value's bytes are shorter than its type
};

[[nodiscard]] bool IsTextType(short sqlType);
// The ODBC SQL type Firebird's type maps to; texts are wide (the driver
// converts them) unless the character set has no known code set.
SQLSMALLINT SqlTypeOf(const RawValue& description, bool wideText);
// SQL_C_DEFAULT's meaning for a column of that SQL type.
SQLSMALLINT DefaultCTypeOf(SQLSMALLINT sqlType);
// Octets a fixed-size C type needs, or 0 for character and binary types.
SQLLEN FixedCTypeSize(SQLSMALLINT cType);

// A value to a fixed-size C type (numbers, times, bits). Text values are
// parsed; texts go to SQL_C_CHAR/WCHAR through TextOfValue instead.
[[nodiscard]] Converted ToFixedC(const RawValue& value, SQLSMALLINT cType, void* target);

// The text form (UTF-8) of a value that is not itself text: "-12.3400",
// "2024-03-15 10:00:00.5", "1". nullopt for text and blob values.
std::optional<std::string> TextOfValue(const RawValue& value);

// ---- times -----------------------------------------------------------------

SQL_TIMESTAMP_STRUCT DecodeTimestamp(ISC_DATE date, ISC_TIME time);
// nullopt when a field is out of its range (month 13, 31 April, second 61).
std::optional<ISC_TIMESTAMP> EncodeTimestamp(const SQL_TIMESTAMP_STRUCT& value);
// "yyyy-mm-dd[ hh:mm[:ss[.fffffffff]]]"
std::optional<SQL_TIMESTAMP_STRUCT> ParseTimestamp(std::string_view text);

}  // namespace orvet::firebird
