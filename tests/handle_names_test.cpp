// The HDA kit's names by handle: holes left by withdrawn names, in any order,
// and handles filed after the older ones are gone.
#include "kits/hda/handle_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::u16string> Filed(const HandleNames& names) {
    std::vector<std::u16string> filed;
    names.ForEach([&](const std::u16string& name) { filed.push_back(name); });
    return filed;
}

TEST(HandleNamesTest, WithdrawnNamesLeaveHolesUntilTheOlderOnesAreGone) {
    HandleNames names;
    const std::u16string& first = names.Add(5, u"A");
    names.Add(6, u"B");
    names.Add(7, u"C");
    names.Erase(6);
    EXPECT_FALSE(names.Contains(6));
    EXPECT_TRUE(names.Contains(7));
    EXPECT_EQ(Filed(names), (std::vector<std::u16string>{u"A", u"C"}));
    EXPECT_EQ(first, u"A");  // still in place

    names.Erase(5);
    names.Erase(5);  // twice is once
    EXPECT_FALSE(names.Contains(5));
    EXPECT_FALSE(names.Contains(4));
    EXPECT_EQ(Filed(names), (std::vector<std::u16string>{u"C"}));

    names.Add(9, u"D");  // a handle skipped in between is no item
    EXPECT_FALSE(names.Contains(8));
    EXPECT_TRUE(names.Contains(9));
    names.Erase(7);
    names.Erase(9);
    EXPECT_TRUE(Filed(names).empty());
    names.Add(10, u"E");
    EXPECT_TRUE(names.Contains(10));
    EXPECT_FALSE(names.Contains(9));
    EXPECT_EQ(Filed(names), (std::vector<std::u16string>{u"E"}));
}

}  // namespace
