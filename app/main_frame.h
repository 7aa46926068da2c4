// The main frame's window-free part: what start-up, the configuration file and
// the catalogue reads need in every run mode. The window itself (configuration
// mode) derives from it in ui/; main mode and the registration runs use the
// headless frame, so they never need a display.
#pragma once

#include <vector>

#include "db/catalogue.h"
#include "model/records.h"
#include "platform/types.h"

class COPCServerApp;
class CDatabase;

class CMainFrame {
public:
    CMainFrame() = default;
    CMainFrame(const CMainFrame&) = delete;
    CMainFrame& operator=(const CMainFrame&) = delete;
    virtual ~CMainFrame() = default;

    // Creates the frame (hidden) and its client area; the client area reads the
    // configuration file once for the user interface.
    virtual BOOL LoadFrame() = 0;
    virtual void ShowWindow(bool show) = 0;
    // Starts a repeating timer whose ticks reach OnTimer on the frame's thread.
    virtual void SetTimer(UINT id, UINT elapseMs) = 0;
    // The base close: ends the message loop, no question asked.
    virtual void CloseFrame() = 0;
    // From any thread: the base close, done on the frame's own thread.
    virtual void RequestClose() { CloseFrame(); }
    // Runs the message loop until the frame is closed; returns the exit code.
    virtual int RunMessageLoop() = 0;
    // The owner of the frame's message boxes (null for the headless frame).
    virtual HWND GetSafeHwnd() const { return nullptr; }
    // Called when SaveConfiguration has written the file and reloaded: the
    // window clears its tree's changed flag.
    virtual void OnConfigurationSaved() {}

    // The main-mode end check: closes the frame when no DA and no HDA client is
    // connected.
    void OnTimer(UINT id);

    // The configuration file (config/).
    BOOL ReadConfiguration();
    BOOL SaveConfiguration();

    // The catalogue of one database (db/): TRUE when it was reached.
    BOOL ReadCatalogue(DBRecord& record) { return ::ReadCatalogue(record); }

    WCHAR m_szConfigPath[MAX_PATH] = {};
    COPCServerApp* m_pApp = nullptr;
    // False for a registration run: LoadFrame then leaves the file alone.
    bool m_bReadsConfiguration = true;
};
