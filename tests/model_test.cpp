// The telemetry model: filing tags in the run-time tree and taking it apart.
#include <gtest/gtest.h>

#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "platform/variant.h"

namespace {

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.m_DBs.clear();
        DBRecord base;
        SetName(base.name, u"Base1");
        model.m_DBs.push_back(base);
        DBRecord other;
        SetName(other.name, u"Base2");
        model.m_DBs.push_back(other);
    }

    void TearDown() override {
        // Run-time objects are never deleted by the server; a test frees its own.
        for (CDBRuntime* rt : model.m_Runtimes) delete rt;
        for (CDBRuntime* rt : m_removed) delete rt;
    }

    static std::unique_ptr<CDBTag> MakeTag(const WCHAR* db, const WCHAR* point, const WCHAR* channel,
                                           const WCHAR* param) {
        auto tag = std::make_unique<CDBTag>();
        SetName(tag->info.dbName, db);
        SetName(tag->info.pointName, point);
        SetName(tag->info.channelName, channel);
        SetName(tag->info.paramName, param);
        tag->valueColumn = u"VAL";
        return tag;
    }

    CSingleVectors model;
    std::vector<CDBRuntime*> m_removed;  // taken out of m_Runtimes by a test
};

TEST_F(ModelTest, FirstTagMakesARuntimeWithAOnePathTree) {
    auto tag = MakeTag(u"Base2", u"Point7", u"Line 2", u"Pressure");
    DWORD index = 99;
    ASSERT_TRUE(model.AddRuntimeTag(tag.get(), &index));
    ASSERT_EQ(model.m_Runtimes.size(), 1u);
    EXPECT_EQ(index, 0u);
    const CDBRuntime& rt = *model.m_Runtimes[0];
    EXPECT_EQ(std::u16string(rt.name), u"Base2");
    ASSERT_EQ(rt.points.size(), 1u);
    ASSERT_EQ(rt.points[0].channels.size(), 1u);
    ASSERT_EQ(rt.points[0].channels[0].params.size(), 1u);
    EXPECT_EQ(rt.points[0].channels[0].params[0].tags, std::vector<CDBTag*>{tag.get()});
    EXPECT_EQ(rt.hThread, nullptr);
    EXPECT_EQ(rt.dwPeriod, CSingleVectors::kDefaultPollPeriodMs);
}

TEST_F(ModelTest, FilingTheSameNamesTwiceKeepsTheFirstTag) {
    auto first = MakeTag(u"Base1", u"P", u"C", u"X");
    auto twin = MakeTag(u"Base1", u"P", u"C", u"X");
    DWORD index = 0;
    ASSERT_TRUE(model.AddRuntimeTag(first.get(), &index));
    DWORD again = 42;
    EXPECT_TRUE(model.AddRuntimeTag(first.get(), &again));
    EXPECT_EQ(again, index);
    EXPECT_TRUE(model.AddRuntimeTag(twin.get(), &again));
    EXPECT_EQ(again, index);
    const auto& params = model.m_Runtimes[0]->points[0].channels[0].params;
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].tags, std::vector<CDBTag*>{first.get()});
}

TEST_F(ModelTest, MissingLevelsAreAddedBesideTheExistingOnes) {
    auto a = MakeTag(u"Base1", u"P", u"C", u"X");
    auto b = MakeTag(u"Base1", u"P", u"C", u"Y");
    auto c = MakeTag(u"Base1", u"P", u"D", u"X");
    auto d = MakeTag(u"Base1", u"Q", u"C", u"X");
    DWORD index = 0;
    for (auto* tag : {a.get(), b.get(), c.get(), d.get()}) ASSERT_TRUE(model.AddRuntimeTag(tag, &index));
    const CDBRuntime& rt = *model.m_Runtimes[0];
    ASSERT_EQ(rt.points.size(), 2u);
    EXPECT_EQ(rt.points[0].channels.size(), 2u);
    EXPECT_EQ(rt.points[0].channels[0].params.size(), 2u);
}

// Long sibling lists are indexed past a few nodes: filing out of order, before
// and after that point, must still find each node by its name.
TEST_F(ModelTest, WideLevelsFindEveryNodeFiledAgainInAnyOrder) {
    constexpr int kWide = 30;
    std::vector<std::unique_ptr<CDBTag>> firsts, twins;
    const auto name = [](const char* prefix, int i) { return Utf8ToUtf16(prefix + std::to_string(i)); };
    // Many points of few parameters, and one point of many.
    for (int i = 0; i < kWide; ++i)
        for (const std::u16string& point : {name("P", i % 10), std::u16string(u"W")})
            for (auto* tags : {&firsts, &twins})
                tags->push_back(MakeTag(u"Base1", point.c_str(), u"C", name("X", i).c_str()));
    DWORD index = 0;
    for (auto& tag : firsts) ASSERT_TRUE(model.AddRuntimeTag(tag.get(), &index));
    for (std::size_t i = twins.size(); i-- > 0;) {
        CDBTag* filed = nullptr;
        ASSERT_TRUE(model.AddRuntimeTag(twins[i].get(), &index, &filed));
        EXPECT_EQ(filed, firsts[i].get()) << i;
    }
    const CDBRuntime& rt = *model.m_Runtimes[0];
    ASSERT_EQ(rt.points.size(), 11u);
    for (const RuntimePoint& point : rt.points) {
        ASSERT_EQ(point.channels.size(), 1u);
        EXPECT_EQ(point.channels[0].params.size(), point.name == std::u16string(u"W") ? 30u : 3u);
    }
}

TEST(RuntimeTreeIndexTest, PositionsOfOneKeyAreToldApartByTheNode) {
    RuntimeTreeIndex index;
    const std::uint64_t key = RuntimeTreeIndex::Extend(RuntimeTreeIndex::kRootKey, u"A");
    EXPECT_NE(key, RuntimeTreeIndex::Extend(RuntimeTreeIndex::kRootKey, u"B"));
    index.Insert(key, 4);
    index.Insert(key, 9);  // another path of the same key
    EXPECT_EQ(index.Find(key, [](std::size_t p) { return p == 9; }), 9u);
    EXPECT_EQ(index.Find(key, [](std::size_t p) { return p == 4; }), 4u);
    EXPECT_EQ(index.Find(key, [](std::size_t) { return false; }), RuntimeTreeIndex::npos);
    index.Clear();
    EXPECT_EQ(index.Find(key, [](std::size_t) { return true; }), RuntimeTreeIndex::npos);
}

TEST_F(ModelTest, UnknownDatabaseAndOtherLetterCaseAreRefusedWithoutChange) {
    DWORD index = 7;
    for (const WCHAR* db : {u"Nowhere", u"base1", u"BASE1"}) {
        auto tag = MakeTag(db, u"P", u"C", u"X");
        EXPECT_FALSE(model.AddRuntimeTag(tag.get(), &index)) << Utf16ToUtf8(db);
    }
    EXPECT_EQ(index, 7u);
    EXPECT_TRUE(model.m_Runtimes.empty());

    // Names differing only in case are two points.
    auto upper = MakeTag(u"Base1", u"Point", u"C", u"X");
    auto lower = MakeTag(u"Base1", u"point", u"C", u"X");
    ASSERT_TRUE(model.AddRuntimeTag(upper.get(), &index));
    ASSERT_TRUE(model.AddRuntimeTag(lower.get(), &index));
    EXPECT_EQ(model.m_Runtimes[0]->points.size(), 2u);
}

TEST_F(ModelTest, RemoveRuntimeLeavesNoTraceAndKeepsTheTags) {
    auto tag = MakeTag(u"Base1", u"P", u"C", u"X");
    DWORD index = 0;
    ASSERT_TRUE(model.AddRuntimeTag(tag.get(), &index));
    CDBRuntime* rt = model.m_Runtimes[0];
    m_removed.push_back(rt);
    EXPECT_FALSE(model.RemoveRuntime(u"Base9"));
    EXPECT_FALSE(model.RemoveRuntime(u"base1"));
    EXPECT_TRUE(model.RemoveRuntime(u"Base1"));
    EXPECT_TRUE(model.m_Runtimes.empty());
    EXPECT_EQ(model.FindRuntime(u"Base1"), nullptr);
    EXPECT_TRUE(rt->points.empty());
    EXPECT_EQ(tag->valueColumn, u"VAL");  // still a valid tag
    // A later filing makes a fresh run-time object.
    ASSERT_TRUE(model.AddRuntimeTag(tag.get(), &index));
    EXPECT_NE(model.m_Runtimes[0], rt);
}

TEST_F(ModelTest, LookupsByNameKeepDatabasesWithoutRuntimesApart) {
    // Base1 has no parameter and so no run-time object; Base2's object must
    // still be found as Base2's, and its state as Base2's.
    model.EnsureDBState(u"Base1");
    model.EnsureDBState(u"Base2");
    model.EnsureDBState(u"Base2");
    EXPECT_EQ(model.m_DBStates.size(), 2u);
    auto tag = MakeTag(u"Base2", u"P", u"C", u"X");
    DWORD index = 0;
    ASSERT_TRUE(model.AddRuntimeTag(tag.get(), &index));
    EXPECT_EQ(std::u16string(model.m_Runtimes[index]->name), u"Base2");
    EXPECT_EQ(model.FindDBIndex(u"Base2"), 1);
    EXPECT_EQ(std::u16string(model.FindDBState(model.m_Runtimes[index]->name)->name), u"Base2");
}

// A parameter's tags: one held in place, all of them on the heap from the
// second on; copies and a cleared list hold what they should.
TEST(TagListTest, KeepsEveryTagInOrderAcrossTheMoveToTheHeap) {
    CDBTag* const tags[] = {reinterpret_cast<CDBTag*>(0x10), reinterpret_cast<CDBTag*>(0x20),
                            reinterpret_cast<CDBTag*>(0x30)};
    for (std::size_t count = 0; count <= 3; ++count) {
        TagList list;
        for (std::size_t i = 0; i < count; ++i) list.push_back(tags[i]);
        const std::vector<CDBTag*> expected(tags, tags + count);
        EXPECT_EQ(list.size(), count);
        EXPECT_EQ(list.empty(), count == 0);
        EXPECT_TRUE(list == expected) << count << " tags";
        TagList copy = list;
        list.clear();
        EXPECT_TRUE(copy == expected) << "a copy of " << count << " tags";
        EXPECT_TRUE(list.empty());
        list.push_back(tags[2]);
        EXPECT_TRUE(list == std::vector<CDBTag*>{tags[2]}) << "refilled after " << count;
    }
}

TEST(ModelNames, LongerNamesAreCutTo149Characters) {
    DBRecord record;
    const std::u16string longName(200, u'Ж');
    SetName(record.name, longName.c_str());
    EXPECT_EQ(std::u16string(record.name), longName.substr(0, 149));
}

TEST(ModelStrings, DupStringAndAnsiToWide) {
    WCHAR* copy = DupString(u"Item Value");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::u16string(copy), u"Item Value");
    CoTaskMemFree(copy);
    EXPECT_EQ(DupString(nullptr), nullptr);

    WCHAR* empty = AnsiToWide("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
    CoTaskMemFree(empty);
}

}  // namespace

namespace {

// What a pass would read: point/channel -> the tags, in the list's order.
std::vector<std::pair<std::pair<DWORD, DWORD>, std::vector<CDBTag*>>> Listed(const ActiveChannels& active) {
    std::vector<ActiveChannel> channels;
    std::uint64_t version = 0;
    EXPECT_TRUE(active.CopyIfChanged(version, channels));
    EXPECT_FALSE(active.CopyIfChanged(version, channels)) << "nothing changed since";
    std::vector<std::pair<std::pair<DWORD, DWORD>, std::vector<CDBTag*>>> listed;
    for (const ActiveChannel& c : channels) listed.push_back({{c.pointId, c.channelId}, c.tags});
    return listed;
}

TEST(ActiveChannelsTest, TagsOfAChannelShareOneEntryAndAnEmptiedEntryMakesRoomForTheLast) {
    CDBTag a1, a2, b1, c1;
    for (auto [tag, point, channel] : {std::tuple{&a1, 7u, 1u}, std::tuple{&a2, 7u, 1u},
                                       std::tuple{&b1, 7u, 2u}, std::tuple{&c1, 10u, 1u}}) {
        tag->info.pointId = point;
        tag->info.channelId = channel;
    }
    ActiveChannels active;
    for (CDBTag* tag : {&a1, &a2, &b1, &c1, &a1}) active.Add(tag);  // a1 twice: listed once
    EXPECT_EQ(active.TagCount(), 4u);
    using Entries = decltype(Listed(active));
    EXPECT_EQ(Listed(active), (Entries{{{7, 1}, {&a1, &a2}}, {{7, 2}, {&b1}}, {{10, 1}, {&c1}}}));

    EXPECT_TRUE(active.Remove(&a1));
    EXPECT_FALSE(active.Remove(&a1));
    EXPECT_TRUE(active.Remove(&a2));  // 7/1 is empty: 10/1 takes its place
    EXPECT_EQ(Listed(active), (Entries{{{10, 1}, {&c1}}, {{7, 2}, {&b1}}}));
    EXPECT_TRUE(active.Remove(&c1));  // the moved entry is still found
    EXPECT_EQ(Listed(active), (Entries{{{7, 2}, {&b1}}}));
    EXPECT_FALSE(active.Empty());
    EXPECT_TRUE(active.Remove(&b1));
    EXPECT_TRUE(active.Empty());
}

}  // namespace
