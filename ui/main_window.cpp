#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <array>

#include "kits/da/da.h"
#include "kits/hda/hda.h"
#include "model/single_vectors.h"
#include "platform/message_box.h"
#include "platform/string_table.h"
#include "ui/about_dialog.h"
#include "ui/add_db_dialog.h"
#include "ui/frame_images.h"
#include "ui/frame_views.h"
#include "ui/help_viewer.h"
#include "ui/qt_message_box.h"
#include "ui/qt_text.h"
#include "ui/resource_ids.h"

namespace {

constexpr QSize kInitialSize(900, 600);
constexpr int kToolbarImageSize = 32;
// How often the delete commands are brought up to date, as the framework's
// idle-time update would: DA clients change the in-use flags on their threads.
constexpr int kCommandUpdateMs = 250;
constexpr std::size_t kToolTipCapacity = 80;

struct MenuItem {
    UINT id;
    const char16_t* text;
};
struct Popup {
    const char16_t* text;
    std::array<MenuItem, 2> items;
};

// Menu 128.
constexpr Popup kMenu[] = {
    {u"&Файл", {{{ID_SAVE_CONFIG, u"&Сохранить"}, {ID_APP_EXIT, u"&Выход"}}}},
    {u"Б&аза данных", {{{ID_ADD_DB, u"&Добавить/Изменить"}, {ID_DELETE_DB, u"&Удалить"}}}},
    {u"&Помощь", {{{ID_HELP_FILE, u"&Справка"}, {ID_APP_ABOUT, u"&О программе"}}}},
};

// Toolbar 128: the buttons in order, 0 for the separator, with their images.
struct ToolbarButton {
    UINT id;
    ToolbarImage image;
};
constexpr ToolbarButton kToolbar[] = {
    {ID_TOOLBAR_SAVE, ToolbarImage::Save},
    {0, ToolbarImage::Save},
    {ID_TOOLBAR_ADD_DB, ToolbarImage::AddDatabase},
    {ID_TOOLBAR_DELETE_DB, ToolbarImage::DeleteDatabase},
};

struct ToolTip {
    UINT id;
    UINT stringId;
};
constexpr ToolTip kToolTips[] = {
    {ID_TOOLBAR_SAVE, IDS_TIP_SAVE},
    {ID_TOOLBAR_ADD_DB, IDS_TIP_ADD_DB},
    {ID_TOOLBAR_DELETE_DB, IDS_TIP_DELETE},
};

CSingleVectors& Model() {
    return *CSingleVectors::GetInstance();
}

QString HelpViewerTitle() {
    return ToQString(LoadResString(IDS_HELP_VIEWER_TITLE));
}

}  // namespace

CMainWindow::CMainWindow() : m_helpFile(DefaultHelpFile()) {
    setWindowTitle(ToQString(LoadResString(IDS_TITLE)));
    setContextMenuPolicy(Qt::PreventContextMenu);
    resize(kInitialSize);
}

CMainWindow::~CMainWindow() {
    // The controls are members: they leave their panes before the window goes.
    m_bTreeCreated = 0;
    m_bListCreated = 0;
}

BOOL CMainWindow::LoadFrame() {
    CreateMenu();
    const BOOL created = OnCreateClient();
    m_updateTimer = new QTimer(this);
    connect(m_updateTimer, &QTimer::timeout, this, &CMainWindow::OnUpdateDeleteDB);
    m_updateTimer->start(kCommandUpdateMs);
    OnUpdateDeleteDB();
    return created;
}

QAction* CMainWindow::AddCommand(UINT id, const QString& text) {
    auto* action = new QAction(text, this);
    action->setData(id);
    connect(action, &QAction::triggered, this, [this, id] { Route(id); });
    m_commands[id] = action;
    return action;
}

void CMainWindow::CreateMenu() {
    for (const Popup& popup : kMenu) {
        QMenu* menu = menuBar()->addMenu(ToQString(popup.text));
        for (const MenuItem& item : popup.items) menu->addAction(AddCommand(item.id, ToQString(item.text)));
        connect(menu, &QMenu::aboutToShow, this, &CMainWindow::OnUpdateDeleteDB);
    }
}

void CMainWindow::CreateToolBar() {
    m_wndToolBar = new QToolBar(this);
    m_wndToolBar->setObjectName(QStringLiteral("toolbar128"));
    m_wndToolBar->setMovable(false);
    m_wndToolBar->setFloatable(false);
    m_wndToolBar->setIconSize(QSize(kToolbarImageSize, kToolbarImageSize));
    for (const ToolbarButton& button : kToolbar) {
        if (button.id == 0) {
            m_wndToolBar->addSeparator();
            continue;
        }
        WCHAR tip[kToolTipCapacity] = {};
        OnToolTipText(button.id, tip);
        QAction* action = AddCommand(button.id, ToQString(tip));
        action->setIcon(QIcon(DrawToolbarImage(button.image)));
        action->setToolTip(ToQString(tip));
        m_wndToolBar->addAction(action);
    }
    addToolBar(Qt::TopToolBarArea, m_wndToolBar);
}

BOOL CMainWindow::OnCreateClient() {
    m_wndTree.m_pFrame = this;
    const QRect client = rect();
    setWindowIcon(DrawFrameIcon());

    CreateToolBar();
    m_wndStatusBar = new QStatusBar(this);
    setStatusBar(m_wndStatusBar);

    m_wndSplitter = new QSplitter(Qt::Horizontal, this);
    m_wndSplitter->setChildrenCollapsible(false);
    setCentralWidget(m_wndSplitter);
    m_pLeftView = new CViewDBTree(this, m_wndSplitter);
    m_pRightView = new CViewParamList(this, m_wndSplitter);
    m_wndSplitter->addWidget(m_pLeftView);
    m_wndSplitter->addWidget(m_pRightView);
    // The left column keeps its width when the frame is resized; the right
    // one takes the change, as the static splitter does.
    m_wndSplitter->setStretchFactor(0, 0);
    m_wndSplitter->setStretchFactor(1, 1);
    m_wndSplitter->setSizes({client.width() / 3, client.width() - client.width() / 3});

    m_wndTree.setParent(m_pLeftView);
    m_wndTree.setGeometry(m_pLeftView->rect());
    m_wndTree.show();
    m_wndParamList.setParent(m_pRightView);
    m_wndParamList.setGeometry(m_pRightView->rect());
    m_wndParamList.show();
    m_bTreeCreated = 1;
    m_bListCreated = 1;

    if (m_bReadsConfiguration) ReadConfiguration();
    m_wndParamList.InsertColumns();
    m_wndTree.Init(&m_wndParamList);
    m_wndTree.m_bChanged = 0;
    m_wndTree.Fill();
    connect(&m_wndTree, &QTreeWidget::itemSelectionChanged, this, &CMainWindow::OnUpdateDeleteDB);
    return TRUE;
}

void CMainWindow::ShowWindow(bool show) {
    if (show)
        QMainWindow::show();
    else
        QMainWindow::hide();
}

void CMainWindow::SetTimer(UINT id, UINT elapseMs) {
    QTimer*& timer = m_timers[id];
    if (timer == nullptr) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] { OnTimer(id); });
    }
    timer->start(static_cast<int>(elapseMs));
}

void CMainWindow::CloseFrame() {
    // The viewer is a window of this process: it goes with the frame.
    if (QWidget* viewer = FindTopLevelWindow(HelpViewerTitle())) viewer->close();
    m_bBaseClose = true;
    QMainWindow::close();
    m_bClosed = true;
    for (auto& [id, timer] : m_timers) timer->stop();
    if (m_updateTimer != nullptr) m_updateTimer->stop();
    // Only the loop of RunMessageLoop is ended: asked outside it, exit would
    // make every later modal loop of the process return at once.
    if (m_bInMessageLoop) QCoreApplication::exit(0);
}

void CMainWindow::RequestClose() {
    QMetaObject::invokeMethod(
        this, [this] { CloseFrame(); }, Qt::QueuedConnection);
}

int CMainWindow::RunMessageLoop() {
    if (m_bClosed) return 0;
    m_bInMessageLoop = true;
    const int result = QApplication::exec();
    m_bInMessageLoop = false;
    return result;
}

HWND CMainWindow::GetSafeHwnd() const {
    return HandleOf(const_cast<CMainWindow*>(this));
}

void CMainWindow::OnConfigurationSaved() {
    m_wndTree.m_bChanged = 0;
}

QAction* CMainWindow::Command(UINT id) const {
    auto found = m_commands.find(id);
    return found == m_commands.end() ? nullptr : found->second;
}

void CMainWindow::Route(UINT id) {
    switch (id) {
        case ID_SAVE_CONFIG:
        case ID_TOOLBAR_SAVE:
            OnSaveConfig();
            break;
        case ID_APP_EXIT:
            QMainWindow::close();  // reaches OnClose
            break;
        case ID_ADD_DB:
        case ID_TOOLBAR_ADD_DB:
            OnAddDB();
            break;
        case ID_DELETE_DB:
        case ID_TOOLBAR_DELETE_DB:
            OnDeleteDB();
            break;
        case ID_HELP_FILE:
            OnHelpFile();
            break;
        case ID_APP_ABOUT:
            OnAbout();
            break;
        default:
            break;
    }
    OnUpdateDeleteDB();
}

BOOL CMainWindow::OnToolTipText(UINT id, WCHAR (&text)[80]) {
    for (const ToolTip& tip : kToolTips) {
        if (tip.id != id) continue;
        CopyText(text, LoadResString(tip.stringId));
        return TRUE;
    }
    return FALSE;
}

void CMainWindow::OnUpdateDeleteDB() {
    bool enable = false;
    const int index = m_wndTree.GetSelectedDBIndex();
    if (index >= 0) {
        CSingleVectors& model = Model();
        CriticalSectionLock lock(model.m_cs);
        const DBStateRecord* state = model.FindDBState(model.m_DBs[static_cast<std::size_t>(index)].name);
        enable = state == nullptr || state->inUse == 0;
    }
    for (UINT id : {ID_DELETE_DB, ID_TOOLBAR_DELETE_DB})
        if (QAction* action = Command(id)) action->setEnabled(enable);
}

void CMainWindow::OnAddDB() {
    DBRecord record;
    CAddDB dialog(nullptr);
    if (dialog.DoModal() != IDOK) return;
    SetName(record.name, dialog.m_strDataSource);
    SetName(record.login, dialog.m_strLogin);
    SetName(record.password, dialog.m_strPassword);
    if (!ReadCatalogue(record)) {
        MessageBoxW(GetSafeHwnd(), LoadResString(IDS_DATA_SOURCE_ACCESS_ERROR), LoadResString(IDS_ERROR),
                    MB_ICONERROR);
        return;
    }
    {
        CSingleVectors& model = Model();
        CriticalSectionLock lock(model.m_cs);
        model.m_DBs.push_back(std::move(record));
        model.EnsureDBState(model.m_DBs.back().name);
    }
    m_wndTree.Fill();
    m_wndTree.m_bChanged = 1;
}

void CMainWindow::OnDeleteDB() {
    if (m_wndTree.DeleteSelectedDB() == CDBTree::kRefused) return;
    m_wndTree.m_bChanged = 1;
    m_wndTree.Fill();
    m_wndTree.SelectItem(m_wndTree.m_hRoot);
}

void CMainWindow::OnSaveConfig() {
    SaveConfiguration();
}

void CMainWindow::closeEvent(QCloseEvent* event) {
    // OnClose ends in the base close when the window is to go; a close asked
    // for inside this event is this event's answer.
    if (!m_bBaseClose) OnClose();
    if (m_bBaseClose)
        event->accept();
    else
        event->ignore();
}

void CMainWindow::OnClose() {
    if (DAServerInUse() != 0 || NumbrHDAClientConnections() != 0) {
        if (MessageBoxW(GetSafeHwnd(), LoadResString(IDS_CLIENTS_CONNECTED), LoadResString(IDS_ATTENTION),
                        MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
            return;
    }
    if (m_wndTree.m_bChanged) {
        const int answer = MessageBoxW(GetSafeHwnd(), LoadResString(IDS_SAVE_CHANGES),
                                       LoadResString(IDS_ATTENTION), MB_YESNOCANCEL | MB_ICONEXCLAMATION);
        if (answer != IDYES && answer != IDNO) return;
        // A failed save has shown its own message; the frame closes anyway.
        if (answer == IDYES) SaveConfiguration();
    }
    CloseFrame();
}

void CMainWindow::OnHelpFile() {
    if (QWidget* viewer = FindTopLevelWindow(HelpViewerTitle())) {
        viewer->showNormal();
        viewer->raise();
        viewer->activateWindow();
        return;
    }
    if (!OpenHelpViewer(m_helpFile))
        MessageBoxW(GetSafeHwnd(), LoadResString(IDS_HELP_NOT_FOUND), LoadResString(IDS_TITLE),
                    MB_ICONINFORMATION);
}

void CMainWindow::OnAbout() {
    CAboutDlg about(this);
    about.DoModal();
}
