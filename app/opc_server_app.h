// The application object: start-up by command line, the three run modes, and
// the order of shutdown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/main_frame.h"
#include "platform/types.h"

class CDACallback;
class CHDACallBack;
namespace opcua {
class OpcUaEndpoint;
}

// Makes the main frame: the window in configuration mode, the headless frame
// otherwise. Null when the frame cannot be made.
using FrameFactory = std::function<std::unique_ptr<CMainFrame>(bool configurationMode)>;

class COPCServerApp {
public:
    COPCServerApp(std::u16string commandLine, FrameFactory frameFactory);
    COPCServerApp(const COPCServerApp&) = delete;
    COPCServerApp& operator=(const COPCServerApp&) = delete;
    ~COPCServerApp();

    // TRUE lets the message loop run; FALSE ends the process.
    BOOL InitInstance();
    int ExitInstance();
    // InitInstance, the message loop, ExitInstance: the whole life of the process.
    int Run();
    // From any thread (the termination watch): ends the message loop, and
    // ExitInstance tells the clients before it closes their sessions.
    void RequestEnd();

    CDACallback* m_pDACallback = nullptr;
    CHDACallBack* m_pHDACallback = nullptr;
    WCHAR m_szConfigPath[MAX_PATH] = {};
    CMainFrame* m_pFrame = nullptr;
    std::unique_ptr<CMainFrame> m_pMainWnd;

private:
    // Real clients reach the kits over OPC UA; started once the DA kit runs.
    // False when the endpoint's settings are refused: the start ends.
    bool StartNetworkFront();
    // One line on standard error: the mode, the endpoint, the configuration
    // file and what was loaded from it.
    void ReportStart() const;

    std::unique_ptr<opcua::OpcUaEndpoint> m_endpoint;
    bool m_settingsRefused = false;
    std::u16string m_lpCmdLine;
    FrameFactory m_frameFactory;
    bool m_configurationMode = false;
    std::mutex m_endMutex;  // guards the frame against RequestEnd, and what follows
    bool m_endRequested = false;
};
