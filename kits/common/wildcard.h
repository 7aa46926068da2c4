// The item filters of OPC browsing: '*' matches any run of characters, '?' one
// character; everything else matches itself, case-sensitively.
#pragma once

#include <string_view>

bool MatchesItemFilter(std::u16string_view text, std::u16string_view filter);
