// The kits' name index against a node-based map, through growth, wrap-around
// and erasures that must move later slots back into the hole.
#include "kits/common/name_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

TEST(NameIndexTest, AgreesWithAMapThroughInsertsAndErasures) {
    std::mt19937 random(20270103);
    std::vector<std::u16string> names;  // never reallocated: the index views them
    names.reserve(2000);
    for (int i = 0; i < 2000; ++i)
        names.push_back(u"Base.Point " + std::u16string(1, char16_t(u'A' + i % 26)) + u"." +
                        std::u16string(static_cast<std::size_t>(i % 7), u'x') +
                        std::u16string(1, char16_t(0x400 + i)));
    NameIndex<int> index;
    std::map<std::u16string, int> expected;
    for (int step = 0; step < 20000; ++step) {
        const int which = static_cast<int>(random() % names.size());
        const std::u16string& name = names[which];
        if (random() % 3 == 0) {
            EXPECT_EQ(index.Erase(name), expected.erase(name) == 1) << step;
        } else {
            EXPECT_EQ(index.Insert(name, which), expected.emplace(name, which).second) << step;
        }
        ASSERT_EQ(index.Size(), expected.size());
    }
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        const int* found = index.Find(names[i]);
        const auto it = expected.find(names[i]);
        ASSERT_EQ(found != nullptr, it != expected.end()) << i;
        if (found != nullptr) {
            EXPECT_EQ(*found, it->second);
        }
    }
}

TEST(NameIndexTest, EmptyAndReservedIndexesFindNothing) {
    NameIndex<int> index;
    EXPECT_EQ(index.Find(u"A"), nullptr);
    EXPECT_FALSE(index.Erase(u"A"));
    index.Reserve(1000);
    EXPECT_EQ(index.Find(u""), nullptr);
    EXPECT_TRUE(index.Insert(u"", 1));  // an empty name is a name
    EXPECT_NE(index.Find(u""), nullptr);
    EXPECT_EQ(index.Size(), 1u);
}

}  // namespace
