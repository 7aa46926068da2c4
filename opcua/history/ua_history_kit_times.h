// Where the UA side places the times it hands to the HDA kit.
//
// The archive holds whole seconds, so every sample time the kit reports is a
// whole second (UTC). A time handed to the kit is put half a second off a
// whole second, which makes the side of it a sample falls on independent of
// the kit's own rules (its start inclusive, end exclusive, the selection
// without an end strictly after its start, the start moved to the next second
// when its milliseconds are exactly 1) and of its rounding to milliseconds.
// So, for a whole-second sample time t and any UA time x:
//   t >= x  exactly when  t >  Before(x)      t >  x  exactly when  t > After(x)
//   t <  x  exactly when  t <  Before(x)      t <= x  exactly when  t < After(x)
#pragma once

#include <cstdint>

#include "opcua/encoding/ua_types.h"

namespace opcua::kit_time {

inline constexpr DateTime kSecond = 10'000'000;
inline constexpr DateTime kHalfSecond = kSecond / 2;
inline constexpr DateTime kMillisecond = 10'000;

// The span the kit converts between UTC and the archive's local time (the C
// runtime's 1970 to 3000), with a day's margin for the zone.
inline constexpr DateTime kEarliest = 116'445'600'000'000'000;  // 1970-01-02 UTC
inline constexpr DateTime kLatest = 441'795'168'000'000'000;    // 3000-12-30 UTC

inline constexpr DateTime FloorSecond(DateTime x) {
    return x - ((x % kSecond) + kSecond) % kSecond;
}
inline constexpr DateTime CeilSecond(DateTime x) {
    const DateTime floor = FloorSecond(x);
    return floor == x ? x : floor + kSecond;
}
// Half a second before the first whole second at or after x.
inline constexpr DateTime Before(DateTime x) {
    return x <= kEarliest ? kEarliest : x >= kLatest ? kLatest : CeilSecond(x) - kHalfSecond;
}
// Half a second after the last whole second at or before x.
inline constexpr DateTime After(DateTime x) {
    return x <= kEarliest ? kEarliest : x >= kLatest ? kLatest : FloorSecond(x) + kHalfSecond;
}

}  // namespace opcua::kit_time
