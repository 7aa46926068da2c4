/*
 * Decides in one loop, without recursion or allocation, whether a whole text fits a filter.
 */
#include "kits/common/wildcard.h"

bool MatchesItemFilter(std::u16string_view text, std::u16string_view filter) {
    if (filter.empty()) return true;
    // Greedy match with one backtrack point: the last '*' seen.
    std::size_t t = 0, f = 0;
    std::size_t starFilter = std::u16string_view::npos, starText = 0;
    while (t < text.size()) {
        if (f < filter.size() && (filter[f] == u'?' || filter[f] == text[t])) {
            ++t;
            ++f;
        } else if (f < filter.size() && filter[f] == u'*') {
            starFilter = f++;
            starText = t;
        } else if (starFilter != std::u16string_view::npos) {
            // Lets the last '*' take one more character. For "aab" and "*ab", the mismatch at the
            // second 'a' restarts the match there.
            f = starFilter + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (f < filter.size() && filter[f] == u'*') ++f;
    return f == filter.size();
}
