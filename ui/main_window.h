// The main frame as a window (configuration mode): menu and toolbar 128, an
// empty status bar, and a splitter with the database tree on the left third
// and the property list on the rest. It owns the commands: add, delete, save,
// close with its questions, help and About.
#pragma once

#include <QMainWindow>
#include <filesystem>
#include <map>

#include "app/main_frame.h"
#include "ui/db_tree.h"
#include "ui/param_list.h"

class QAction;
class QSplitter;
class QStatusBar;
class QTimer;
class QToolBar;
class CPaneView;

class CMainWindow : public QMainWindow, public CMainFrame {
    Q_OBJECT

public:
    CMainWindow();
    ~CMainWindow() override;

    BOOL LoadFrame() override;
    void ShowWindow(bool show) override;
    void SetTimer(UINT id, UINT elapseMs) override;
    // The base close: the help viewer and the frame go, the message loop ends.
    void CloseFrame() override;
    void RequestClose() override;
    int RunMessageLoop() override;
    HWND GetSafeHwnd() const override;
    void OnConfigurationSaved() override;

    BOOL OnCreateClient();
    void OnUpdateDeleteDB();
    void OnAddDB();
    void OnDeleteDB();
    void OnSaveConfig();
    // The operator's close, with its questions; also reached through "&Выход".
    void OnClose();
    void OnHelpFile();
    void OnAbout();

    // The toolbar's tooltip text for a control id, at most 79 characters;
    // FALSE for an id that is not a toolbar button.
    static BOOL OnToolTipText(UINT id, WCHAR (&text)[80]);

    // The menu or toolbar action that carries a command id (its data).
    QAction* Command(UINT id) const;
    bool IsClosed() const { return m_bClosed; }
    CPaneView* LeftView() const { return m_pLeftView; }
    CPaneView* RightView() const { return m_pRightView; }

    CDBTree m_wndTree;
    CParamList m_wndParamList;
    QToolBar* m_wndToolBar = nullptr;
    QStatusBar* m_wndStatusBar = nullptr;
    QSplitter* m_wndSplitter = nullptr;
    int m_bTreeCreated = 0;
    int m_bListCreated = 0;
    // Orvet.html beside the executable.
    std::filesystem::path m_helpFile;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateMenu();
    void CreateToolBar();
    QAction* AddCommand(UINT id, const QString& text);
    void Route(UINT id);

    std::map<UINT, QAction*> m_commands;
    std::map<UINT, QTimer*> m_timers;
    QTimer* m_updateTimer = nullptr;
    CPaneView* m_pLeftView = nullptr;
    CPaneView* m_pRightView = nullptr;
    bool m_bBaseClose = false;
    bool m_bClosed = false;
    bool m_bInMessageLoop = false;
};
