// Shared pieces of the configuration-window suites: the QApplication on the
// offscreen platform, a server started in configuration mode on real SQLite
// data sources, and acting on modal dialogs from inside their own loops.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/opc_server_app.h"
#include "config/config_file.h"
#include "kits/hda/hda.h"
#include "model/single_vectors.h"
#include "platform/registry.h"
#include "tests/support/odbc_env.h"
#include "tests/support/registry_file.h"
#include "tests/support/scripted_message_box.h"
#include "tests/support/test_archive.h"
#include "ui/add_db_dialog.h"
#include "ui/main_window.h"
#include "ui/qt_text.h"
#include "ui/resource_ids.h"

namespace orvet::test {

namespace fs = std::filesystem;

inline QApplication& GuiApplication() {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Qt wants a private runtime folder; sessions point it elsewhere later.
        const fs::path runtime = OdbcTestEnvironment::Instance().NewFolder("qt-runtime");
        chmod(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 0);
        static int argc = 1;
        static char name[] = "orvet-ui-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

inline QString Q(const std::u16string& text) {
    return ToQString(text.c_str());
}
inline QString Q(const char16_t* text) {
    return ToQString(text);
}
inline QString Q(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Lets queued work and deferred deletions run.
inline void ProcessEvents() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Runs act on the next modal dialog of type T once it is open and active (the
// window system activates it a moment after it is shown, later on a busy
// machine, and until then no widget of it takes the focus), from inside its
// exec loop. act must end the dialog; one left open fails and is closed.
// Deleting the returned timer withdraws a wait that is no longer wanted.
template <typename T>
QPointer<QTimer> WhenModalOpens(std::function<void(T*)> act, int limitMs = 30000) {
    auto* timer = new QTimer();
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, [timer, started, act, limitMs] {
        T* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog != nullptr && dialog->isVisible() && dialog->isActiveWindow()) {
            timer->stop();
            timer->deleteLater();
            act(dialog);
            if (dialog->isVisible()) {
                ADD_FAILURE() << "the dialog was left open";
                dialog->reject();
            }
            return;
        }
        if (started->elapsed() > limitMs) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className() << " opened";
        }
    });
    timer->start(5);
    return timer;
}

// The model is one per process: each test starts from empty lists.
inline void ResetModel() {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    CriticalSectionLock lock(model.m_cs);
    for (CDBRuntime* runtime : model.RuntimesSnapshot()) model.RemoveRuntime(runtime->name);
    for (const HDAItemRecord& item : model.m_HDAItems) DeleteHDAItem(item.name);
    model.m_HDAItems.clear();
    model.m_DBs.clear();
    model.m_DBStates.clear();
}

struct ConfiguredDB {
    std::string dsn;
    std::string login;
    std::string password;
};

// A configuration-mode server of this process: registry, configuration
// file and mutex folder of its own, the window made by the factory as
// start-up does, the kits started.
class ConfigurationSession : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApplication();
        ResetModel();
        m_folder = OdbcTestEnvironment::Instance().NewFolder("ui-session");
        fs::create_directories(m_folder / "run");
        chmod((m_folder / "run").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (m_folder / "run").c_str(), 1);
        setenv("ORVET_REGISTRY_FILE", (m_folder / "registry.txt").c_str(), 1);
        RegisterServerAt(m_folder / "orvet-opcserver");
    }

    void TearDown() override {
        if (m_app) {
            if (m_frame != nullptr && !m_frame->IsClosed()) m_frame->CloseFrame();
            m_app->m_pFrame = nullptr;
            m_app->m_pMainWnd.reset();
            m_app->ExitInstance();
            m_app.reset();
        }
        m_frame = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets()) window->close();
        ProcessEvents();
        ResetModel();
    }

    static void RegisterServerAt(const fs::path& exe) {
        WriteClassesValue(u"CLSID\\{8D41E7B2-05C9-4F63-A7D8-1B3E9F62C0A4}\\LocalServer32",
                          Widen(exe.string()));
    }

    fs::path ConfigPath() const { return m_folder / "Orvet.cfg"; }

    void WriteConfiguration(const std::vector<ConfiguredDB>& dbs) {
        std::vector<DBRecord> records(dbs.size());
        for (std::size_t i = 0; i < dbs.size(); ++i) {
            SetName(records[i].name, Widen(dbs[i].dsn).c_str());
            SetName(records[i].login, Widen(dbs[i].login).c_str());
            SetName(records[i].password, Widen(dbs[i].password).c_str());
        }
        ASSERT_TRUE(WriteConfigFile(Widen(ConfigPath().string()).c_str(), records));
    }

    std::string ConfigBytes() const {
        std::ifstream in(ConfigPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Writes the configuration and runs start-up with "/Cfg".
    void Start(const std::vector<ConfiguredDB>& dbs) {
        WriteConfiguration(dbs);
        m_app = std::make_unique<COPCServerApp>(u"/Cfg", [this](bool configurationMode) {
            EXPECT_TRUE(configurationMode);
            auto frame = std::make_unique<CMainWindow>();
            m_frame = frame.get();
            return frame;
        });
        ASSERT_TRUE(m_app->InitInstance());
        ASSERT_NE(m_frame, nullptr);
        ASSERT_TRUE(m_frame->isVisible());
    }

    CMainWindow& Frame() { return *m_frame; }
    CDBTree& Tree() { return m_frame->m_wndTree; }
    CParamList& List() { return m_frame->m_wndParamList; }
    CSingleVectors& Model() { return *CSingleVectors::GetInstance(); }

    // The child of parent whose text is exactly text, or null.
    static QTreeWidgetItem* ChildNamed(QTreeWidgetItem* parent, const QString& text) {
        for (int i = 0; parent != nullptr && i < parent->childCount(); ++i)
            if (parent->child(i)->text(0) == text) return parent->child(i);
        return nullptr;
    }
    QTreeWidgetItem* DatabaseItem(const std::string& dsn) { return ChildNamed(Tree().m_hRoot, Q(dsn)); }

    bool DeleteEnabled() {
        Frame().OnUpdateDeleteDB();
        const bool menu = Frame().Command(ID_DELETE_DB)->isEnabled();
        EXPECT_EQ(menu, Frame().Command(ID_TOOLBAR_DELETE_DB)->isEnabled());
        return menu;
    }

    // Runs the dialog the next command opens with act; act ends it.
    QPointer<QTimer> WithDialog(std::function<void(CAddDB*)> act) {
        return WhenModalOpens<CAddDB>(std::move(act));
    }

    fs::path m_folder;
    ScopedScriptedMessageBox m_boxes;
    std::unique_ptr<COPCServerApp> m_app;
    CMainWindow* m_frame = nullptr;
};

}  // namespace orvet::test
