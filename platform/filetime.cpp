// FILETIME and SYSTEMTIME conversions. The calendar arithmetic is our own, in
// 64 bits over the proleptic Gregorian calendar, so that every FILETIME from 1601
// to 30828 converts; the C library (localtime_r) is asked only for the offsets
// of the process time zone at given instants.
#include "platform/filetime.h"

#include <time.h>

#include <cmath>
#include <limits>
#include <memory>
#include <memory_resource>
#include <unordered_map>

namespace {

constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMillisecondsPerDay = kSecondsPerDay * 1000;
constexpr std::uint64_t kMaxFileTimeTicks = 0x7FFF'FFFF'FFFF'FFFFull;
constexpr WORD kMinSystemYear = 1601;
constexpr WORD kMaxSystemYear = 30827;

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = FloorDiv(year, 400);
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146'097 + static_cast<std::int64_t>(dayOfEra) - 719'468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr CivilDate CivilFromDays(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = FloorDiv(days, 146'097);
    const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

// 0 = Sunday; 1970-01-01 was a Thursday.
constexpr WORD DayOfWeek(std::int64_t daysSince1970) {
    const std::int64_t weekday = (daysSince1970 + 4) % 7;
    return static_cast<WORD>(weekday < 0 ? weekday + 7 : weekday);
}

constexpr std::int64_t kDaysFrom1601To1970 = -DaysFromCivil(1601, 1, 1);
static_assert(kDaysFrom1601To1970 * kSecondsPerDay * 10'000'000 ==
              static_cast<std::int64_t>(kUnixEpochAsFileTime));

constexpr bool IsLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr unsigned DaysInMonth(unsigned year, unsigned month) {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidTimeOfDay(const SYSTEMTIME& st) {
    return st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59 && st.wMilliseconds <= 999;
}

bool IsValidSystemTime(const SYSTEMTIME& st) {
    return st.wYear >= kMinSystemYear && st.wYear <= kMaxSystemYear && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && IsValidTimeOfDay(st);
}

// The caller has validated the fields.
std::uint64_t TicksFromSystemTime(const SYSTEMTIME& st) {
    const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysFrom1601To1970;
    const std::int64_t seconds =
        days * kSecondsPerDay + std::int64_t{st.wHour} * 3600 + std::int64_t{st.wMinute} * 60 + st.wSecond;
    return static_cast<std::uint64_t>((seconds * 1000 + st.wMilliseconds) * kTicksPerMillisecond);
}

// The date fields of the day; the time of day is midnight.
SYSTEMTIME SystemTimeOfDay(std::int64_t daysSince1970) {
    const CivilDate date = CivilFromDays(daysSince1970);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(date.year);
    st.wMonth = static_cast<WORD>(date.month);
    st.wDay = static_cast<WORD>(date.day);
    st.wDayOfWeek = DayOfWeek(daysSince1970);
    return st;
}

// The caller guarantees ticks <= kMaxFileTimeTicks; sub-millisecond ticks are dropped.
SYSTEMTIME SystemTimeFromTicks(std::uint64_t ticks) {
    const auto milliseconds = static_cast<std::int64_t>(ticks) / kTicksPerMillisecond;
    const std::int64_t msOfDay = milliseconds % kMillisecondsPerDay;
    SYSTEMTIME st = SystemTimeOfDay(milliseconds / kMillisecondsPerDay - kDaysFrom1601To1970);
    st.wHour = static_cast<WORD>(msOfDay / 3'600'000);
    st.wMinute = static_cast<WORD>(msOfDay / 60'000 % 60);
    st.wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    st.wMilliseconds = static_cast<WORD>(msOfDay % 1000);
    return st;
}

std::int64_t UnixSecondsFromTicks(std::uint64_t ticks) {
    return FloorDiv(static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpochAsFileTime),
                    static_cast<std::int64_t>(kFileTimeTicksPerSecond));
}

time_t ClampToTimeT(std::int64_t seconds) {
    constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<time_t>::min());
    constexpr auto kMax = static_cast<std::int64_t>(std::numeric_limits<time_t>::max());
    return static_cast<time_t>(seconds < kMin ? kMin : seconds > kMax ? kMax : seconds);
}

// Seconds east of UTC in force at a UTC instant. An instant beyond time_t takes
// the offset of the nearest one it can hold.
std::int64_t ZoneOffsetAt(std::int64_t unixSeconds) {
    const time_t instant = ClampToTimeT(unixSeconds);
    tm parts{};
    if (localtime_r(&instant, &parts) == nullptr) return 0;
    return parts.tm_gmtoff;
}

// The offsets of a ZoneOffsetMemo in an arena: a lookup per sample must not
// cost an allocation. An hour whose first and last second have one offset is
// taken to have it throughout (a zone changes its offset at most once in an
// hour); the instants of any other hour are asked one by one. Each question
// to the C library takes its process-wide zone lock, so reads on several
// threads would otherwise queue there. Started afresh when it grows past a
// bound, so a long read holds no more than a few megabytes.
struct OffsetMemo {
    static constexpr std::int64_t kMixedHour = std::numeric_limits<std::int64_t>::min();
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_map<std::int64_t, std::int64_t> hours{&arena};     // by hour: offset or kMixedHour
    std::pmr::unordered_map<std::int64_t, std::int64_t> instants{&arena};  // seconds of mixed hours
};
constexpr std::size_t kMaxMemoOffsets = std::size_t{1} << 16;
constexpr std::int64_t kSecondsPerHour = 3600;
thread_local std::unique_ptr<OffsetMemo> t_offsetMemo;

std::int64_t UtcOffsetAtUtc(std::int64_t unixSeconds) {
    if (t_offsetMemo == nullptr) return ZoneOffsetAt(unixSeconds);
    if (t_offsetMemo->hours.size() + t_offsetMemo->instants.size() >= kMaxMemoOffsets)
        t_offsetMemo = std::make_unique<OffsetMemo>();
    OffsetMemo& memo = *t_offsetMemo;
    const std::int64_t hour = FloorDiv(unixSeconds, kSecondsPerHour);
    auto [entry, added] = memo.hours.try_emplace(hour, 0);
    if (added) {
        const std::int64_t first = ZoneOffsetAt(hour * kSecondsPerHour);
        const std::int64_t last = ZoneOffsetAt(hour * kSecondsPerHour + kSecondsPerHour - 1);
        entry->second = first == last ? first : OffsetMemo::kMixedHour;
    }
    if (entry->second != OffsetMemo::kMixedHour) return entry->second;
    auto [instant, askedNow] = memo.instants.try_emplace(unixSeconds, 0);
    if (askedNow) instant->second = ZoneOffsetAt(unixSeconds);
    return instant->second;
}

// UTC seconds of a local wall-clock time, the same answer in every call. The
// offsets in force a day either side are the candidates; a candidate fits when
// the zone has that offset at the instant it gives. In a repeated hour both fit
// and the later instant (standard time) is taken; in the gap of a spring-forward
// change none fits and the wall time is read on the clock before the change, so
// 02:30 becomes 03:30 summer time. That is what glibc's mktime with
// tm_isdst = -1 answers for a gap; for a repeated hour its answer follows the
// offset of the previous call, which a server must not depend on.
std::int64_t UtcFromLocalSeconds(std::int64_t local) {
    const std::int64_t before = UtcOffsetAtUtc(local - kSecondsPerDay);
    const std::int64_t after = UtcOffsetAtUtc(local + kSecondsPerDay);
    if (before == after && UtcOffsetAtUtc(local - before) == before) return local - before;  // no change near
    const std::int64_t candidates[] = {before, after, UtcOffsetAtUtc(local - before),
                                       UtcOffsetAtUtc(local - after)};
    bool found = false;
    std::int64_t latest = 0;
    for (const std::int64_t offset : candidates) {
        const std::int64_t utc = local - offset;
        if (UtcOffsetAtUtc(utc) != offset) continue;
        if (!found || utc > latest) latest = utc;
        found = true;
    }
    return found ? latest : local - before;
}

// ticks + offsetSeconds; false when the result leaves the FILETIME range.
bool ShiftTicks(std::uint64_t ticks, std::int64_t offsetSeconds, std::uint64_t* shifted) {
    const std::int64_t delta = offsetSeconds * static_cast<std::int64_t>(kFileTimeTicksPerSecond);
    const auto start = static_cast<std::int64_t>(ticks);  // ticks <= kMaxFileTimeTicks
    if (delta < 0 ? start < -delta : start > static_cast<std::int64_t>(kMaxFileTimeTicks) - delta)
        return false;
    *shifted = static_cast<std::uint64_t>(start + delta);
    return true;
}

bool UtcTicksToLocal(std::uint64_t utc, std::uint64_t* local) {
    if (utc > kMaxFileTimeTicks) return false;
    return ShiftTicks(utc, UtcOffsetAtUtc(UnixSecondsFromTicks(utc)), local);
}

bool LocalTicksToUtc(std::uint64_t local, std::uint64_t* utc) {
    if (local > kMaxFileTimeTicks) return false;
    const std::int64_t localSeconds = UnixSecondsFromTicks(local);
    return ShiftTicks(local, UtcFromLocalSeconds(localSeconds) - localSeconds, utc);
}

// OLE dates: day 0 is 1899-12-30; representable from 100-01-01 to 9999-12-31.
constexpr std::int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);
constexpr std::int64_t kOleMinDay = DaysFromCivil(100, 1, 1) - kOleEpochDays;
constexpr std::int64_t kOleMaxDay = DaysFromCivil(9999, 12, 31) - kOleEpochDays;

// The C runtime's mktime/gmtime range: 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC.
constexpr std::int64_t kCRuntimeMaxTime = (DaysFromCivil(3001, 1, 1)) * kSecondsPerDay - 1;

// The field checks of the ATL CTime constructor (days up to 31, rolled over into
// the next month as mktime does).
bool IsInCTimeFieldRange(const SYSTEMTIME& st) {
    return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= 31 && st.wHour <= 23 &&
           st.wMinute <= 59 && st.wSecond <= 59;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) return FALSE;
    const std::uint64_t ticks = FileTimeToTicks(*fileTime);
    if (ticks > kMaxFileTimeTicks) return FALSE;
    *systemTime = SystemTimeFromTicks(ticks);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    if (systemTime == nullptr || fileTime == nullptr || !IsValidSystemTime(*systemTime)) return FALSE;
    *fileTime = TicksToFileTime(TicksFromSystemTime(*systemTime));
    return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const void* timeZone, const SYSTEMTIME* utc, SYSTEMTIME* local) {
    if (timeZone != nullptr || utc == nullptr || local == nullptr || !IsValidSystemTime(*utc)) return FALSE;
    std::uint64_t localTicks = 0;
    if (!UtcTicksToLocal(TicksFromSystemTime(*utc), &localTicks)) return FALSE;
    *local = SystemTimeFromTicks(localTicks);
    return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const void* timeZone, const SYSTEMTIME* local, SYSTEMTIME* utc) {
    if (timeZone != nullptr || local == nullptr || utc == nullptr || !IsValidSystemTime(*local)) return FALSE;
    std::uint64_t utcTicks = 0;
    if (!LocalTicksToUtc(TicksFromSystemTime(*local), &utcTicks)) return FALSE;
    *utc = SystemTimeFromTicks(utcTicks);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (utc == nullptr || local == nullptr) return FALSE;
    std::uint64_t localTicks = 0;
    if (!UtcTicksToLocal(FileTimeToTicks(*utc), &localTicks)) return FALSE;
    *local = TicksToFileTime(localTicks);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (local == nullptr || utc == nullptr) return FALSE;
    std::uint64_t utcTicks = 0;
    if (!LocalTicksToUtc(FileTimeToTicks(*local), &utcTicks)) return FALSE;
    *utc = TicksToFileTime(utcTicks);
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    const std::uint64_t left = FileTimeToTicks(*a);
    const std::uint64_t right = FileTimeToTicks(*b);
    return left < right ? -1 : left > right ? 1 : 0;
}

HRESULT CoFileTimeNow(FILETIME* now) {
    if (now == nullptr) return E_INVALIDARG;
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    const std::int64_t ticks = static_cast<std::int64_t>(kUnixEpochAsFileTime) +
                               static_cast<std::int64_t>(clock.tv_sec) * 10'000'000 + clock.tv_nsec / 100;
    *now = TicksToFileTime(static_cast<std::uint64_t>(ticks));
    return S_OK;
}

void GetSystemTime(SYSTEMTIME* utc) {
    FILETIME now;
    CoFileTimeNow(&now);
    FileTimeToSystemTime(&now, utc);
}

void GetLocalTime(SYSTEMTIME* local) {
    FILETIME now;
    FILETIME localNow;
    CoFileTimeNow(&now);
    if (!FileTimeToLocalFileTime(&now, &localNow)) localNow = now;
    FileTimeToSystemTime(&localNow, local);
}

INT SystemTimeToVariantTime(const SYSTEMTIME* systemTime, DATE* variantTime) {
    if (systemTime == nullptr || variantTime == nullptr) return FALSE;
    const SYSTEMTIME& st = *systemTime;
    // As OLE does, day 0 and days past the end of the month roll into the
    // neighbouring month; milliseconds are ignored (the date resolves to seconds).
    if (st.wYear < 100 || st.wYear > 9999 || st.wMonth < 1 || st.wMonth > 12 || st.wDay > 31 ||
        st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59)
        return FALSE;
    const std::int64_t day = DaysFromCivil(st.wYear, st.wMonth, 1) + st.wDay - 1 - kOleEpochDays;
    if (day < kOleMinDay || day > kOleMaxDay) return FALSE;
    const double timeOfDay =
        (st.wHour * 3600 + st.wMinute * 60 + st.wSecond) / static_cast<double>(kSecondsPerDay);
    // Before day 0 the fraction still counts forwards from midnight: -1.25 is 1899-12-29 06:00.
    *variantTime = day >= 0 ? static_cast<double>(day) + timeOfDay : static_cast<double>(day) - timeOfDay;
    return TRUE;
}

INT VariantTimeToSystemTime(DATE variantTime, SYSTEMTIME* systemTime) {
    if (systemTime == nullptr || !std::isfinite(variantTime)) return FALSE;
    if (variantTime <= static_cast<double>(kOleMinDay - 1) ||
        variantTime >= static_cast<double>(kOleMaxDay + 1))
        return FALSE;
    const double wholeDays = std::trunc(variantTime);
    auto day = static_cast<std::int64_t>(wholeDays);
    // Rounded to the nearest second; 23:59:59.5 and later belong to the next day.
    auto secondOfDay =
        static_cast<std::int64_t>(std::llround(std::fabs(variantTime - wholeDays) * kSecondsPerDay));
    if (secondOfDay >= kSecondsPerDay) {
        ++day;
        secondOfDay -= kSecondsPerDay;
    }
    if (day < kOleMinDay || day > kOleMaxDay) return FALSE;
    SYSTEMTIME st = SystemTimeOfDay(day + kOleEpochDays);
    st.wHour = static_cast<WORD>(secondOfDay / 3600);
    st.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    st.wSecond = static_cast<WORD>(secondOfDay % 60);
    *systemTime = st;
    return TRUE;
}

bool CRuntimeLocalToUtc(const SYSTEMTIME& local, SYSTEMTIME* utc) {
    if (utc == nullptr) return false;
    std::int64_t instant = 0;  // CTime gives a year before 1900 the time 0
    if (local.wYear >= 1900) {
        if (!IsInCTimeFieldRange(local)) return false;
        const std::int64_t days = DaysFromCivil(local.wYear, local.wMonth, 1) + local.wDay - 1;
        instant = UtcFromLocalSeconds(days * kSecondsPerDay + std::int64_t{local.wHour} * 3600 +
                                      std::int64_t{local.wMinute} * 60 + local.wSecond);
        // The Microsoft C runtime represents no time outside this range.
        if (instant < 0 || instant > kCRuntimeMaxTime) return false;
    }
    // Broken down again as gmtime does, without milliseconds.
    *utc = SystemTimeFromTicks(kUnixEpochAsFileTime +
                               static_cast<std::uint64_t>(instant) * kFileTimeTicksPerSecond);
    return true;
}

ZoneOffsetMemo::ZoneOffsetMemo() : m_outermost(t_offsetMemo == nullptr) {
    if (m_outermost) t_offsetMemo = std::make_unique<OffsetMemo>();
}

ZoneOffsetMemo::~ZoneOffsetMemo() {
    if (m_outermost) t_offsetMemo.reset();
}
