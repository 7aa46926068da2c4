// The configuration window: its resources, the delete commands' state, add,
// save, the close questions, help and the panes, on a server started in
// configuration mode over real SQLite data sources.
#include <QLineEdit>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTextBrowser>
#include <QToolBar>

#include "kits/da/da.h"
#include "kits/hda/hda.h"
#include "model/db_tag.h"
#include "tests/support/child_process.h"
#include "tests/support/required_server.h"
#include "tests/ui_test_support.h"
#include "ui/about_dialog.h"
#include "ui/frame_views.h"
#include "ui/help_viewer.h"
#include "ui/resource_ids.h"

namespace orvet::test {
namespace {

using MainFrameTest = ConfigurationSession;

const QString kHelpTitle = Q(u"Помощь - OPC-сервер");

TEST_F(MainFrameTest, FrameCarriesTheResourcesOfId128) {
    Start({});
    EXPECT_EQ(Frame().windowTitle(), Q(u"OPC-cервер единой системы телеметрии Orvet"));
    EXPECT_FALSE(Frame().windowIcon().isNull());

    struct MenuRow {
        const char16_t* popup;
        const char16_t* item;
        UINT id;
    };
    const MenuRow menu[] = {
        {u"&Файл", u"&Сохранить", 32807},
        {u"&Файл", u"&Выход", 57665},
        {u"Б&аза данных", u"&Добавить/Изменить", 32794},
        {u"Б&аза данных", u"&Удалить", 32803},
        {u"&Помощь", u"&Справка", 57664},
        {u"&Помощь", u"&О программе", 32823},
    };
    std::vector<MenuRow> seen;
    std::vector<std::u16string> texts;
    for (QAction* popup : Frame().menuBar()->actions())
        for (QAction* item : popup->menu()->actions()) {
            texts.push_back(ToU16(popup->text()) + u"|" + ToU16(item->text()));
            seen.push_back({nullptr, nullptr, item->data().toUInt()});
        }
    ASSERT_EQ(seen.size(), std::size(menu));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(texts[i], std::u16string(menu[i].popup) + u"|" + menu[i].item);
        EXPECT_EQ(seen[i].id, menu[i].id);
    }

    // Toolbar: save, separator, add, delete; 32 x 32 images with their tooltips.
    const QList<QAction*> buttons = Frame().m_wndToolBar->actions();
    ASSERT_EQ(buttons.size(), 4);
    EXPECT_EQ(Frame().m_wndToolBar->iconSize(), QSize(32, 32));
    EXPECT_TRUE(buttons[1]->isSeparator());
    const std::pair<UINT, const char16_t*> tips[] = {
        {32820, u"Сохранить"}, {32792, u"Добавить/Изменить базу данных"}, {32804, u"Удалить"}};
    const int buttonAt[] = {0, 2, 3};
    for (int i = 0; i < 3; ++i) {
        QAction* button = buttons[buttonAt[i]];
        EXPECT_EQ(button->data().toUInt(), tips[i].first);
        EXPECT_EQ(button->toolTip(), Q(tips[i].second));
        EXPECT_FALSE(button->icon().pixmap(32, 32).isNull());
        WCHAR text[80];
        ASSERT_TRUE(CMainWindow::OnToolTipText(tips[i].first, text));
        EXPECT_EQ(std::u16string(text), tips[i].second);
    }
    WCHAR unused[80];
    EXPECT_FALSE(CMainWindow::OnToolTipText(32807, unused));
    EXPECT_FALSE(CMainWindow::OnToolTipText(0, unused));

    EXPECT_TRUE(Frame().m_wndStatusBar->currentMessage().isEmpty());
    EXPECT_EQ(Frame().m_wndSplitter->count(), 2);

    // The About box, modal over the frame.
    WhenModalOpens<CAboutDlg>([](CAboutDlg* about) {
        EXPECT_EQ(about->windowTitle(), Q(u"О программе"));
        about->accept();
    });
    Frame().Command(ID_APP_ABOUT)->trigger();
}

TEST_F(MainFrameTest, EmptyConfigurationShowsOnlyTheRootAndGreysDelete) {
    Start({});
    ASSERT_EQ(Tree().topLevelItemCount(), 1);
    EXPECT_EQ(Tree().topLevelItem(0)->text(0), Q(u"Базы данных"));
    EXPECT_EQ(Tree().m_hRoot->childCount(), 0);
    EXPECT_FALSE(DeleteEnabled());
    Tree().SelectItem(Tree().m_hRoot);
    EXPECT_EQ(List().GetItemCount(), 0);
    EXPECT_FALSE(DeleteEnabled());
    EXPECT_EQ(Tree().m_bChanged, 0);
    EXPECT_EQ(m_boxes->Count(), 0u);
}

TEST_F(MainFrameTest, DeleteIsGreyedForRootPointsParametersAndADatabaseInUse) {
    SqliteDataSource db;
    Start({{db.Dsn(), "", ""}});
    QTreeWidgetItem* dbItem = DatabaseItem(db.Dsn());
    ASSERT_NE(dbItem, nullptr);
    QTreeWidgetItem* point = ChildNamed(dbItem, Q(u"Point7"));
    ASSERT_NE(point, nullptr);
    QTreeWidgetItem* param = ChildNamed(point, Q(u"Pressure Line 2"));
    ASSERT_NE(param, nullptr);

    for (QTreeWidgetItem* item : {Tree().m_hRoot, point, param}) {
        Tree().SelectItem(item);
        EXPECT_FALSE(DeleteEnabled()) << item->text(0).toStdString();
        EXPECT_EQ(List().GetItemCount(), 0);
    }
    Tree().SelectItem(dbItem);
    EXPECT_TRUE(DeleteEnabled());
    EXPECT_EQ(List().GetItemCount(), 3);

    // A DA client with an active item of the database: greyed while it holds it.
    {
        DAClient client;
        DWORD group = 0;
        DWORD rate = 0;
        ASSERT_EQ(client.AddGroup(u"g", 1000, true, &group, &rate), S_OK);
        std::vector<DAItemResult> results;
        ASSERT_EQ(client.AddItems(group, {DAItemDef(db.DsnW() + u".Point7.Pressure Line 2.VAL")}, &results),
                  S_OK);
        EXPECT_FALSE(DeleteEnabled());
        // The frame brings the commands up to date by itself as well.
        Frame().Command(ID_DELETE_DB)->setEnabled(true);
        QTest::qWait(400);
        EXPECT_FALSE(Frame().Command(ID_DELETE_DB)->isEnabled());
        ASSERT_EQ(client.RemoveGroup(group), S_OK);
    }
    EXPECT_TRUE(DeleteEnabled());
}

TEST_F(MainFrameTest, AddAlwaysOpensAnEmptyDialogInAddMode) {
    SqliteDataSource db;
    Start({{db.Dsn(), "user", "secret"}});
    Tree().SelectItem(DatabaseItem(db.Dsn()));
    for (UINT id : {ID_ADD_DB, ID_TOOLBAR_ADD_DB}) {
        bool opened = false;
        WithDialog([&](CAddDB* dialog) {
            opened = true;
            EXPECT_TRUE(dialog->m_edLogin->text().isEmpty());
            EXPECT_TRUE(dialog->m_edPassword->text().isEmpty());
            EXPECT_EQ(dialog->m_szOldName[0], 0);
            // The alphabetically first Firebird data source stands selected.
            EXPECT_EQ(dialog->m_cbDataSource->currentIndex(), dialog->m_cbDataSource->count() > 0 ? 0 : -1);
            dialog->reject();
        });
        Frame().Command(id)->trigger();
        EXPECT_TRUE(opened) << id;
    }
    EXPECT_EQ(Model().m_DBs.size(), 1u);
    EXPECT_EQ(Tree().m_bChanged, 0);
}

// A new database that refuses the connection: one access error box, and
// nothing changed.
class MainFrameRefusedAddTest : public MainFrameTest {
protected:
    void ExpectRefusedAddChangesNothing(const std::string& dsn, const std::u16string& login,
                                        const std::u16string& password) {
        QTreeWidgetItem* rootBefore = Tree().m_hRoot;
        WithDialog([&](CAddDB* dialog) {
            dialog->m_cbDataSource->setCurrentIndex(dialog->m_cbDataSource->findText(Q(dsn)));
            ASSERT_EQ(dialog->m_cbDataSource->currentText(), Q(dsn));
            dialog->m_edLogin->setText(Q(login));
            dialog->m_edPassword->setText(Q(password));
            dialog->m_btnOK->click();
        });
        Frame().OnAddDB();

        const auto boxes = m_boxes->Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, u"Ошибка доступа к источнику данных!");
        EXPECT_EQ(boxes[0].caption, u"Ошибка");
        EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONERROR));
        EXPECT_EQ(boxes[0].owner, Frame().GetSafeHwnd());
        EXPECT_EQ(Model().m_DBs.size(), 1u);
        EXPECT_EQ(Model().m_DBStates.size(), 1u);
        EXPECT_EQ(Tree().m_hRoot, rootBefore);  // not even refilled
        EXPECT_EQ(Tree().m_hRoot->childCount(), 1);
        EXPECT_EQ(Tree().m_bChanged, 0);
    }
};

TEST_F(MainFrameRefusedAddTest, AnUnreachableFileShowsTheAccessErrorAndChangesNothing) {
    SqliteDataSource db;
    const std::string missing = OdbcTestEnvironment::Instance().UniqueName("Missing");
    OdbcTestEnvironment::Instance().RegisterDataSource(
        missing, kSqliteDriverName,
        {{"Database", (m_folder / "no-such-dir" / "x.db").string()}, {"NoCreat", "1"}});
    Start({{db.Dsn(), "", ""}});
    ExpectRefusedAddChangesNothing(missing, u"", u"");
    OdbcTestEnvironment::Instance().RemoveDataSource(missing);
}

TEST_F(MainFrameRefusedAddTest, AFirebirdArchiveRefusingThePasswordShowsTheAccessErrorAndChangesNothing) {
    SqliteDataSource db;
    const TestArchive refusing(ArchiveDriver::FirebirdServer);
    if (!refusing.Problem().empty()) ORVET_SKIP_WITHOUT_SERVER("database", refusing.Problem());
    Start({{db.Dsn(), "", ""}});
    ExpectRefusedAddChangesNothing(refusing.Dsn(), refusing.LoginW(), u"not-the-password");
}

// The added database through the SQLite driver or through ours on Firebird
// (whose embedded engine needs the tables' owner as the login).
class MainFrameOnDriverTest : public MainFrameTest, public ::testing::WithParamInterface<ArchiveDriver> {};

TEST_P(MainFrameOnDriverTest, AddedDatabaseGetsItsItemsOnlyWhenSaved) {
    SqliteDataSource first;
    const TestArchive added(GetParam());
    const std::u16string login = added.IsFirebird() ? added.LoginW() : u"оператор";
    Start({{first.Dsn(), "", ""}});
    const std::string before = ConfigBytes();

    WithDialog([&](CAddDB* dialog) {
        dialog->m_cbDataSource->setCurrentIndex(dialog->m_cbDataSource->findText(Q(added.Dsn())));
        dialog->m_edLogin->setText(Q(login));
        dialog->m_btnOK->click();
    });
    Frame().Command(ID_TOOLBAR_ADD_DB)->trigger();
    ASSERT_EQ(m_boxes->Count(), 0u);
    ASSERT_EQ(Model().m_DBs.size(), 2u);
    const DBRecord& record = Model().m_DBs[1];
    EXPECT_EQ(std::u16string(record.name), added.DsnW());
    EXPECT_EQ(std::u16string(record.login), login);
    EXPECT_FALSE(record.points.empty());
    EXPECT_NE(Model().FindDBState(record.name), nullptr);
    ASSERT_NE(DatabaseItem(added.Dsn()), nullptr);
    EXPECT_EQ(Tree().m_bChanged, 1);
    EXPECT_EQ(ConfigBytes(), before);

    DAClient client;
    const std::u16string item = added.DsnW() + u".Point7.Pressure Line 2.VAL";
    EXPECT_FALSE(client.IsItemDefined(item));
    Frame().Command(ID_SAVE_CONFIG)->trigger();
    EXPECT_EQ(m_boxes->Count(), 0u);
    EXPECT_EQ(Tree().m_bChanged, 0);
    EXPECT_EQ(ConfigBytes().size(), 20u + 2 * 900u);
    EXPECT_TRUE(client.IsItemDefined(item));
}

INSTANTIATE_TEST_SUITE_P(Drivers, MainFrameOnDriverTest,
                         ::testing::Values(ArchiveDriver::Sqlite, ArchiveDriver::Firebird),
                         ArchiveDriverName);

// The close questions, in each combination that matters.
TEST_F(MainFrameTest, CloseAsksAboutClientsAndUnsavedChanges) {
    struct Case {
        const char* name;
        bool daClient;
        bool hdaClient;
        bool changed;
        std::vector<int> answers;
        std::vector<std::u16string> questions;
        bool closes;
        bool fileWritten;
    };
    const std::u16string clients =
        u"У OPC-сервера имеются подключенные OPC-клиенты.\nЗакрытие данного окна приведёт к их "
        u"отключению.\nПродолжить?";
    const std::u16string save = u"Сохранить сделанные изменения?";
    const Case cases[] = {
        {"nothing to ask", false, false, false, {}, {}, true, false},
        {"DA client, No", true, false, false, {IDNO}, {clients}, false, false},
        {"DA client, Yes, no change", true, false, false, {IDYES}, {clients}, true, false},
        {"HDA client, Yes, change, Cancel",
         false,
         true,
         true,
         {IDYES, IDCANCEL},
         {clients, save},
         false,
         false},
        {"change, Yes", false, false, true, {IDYES}, {save}, true, true},
        {"change, No", false, false, true, {IDNO}, {save}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteDataSource db;
        Start({{db.Dsn(), "", ""}});
        const std::string before = ConfigBytes();
        if (c.changed) {
            Tree().SelectItem(DatabaseItem(db.Dsn()));
            Frame().OnDeleteDB();
            ASSERT_EQ(Tree().m_bChanged, 1);
        }
        auto da = c.daClient ? std::make_unique<DAClient>() : nullptr;
        auto hda = c.hdaClient ? std::make_unique<HDAClient>() : nullptr;
        m_boxes->Clear();
        for (int answer : c.answers) m_boxes->QueueAnswer(answer);

        Frame().Command(ID_APP_EXIT)->trigger();

        const auto boxes = m_boxes->Boxes();
        ASSERT_EQ(boxes.size(), c.questions.size());
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].text, c.questions[i]);
            EXPECT_EQ(boxes[i].caption, u"Внимание");
            const UINT buttons = boxes[i].text == clients ? MB_YESNO : MB_YESNOCANCEL;
            EXPECT_EQ(boxes[i].type, buttons | MB_ICONEXCLAMATION);
        }
        EXPECT_EQ(Frame().IsClosed(), c.closes);
        EXPECT_EQ(Frame().isVisible(), !c.closes);
        if (c.fileWritten)
            EXPECT_EQ(ConfigBytes().size(), 20u);  // the only database was deleted
        else
            EXPECT_EQ(ConfigBytes(), before);
        da.reset();
        hda.reset();
        TearDown();
        SetUp();
    }
}

TEST_F(MainFrameTest, HelpOpensOneViewerThatGoesWithTheFrame) {
    Start({});
    Frame().m_helpFile = m_folder / "Orvet.html";  // not there
    Frame().Command(ID_HELP_FILE)->trigger();
    auto boxes = m_boxes->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Файл Orvet.chm не найден!");
    EXPECT_EQ(boxes[0].caption, u"OPC-cервер единой системы телеметрии Orvet");
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ICONINFORMATION));
    EXPECT_EQ(FindTopLevelWindow(kHelpTitle), nullptr);

    // The file where the build puts it for the server, beside its executable.
    Frame().m_helpFile = HelpFileBeside(ORVET_SERVER_EXE);
    Frame().Command(ID_HELP_FILE)->trigger();
    QWidget* viewer = FindTopLevelWindow(kHelpTitle);
    ASSERT_NE(viewer, nullptr);
    auto* browser = qobject_cast<QTextBrowser*>(viewer);
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(browser->toPlainText().contains(Q(u"Имена элементов")));

    // A second Справка brings the same viewer back instead of another one.
    viewer->showMinimized();
    Frame().Command(ID_HELP_FILE)->trigger();
    int viewers = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == kHelpTitle) ++viewers;
    EXPECT_EQ(viewers, 1);
    EXPECT_FALSE(viewer->isMinimized());
    EXPECT_EQ(m_boxes->Count(), 1u);

    Frame().Command(ID_APP_EXIT)->trigger();
    EXPECT_TRUE(Frame().IsClosed());
    EXPECT_EQ(FindTopLevelWindow(kHelpTitle), nullptr);
}

TEST_F(MainFrameTest, ThePanesSplitAtAThirdAndTheControlsKeepFillingThem) {
    SqliteDataSource db;
    Start({{db.Dsn(), "", ""}});
    ProcessEvents();
    const QList<int> sizes = Frame().m_wndSplitter->sizes();
    ASSERT_EQ(sizes.size(), 2);
    const int total = sizes[0] + sizes[1];
    EXPECT_NEAR(sizes[0], total / 3, 8);

    for (const QSize size : {QSize(1000, 700), QSize(500, 300), QSize(1200, 420), QSize(640, 900)}) {
        Frame().resize(size);
        ProcessEvents();
        for (const auto& [view, control] :
             {std::pair<QWidget*, QWidget*>{Frame().LeftView(), &Tree()}, {Frame().RightView(), &List()}}) {
            EXPECT_EQ(control->parentWidget(), view);
            EXPECT_EQ(control->geometry(), view->rect()) << size.width() << "x" << size.height();
        }
    }
    // The left column keeps its width; the right one takes the change.
    const int left = Frame().m_wndSplitter->sizes()[0];
    Frame().resize(Frame().width() + 200, Frame().height());
    ProcessEvents();
    EXPECT_EQ(Frame().m_wndSplitter->sizes()[0], left);
}

// Configuration mode in a real process: without a display it says so and ends
// (also when a display is named but cannot be reached); the other modes never
// need one.
TEST_F(MainFrameTest, ConfigurationModeWithoutADisplaySaysSoAndEnds) {
    using namespace std::chrono_literals;
    const std::map<std::string, std::string> base = {
        {"ORVET_REGISTRY_FILE", (m_folder / "registry.txt").string()},
        {"XDG_RUNTIME_DIR", (m_folder / "run").string()},
        {"WAYLAND_DISPLAY", ""},
        {"QT_QPA_PLATFORM", ""}};
    for (const char* display : {"", ":97"}) {
        SCOPED_TRACE(display);
        auto environment = base;
        environment["DISPLAY"] = display;
        ChildProcess child({ORVET_SERVER_EXE, "/Cfg"}, environment, m_folder);
        ExitStatus status;
        ASSERT_TRUE(child.WaitFor(10s, &status));
        EXPECT_TRUE(status.exited) << "signal " << status.signal;
        EXPECT_NE(child.StderrText().find("orvet-opcserver: configuration mode needs a display"),
                  std::string::npos)
            << child.StderrText();
    }
    auto environment = base;
    environment["DISPLAY"] = "";
    ChildProcess registration({ORVET_SERVER_EXE, "/RegServer"}, environment, m_folder);
    ExitStatus status;
    ASSERT_TRUE(registration.WaitFor(10s, &status));
    EXPECT_TRUE(status.exited && status.exitCode == 0);
    EXPECT_EQ(registration.StderrText(), "");
}

}  // namespace
}  // namespace orvet::test
