// FILETIME and SYSTEMTIME with the conversions of the Windows API.
// "Local time" is the process time zone (TZ, /etc/localtime) through the C library.
#pragma once

#include <cstdint>

#include "platform/types.h"

// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};

struct SYSTEMTIME {
    WORD wYear = 0;
    WORD wMonth = 0;      // 1..12
    WORD wDayOfWeek = 0;  // 0 = Sunday
    WORD wDay = 0;
    WORD wHour = 0;
    WORD wMinute = 0;
    WORD wSecond = 0;
    WORD wMilliseconds = 0;
};

using DATE = double;  // OLE automation date: days since 1899-12-30

inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;
// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ull;

constexpr std::uint64_t FileTimeToTicks(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME TicksToFileTime(std::uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}
constexpr bool operator==(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// As documented for Win32: FALSE for a FILETIME at or beyond 0x8000000000000000
// or a SYSTEMTIME with a field out of range (years 1601..30827; wDayOfWeek ignored
// on input, computed on output).
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// UTC -> local and local -> UTC with the zone rules in force at that instant.
// The time-zone argument must be null (the current zone), as the system uses it;
// any other gives FALSE. A local time in a repeated hour is taken as standard
// time (the later instant); one in the gap of a spring-forward change is read on
// the clock before the change (02:30 becomes 03:30 summer time). FALSE when the
// result falls outside the FILETIME range.
BOOL SystemTimeToTzSpecificLocalTime(const void* timeZone, const SYSTEMTIME* utc, SYSTEMTIME* local);
BOOL TzSpecificLocalTimeToSystemTime(const void* timeZone, const SYSTEMTIME* local, SYSTEMTIME* utc);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// -1, 0, 1 by the 64-bit values.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Current time, UTC.
HRESULT CoFileTimeNow(FILETIME* now);
void GetSystemTime(SYSTEMTIME* utc);
void GetLocalTime(SYSTEMTIME* local);

// OLE date conversions; 0 (FALSE) on failure (years 100..9999).
INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* variantTime);
INT VariantTimeToSystemTime(DATE variantTime, SYSTEMTIME* systemTime);

// The C runtime's outbound path (ATL CTime from a SYSTEMTIME with nDST = -1, then
// CTime::GetGmtTm): the local wall-clock fields go through mktime with daylight
// saving to be determined and come back through gmtime. A year before 1900 gives
// 1970-01-01 00:00:00 UTC. Returns false where mktime or gmtime fail (a time the
// C runtime cannot represent). Milliseconds of the result are 0.
// The zone step is that of TzSpecificLocalTimeToSystemTime, so a repeated hour
// resolves the same way in every call; false for fields the CTime constructor
// rejects (days up to 31 roll over into the next month) and for results before
// 1970-01-01 00:00:00 or after 3000-12-31 23:59:59 UTC, as the Microsoft C runtime.
bool CRuntimeLocalToUtc(const SYSTEMTIME& local, SYSTEMTIME* utc);

// While one lives on a thread, the zone offsets that thread looks up are asked
// of the C library once each: a history read converts the same instants several
// times, and the library's lookup costs more than the rest of a conversion. The
// process zone must not change meanwhile. A nested one leaves the outer one's.
class ZoneOffsetMemo {
public:
    ZoneOffsetMemo();
    ~ZoneOffsetMemo();
    ZoneOffsetMemo(const ZoneOffsetMemo&) = delete;
    ZoneOffsetMemo& operator=(const ZoneOffsetMemo&) = delete;

private:
    bool m_outermost;
};
