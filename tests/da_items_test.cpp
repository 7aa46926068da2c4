// Items as an OPC client sees them after the configuration load: the DA and HDA
// address spaces, item ID resolution, unreachable databases and reloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "kits/da/da.h"
#include "kits/hda/hda.h"
#include "model/single_vectors.h"
#include "platform/string_table.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/required_server.h"
#include "tests/support/scripted_message_box.h"
#include "tests/support/server_fixture.h"

using namespace orvet::test;
using namespace std::chrono_literals;

namespace {

const std::set<std::u16string> kFixtureItems = {
    u"Base1.Т1.Температура Ввод1.VAL",
    u"Base1.Т1.Давлвх Ввод1.VAL",
    u"Base1.Т1.Расход Ввод1.VAL",
    u"Base1.Point7.Pressure Line 2.VAL",
    u"Base1.Point7.Температура Line 3.VAL",
    u"Base1.Point7.Давлвх Line 3.VAL",
    u"Base1.Point7.Расход Line 3.VAL",
    u"Base1.T1.Pressure Line 2.VAL",
    u"Base1.T10.Pressure Line 2.VAL",
    u"Base1.НасоснаяЮг.Уровень Резерв.VAL",
    u"Base1.Склад.Pressure.VAL",
    u"Base1.Склад.Pressure Вход.VAL",
};

SqliteDataSource::Options Named(const std::string& dsn, std::string extraSql = {}) {
    SqliteDataSource::Options options;
    options.dsn = dsn;
    options.extraSql = std::move(extraSql);
    return options;
}

std::set<std::u16string> AsSet(const std::vector<std::u16string>& items) {
    return {items.begin(), items.end()};
}

std::set<std::u16string> HDAItemNames() {
    HDAClient hda;
    std::set<std::u16string> names;
    for (const auto& item : hda.BrowseItems()) names.insert(item);
    return names;
}

class LoadedServer : public ::testing::Test {
protected:
    LoadedServer() : m_db(Named("Base1")) {}
    SqliteDataSource m_db;
};

TEST_F(LoadedServer, StartUpLoadDefinesOneDAAndOneHDAItemPerParameter) {
    InProcessServer server({{u"Base1", u"", u""}});
    EXPECT_TRUE(server.LoadResult());
    DAClient client;
    EXPECT_EQ(AsSet(client.BrowseItemIDs()), kFixtureItems);
    EXPECT_EQ(HDAItemNames(), kFixtureItems);
    EXPECT_EQ(CSingleVectors::GetInstance()->m_HDAItems.size(), kFixtureItems.size());
}

TEST_F(LoadedServer, ItemIDsResolveByContainmentAndRefuseEverythingElse) {
    InProcessServer server({{u"Base1", u"", u""}});
    DAClient client;
    DWORD group = 0, rate = 0;
    ASSERT_TRUE(SUCCEEDED(client.AddGroup(u"g", 1000, true, &group, &rate)));
    struct Case {
        std::u16string id;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {u"Base1.Point7.Pressure Line 2.VAL", S_OK},
        {u"Base1.Point7.Line 2 Pressure.VAL", S_OK},  // any order inside the parameter part
        {u"base1.Point7.Pressure Line 2.VAL", OPC_E_UNKNOWNITEMID},
        {u"Base1.Point7.Pressure Line 2", OPC_E_UNKNOWNITEMID},
        {u"Base1.Point7.Pressure Line 2.VAL.X", OPC_E_UNKNOWNITEMID},
        {u"Base1.Point7.Pressure Line 2.VAL" + std::u16string(260 - 32, u' '), OPC_E_UNKNOWNITEMID},
        {u"Base1.Point7.Pressure Line 2.val", OPC_E_UNKNOWNITEMID},
    };
    std::vector<DAItemDef> items;
    for (const Case& c : cases) items.push_back(DAItemDef{c.id});
    ASSERT_EQ(cases[5].id.size(), 260u);
    std::vector<HRESULT> errors;
    client.ValidateItems(group, items, &errors);
    ASSERT_EQ(errors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errors[i], cases[i].expected) << i;

    // Both spellings name the same tag, and the item keeps the spelling it was added with.
    std::vector<DAItemResult> added;
    client.AddItems(group, {items[0], items[1]}, &added);
    ASSERT_EQ(added.size(), 2u);
    std::vector<DAItemAttributes> attributes;
    client.GetItemAttributes(group, &attributes);
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes[1].itemID, u"Base1.Point7.Line 2 Pressure.VAL");
    EXPECT_EQ(server.DA().FindTag(items[0].itemID.c_str()), server.DA().FindTag(items[1].itemID.c_str()));
}

// The same load from a Firebird archive: the embedded engine (false) or a
// private server (true). Each under a name of its own: unixODBC keeps a data
// source's attributes cached in the process, so a name is not reused.
class FirebirdLoad : public ::testing::TestWithParam<bool> {};

TEST_P(FirebirdLoad, StartUpLoadDefinesOneDAAndOneHDAItemPerParameter) {
    const std::string dsn = OdbcTestEnvironment::Instance().UniqueName("FbBase");
    std::unique_ptr<FirebirdDatabase> file;
    std::unique_ptr<FirebirdServer> server;
    ConfiguredDatabase configured{Widen(dsn), u"SYSDBA", u""};
    if (GetParam()) {
        std::string why;
        server = FirebirdServer::Start(&why);
        if (!server) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
        ASSERT_EQ(server->CreateDatabase("base", TelemetryFixtureScripts(), dsn), "");
        configured = {Widen(dsn), Widen(server->Login()), Widen(server->Password())};
    } else {
        FirebirdDatabase::Options options;
        options.dsn = dsn;
        file = std::make_unique<FirebirdDatabase>(options);
    }
    InProcessServer loaded({configured});
    EXPECT_TRUE(loaded.LoadResult());
    std::set<std::u16string> expected;
    for (const std::u16string& item : kFixtureItems)
        expected.insert(Widen(dsn) + item.substr(item.find(u'.')));
    DAClient client;
    EXPECT_EQ(AsSet(client.BrowseItemIDs()), expected);
    EXPECT_EQ(HDAItemNames(), expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, FirebirdLoad, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Server" : "Embedded"); });

TEST(DatabaseNames, ADatabaseWhoseNameHoldsAFullStopIsDefinedButNeverFound) {
    SqliteDataSource db(Named("Base.One"));
    InProcessServer server({{u"Base.One", u"", u""}});
    DAClient client;
    const auto ids = client.BrowseItemIDs();
    ASSERT_TRUE(std::count(ids.begin(), ids.end(), u"Base.One.Point7.Pressure Line 2.VAL"));
    DWORD group = 0, rate = 0;
    client.AddGroup(u"g", 1000, true, &group, &rate);
    std::vector<HRESULT> errors;
    client.ValidateItems(group, {DAItemDef{u"Base.One.Point7.Pressure Line 2.VAL"}}, &errors);
    EXPECT_EQ(errors.at(0), OPC_E_UNKNOWNITEMID);
}

TEST(UnreachableDatabase, LoadStopsThereWithOneMessage) {
    SqliteDataSource a(Named("A"));
    SqliteDataSource c(Named("C"));
    ScopedScriptedMessageBox boxes;
    InProcessServer server({{u"A", u"", u""}, {u"B", u"", u""}, {u"C", u"", u""}});
    EXPECT_FALSE(server.LoadResult());
    ASSERT_EQ(boxes->Count(), 1u);
    EXPECT_EQ(boxes->Boxes()[0].text, u"Ошибка доступа к источнику данных!");
    EXPECT_EQ(boxes->Boxes()[0].caption, u"Ошибка");
    EXPECT_EQ(boxes->Boxes()[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
    CSingleVectors& model = *CSingleVectors::GetInstance();
    ASSERT_EQ(model.m_DBs.size(), 1u);
    EXPECT_EQ(std::u16string(model.m_DBs[0].name), u"A");
    DAClient client;
    EXPECT_EQ(client.BrowseItemIDs().size(), kFixtureItems.size());
}

TEST(DatabaseWithoutParameters, GetsNoItemsAndTheOthersStayTheirs) {
    // "Empty" has points and channels but no CHANKINDS rows at all.
    SqliteDataSource empty(Named("Empty", "DELETE FROM CHANKINDS;"));
    SqliteDataSource base(Named("Base1"));
    InProcessServer server({{u"Empty", u"", u""}, {u"Base1", u"", u""}});
    EXPECT_TRUE(server.LoadResult());
    CSingleVectors& model = *CSingleVectors::GetInstance();
    EXPECT_EQ(model.m_DBs.size(), 2u);
    EXPECT_EQ(model.m_DBStates.size(), 2u);
    ASSERT_EQ(model.m_Runtimes.size(), 1u);
    EXPECT_EQ(std::u16string(model.m_Runtimes[0]->name), u"Base1");

    // Base1's first item starts Base1's polling and marks Base1, not Empty, in use.
    DAClient client;
    DWORD group = 0, rate = 0;
    client.AddGroup(u"g", 100, true, &group, &rate);
    std::vector<DAItemResult> added;
    client.AddItems(group, {DAItemDef{u"Base1.Point7.Pressure Line 2.VAL"}}, &added);
    ASSERT_EQ(added.at(0).error, S_OK);
    EXPECT_EQ(model.FindDBState(u"Base1")->inUse, 1u);
    EXPECT_EQ(model.FindDBState(u"Empty")->inUse, 0u);
}

TEST(Queries, AreFormattedWithSignedIds) {
    SqliteDataSource base(Named("Base1"));
    InProcessServer server({{u"Base1", u"", u""}});
    const CDBTag* tag = server.DA().FindTag(u"Base1.НасоснаяЮг.Уровень Резерв.VAL");
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->CurrentQuery(), u"SELECT DDATE,VAL FROM OZARHIV WHERE (NPOINT=-5) AND (CHAN=-1)");
    EXPECT_EQ(tag->HistoryQuery(), u"SELECT DDATE,VAL FROM HARHIV WHERE (NPOINT=-5) AND (CHAN=-1)");
    EXPECT_EQ(tag->valueColumn, u"VAL");
    EXPECT_EQ(tag->info.canonicalType, VT_R8);
    EXPECT_EQ(tag->info.accessRights, 1);
}

TEST(LongNames, OnlyATagWhoseDefinedIDFits149CharactersIsAnItem) {
    // "Base1." + point + ".Pressure Line 2.VAL": a point of 123 characters makes 149.
    const std::string fits(123, 'P'), tooLong(124, 'Q');
    auto longPoints = [&](const std::string& clear) {
        return clear + "INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (98, '" + fits +
               "'); INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (99, '" + tooLong +
               "'); INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (98, 98, 1, 'Line "
               "2');"
               " INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) VALUES (99, 99, 1, 'Line 2');";
    };
    SqliteDataSource base(Named("Base1", longPoints("")));
    // A database whose only item ID is too long.
    SqliteDataSource onlyLong(Named("Long1", longPoints("DELETE FROM CHANNAMES; DELETE FROM POINTNAMES;") +
                                                 " DELETE FROM CHANNAMES WHERE ID_CHAN = 98;"));
    InProcessServer server({{u"Base1", u"", u""}, {u"Long1", u"", u""}});
    const std::u16string fitting = u"Base1." + Widen(fits) + u".Pressure Line 2.VAL";
    ASSERT_EQ(fitting.size(), 149u);
    std::set<std::u16string> expected = kFixtureItems;
    expected.insert(fitting);
    DAClient client;
    EXPECT_EQ(AsSet(client.BrowseItemIDs()), expected);
    EXPECT_EQ(HDAItemNames(), expected);

    // Another spelling of the fitting item may run to 259 characters, no further.
    auto padded = [&](std::size_t length) {
        std::u16string part = u"Pressure Line 2";
        part.append(length - 134 - part.size(), u' ');
        return u"Base1." + Widen(fits) + u"." + part + u".VAL";
    };
    struct Case {
        std::u16string id;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {fitting, S_OK},
        {padded(259), S_OK},
        {padded(260), OPC_E_UNKNOWNITEMID},
        {u"Base1." + Widen(tooLong) + u".Pressure Line 2.VAL", OPC_E_UNKNOWNITEMID},
        {u"Long1." + Widen(tooLong) + u".Pressure Line 2.VAL", OPC_E_UNKNOWNITEMID},
    };
    ASSERT_EQ(cases[1].id.size(), 259u);
    ASSERT_EQ(cases[2].id.size(), 260u);
    std::vector<DAItemDef> items;
    for (const Case& c : cases) items.push_back(DAItemDef{c.id});
    DWORD group = 0, rate = 0;
    ASSERT_TRUE(SUCCEEDED(client.AddGroup(u"g", 1000, true, &group, &rate)));
    std::vector<HRESULT> validated;
    client.ValidateItems(group, items, &validated);
    std::vector<DAItemResult> added;
    client.AddItems(group, items, &added);
    ASSERT_EQ(validated.size(), cases.size());
    ASSERT_EQ(added.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(validated[i], cases[i].expected) << i;
        EXPECT_EQ(added[i].error, cases[i].expected) << i;
    }
    // Only the load makes run-time objects, and it made none for Long1.
    EXPECT_EQ(CSingleVectors::GetInstance()->FindRuntime(u"Long1"), nullptr);
}

TEST(NestedNames, AnExactItemIDAlwaysNamesItsOwnTagInBothKits) {
    SqliteDataSource::Options options = Named("Base1");
    options.scripts.push_back(FixturePath("nested_names.sql"));
    SqliteDataSource base(options);
    InProcessServer server({{u"Base1", u"", u""}});
    struct Case {
        std::u16string id;
        std::u16string point;
        std::u16string channel;
        double current;
        double archived;
    };
    const std::vector<Case> cases = {
        {u"Base1.Насос.Pressure.VAL", u"Насос", u"", 1.25, 5.0},
        {u"Base1.Насос.Pressure Выход.VAL", u"Насос", u"Выход", 2.75, 6.0},
        {u"Base1.T1.Pressure Line 2.VAL", u"T1", u"Line 2", 101.0, 101.5},
        {u"Base1.T10.Pressure Line 2.VAL", u"T10", u"Line 2", 110.0, 110.5},
    };
    std::vector<DAItemDef> items;
    std::vector<std::u16string> names;
    for (const Case& c : cases) {
        const CDBTag* tag = server.DA().FindTag(c.id.c_str());
        ASSERT_NE(tag, nullptr) << Utf16ToUtf8(c.id);
        EXPECT_EQ(std::u16string(tag->info.pointName), c.point) << Utf16ToUtf8(c.id);
        EXPECT_EQ(std::u16string(tag->info.channelName), c.channel) << Utf16ToUtf8(c.id);
        items.push_back(DAItemDef{c.id});
        names.push_back(c.id);
    }
    // Another spelling is no defined item: the first channel with the parameter decides.
    EXPECT_EQ(server.DA().FindTag(u"Base1.Насос.Выход Pressure.VAL"),
              server.DA().FindTag(cases[0].id.c_str()));

    DAClient da;
    DWORD group = 0, rate = 0;
    ASSERT_TRUE(SUCCEEDED(da.AddGroup(u"g", 100, true, &group, &rate)));
    std::vector<DAItemResult> added;
    da.AddItems(group, items, &added);
    std::vector<DWORD> handles;
    for (const DAItemResult& result : added) handles.push_back(result.hItem);
    std::vector<DAItemValue> values;
    auto allPolled = [&] {
        da.Read(group, handles, OPC_DS_CACHE, &values);
        return std::all_of(values.begin(), values.end(),
                           [](const DAItemValue& v) { return v.quality == 0xC0; });
    };
    for (int i = 0; i < 400 && !allPolled(); ++i) std::this_thread::sleep_for(50ms);

    HDAClient hda;
    const std::vector<HDAItemHandle> hdaHandles = hda.GetItemHandles(names);
    SYSTEMTIME from{2024, 3, 0, 14, 0, 0, 0, 0}, to{2024, 3, 0, 16, 0, 0, 0, 0};
    FILETIME start, end;
    SystemTimeToFileTime(&from, &start);
    SystemTimeToFileTime(&to, &end);
    ASSERT_EQ(values.size(), cases.size());
    ASSERT_EQ(hdaHandles.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(values[i].quality, 0xC0) << Utf16ToUtf8(cases[i].id);
        EXPECT_EQ(values[i].value.dblVal, cases[i].current) << Utf16ToUtf8(cases[i].id);
        HDARawResult raw;
        EXPECT_EQ(hda.ReadRaw(hdaHandles[i].hItem, start, end, 0, false, &raw), S_OK)
            << Utf16ToUtf8(cases[i].id);
        ASSERT_EQ(raw.values.size(), 1u) << Utf16ToUtf8(cases[i].id);
        EXPECT_EQ(raw.values[0].value.dblVal, cases[i].archived) << Utf16ToUtf8(cases[i].id);
    }
}

TEST(Reload, KeepsStatesRedefinesHDAItemsAndKeepsClientsServed) {
    SqliteDataSource base(Named("Base1"));
    InProcessServer server({{u"Base1", u"", u""}});
    CSingleVectors& model = *CSingleVectors::GetInstance();
    DAClient client;
    DWORD group = 0, rate = 0;
    client.AddGroup(u"g", 100, true, &group, &rate);
    std::vector<DAItemResult> added;
    client.AddItems(group, {DAItemDef{u"Base1.Point7.Pressure Line 2.VAL"}}, &added);
    ASSERT_EQ(added.at(0).error, S_OK);
    CDBTag* before = server.DA().FindTag(u"Base1.Point7.Pressure Line 2.VAL");
    const auto handlesBefore = model.m_HDAItems;

    ASSERT_TRUE(server.Reload());
    EXPECT_EQ(model.m_DBStates.size(), 1u);
    EXPECT_EQ(model.FindDBState(u"Base1")->inUse, 1u);
    EXPECT_EQ(HDAItemNames(), kFixtureItems);
    EXPECT_EQ(model.m_HDAItems.size(), handlesBefore.size());
    // m_DBs and the run-time tree share the tag the client holds.
    EXPECT_EQ(server.DA().FindTag(u"Base1.Point7.Pressure Line 2.VAL"), before);
    EXPECT_EQ(before->active, 1u);
    EXPECT_EQ(before->addCount, 1u);

    // The client keeps getting the parameter's values: a new row shows up.
    base.Execute("INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, '2024-03-15 10:10:00', 9.25)");
    std::vector<DAItemValue> values;
    for (int i = 0; i < 100; ++i) {
        client.Read(group, {added[0].hItem}, OPC_DS_CACHE, &values);
        if (values.at(0).value.vt == VT_R8 && values[0].value.dblVal == 9.25) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_DOUBLE_EQ(values.at(0).value.dblVal, 9.25);
    EXPECT_EQ(values[0].quality, 0xC0);
}

}  // namespace
