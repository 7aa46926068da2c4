// The database tree and the property list: labels, selection, the change by
// double-click with its reload and withdrawn items, deletion, and databases
// whose items DA clients hold.
#include <QLineEdit>
#include <atomic>
#include <chrono>
#include <thread>

#include "kits/da/da.h"
#include "model/db_tag.h"
#include "tests/ui_test_support.h"
#include "ui/resource_ids.h"

namespace orvet::test {
namespace {

using DBTreeTest = ConfigurationSession;

std::vector<CDBTag*> TagsOf(const DBRecord& record) {
    std::vector<CDBTag*> tags;
    for (const PointRecord& point : record.points)
        for (const ChannelRecord& channel : point.channels)
            for (const ParamRecord& param : channel.params)
                for (CDBTag* tag : param.tags) tags.push_back(tag);
    return tags;
}

std::vector<QString> ChildTexts(const QTreeWidgetItem* item) {
    std::vector<QString> texts;
    for (int i = 0; item != nullptr && i < item->childCount(); ++i) texts.push_back(item->child(i)->text(0));
    return texts;
}

void DoubleClick(CDBTree& tree, QTreeWidgetItem* item) {
    tree.SelectItem(item);
    const QRect rect = tree.visualItemRect(item);
    QTest::mouseDClick(tree.viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

// A client holding one item of the database in an active group.
struct HeldItem {
    explicit HeldItem(const std::u16string& itemID) {
        EXPECT_EQ(client.AddGroup(u"g", 1000, true, &group, &rate), S_OK);
        std::vector<DAItemResult> results;
        EXPECT_EQ(client.AddItems(group, {DAItemDef(itemID)}, &results), S_OK);
        hItem = results.at(0).hItem;
    }
    DAClient client;
    DWORD group = 0;
    DWORD rate = 0;
    DWORD hItem = 0;
};

// The catalogue through the SQLite driver and through ours on Firebird.
class DBTreeOnDriverTest : public DBTreeTest, public ::testing::WithParamInterface<ArchiveDriver> {};

TEST_P(DBTreeOnDriverTest, LabelsJoinParameterAndChannelNamesAndTheTreeStandsExpanded) {
    const TestArchive db(GetParam());
    Start({{db.Dsn(), db.Login(), "pw"}});
    QTreeWidgetItem* dbItem = DatabaseItem(db.Dsn());
    ASSERT_NE(dbItem, nullptr);
    QTreeWidgetItem* point7 = ChildNamed(dbItem, Q(u"Point7"));
    ASSERT_NE(point7, nullptr);
    const std::vector<QString> labels = ChildTexts(point7);
    EXPECT_NE(std::find(labels.begin(), labels.end(), Q(u"Pressure Line 2")), labels.end());
    // Two points named alike: one channel without a name, one named "Вход".
    std::vector<QString> storeLabels;
    for (int i = 0; i < dbItem->childCount(); ++i)
        if (dbItem->child(i)->text(0) == Q(u"Склад"))
            for (const QString& label : ChildTexts(dbItem->child(i))) storeLabels.push_back(label);
    EXPECT_EQ(storeLabels, (std::vector<QString>{Q(u"Pressure"), Q(u"Pressure Вход")}));
    // Names lose their dots; channels have no items of their own.
    EXPECT_NE(ChildNamed(dbItem, Q(u"Т1")), nullptr);
    EXPECT_EQ(ChildNamed(point7, Q(u"Line 2")), nullptr);

    EXPECT_TRUE(Tree().m_hRoot->isExpanded());
    EXPECT_TRUE(dbItem->isExpanded());
    EXPECT_TRUE(point7->isExpanded());

    // The property list of the database: never the login or password themselves.
    Tree().SelectItem(dbItem);
    ASSERT_EQ(List().GetItemCount(), 3);
    ASSERT_EQ(List().columnCount(), 2);
    EXPECT_EQ(List().headerItem()->text(0), Q(u"Параметр"));
    EXPECT_EQ(List().headerItem()->text(1), Q(u"Значение"));
    EXPECT_EQ(List().columnWidth(0), 150);
    EXPECT_EQ(List().columnWidth(1), 150);
    const std::pair<const char16_t*, QString> rows[] = {
        {u"Имя базы данных", Q(db.Dsn())},
        {u"Логин", Q(db.Login().empty() ? u"Не задан" : u"Задан")},
        {u"Пароль", Q(u"Задан")}};
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(List().GetItemText(row, 0), Q(rows[row].first));
        EXPECT_EQ(List().GetItemText(row, 1), rows[row].second);
    }
    Tree().SelectItem(point7);
    EXPECT_EQ(List().GetItemCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, DBTreeOnDriverTest,
                         ::testing::Values(ArchiveDriver::Sqlite, ArchiveDriver::Firebird),
                         ArchiveDriverName);

TEST_F(DBTreeTest, DoubleClickNeverExpandsOrCollapsesAndOpensNothingOffADatabase) {
    SqliteDataSource db;
    Start({{db.Dsn(), "", ""}});
    Frame().resize(900, 2000);  // every row on screen
    ProcessEvents();
    QTreeWidgetItem* dbItem = DatabaseItem(db.Dsn());
    QTreeWidgetItem* point7 = ChildNamed(dbItem, Q(u"Point7"));
    ASSERT_NE(point7, nullptr);

    DoubleClick(Tree(), point7);
    EXPECT_TRUE(point7->isExpanded());
    point7->setExpanded(false);
    DoubleClick(Tree(), point7);
    EXPECT_FALSE(point7->isExpanded());
    DoubleClick(Tree(), point7->parent()->parent());  // the root
    EXPECT_TRUE(Tree().m_hRoot->isExpanded());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(Tree().m_bChanged, 0);

    // On a database it opens the change dialog, and still leaves it expanded.
    bool opened = false;
    WithDialog([&](CAddDB* dialog) {
        opened = true;
        dialog->reject();
    });
    DoubleClick(Tree(), dbItem);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(DatabaseItem(db.Dsn())->isExpanded());
    EXPECT_EQ(Tree().m_bChanged, 0);  // cancelled
}

TEST_F(DBTreeTest, OkWithoutAChangeOnlySetsTheFlag) {
    SqliteDataSource db;
    Start({{db.Dsn(), "login", "secret"}});
    QTreeWidgetItem* root = Tree().m_hRoot;
    const std::vector<CDBTag*> tags = TagsOf(Model().m_DBs[0]);
    ASSERT_FALSE(tags.empty());
    Tree().SelectItem(DatabaseItem(db.Dsn()));

    WithDialog([&](CAddDB* dialog) {
        EXPECT_EQ(dialog->m_cbDataSource->currentText(), Q(db.Dsn()));
        EXPECT_EQ(dialog->m_edLogin->text(), Q(u"login"));
        EXPECT_EQ(dialog->m_edPassword->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog->m_edPassword->text(), Q(u"secret"));
        EXPECT_EQ(dialog->m_edPassword->displayText().indexOf(Q(u"secret")), -1);
        dialog->m_btnOK->click();
    });
    Tree().OnDblClk();
    EXPECT_EQ(Tree().m_bChanged, 1);
    EXPECT_EQ(Tree().m_hRoot, root);  // not refilled
    EXPECT_EQ(TagsOf(Model().m_DBs[0]), tags);
    EXPECT_EQ(List().GetItemCount(), 3);
    EXPECT_EQ(m_boxes->Count(), 0u);
}

TEST_F(DBTreeTest, APasswordOnlyChangeReloadsTheCatalogueAndWithdrawsTheDAItems) {
    SqliteDataSource db;
    Start({{db.Dsn(), "", ""}});
    const std::u16string item = db.DsnW() + u".Point7.Pressure Line 2.VAL";
    DAClient observer;
    ASSERT_TRUE(observer.IsItemDefined(item));
    {
        HeldItem held(item);  // makes the run-time object, then lets it go
        ASSERT_EQ(held.client.RemoveGroup(held.group), S_OK);
    }
    ASSERT_NE(Model().FindRuntime(db.DsnW().c_str()), nullptr);
    const std::size_t pointCount = Model().m_DBs[0].points.size();
    Tree().SelectItem(DatabaseItem(db.Dsn()));
    ASSERT_EQ(List().GetItemText(2, 1), Q(u"Не задан"));

    WithDialog([](CAddDB* dialog) {
        dialog->m_edPassword->setText(Q(u"новый"));
        dialog->m_btnOK->click();
    });
    Tree().OnDblClk();

    ASSERT_EQ(m_boxes->Count(), 0u);
    const DBRecord& record = Model().m_DBs[0];
    EXPECT_EQ(std::u16string(record.password), u"новый");
    EXPECT_EQ(record.points.size(), pointCount);  // read afresh
    EXPECT_TRUE(TagsOf(record).empty());
    EXPECT_FALSE(observer.IsItemDefined(item));
    EXPECT_EQ(Model().FindRuntime(db.DsnW().c_str()), nullptr);
    EXPECT_EQ(Tree().m_bChanged, 1);
    QTreeWidgetItem* selected = Tree().GetSelectedItem();
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->text(0), Q(db.Dsn()));
    EXPECT_EQ(List().GetItemText(2, 1), Q(u"Задан"));

    // Saving gives the database its items again.
    Frame().OnSaveConfig();
    EXPECT_TRUE(observer.IsItemDefined(item));
}

TEST_F(DBTreeTest, RenamingToAnotherConfiguredNameIsRefusedToItsOwnAllowed) {
    SqliteDataSource a;
    SqliteDataSource b;
    Start({{a.Dsn(), "", ""}, {b.Dsn(), "", ""}});
    Tree().SelectItem(DatabaseItem(a.Dsn()));

    bool stayedOpen = false;
    WithDialog([&](CAddDB* dialog) {
        dialog->m_cbDataSource->setCurrentIndex(dialog->m_cbDataSource->findText(Q(b.Dsn())));
        dialog->m_btnOK->click();
        stayedOpen = dialog->isVisible();
        EXPECT_EQ(QApplication::focusWidget() == nullptr || dialog->m_cbDataSource->hasFocus() ||
                      dialog->m_cbDataSource->lineEdit()->hasFocus(),
                  true);
        dialog->m_cbDataSource->setCurrentIndex(dialog->m_cbDataSource->findText(Q(a.Dsn())));
        dialog->m_btnOK->click();
    });
    Tree().OnDblClk();

    EXPECT_TRUE(stayedOpen);
    const auto boxes = m_boxes->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"База данных с таким именем уже существует");
    EXPECT_EQ(boxes[0].caption, u"Ошибка");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(std::u16string(Model().m_DBs[0].name), a.DsnW());
    EXPECT_EQ(Tree().m_bChanged, 1);
}

TEST_F(DBTreeTest, RenamingToAnUnreachableSourceKeepsTheNewNameWithAnEmptyCatalogue) {
    SqliteDataSource db;
    const std::string missing = OdbcTestEnvironment::Instance().UniqueName("Gone");
    OdbcTestEnvironment::Instance().RegisterDataSource(
        missing, kSqliteDriverName, {{"Database", (m_folder / "none" / "x.db").string()}, {"NoCreat", "1"}});
    Start({{db.Dsn(), "", ""}});
    Tree().SelectItem(DatabaseItem(db.Dsn()));
    WithDialog([&](CAddDB* dialog) {
        dialog->m_cbDataSource->setCurrentIndex(dialog->m_cbDataSource->findText(Q(missing)));
        dialog->m_btnOK->click();
    });
    Tree().OnDblClk();

    const auto boxes = m_boxes->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Ошибка доступа к источнику данных!");
    EXPECT_EQ(boxes[0].owner, static_cast<HWND>(&Tree()));
    ASSERT_EQ(Model().m_DBs.size(), 1u);
    EXPECT_EQ(std::u16string(Model().m_DBs[0].name), Widen(missing));
    EXPECT_TRUE(Model().m_DBs[0].points.empty());
    EXPECT_NE(Model().FindDBState(db.DsnW().c_str()), nullptr);  // the state keeps the old name
    QTreeWidgetItem* renamed = DatabaseItem(missing);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->childCount(), 0);
    EXPECT_EQ(Tree().m_bChanged, 1);
    OdbcTestEnvironment::Instance().RemoveDataSource(missing);
}

TEST_F(DBTreeTest, DeletingTheOnlyDatabaseLeavesTheRootAndAnEmptyList) {
    SqliteDataSource db;
    Start({{db.Dsn(), "", ""}});
    const std::u16string item = db.DsnW() + u".Point7.Pressure Line 2.VAL";
    DAClient observer;
    ASSERT_TRUE(observer.IsItemDefined(item));
    Tree().SelectItem(DatabaseItem(db.Dsn()));
    ASSERT_EQ(List().GetItemCount(), 3);

    Frame().Command(ID_TOOLBAR_DELETE_DB)->trigger();

    EXPECT_EQ(m_boxes->Count(), 0u);  // no confirmation
    EXPECT_TRUE(Model().m_DBs.empty());
    EXPECT_TRUE(Model().m_DBStates.empty());
    EXPECT_EQ(Tree().topLevelItemCount(), 1);
    EXPECT_EQ(Tree().m_hRoot->childCount(), 0);
    EXPECT_EQ(Tree().GetSelectedItem(), Tree().m_hRoot);
    EXPECT_EQ(List().GetItemCount(), 0);
    EXPECT_FALSE(observer.IsItemDefined(item));
    EXPECT_EQ(Tree().m_bChanged, 1);
    EXPECT_FALSE(DeleteEnabled());
}

TEST_F(DBTreeTest, ADatabaseInUseIsNeitherChangedNorDeleted) {
    SqliteDataSource db;
    Start({{db.Dsn(), "", ""}});
    const std::u16string itemID = db.DsnW() + u".Point7.Pressure Line 2.VAL";
    HeldItem held(itemID);
    {
        CriticalSectionLock lock(Model().m_cs);
        ASSERT_EQ(Model().FindDBState(db.DsnW().c_str())->inUse, 1u);
    }
    Tree().SelectItem(DatabaseItem(db.Dsn()));

    // Active items: the double-click does nothing, silently.
    Tree().OnDblClk();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(m_boxes->Count(), 0u);

    // The in-use flag does not cover every item a client holds (for one, a
    // polling thread that could not start leaves it clear). The tags the kit
    // holds are still never destroyed: change and delete are refused.
    {
        CriticalSectionLock lock(Model().m_cs);
        Model().FindDBState(db.DsnW().c_str())->inUse = 0;
    }
    EXPECT_TRUE(DeleteEnabled());
    const std::vector<CDBTag*> tags = TagsOf(Model().m_DBs[0]);
    Tree().OnDblClk();
    Frame().OnDeleteDB();
    const auto boxes = m_boxes->Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    for (const RecordedMessageBox& box : boxes) {
        EXPECT_EQ(box.text,
                  u"Элементы базы данных используются OPC-клиентами.\nИзменить или удалить базу данных "
                  u"сейчас нельзя.");
        EXPECT_EQ(box.caption, u"Ошибка");
        EXPECT_EQ(box.type, static_cast<UINT>(MB_ICONERROR));
    }
    ASSERT_EQ(Model().m_DBs.size(), 1u);
    EXPECT_EQ(TagsOf(Model().m_DBs[0]), tags);
    EXPECT_EQ(Tree().m_bChanged, 0);
    DAClient observer;
    EXPECT_TRUE(observer.IsItemDefined(itemID));

    // The client still reads its item, whose tag is alive.
    std::vector<DAItemValue> values;
    EXPECT_EQ(held.client.Read(held.group, {held.hItem}, OPC_DS_CACHE, &values), S_OK);

    // Once the client lets it go, the database can be deleted.
    ASSERT_EQ(held.client.RemoveGroup(held.group), S_OK);
    m_boxes->Clear();
    Tree().SelectItem(DatabaseItem(db.Dsn()));
    Frame().OnDeleteDB();
    EXPECT_EQ(m_boxes->Count(), 0u);
    EXPECT_TRUE(Model().m_DBs.empty());
}

// Changes and saves on the GUI thread while a client keeps adding and
// removing an item of the same database on the kit's threads: the locks are
// taken in one order (no deadlock), and a tag is never destroyed under the
// client (a refusal is the only message).
TEST_F(DBTreeTest, ChangesWhileAClientAddsAndRemovesItemsKeepTheLockOrder) {
    using namespace std::chrono_literals;
    SqliteDataSource db;
    Start({{db.Dsn(), "", ""}});
    const std::u16string itemID = db.DsnW() + u".Point7.Pressure Line 2.VAL";
    std::atomic<bool> stop{false};
    std::atomic<int> added{0};
    std::thread client([&] {
        DAClient da;
        DWORD group = 0;
        DWORD rate = 0;
        if (da.AddGroup(u"stress", 10, true, &group, &rate) != S_OK) return;
        while (!stop) {
            std::vector<DAItemResult> results;
            if (da.AddItems(group, {DAItemDef(itemID)}, &results) == S_OK) {
                ++added;
                std::vector<HRESULT> errors;
                da.RemoveItems(group, {results[0].hItem}, &errors);
            }
            std::this_thread::sleep_for(15ms);  // the database is free now and then
        }
    });
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(100ms);
        if (!finished) {
            std::fputs("deadlock: the changes did not finish within 60 s\n", stderr);
            std::_Exit(3);
        }
    });

    int changed = 0;
    for (int i = 0; i < 24; ++i) {
        Tree().SelectItem(DatabaseItem(db.Dsn()));
        const QString password = QString::number(i);
        bool opened = false;
        QPointer<QTimer> wait = WithDialog([&](CAddDB* dialog) {
            opened = true;
            dialog->m_edPassword->setText(password);
            dialog->m_btnOK->click();
        });
        // Caught between the client's calls, so that it may start one meanwhile.
        for (int spin = 0; spin < 400; ++spin) {
            CriticalSectionLock lock(Model().m_cs);
            const DBStateRecord* state = Model().FindDBState(db.DsnW().c_str());
            if (state == nullptr || state->inUse == 0) break;
            std::this_thread::sleep_for(1ms);
        }
        const std::size_t boxesBefore = m_boxes->Count();
        Tree().OnDblClk();  // returns at once while the client's item is active
        delete wait;
        if (opened && m_boxes->Count() == boxesBefore) {
            EXPECT_EQ(Q(Model().m_DBs[0].password), password);
            ++changed;
        }
        if (i % 3 == 2) Frame().OnSaveConfig();  // the item is defined again
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    client.join();
    finished = true;
    watchdog.join();

    EXPECT_GT(added.load(), 0);
    EXPECT_GT(changed, 0) << "boxes " << m_boxes->Count();
    for (const RecordedMessageBox& box : m_boxes->Boxes())
        EXPECT_EQ(box.text,
                  u"Элементы базы данных используются OPC-клиентами.\nИзменить или удалить базу данных "
                  u"сейчас нельзя.");
}

}  // namespace
}  // namespace orvet::test
