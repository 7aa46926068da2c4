// FILETIME/SYSTEMTIME conversions against known values, in a zone with daylight
// saving (Europe/Berlin) and one without (Asia/Novosibirsk, +07 since 2016-07-24).
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/filetime.h"

namespace {

struct Fields {
    int year, month, day, hour, minute, second, milliseconds;
};

SYSTEMTIME MakeSystemTime(const Fields& f) {
    SYSTEMTIME st;
    st.wYear = static_cast<WORD>(f.year);
    st.wMonth = static_cast<WORD>(f.month);
    st.wDay = static_cast<WORD>(f.day);
    st.wHour = static_cast<WORD>(f.hour);
    st.wMinute = static_cast<WORD>(f.minute);
    st.wSecond = static_cast<WORD>(f.second);
    st.wMilliseconds = static_cast<WORD>(f.milliseconds);
    return st;
}

std::string Show(const SYSTEMTIME& st) {
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", st.wYear, st.wMonth,
                  st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
    return text;
}

// The expected text of a time, with its day of the week.
std::string Show(const Fields& f, int dayOfWeek) {
    SYSTEMTIME st = MakeSystemTime(f);
    st.wDayOfWeek = static_cast<WORD>(dayOfWeek);
    return Show(st);
}

std::uint64_t TicksOf(const Fields& f) {
    const SYSTEMTIME st = MakeSystemTime(f);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << Show(st);
    return FileTimeToTicks(ft);
}

// Puts the process in a time zone for the life of a test.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> m_old;
};

constexpr const char* kBerlin = "Europe/Berlin";
constexpr const char* kNovosibirsk = "Asia/Novosibirsk";

// Without the zone files glibc silently falls back to UTC, which would make the
// zone tests pass or fail for the wrong reason.
bool ZoneInstalled(const char* zone) {
    return access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) == 0;
}
#define REQUIRE_ZONE(zone) \
    ASSERT_TRUE(ZoneInstalled(zone)) << (zone) << " is missing: install the tzdata package"

// ---------------------------------------------------------------- calendar

struct KnownTime {
    Fields fields;
    std::uint64_t ticks;
    int dayOfWeek;
};

// Ticks computed independently (Python's datetime, proleptic Gregorian).
const KnownTime kKnownTimes[] = {
    {{1601, 1, 1, 0, 0, 0, 0}, 0, 1},
    {{1601, 1, 1, 0, 0, 0, 1}, 10'000, 1},
    {{1900, 3, 1, 0, 0, 0, 0}, 94'405'824'000'000'000, 4},
    {{1970, 1, 1, 0, 0, 0, 0}, kUnixEpochAsFileTime, 4},
    {{2000, 1, 1, 0, 0, 0, 0}, 125'911'584'000'000'000, 6},
    {{2024, 2, 29, 12, 34, 56, 789}, 133'536'836'967'890'000, 4},
    {{9999, 12, 31, 23, 59, 59, 999}, 2'650'467'743'999'990'000, 5},
};

TEST(FileTimeCalendar, KnownTimesConvertBothWays) {
    for (const KnownTime& known : kKnownTimes) {
        SYSTEMTIME input = MakeSystemTime(known.fields);
        input.wDayOfWeek = 3;  // ignored on input
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&input, &ft)) << Show(input);
        EXPECT_EQ(FileTimeToTicks(ft), known.ticks) << Show(input);

        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(Show(back), Show(known.fields, known.dayOfWeek));
    }
}

TEST(FileTimeCalendar, LastFileTimeAndSubMillisecondTicks) {
    SYSTEMTIME st;
    const FILETIME last = TicksToFileTime(0x7FFF'FFFF'FFFF'FFFFull);
    ASSERT_TRUE(FileTimeToSystemTime(&last, &st));
    EXPECT_EQ(Show(st), Show(Fields{30828, 9, 14, 2, 48, 5, 477}, 4));

    // Ticks below a millisecond are dropped, not rounded.
    const FILETIME almost = TicksToFileTime(kUnixEpochAsFileTime + 9'999);
    ASSERT_TRUE(FileTimeToSystemTime(&almost, &st));
    EXPECT_EQ(Show(st), Show(Fields{1970, 1, 1, 0, 0, 0, 0}, 4));
}

TEST(FileTimeCalendar, HighBitFileTimesFail) {
    for (const std::uint64_t ticks : {0x8000'0000'0000'0000ull, 0xFFFF'FFFF'FFFF'FFFFull}) {
        const FILETIME ft = TicksToFileTime(ticks);
        SYSTEMTIME st = MakeSystemTime({2000, 1, 1, 0, 0, 0, 0});
        FILETIME out;
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st)) << std::hex << ticks;
        EXPECT_FALSE(FileTimeToLocalFileTime(&ft, &out)) << std::hex << ticks;
        EXPECT_FALSE(LocalFileTimeToFileTime(&ft, &out)) << std::hex << ticks;
    }
}

TEST(FileTimeCalendar, FieldsOutOfRangeFail) {
    const Fields kInvalid[] = {
        {2024, 0, 1, 0, 0, 0, 0},  {2024, 13, 1, 0, 0, 0, 0},   {2024, 1, 0, 0, 0, 0, 0},
        {2024, 4, 31, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0},   {1900, 2, 29, 0, 0, 0, 0},
        {2100, 2, 29, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0},   {2024, 1, 1, 0, 60, 0, 0},
        {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000}, {1600, 12, 31, 23, 59, 59, 999},
        {30828, 1, 1, 0, 0, 0, 0},
    };
    for (const Fields& f : kInvalid) {
        const SYSTEMTIME st = MakeSystemTime(f);
        FILETIME ft = TicksToFileTime(42);
        SYSTEMTIME out;
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Show(st);
        EXPECT_EQ(FileTimeToTicks(ft), 42u) << "output written on failure: " << Show(st);
        EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &st, &out)) << Show(st);
        EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &st, &out)) << Show(st);
    }
    const SYSTEMTIME leapDay = MakeSystemTime({2000, 2, 29, 0, 0, 0, 0});
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leapDay, &ft));
}

TEST(FileTimeCalendar, CompareFileTimeUsesAllSixtyFourBits) {
    struct Case {
        std::uint64_t a, b;
        LONG expected;
    };
    const Case kCases[] = {
        {0, 1, -1},
        {5, 5, 0},
        {0x1'0000'0000ull, 0x0'FFFF'FFFFull, 1},  // high word decides
        {0x0'8000'0000ull, 0x0'7FFF'FFFFull, 1},  // low word compares unsigned
        {0x7FFF'FFFF'FFFF'FFFFull, 0x8000'0000'0000'0000ull, -1},
    };
    for (const Case& c : kCases) {
        const FILETIME a = TicksToFileTime(c.a);
        const FILETIME b = TicksToFileTime(c.b);
        EXPECT_EQ(CompareFileTime(&a, &b), c.expected) << std::hex << c.a << " vs " << c.b;
        EXPECT_EQ(CompareFileTime(&b, &a), -c.expected) << std::hex << c.b << " vs " << c.a;
    }
}

TEST(FileTimeCalendar, NowMatchesTheSystemClock) {
    FILETIME now;
    ASSERT_EQ(CoFileTimeNow(&now), S_OK);
    const auto unixNow = static_cast<std::int64_t>(time(nullptr));
    const auto seconds =
        static_cast<std::int64_t>((FileTimeToTicks(now) - kUnixEpochAsFileTime) / 10'000'000);
    EXPECT_LE(std::llabs(seconds - unixNow), 2);

    ZoneScope zone(kNovosibirsk);
    REQUIRE_ZONE(kNovosibirsk);
    SYSTEMTIME utc;
    SYSTEMTIME local;
    GetSystemTime(&utc);
    GetLocalTime(&local);
    FILETIME utcFt;
    FILETIME localFt;
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &utcFt));
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localFt));
    const auto offset =
        static_cast<std::int64_t>(FileTimeToTicks(localFt) - FileTimeToTicks(utcFt)) / 10'000'000;
    EXPECT_NEAR(static_cast<double>(offset), 7 * 3600.0, 2.0);
}

// ------------------------------------------------------------- zone offsets

struct ZoneCase {
    const char* zone;
    Fields utc;
    Fields local;
};

// UTC and local times that map onto each other one to one; times before 1970
// and far in the future take the zone's rules of that instant.
const ZoneCase kUnambiguous[] = {
    {kBerlin, {2024, 1, 15, 12, 0, 0, 250}, {2024, 1, 15, 13, 0, 0, 250}},
    {kBerlin, {2024, 7, 15, 12, 0, 0, 0}, {2024, 7, 15, 14, 0, 0, 0}},
    // Spring forward on 2024-03-31 at 01:00 UTC.
    {kBerlin, {2024, 3, 31, 0, 59, 59, 999}, {2024, 3, 31, 1, 59, 59, 999}},
    {kBerlin, {2024, 3, 31, 1, 0, 0, 0}, {2024, 3, 31, 3, 0, 0, 0}},
    // Fall back on 2024-10-27 at 01:00 UTC (the instants outside the repeated hour).
    {kBerlin, {2024, 10, 26, 23, 59, 59, 0}, {2024, 10, 27, 1, 59, 59, 0}},
    {kBerlin, {2024, 10, 27, 2, 0, 0, 0}, {2024, 10, 27, 3, 0, 0, 0}},
    {kBerlin, {1945, 6, 1, 12, 0, 0, 0}, {1945, 6, 1, 15, 0, 0, 0}},  // double summer time
    {kBerlin, {1950, 7, 1, 12, 0, 0, 0}, {1950, 7, 1, 13, 0, 0, 0}},  // no summer time then
    {kBerlin, {1969, 12, 31, 23, 0, 0, 0}, {1970, 1, 1, 0, 0, 0, 0}},
    {kBerlin, {1970, 1, 1, 0, 0, 0, 0}, {1970, 1, 1, 1, 0, 0, 0}},
    {kBerlin, {1601, 1, 1, 0, 0, 0, 0}, {1601, 1, 1, 0, 53, 28, 0}},  // local mean time
    {kBerlin, {30000, 7, 1, 12, 0, 0, 0}, {30000, 7, 1, 14, 0, 0, 0}},
    {kNovosibirsk, {2024, 1, 15, 12, 0, 0, 0}, {2024, 1, 15, 19, 0, 0, 0}},
    {kNovosibirsk, {2024, 7, 15, 20, 30, 0, 0}, {2024, 7, 16, 3, 30, 0, 0}},
    {kNovosibirsk, {2024, 12, 31, 17, 0, 0, 0}, {2025, 1, 1, 0, 0, 0, 0}},
    {kNovosibirsk, {2015, 1, 15, 12, 0, 0, 0}, {2015, 1, 15, 18, 0, 0, 0}},  // +06 from 2014 to 2016
    {kNovosibirsk, {1601, 1, 1, 0, 0, 0, 0}, {1601, 1, 1, 5, 31, 40, 0}},
};

TEST(ZoneConversion, UtcAndLocalMapOntoEachOther) {
    for (const ZoneCase& c : kUnambiguous) {
        ZoneScope zone(c.zone);
        REQUIRE_ZONE(c.zone);
        const SYSTEMTIME utc = MakeSystemTime(c.utc);
        SYSTEMTIME local;
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) << c.zone << " " << Show(utc);
        FILETIME expectedLocal;
        ASSERT_TRUE(SystemTimeToFileTime(&local, &expectedLocal));
        EXPECT_EQ(FileTimeToTicks(expectedLocal), TicksOf(c.local))
            << c.zone << " " << Show(utc) << " -> " << Show(local);

        const SYSTEMTIME localIn = MakeSystemTime(c.local);
        SYSTEMTIME utcOut;
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &localIn, &utcOut))
            << c.zone << " " << Show(localIn);
        FILETIME utcFt;
        ASSERT_TRUE(SystemTimeToFileTime(&utcOut, &utcFt));
        EXPECT_EQ(FileTimeToTicks(utcFt), TicksOf(c.utc))
            << c.zone << " " << Show(localIn) << " -> " << Show(utcOut);

        // The FILETIME forms agree with the SYSTEMTIME forms.
        const FILETIME utcTicks = TicksToFileTime(TicksOf(c.utc));
        FILETIME localFt;
        ASSERT_TRUE(FileTimeToLocalFileTime(&utcTicks, &localFt));
        EXPECT_EQ(FileTimeToTicks(localFt), TicksOf(c.local)) << c.zone << " " << Show(utc);
        FILETIME backFt;
        ASSERT_TRUE(LocalFileTimeToFileTime(&localFt, &backFt));
        EXPECT_EQ(FileTimeToTicks(backFt), TicksOf(c.utc)) << c.zone << " " << Show(utc);
    }
}

TEST(ZoneConversion, OutputCarriesTheDayOfWeek) {
    ZoneScope zone(kNovosibirsk);
    REQUIRE_ZONE(kNovosibirsk);
    const SYSTEMTIME utc = MakeSystemTime({2024, 12, 31, 17, 0, 0, 0});  // a Tuesday in UTC
    SYSTEMTIME local;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    EXPECT_EQ(Show(local), Show(Fields{2025, 1, 1, 0, 0, 0, 0}, 3));
}

// Both passes of the repeated hour come from distinct UTC instants.
TEST(ZoneConversion, UtcInTheRepeatedHour) {
    ZoneScope zone(kBerlin);
    REQUIRE_ZONE(kBerlin);
    for (const auto& [utcFields, localFields] :
         {std::pair{Fields{2024, 10, 27, 0, 30, 0, 0}, Fields{2024, 10, 27, 2, 30, 0, 0}},
          std::pair{Fields{2024, 10, 27, 1, 30, 0, 0}, Fields{2024, 10, 27, 2, 30, 0, 0}},
          std::pair{Fields{2024, 10, 27, 1, 0, 0, 0}, Fields{2024, 10, 27, 2, 0, 0, 0}}}) {
        const FILETIME utc = TicksToFileTime(TicksOf(utcFields));
        FILETIME local;
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        EXPECT_EQ(FileTimeToTicks(local), TicksOf(localFields));
    }
}

// Local times that are not one instant: the repeated hour is read as standard
// time, the skipped hour on the clock before the change.
TEST(ZoneConversion, RepeatedAndSkippedLocalHours) {
    struct Case {
        Fields local;
        Fields utc;
    };
    const Case kCases[] = {
        {{2024, 10, 27, 2, 30, 0, 0}, {2024, 10, 27, 1, 30, 0, 0}},  // repeated: CET, the later instant
        {{2024, 10, 27, 2, 0, 0, 0}, {2024, 10, 27, 1, 0, 0, 0}},
        {{2024, 10, 27, 2, 59, 59, 0}, {2024, 10, 27, 1, 59, 59, 0}},
        {{2024, 3, 31, 2, 30, 0, 0}, {2024, 3, 31, 1, 30, 0, 0}},  // skipped: read as CET, is 03:30 CEST
        {{2024, 3, 31, 2, 0, 0, 0}, {2024, 3, 31, 1, 0, 0, 0}},
        {{1945, 9, 24, 2, 30, 0, 0}, {1945, 9, 24, 0, 30, 0, 0}},  // repeated: CEMT to CEST
    };
    ZoneScope zone(kBerlin);
    REQUIRE_ZONE(kBerlin);
    for (const Case& c : kCases) {
        // A summer time converted first must not change the answer.
        for (const Fields& primer : {Fields{2024, 7, 1, 12, 0, 0, 0}, Fields{2024, 1, 1, 12, 0, 0, 0}}) {
            const SYSTEMTIME primerSt = MakeSystemTime(primer);
            SYSTEMTIME ignored;
            ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &primerSt, &ignored));
            ASSERT_TRUE(CRuntimeLocalToUtc(primerSt, &ignored));

            const SYSTEMTIME local = MakeSystemTime(c.local);
            SYSTEMTIME utc;
            ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) << Show(local);
            FILETIME ft;
            ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
            EXPECT_EQ(FileTimeToTicks(ft), TicksOf(c.utc)) << Show(local) << " -> " << Show(utc);

            // The C runtime path resolves the same way (it knows no time before 1970).
            SYSTEMTIME runtimeUtc;
            ASSERT_EQ(CRuntimeLocalToUtc(local, &runtimeUtc), local.wYear >= 1970) << Show(local);
            if (local.wYear < 1970) continue;
            utc.wMilliseconds = 0;
            EXPECT_EQ(Show(runtimeUtc), Show(utc)) << Show(local);
        }
    }
}

// One time converted both ways and on the C runtime path.
std::string ConversionsOf(std::uint64_t ticks) {
    const FILETIME given = TicksToFileTime(ticks);
    FILETIME local{}, utc{};
    SYSTEMTIME st{}, runtimeUtc{};
    const bool toLocal = FileTimeToLocalFileTime(&given, &local);
    const bool toUtc = LocalFileTimeToFileTime(&given, &utc);
    const bool runtime = FileTimeToSystemTime(&given, &st) && CRuntimeLocalToUtc(st, &runtimeUtc);
    return std::to_string(toLocal) + std::to_string(FileTimeToTicks(local)) + " " + std::to_string(toUtc) +
           std::to_string(FileTimeToTicks(utc)) + " " + std::to_string(runtime) + Show(runtimeUtc);
}

// Every conversion of a quarter-hour grid over both 2024 changes and the 1945
// double summer time, in both directions and on the C runtime path.
std::vector<std::string> ConversionsAroundTheChanges() {
    std::vector<std::string> answers;
    for (const Fields& day : {Fields{2024, 3, 30, 0, 0, 0, 0}, Fields{2024, 10, 26, 0, 0, 0, 0},
                              Fields{1945, 9, 23, 0, 0, 0, 0}}) {
        constexpr std::uint64_t kQuarterHour = 900 * kFileTimeTicksPerSecond;
        for (std::uint64_t ticks = TicksOf(day), end = ticks + 3 * 96 * kQuarterHour; ticks < end;
             ticks += kQuarterHour) {
            answers.push_back(ConversionsOf(ticks));
        }
    }
    return answers;
}

// A memo answers as the zone does, the second time round too, nested or not,
// and holds nothing once it ends.
TEST(ZoneConversion, OffsetMemoAnswersAsTheZone) {
    REQUIRE_ZONE(kBerlin);
    REQUIRE_ZONE(kNovosibirsk);
    std::vector<std::string> berlin, novosibirsk;
    {
        ZoneScope zone(kBerlin);
        berlin = ConversionsAroundTheChanges();
        ZoneOffsetMemo memo;
        EXPECT_EQ(ConversionsAroundTheChanges(), berlin);
        ZoneOffsetMemo nested;
        EXPECT_EQ(ConversionsAroundTheChanges(), berlin);
    }
    ZoneScope zone(kNovosibirsk);
    novosibirsk = ConversionsAroundTheChanges();
    ASSERT_NE(novosibirsk, berlin);
    ZoneOffsetMemo memo;
    EXPECT_EQ(ConversionsAroundTheChanges(), novosibirsk);
}

// Every second from two hours before to two hours after each given UTC time.
std::vector<std::string> ConversionsEverySecondAround(const std::vector<Fields>& changes) {
    std::vector<std::string> answers;
    constexpr std::uint64_t kTwoHours = 7200 * kFileTimeTicksPerSecond;
    for (const Fields& change : changes) {
        for (std::uint64_t ticks = TicksOf(change) - kTwoHours, end = TicksOf(change) + kTwoHours;
             ticks < end; ticks += kFileTimeTicksPerSecond) {
            answers.push_back(ConversionsOf(ticks));
        }
    }
    return answers;
}

// The memo takes an hour's offset from its first and last second: changes on
// the hour, within it (Kathmandu's 00:00 local is 18:30 UTC) and at an odd
// second (Amsterdam's +00:19:32 to +00:20 in 1937) answer as the zone does.
TEST(ZoneConversion, OffsetMemoAnswersAsTheZoneAtEverySecondAroundChangesOnAndOffTheHour) {
    struct Case {
        const char* zone;
        std::vector<Fields> changes;  // UTC
    };
    const Case cases[] = {
        {kBerlin, {Fields{2021, 3, 28, 1, 0, 0, 0}, Fields{2021, 10, 31, 1, 0, 0, 0}}},
        {"Asia/Kathmandu", {Fields{1985, 12, 31, 18, 30, 0, 0}}},
        {"Europe/Amsterdam", {Fields{1937, 6, 30, 23, 40, 28, 0}}},
    };
    for (const Case& c : cases) {
        REQUIRE_ZONE(c.zone);
        ZoneScope zone(c.zone);
        const std::vector<std::string> asked = ConversionsEverySecondAround(c.changes);
        ZoneOffsetMemo memo;
        EXPECT_EQ(ConversionsEverySecondAround(c.changes), asked) << c.zone;
    }
}

TEST(ZoneConversion, ResultsOutsideTheFileTimeRangeFail) {
    {
        ZoneScope zone(kNovosibirsk);
        REQUIRE_ZONE(kNovosibirsk);
        // Local midnight 1601-01-01 lies before the first FILETIME in UTC.
        const SYSTEMTIME firstLocal = MakeSystemTime({1601, 1, 1, 0, 0, 0, 0});
        SYSTEMTIME utc;
        EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &firstLocal, &utc));
        const FILETIME zero = TicksToFileTime(0);
        FILETIME out;
        EXPECT_FALSE(LocalFileTimeToFileTime(&zero, &out));
        // The last FILETIME has no local time east of UTC.
        const FILETIME last = TicksToFileTime(0x7FFF'FFFF'FFFF'FFFFull);
        EXPECT_FALSE(FileTimeToLocalFileTime(&last, &out));
        EXPECT_TRUE(LocalFileTimeToFileTime(&last, &out));
    }
    {
        ZoneScope zone("America/New_York");
        REQUIRE_ZONE("America/New_York");
        const FILETIME zero = TicksToFileTime(0);
        FILETIME out;
        EXPECT_FALSE(FileTimeToLocalFileTime(&zero, &out));
    }
}

TEST(ZoneConversion, OnlyTheCurrentZoneIsAccepted) {
    const int someZone = 0;
    const SYSTEMTIME st = MakeSystemTime({2024, 1, 1, 0, 0, 0, 0});
    SYSTEMTIME out;
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&someZone, &st, &out));
    EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&someZone, &st, &out));
}

// ------------------------------------------------- C runtime outbound path

struct RuntimeCase {
    const char* zone;
    Fields local;
    std::optional<Fields> utc;  // nullopt: the C runtime cannot represent it
    int dayOfWeek;
};

const RuntimeCase kRuntimeCases[] = {
    {kBerlin, {2024, 7, 15, 14, 0, 0, 500}, Fields{2024, 7, 15, 12, 0, 0, 0}, 1},  // milliseconds dropped
    {kBerlin, {2024, 1, 15, 13, 0, 0, 0}, Fields{2024, 1, 15, 12, 0, 0, 0}, 1},
    {kBerlin, {2024, 3, 31, 1, 59, 59, 0}, Fields{2024, 3, 31, 0, 59, 59, 0}, 0},
    {kBerlin, {2024, 3, 31, 3, 0, 0, 0}, Fields{2024, 3, 31, 1, 0, 0, 0}, 0},
    {kBerlin, {2023, 2, 31, 12, 0, 0, 0}, Fields{2023, 3, 3, 11, 0, 0, 0}, 5},  // rolled over as mktime does
    // Years before 1900 give the time 0.
    {kBerlin, {1899, 12, 31, 23, 59, 59, 0}, Fields{1970, 1, 1, 0, 0, 0, 0}, 4},
    {kBerlin, {1601, 1, 1, 0, 0, 0, 0}, Fields{1970, 1, 1, 0, 0, 0, 0}, 4},
    {kNovosibirsk, {1800, 6, 1, 0, 0, 0, 0}, Fields{1970, 1, 1, 0, 0, 0, 0}, 4},
    // The C runtime's range: 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC.
    {kBerlin, {1970, 1, 1, 1, 0, 0, 0}, Fields{1970, 1, 1, 0, 0, 0, 0}, 4},
    {kBerlin, {1970, 1, 1, 0, 59, 59, 0}, std::nullopt, 0},
    {kBerlin, {1950, 7, 1, 12, 0, 0, 0}, std::nullopt, 0},
    {kBerlin, {1900, 1, 1, 0, 0, 0, 0}, std::nullopt, 0},
    {kBerlin, {3001, 1, 1, 0, 59, 59, 0}, Fields{3000, 12, 31, 23, 59, 59, 0}, 3},
    {kBerlin, {3001, 1, 1, 1, 0, 0, 0}, std::nullopt, 0},
    {kNovosibirsk, {2024, 1, 1, 7, 0, 0, 0}, Fields{2024, 1, 1, 0, 0, 0, 0}, 1},
    {kNovosibirsk, {1970, 1, 1, 6, 59, 59, 0}, std::nullopt, 0},  // +07 in 1970
    {kNovosibirsk, {1970, 1, 1, 7, 0, 0, 0}, Fields{1970, 1, 1, 0, 0, 0, 0}, 4},
    // Fields the CTime constructor rejects.
    {kBerlin, {2024, 13, 1, 0, 0, 0, 0}, std::nullopt, 0},
    {kBerlin, {2024, 0, 1, 0, 0, 0, 0}, std::nullopt, 0},
    {kBerlin, {2024, 1, 32, 0, 0, 0, 0}, std::nullopt, 0},
    {kBerlin, {2024, 1, 1, 24, 0, 0, 0}, std::nullopt, 0},
};

TEST(CRuntimeOutbound, KnownTimesAndLimits) {
    for (const RuntimeCase& c : kRuntimeCases) {
        ZoneScope zone(c.zone);
        REQUIRE_ZONE(c.zone);
        const SYSTEMTIME local = MakeSystemTime(c.local);
        SYSTEMTIME utc;
        const bool ok = CRuntimeLocalToUtc(local, &utc);
        if (!c.utc) {
            EXPECT_FALSE(ok) << c.zone << " " << Show(local) << " gave " << Show(utc);
            continue;
        }
        ASSERT_TRUE(ok) << c.zone << " " << Show(local);
        EXPECT_EQ(Show(utc), Show(*c.utc, c.dayOfWeek)) << c.zone << " " << Show(local);
    }
}

// Outside the repeated hour the answer is the C library's own mktime + gmtime.
TEST(CRuntimeOutbound, AgreesWithMktimeAcrossTheChanges) {
    for (const char* zoneName : {kBerlin, kNovosibirsk}) {
        ZoneScope zone(zoneName);
        REQUIRE_ZONE(zoneName);
        for (const Fields day : {Fields{2024, 3, 30, 0, 0, 0, 0}, Fields{2024, 10, 26, 0, 0, 0, 0},
                                 Fields{2016, 7, 23, 0, 0, 0, 0}, Fields{1980, 4, 5, 0, 0, 0, 0}}) {
            for (int minutes = 0; minutes < 3 * 24 * 60; minutes += 10) {
                SYSTEMTIME local = MakeSystemTime(day);
                const FILETIME start = TicksToFileTime(TicksOf(day) + minutes * 600'000'000ull);
                ASSERT_TRUE(FileTimeToSystemTime(&start, &local));
                if (std::string(zoneName) == kBerlin && local.wMonth == 10 && local.wDay == 27 &&
                    local.wHour == 2)
                    continue;  // the repeated hour, where mktime's answer depends on its previous call

                tm parts{};
                parts.tm_year = local.wYear - 1900;
                parts.tm_mon = local.wMonth - 1;
                parts.tm_mday = local.wDay;
                parts.tm_hour = local.wHour;
                parts.tm_min = local.wMinute;
                parts.tm_isdst = -1;
                const time_t instant = mktime(&parts);
                tm expected{};
                gmtime_r(&instant, &expected);

                SYSTEMTIME utc;
                ASSERT_TRUE(CRuntimeLocalToUtc(local, &utc)) << zoneName << " " << Show(local);
                const Fields expectedFields{expected.tm_year + 1900,
                                            expected.tm_mon + 1,
                                            expected.tm_mday,
                                            expected.tm_hour,
                                            expected.tm_min,
                                            expected.tm_sec,
                                            0};
                EXPECT_EQ(Show(utc), Show(expectedFields, expected.tm_wday))
                    << zoneName << " " << Show(local);
            }
        }
    }
}

// ------------------------------------------------------------- OLE dates

struct OleCase {
    Fields fields;
    double date;
};

const OleCase kOleDates[] = {
    {{1899, 12, 30, 0, 0, 0, 0}, 0.0},    {{1899, 12, 30, 12, 0, 0, 0}, 0.5},
    {{1900, 1, 1, 0, 0, 0, 0}, 2.0},      {{1900, 1, 2, 6, 0, 0, 0}, 3.25},
    {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // the fraction counts from midnight before day 0 too
    {{1899, 12, 28, 18, 0, 0, 0}, -2.75}, {{2024, 7, 15, 12, 0, 0, 0}, 45488.5},
    {{100, 1, 1, 0, 0, 0, 0}, -657434.0}, {{9999, 12, 31, 0, 0, 0, 0}, 2958465.0},
};

TEST(OleDate, KnownDatesBothWays) {
    for (const OleCase& c : kOleDates) {
        const SYSTEMTIME st = MakeSystemTime(c.fields);
        DATE date = -99;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &date)) << Show(st);
        EXPECT_DOUBLE_EQ(date, c.date) << Show(st);

        SYSTEMTIME back;
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back)) << c.date;
        back.wDayOfWeek = 0;
        EXPECT_EQ(Show(back), Show(c.fields, 0)) << c.date;
    }
}

TEST(OleDate, ResolvesToTheSecond) {
    // Milliseconds in the input are ignored.
    const SYSTEMTIME withMs = MakeSystemTime({2024, 7, 15, 12, 0, 0, 999});
    DATE date = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&withMs, &date));
    EXPECT_DOUBLE_EQ(date, 45488.5);

    // The output rounds to the nearest second, into the next day if need be.
    struct Case {
        double date;
        Fields expected;
        int dayOfWeek;
    };
    const double second = 1.0 / 86400;
    const Case kCases[] = {
        {45488.5 + 0.4 * second, {2024, 7, 15, 12, 0, 0, 0}, 1},
        {45488.5 + 0.6 * second, {2024, 7, 15, 12, 0, 1, 0}, 1},
        {45489.0 - 0.2 * second, {2024, 7, 16, 0, 0, 0, 0}, 2},
        {-0.5, {1899, 12, 30, 12, 0, 0, 0}, 6},
        {-1.0 - (1.0 - 0.2 * second), {1899, 12, 30, 0, 0, 0, 0}, 6},
    };
    for (const Case& c : kCases) {
        SYSTEMTIME st;
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        EXPECT_EQ(Show(st), Show(c.expected, c.dayOfWeek)) << c.date;
    }
}

TEST(OleDate, DaysRollOverAndInvalidFieldsFail) {
    struct Case {
        Fields input;
        Fields expected;
    };
    const Case kRolled[] = {
        {{2001, 2, 29, 0, 0, 0, 0}, {2001, 3, 1, 0, 0, 0, 0}},
        {{2001, 2, 0, 0, 0, 0, 0}, {2001, 1, 31, 0, 0, 0, 0}},
        {{2001, 4, 31, 8, 0, 0, 0}, {2001, 5, 1, 8, 0, 0, 0}},
    };
    for (const Case& c : kRolled) {
        const SYSTEMTIME input = MakeSystemTime(c.input);
        const SYSTEMTIME expected = MakeSystemTime(c.expected);
        DATE rolled = 0;
        DATE direct = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&input, &rolled)) << Show(input);
        ASSERT_TRUE(SystemTimeToVariantTime(&expected, &direct));
        EXPECT_DOUBLE_EQ(rolled, direct) << Show(input);
    }

    const Fields kInvalid[] = {
        {2024, 13, 1, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0},  {2024, 1, 32, 0, 0, 0, 0},
        {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0},
        {99, 12, 31, 0, 0, 0, 0},  {100, 1, 0, 0, 0, 0, 0},   {10000, 1, 1, 0, 0, 0, 0},
    };
    for (const Fields& f : kInvalid) {
        const SYSTEMTIME st = MakeSystemTime(f);
        DATE date = 0;
        EXPECT_FALSE(SystemTimeToVariantTime(&st, &date)) << Show(st);
    }

    for (const double date : {-657435.0, 2958466.0, 2958465.0 + 86399.6 / 86400, std::nan(""),
                              std::numeric_limits<double>::infinity()}) {
        SYSTEMTIME st;
        EXPECT_FALSE(VariantTimeToSystemTime(date, &st)) << date;
    }
}

// The item time-stamp property: a UTC FILETIME to a local VT_DATE.
TEST(OleDate, UtcTimeStampToLocalDate) {
    ZoneScope zone(kBerlin);
    REQUIRE_ZONE(kBerlin);
    const FILETIME utc = TicksToFileTime(TicksOf({2024, 7, 15, 10, 0, 0, 0}));
    FILETIME local;
    SYSTEMTIME st;
    DATE date = 0;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    ASSERT_TRUE(FileTimeToSystemTime(&local, &st));
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
    EXPECT_DOUBLE_EQ(date, 45488.5);
}

}  // namespace
