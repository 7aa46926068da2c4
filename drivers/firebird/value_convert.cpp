#include "drivers/firebird/value_convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "drivers/firebird/firebird_types.h"

namespace orvet::firebird {

namespace {

constexpr int kUnixEpochMjd = 40587;  // 1970-01-01 as days since 1858-11-17
constexpr ISC_TIME kTimeUnitsPerSecond = 10000;
constexpr ISC_TIME kTimeUnitsPerDay = 86400 * kTimeUnitsPerSecond;

template <typename T>
bool ReadAs(std::string_view bytes, T* out) {
    if (bytes.size() < sizeof(T)) return false;
    std::memcpy(out, bytes.data(), sizeof(T));
    return true;
}

// Days since 1970-01-01 to a civil date and back (proleptic Gregorian).
void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<std::int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(int year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A number as Firebird holds it: an integer with a decimal scale, or a double.
struct Number {
    bool isInteger = true;
    std::int64_t integer = 0;  // the unscaled digits
    int scale = 0;             // <= 0: integer * 10^scale
    double real = 0;
};

std::int64_t PowerOfTen(int exponent) {
    std::int64_t p = 1;
    for (int i = 0; i < exponent; ++i) p *= 10;
    return p;
}

std::optional<Number> NumberOf(const RawValue& value) {
    Number n;
    n.scale = value.scale < 0 ? value.scale : 0;
    // Firebird scales go down to -18; an int64 holds at most 10^18.
    if (n.scale < -18) return std::nullopt;
    switch (value.sqlType) {
        case fb::kShort: {
            ISC_SHORT v = 0;
            if (!ReadAs(value.bytes, &v)) return std::nullopt;
            n.integer = v;
            return n;
        }
        case fb::kLong: {
            ISC_LONG v = 0;
            if (!ReadAs(value.bytes, &v)) return std::nullopt;
            n.integer = v;
            return n;
        }
        case fb::kInt64: {
            ISC_INT64 v = 0;
            if (!ReadAs(value.bytes, &v)) return std::nullopt;
            n.integer = v;
            return n;
        }
        case fb::kBoolean: {
            unsigned char v = 0;
            if (!ReadAs(value.bytes, &v)) return std::nullopt;
            n.integer = v ? 1 : 0;
            n.scale = 0;
            return n;
        }
        case fb::kFloat: {
            float v = 0;
            if (!ReadAs(value.bytes, &v)) return std::nullopt;
            n.isInteger = false;
            n.real = v;
            return n;
        }
        case fb::kDouble:
        case fb::kDFloat: {
            double v = 0;
            if (!ReadAs(value.bytes, &v)) return std::nullopt;
            n.isInteger = false;
            n.real = v;
            return n;
        }
        default:
            return std::nullopt;
    }
}

double AsDouble(const Number& n) {
    if (!n.isInteger) return n.real;
    return static_cast<double>(n.integer) / static_cast<double>(PowerOfTen(-n.scale));
}

template <typename Target>
Converted StoreInteger(const Number& n, void* target) {
    std::int64_t whole = 0;
    bool fractionLost = false;
    if (n.isInteger) {
        const std::int64_t divisor = PowerOfTen(-n.scale);
        whole = n.integer / divisor;
        fractionLost = n.integer % divisor != 0;
    } else {
        if (!std::isfinite(n.real)) return Converted::OutOfRange;
        const double truncated = std::trunc(n.real);
        if (truncated < -9.2233720368547758e18 || truncated >= 9.2233720368547758e18)
            return Converted::OutOfRange;
        whole = static_cast<std::int64_t>(truncated);
        fractionLost = truncated != n.real;
    }
    if constexpr (std::is_unsigned_v<Target>) {
        if (whole < 0 || static_cast<std::uint64_t>(whole) > std::numeric_limits<Target>::max())
            return Converted::OutOfRange;
    } else {
        if (whole < std::numeric_limits<Target>::min() || whole > std::numeric_limits<Target>::max())
            return Converted::OutOfRange;
    }
    const auto stored = static_cast<Target>(whole);
    std::memcpy(target, &stored, sizeof stored);
    return fractionLost ? Converted::FractionLost : Converted::Ok;
}

Converted StoreNumber(const Number& n, SQLSMALLINT cType, void* target) {
    switch (cType) {
        case SQL_C_SLONG:
        case SQL_C_LONG:
            return StoreInteger<SQLINTEGER>(n, target);
        case SQL_C_ULONG:
            return StoreInteger<SQLUINTEGER>(n, target);
        case SQL_C_SSHORT:
        case SQL_C_SHORT:
            return StoreInteger<SQLSMALLINT>(n, target);
        case SQL_C_USHORT:
            return StoreInteger<SQLUSMALLINT>(n, target);
        case SQL_C_SBIGINT:
            return StoreInteger<SQLBIGINT>(n, target);
        case SQL_C_UBIGINT:
            return StoreInteger<SQLUBIGINT>(n, target);
        case SQL_C_STINYINT:
        case SQL_C_TINYINT:
            return StoreInteger<SQLSCHAR>(n, target);
        case SQL_C_UTINYINT:
            return StoreInteger<SQLCHAR>(n, target);
        case SQL_C_BIT: {
            const double v = AsDouble(n);
            if (v < 0 || v >= 2) return Converted::OutOfRange;
            const SQLCHAR bit = v >= 1 ? 1 : 0;
            std::memcpy(target, &bit, 1);
            return v == 0 || v == 1 ? Converted::Ok : Converted::FractionLost;
        }
        case SQL_C_DOUBLE: {
            const SQLDOUBLE v = AsDouble(n);
            std::memcpy(target, &v, sizeof v);
            return Converted::Ok;
        }
        case SQL_C_FLOAT: {
            const double v = AsDouble(n);
            if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
                return Converted::OutOfRange;
            const auto f = static_cast<SQLREAL>(v);
            std::memcpy(target, &f, sizeof f);
            return Converted::Ok;
        }
        default:
            return Converted::Unsupported;
    }
}

std::optional<SQL_TIMESTAMP_STRUCT> TimestampOf(const RawValue& value) {
    switch (value.sqlType) {
        case fb::kTimestamp: {
            ISC_TIMESTAMP ts{};
            if (!ReadAs(value.bytes, &ts)) return std::nullopt;
            return DecodeTimestamp(ts.timestamp_date, ts.timestamp_time);
        }
        case fb::kDate: {
            ISC_DATE date = 0;
            if (!ReadAs(value.bytes, &date)) return std::nullopt;
            return DecodeTimestamp(date, 0);
        }
        case fb::kTime: {
            ISC_TIME time = 0;
            if (!ReadAs(value.bytes, &time)) return std::nullopt;
            // A time alone stands on 1858-11-17, Firebird's day zero.
            return DecodeTimestamp(0, time);
        }
        default:
            return std::nullopt;
    }
}

Converted StoreTime(const SQL_TIMESTAMP_STRUCT& ts, SQLSMALLINT cType, void* target) {
    switch (cType) {
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP:
            std::memcpy(target, &ts, sizeof ts);
            return Converted::Ok;
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE: {
            const SQL_DATE_STRUCT date{ts.year, ts.month, ts.day};
            std::memcpy(target, &date, sizeof date);
            return ts.hour || ts.minute || ts.second || ts.fraction ? Converted::FractionLost : Converted::Ok;
        }
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME: {
            const SQL_TIME_STRUCT time{ts.hour, ts.minute, ts.second};
            std::memcpy(target, &time, sizeof time);
            return ts.fraction ? Converted::FractionLost : Converted::Ok;
        }
        default:
            return Converted::Unsupported;
    }
}

bool IsTimeCType(SQLSMALLINT cType) {
    switch (cType) {
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP:
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE:
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME:
            return true;
        default:
            return false;
    }
}

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Text to a number: an integer when it has no point or exponent, else a double.
std::optional<Number> ParseNumber(std::string_view text) {
    text = TrimSpaces(text);
    if (text.empty()) return std::nullopt;
    Number n;
    if (text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n.integer);
    if (ec == std::errc() && end == text.data() + text.size()) return n;
    n.isInteger = false;
    auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), n.real);
    if (dec != std::errc() || dend != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string ScaledIntegerText(std::int64_t integer, int scale) {
    const bool negative = integer < 0;
    // Through unsigned: the most negative value has no positive int64.
    std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(integer) : static_cast<std::uint64_t>(integer);
    std::string digits = std::to_string(magnitude);
    const auto places = static_cast<std::size_t>(-scale);
    if (places > 0) {
        if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
        digits.insert(digits.size() - places, 1, '.');
    }
    return negative ? "-" + digits : digits;
}

std::string RealText(double v) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return ec == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

std::string TimestampText(const SQL_TIMESTAMP_STRUCT& ts, short sqlType) {
    char buffer[64];
    if (sqlType == fb::kDate) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", ts.year, ts.month, ts.day);
    } else if (sqlType == fb::kTime) {
        std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", ts.hour, ts.minute, ts.second);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u", ts.year, ts.month, ts.day,
                      ts.hour, ts.minute, ts.second);
    }
    std::string text = buffer;
    if (ts.fraction != 0) {
        // Firebird keeps tenths of milliseconds: four places at most.
        std::snprintf(buffer, sizeof buffer, ".%04u", static_cast<unsigned>(ts.fraction / 100000));
        std::string fraction = buffer;
        while (fraction.back() == '0') fraction.pop_back();
        text += fraction;
    }
    return text;
}

}  // namespace

bool IsTextType(short sqlType) {
    return sqlType == fb::kText || sqlType == fb::kVarying;
}

SQLSMALLINT SqlTypeOf(const RawValue& d, bool wideText) {
    const bool scaled = d.scale < 0 || d.subType == 1 || d.subType == 2;
    const SQLSMALLINT decimalType = d.subType == 2 ? SQL_DECIMAL : SQL_NUMERIC;
    switch (d.sqlType) {
        case fb::kShort:
            return d.scale < 0 ? decimalType : SQL_SMALLINT;
        case fb::kLong:
            // An integral NUMERIC is an integer to the application.
            return scaled && d.scale < 0 ? decimalType : SQL_INTEGER;
        case fb::kInt64:
            return scaled && d.scale < 0 ? decimalType : SQL_BIGINT;
        case fb::kFloat:
            return SQL_REAL;
        case fb::kDouble:
        case fb::kDFloat:
            return SQL_DOUBLE;
        case fb::kTimestamp:
            return SQL_TYPE_TIMESTAMP;
        case fb::kDate:
            return SQL_TYPE_DATE;
        case fb::kTime:
            return SQL_TYPE_TIME;
        case fb::kBoolean:
            return SQL_BIT;
        case fb::kText:
            if ((d.subType & 0xFF) == 1) return SQL_BINARY;
            return wideText ? SQL_WCHAR : SQL_CHAR;
        case fb::kVarying:
            if ((d.subType & 0xFF) == 1) return SQL_VARBINARY;
            return wideText ? SQL_WVARCHAR : SQL_VARCHAR;
        case fb::kBlob:
            if (d.subType != 1) return SQL_LONGVARBINARY;
            return wideText ? SQL_WLONGVARCHAR : SQL_LONGVARCHAR;
        default:
            return SQL_UNKNOWN_TYPE;
    }
}

SQLSMALLINT DefaultCTypeOf(SQLSMALLINT sqlType) {
    switch (sqlType) {
        case SQL_SMALLINT:
            return SQL_C_SSHORT;
        case SQL_INTEGER:
            return SQL_C_SLONG;
        case SQL_BIGINT:
            return SQL_C_SBIGINT;
        case SQL_REAL:
            return SQL_C_FLOAT;
        case SQL_DOUBLE:
            return SQL_C_DOUBLE;
        case SQL_BIT:
            return SQL_C_BIT;
        case SQL_TYPE_TIMESTAMP:
            return SQL_C_TYPE_TIMESTAMP;
        case SQL_TYPE_DATE:
            return SQL_C_TYPE_DATE;
        case SQL_TYPE_TIME:
            return SQL_C_TYPE_TIME;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return SQL_C_BINARY;
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
            return SQL_C_WCHAR;
        default:
            return SQL_C_CHAR;  // NUMERIC and DECIMAL too, exactly as text
    }
}

SQLLEN FixedCTypeSize(SQLSMALLINT cType) {
    switch (cType) {
        case SQL_C_SLONG:
        case SQL_C_LONG:
        case SQL_C_ULONG:
            return sizeof(SQLINTEGER);
        case SQL_C_SSHORT:
        case SQL_C_SHORT:
        case SQL_C_USHORT:
            return sizeof(SQLSMALLINT);
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT:
            return sizeof(SQLBIGINT);
        case SQL_C_STINYINT:
        case SQL_C_TINYINT:
        case SQL_C_UTINYINT:
        case SQL_C_BIT:
            return 1;
        case SQL_C_DOUBLE:
            return sizeof(SQLDOUBLE);
        case SQL_C_FLOAT:
            return sizeof(SQLREAL);
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP:
            return sizeof(SQL_TIMESTAMP_STRUCT);
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE:
            return sizeof(SQL_DATE_STRUCT);
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME:
            return sizeof(SQL_TIME_STRUCT);
        default:
            return 0;
    }
}

Converted ToFixedC(const RawValue& value, SQLSMALLINT cType, void* target) {
    if (IsTimeCType(cType)) {
        std::optional<SQL_TIMESTAMP_STRUCT> ts;
        if (IsTextType(value.sqlType)) {
            ts = ParseTimestamp(value.bytes);
            if (!ts) return Converted::NotANumber;
        } else {
            ts = TimestampOf(value);
            if (!ts) return NumberOf(value) ? Converted::Unsupported : Converted::BadLength;
        }
        return StoreTime(*ts, cType, target);
    }
    if (FixedCTypeSize(cType) == 0) return Converted::Unsupported;
    if (IsTextType(value.sqlType)) {
        const std::optional<Number> parsed = ParseNumber(value.bytes);
        return parsed ? StoreNumber(*parsed, cType, target) : Converted::NotANumber;
    }
    const std::optional<Number> n = NumberOf(value);
    if (!n)
        return TimestampOf(value) || value.sqlType == fb::kBlob ? Converted::Unsupported
                                                                : Converted::BadLength;
    return StoreNumber(*n, cType, target);
}

std::optional<std::string> TextOfValue(const RawValue& value) {
    if (IsTextType(value.sqlType) || value.sqlType == fb::kBlob) return std::nullopt;
    if (const std::optional<Number> n = NumberOf(value)) {
        return n->isInteger ? ScaledIntegerText(n->integer, n->scale) : RealText(n->real);
    }
    if (const std::optional<SQL_TIMESTAMP_STRUCT> ts = TimestampOf(value))
        return TimestampText(*ts, value.sqlType);
    return std::nullopt;
}

SQL_TIMESTAMP_STRUCT DecodeTimestamp(ISC_DATE date, ISC_TIME time) {
    SQL_TIMESTAMP_STRUCT ts{};
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(static_cast<std::int64_t>(date) - kUnixEpochMjd, &year, &month, &day);
    // SQLSMALLINT years: Firebird's own range is 1..9999, a stray value is clamped.
    ts.year = static_cast<SQLSMALLINT>(std::clamp<std::int64_t>(year, -32768, 32767));
    ts.month = static_cast<SQLUSMALLINT>(month);
    ts.day = static_cast<SQLUSMALLINT>(day);
    time %= kTimeUnitsPerDay;
    ts.hour = static_cast<SQLUSMALLINT>(time / (3600 * kTimeUnitsPerSecond));
    ts.minute = static_cast<SQLUSMALLINT>(time / (60 * kTimeUnitsPerSecond) % 60);
    ts.second = static_cast<SQLUSMALLINT>(time / kTimeUnitsPerSecond % 60);
    ts.fraction = static_cast<SQLUINTEGER>(time % kTimeUnitsPerSecond) * 100000u;
    return ts;
}

std::optional<ISC_TIMESTAMP> EncodeTimestamp(const SQL_TIMESTAMP_STRUCT& v) {
    if (v.year < 1 || v.year > 9999 || v.month < 1 || v.month > 12 || v.day < 1 ||
        v.day > DaysInMonth(v.year, v.month) || v.hour > 23 || v.minute > 59 || v.second > 59 ||
        v.fraction > 999999999) {
        return std::nullopt;
    }
    ISC_TIMESTAMP ts{};
    ts.timestamp_date = static_cast<ISC_DATE>(DaysFromCivil(v.year, v.month, v.day) + kUnixEpochMjd);
    ts.timestamp_time =
        (v.hour * 3600u + v.minute * 60u + v.second) * kTimeUnitsPerSecond + v.fraction / 100000u;
    return ts;
}

std::optional<SQL_TIMESTAMP_STRUCT> ParseTimestamp(std::string_view text) {
    text = TrimSpaces(text);
    SQL_TIMESTAMP_STRUCT ts{};
    auto number = [&](std::size_t digits, auto* out) {
        if (text.size() < digits) return false;
        unsigned value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        *out = static_cast<std::remove_reference_t<decltype(*out)>>(value);
        text.remove_prefix(digits);
        return true;
    };
    auto separator = [&](char c) {
        if (text.empty() || text.front() != c) return false;
        text.remove_prefix(1);
        return true;
    };
    if (!number(4, &ts.year) || !separator('-') || !number(2, &ts.month) || !separator('-') ||
        !number(2, &ts.day))
        return std::nullopt;
    if (!text.empty()) {
        if (!separator(' ') && !separator('T')) return std::nullopt;
        if (!number(2, &ts.hour) || !separator(':') || !number(2, &ts.minute)) return std::nullopt;
        if (separator(':') && !number(2, &ts.second)) return std::nullopt;
        if (separator('.')) {
            unsigned scale = 100000000;
            std::size_t digits = 0;
            while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
                if (digits++ < 9) ts.fraction += static_cast<SQLUINTEGER>(text.front() - '0') * scale;
                scale /= 10;
                text.remove_prefix(1);
            }
            if (digits == 0) return std::nullopt;
        }
        if (!text.empty()) return std::nullopt;
    }
    if (!EncodeTimestamp(ts)) return std::nullopt;
    return ts;
}

}  // namespace orvet::firebird
