// The Firebird driver's conversions of column values to the C types, its text
// forms and time parsing, and the character-set conversions of texts.
// Input: type, scale, sub-type, C type and code-set selectors, then the value's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "drivers/firebird/firebird_types.h"
#include "drivers/firebird/transcoder.h"
#include "drivers/firebird/value_convert.h"

using namespace orvet::firebird;

namespace {

constexpr short kTypes[] = {fb::kVarying, fb::kText,      fb::kDouble,  fb::kFloat,  fb::kLong,
                            fb::kShort,   fb::kTimestamp, fb::kBlob,    fb::kDFloat, fb::kTime,
                            fb::kDate,    fb::kInt64,     fb::kBoolean, fb::kArray,  fb::kNull};
constexpr SQLSMALLINT kCTypes[] = {
    SQL_C_SLONG,     SQL_C_ULONG,          SQL_C_SSHORT, SQL_C_USHORT,  SQL_C_SBIGINT, SQL_C_UBIGINT,
    SQL_C_STINYINT,  SQL_C_UTINYINT,       SQL_C_BIT,    SQL_C_DOUBLE,  SQL_C_FLOAT,   SQL_C_TYPE_DATE,
    SQL_C_TYPE_TIME, SQL_C_TYPE_TIMESTAMP, SQL_C_CHAR,   SQL_C_NUMERIC, SQL_C_DEFAULT};
constexpr const char* kCodeSets[] = {"CP1251", "UTF-8", "ASCII", "KOI8-R", "UTF-16LE"};

bool SameTimestamp(const SQL_TIMESTAMP_STRUCT& a, const SQL_TIMESTAMP_STRUCT& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.fraction / 100000 == b.fraction / 100000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    RawValue value;
    value.sqlType = kTypes[data[0] % std::size(kTypes)];
    value.scale = static_cast<short>(static_cast<std::int8_t>(data[1]));
    value.subType = data[2];
    const SQLSMALLINT cType = kCTypes[data[3] % std::size(kCTypes)];
    const char* codeSet = kCodeSets[data[4] % std::size(kCodeSets)];
    value.bytes = std::string_view(reinterpret_cast<const char*>(data + 5), size - 5);

    alignas(8) unsigned char target[64];
    std::memset(target, 0xAB, sizeof target);
    const Converted converted = ToFixedC(value, cType, target);
    if (converted == Converted::Ok && cType == SQL_C_TYPE_TIMESTAMP) {
        SQL_TIMESTAMP_STRUCT ts;
        std::memcpy(&ts, target, sizeof ts);
        // A time that encodes comes back the same (to Firebird's 1/10000 s).
        if (const auto encoded = EncodeTimestamp(ts)) {
            if (!SameTimestamp(DecodeTimestamp(encoded->timestamp_date, encoded->timestamp_time), ts))
                std::abort();
        }
    }
    (void)SqlTypeOf(value, data[2] & 1);
    (void)DefaultCTypeOf(static_cast<SQLSMALLINT>(data[3]) - 10);
    if (const auto text = TextOfValue(value)) {
        // Every text form of a number or time is plain ASCII.
        for (char c : *text)
            if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    }
    (void)ParseTimestamp(value.bytes);

    static Transcoder transcoder;
    const auto wide = transcoder.Convert(value.bytes, codeSet, kUtf16);
    if (wide && std::string_view(codeSet) != kUtf16 && wide->size() % 2 != 0) std::abort();
    (void)transcoder.Convert(value.bytes, codeSet, "ANSI_X3.4-1968");
    (void)transcoder.Convert(value.bytes, kUtf8, codeSet, false);
    return 0;
}
