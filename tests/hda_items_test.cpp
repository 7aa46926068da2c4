// What the system declares to the HDA kit, as a client browses it, and how an
// item handle finds its way back to its tag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hda/hda_callback.h"
#include "kits/hda/hda.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "tests/support/archive_model.h"
#include "tests/support/installed_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/test_time.h"
#include "tests/support/thread_state.h"

namespace {

using namespace orvet::test;

// Nothing needs the value. Its initialiser runs before main and so sets the time zone before the
// first test.
const bool kZoneSet = UseTimeZone("Europe/Berlin");

// The default IDs serve a test's first parameter. Further ones give a channel ID of their own, as
// in 7, 2, so that two parameters do not share a channel by accident.
struct ParamSpec {
    std::u16string point;
    std::u16string channel;
    std::u16string param;
    LONG pointId = 7;
    LONG channelId = 1;
};

// m_DBs with the given parameters of one database, each a tag defined as an
// HDA item, in the order given, as the configuration load files them.
class ItemsModel {
public:
    // Members are built in the order of their declaration, so both the model and the database
    // entry exist when the body files the one in the other.
    ItemsModel(CHDACallBack& callback, std::u16string dbName)
        : m_model(callback), m_db{std::move(dbName), u"", u""} {
        m_model.Database(m_db);
    }

    // Puts the fields into the order the archive model takes them, each ID before its name, and
    // returns the tag that tests compare with what a lookup finds.
    CDBTag* Add(const ParamSpec& plan) {
        return m_model.Add(m_db, {plan.pointId, plan.point, plan.channelId, plan.channel, plan.param});
    }

private:
    ArchiveModel m_model;
    ConfiguredDatabase m_db;
};

class HdaItemsTest : public ::testing::Test {
protected:
    // A member of the fixture, so it outlives the ItemsModel objects, which are built on it and
    // local to the test bodies.
    CHDACallBack m_callback;
};

TEST_F(HdaItemsTest, TheKitKnowsTheAttributeTheAggregateAndTheServersTexts) {
    m_callback.DefineAttributes();
    HDAClient client;
    ASSERT_TRUE(client.IsConnected());
    const std::vector<HDAAttributeInfo> attributes = client.Attributes();
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].id, 1u);
    EXPECT_EQ(attributes[0].name, u"Data Type");
    EXPECT_EQ(attributes[0].description, u"HDA Item Data Type");
    EXPECT_EQ(attributes[0].dataType, static_cast<DWORD>(VT_I2));
    EXPECT_EQ(attributes[0].flags, 0u);
    const std::vector<HDAAggregateInfo> aggregates = client.Aggregates();
    ASSERT_EQ(aggregates.size(), 1u);
    EXPECT_EQ(aggregates[0].id, 5u);
    EXPECT_EQ(aggregates[0].name, u"Количество");
    EXPECT_EQ(aggregates[0].description, u"Количество точек архива");
    EXPECT_EQ(client.Qualifier(), static_cast<DWORD>(u'.'));
    EXPECT_EQ(client.VendorInfo(), u"SPC VARN");
}

TEST_F(HdaItemsTest, ItemNamesJoinTheFourPartsWithAndWithoutChannel) {
    ItemsModel model(m_callback, u"D");
    model.Add({u"T", u"C", u"P"});
    model.Add({u"T", u"", u"P", 7, 2});
    model.Add({u"Склад", u"Вход", u"Давление", 21, 9});
    HDAClient client;
    // Database, point and parameter are joined by dots, the channel follows the parameter after a
    // space, and .VAL ends the name. With an empty channel the space goes too: D.T.P.VAL.
    EXPECT_EQ(client.BrowseItems(),
              (std::vector<std::u16string>{u"D.T.P C.VAL", u"D.T.P.VAL", u"D.Склад.Давление Вход.VAL"}));
    const std::vector<HDAItemRecord>& items = CSingleVectors::GetInstance()->m_HDAItems;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::u16string(items[1].name), u"D.T.P.VAL");
}

TEST_F(HdaItemsTest, ANameLongerThan149CharactersGetsNoItemAndIsNotCut) {
    ItemsModel model(m_callback, u"D");
    // "D.T." + parameter + ".VAL": 141 characters of parameter make 149.
    const std::u16string fits(141, u'p');
    const std::u16string tooLong(142, u'p');
    CDBTag* fitting = model.Add({u"T", u"", fits});
    CDBTag* refused = model.Add({u"T", u"", tooLong, 7, 2});
    // A good parameter after the refused one shows that the load goes on.
    model.Add({u"T", u"", u"Q", 7, 3});
    HDAClient client;
    EXPECT_EQ(client.BrowseItems(), (std::vector<std::u16string>{u"D.T." + fits + u".VAL", u"D.T.Q.VAL"}));
    // Refused whole: the tag was not filed for history either.
    const CDBRuntime* runtime = CSingleVectors::GetInstance()->FindRuntime(u"D");
    ASSERT_NE(runtime, nullptr);
    for (const RuntimePoint& point : runtime->points)
        for (const RuntimeChannel& channel : point.channels)
            for (const RuntimeParam& param : channel.params)
                for (const CDBTag* tag : param.tags) EXPECT_NE(tag, refused);
    ItemRef ref;
    ASSERT_TRUE(m_callback.FindItem(CSingleVectors::GetInstance()->m_HDAItems.at(0).hItem, ref));
    EXPECT_EQ(ref.tag, fitting);
}

TEST_F(HdaItemsTest, EachItemFindsItsOwnTagWhereNamesNest) {
    ItemsModel model(m_callback, u"D");
    // "T1" occurs in every name of T10's items, and "Pressure" in both of S's.
    const std::vector<CDBTag*> tags = {
        model.Add({u"T1", u"Line 2", u"Pressure", 10, 6}), model.Add({u"T10", u"Line 2", u"Pressure", 11, 7}),
        model.Add({u"T10", u"Line 3", u"Flow", 11, 8}),    model.Add({u"S", u"", u"Pressure", 20, 8}),
        model.Add({u"S", u"Вход", u"Pressure", 20, 9}),
    };
    const std::vector<HDAItemRecord> items = CSingleVectors::GetInstance()->m_HDAItems;
    ASSERT_EQ(items.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        ItemRef ref;
        ASSERT_TRUE(m_callback.FindItem(items[i].hItem, ref)) << Utf16ToUtf8(items[i].name);
        EXPECT_EQ(ref.tag, tags[i]) << Utf16ToUtf8(items[i].name);
        EXPECT_EQ(ref.runtime, CSingleVectors::GetInstance()->FindRuntime(u"D"));
    }
    ItemRef ref;
    // A handle that belongs to no item must give false.
    EXPECT_FALSE(m_callback.FindItem(0xFFFF0000u, ref));
}

TEST_F(HdaItemsTest, ASecondLoadDeletesEveryItemByNameBeforeDefiningAgain) {
    // One client stays connected through both loads, so it sees the items go and come.
    HDAClient client;
    {
        // The end of this block destroys the first model. By then the browse and m_HDAItems must
        // both be empty, before the second model exists; otherwise D.T.P C.VAL would still show up
        // beside the new item.
        ItemsModel first(m_callback, u"D");
        first.Add({u"T", u"C", u"P"});
        first.Add({u"T", u"C", u"Q", 7, 2});
        EXPECT_EQ(client.BrowseItems().size(), 2u);
    }
    EXPECT_TRUE(client.BrowseItems().empty());
    EXPECT_TRUE(CSingleVectors::GetInstance()->m_HDAItems.empty());
    ItemsModel second(m_callback, u"D");
    second.Add({u"T", u"C", u"Q", 7, 2});
    EXPECT_EQ(client.BrowseItems(), (std::vector<std::u16string>{u"D.T.Q C.VAL"}));
    EXPECT_EQ(CSingleVectors::GetInstance()->m_HDAItems.size(), 1u);
}

TEST_F(HdaItemsTest, ALookupWaitsWhileTheModelIsBeingChanged) {
    ItemsModel model(m_callback, u"D");
    CDBTag* tag = model.Add({u"T", u"C", u"P"});
    // Taken before the lock is held and the other thread runs, so the thread has nothing to do but
    // the lookup.
    const DWORD handle = CSingleVectors::GetInstance()->m_HDAItems.at(0).hItem;
    CRITICAL_SECTION& modelLock = CSingleVectors::GetInstance()->m_cs;
    std::atomic<bool> done{false};
    ItemRef ref;
    modelLock.Enter();  // as a configuration reload holds it
    std::atomic<pid_t> lookupThread{0};
    std::thread lookup([&] {
        // Stored before the lookup, so that the test can watch this thread fall asleep; 0 means
        // that it has not started yet.
        lookupThread = gettid();
        m_callback.FindItem(handle, ref);
        done = true;
    });
    // Asleep on the lock, or through without it.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const pid_t tid = lookupThread.load();
            return done.load() || (tid != 0 && SleepsInAFutexWait(tid));
        },
        std::chrono::seconds(30)));
    EXPECT_FALSE(done.load());
    // Released before the join, since the lookup cannot finish while the lock is held. Reading ref
    // after the join is free of a race, because the thread that wrote it has ended.
    modelLock.Leave();
    lookup.join();
    EXPECT_EQ(ref.tag, tag);
}

}  // namespace
