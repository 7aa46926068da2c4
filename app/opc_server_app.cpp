#include "app/opc_server_app.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "app/command_line.h"
#include "app/install_dir.h"
#include "da/da_callback.h"
#include "hda/hda_callback.h"
#include "kits/da/da.h"
#include "kits/hda/hda.h"
#include "model/single_vectors.h"
#include "opcua/endpoint.h"
#include "opcua/endpoint_settings.h"
#include "platform/module_path.h"
#include "platform/named_mutex.h"
#include "platform/termination.h"
#include "platform/text.h"
#include "res/server_ids.h"

namespace {

// How long clients see the shutdown coming in ServerStatus before their
// sessions close, when the system asked the process to end.
constexpr std::chrono::milliseconds kShutdownNotice{500};

// Held for the life of a configuration-mode process.
NamedMutex g_instanceMutex;

// Both server classes are registered with this module's path.
BOOL RegisterBothServers() {
    if (!StartDAServer(nullptr, &CLSID_DAServer)) return FALSE;
    WCHAR modulePath[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, modulePath, MAX_PATH) == 0) return FALSE;
    if (!HDAUpdateRegistry(CLSID_HDAServer, kHDAProgID, kHDAProgID, modulePath)) return FALSE;
    RegisterServer();
    StopDAServer();
    return FALSE;
}

BOOL UnregisterBothServers() {
    if (!StartDAServer(nullptr, &CLSID_DAServer)) return FALSE;
    UnregisterServer();
    if (!UnregisterHDAServer(CLSID_HDAServer, kHDAProgID)) return FALSE;
    StopDAServer();
    return FALSE;
}

struct RunPlan {
    bool showsWindow = false;  // a Cfg comes before any registration switch
    bool registers = false;    // the run ends at a registration switch
};

RunPlan PlanRun(const std::vector<Switch>& switches) {
    RunPlan plan;
    for (Switch s : switches) {
        if (s != Switch::Cfg) {
            plan.registers = true;
            break;
        }
        plan.showsWindow = true;
    }
    return plan;
}

std::size_t CountTags(const std::vector<DBRecord>& databases) {
    std::size_t count = 0;
    for (const DBRecord& database : databases)
        for (const PointRecord& point : database.points)
            for (const ChannelRecord& channel : point.channels)
                for (const ParamRecord& param : channel.params) count += param.tags.size();
    return count;
}

}  // namespace

COPCServerApp::COPCServerApp(std::u16string commandLine, FrameFactory frameFactory)
    : m_lpCmdLine(std::move(commandLine)), m_frameFactory(std::move(frameFactory)) {}

COPCServerApp::~COPCServerApp() = default;

BOOL COPCServerApp::InitInstance() {
    const std::vector<Switch> switches = ParseCommandLine(m_lpCmdLine);
    // The model exists before anything else runs, and before any other thread.
    CSingleVectors::GetInstance();

    // Tokens are taken in order, and a registration switch ends the run where
    // it stands: only a Cfg before it shows the window, and a run that
    // registers reads no configuration (reading creates a missing file).
    const RunPlan plan = PlanRun(switches);
    {
        std::lock_guard lock(m_endMutex);
        m_pMainWnd = m_frameFactory(plan.showsWindow);
        if (!m_pMainWnd) return FALSE;
        // Asked to end before the frame was there: it closes at once.
        if (m_endRequested) m_pMainWnd->RequestClose();
    }
    m_pMainWnd->m_pApp = this;
    m_pMainWnd->m_bReadsConfiguration = !plan.registers;
    BuildConfigPath(m_pMainWnd->m_szConfigPath);
    m_pMainWnd->LoadFrame();
    m_pFrame = m_pMainWnd.get();

    for (Switch s : switches) {
        switch (s) {
            case Switch::UnregServer:
                return UnregisterBothServers();
            case Switch::RegServer:
                return RegisterBothServers();
            case Switch::Cfg:
                g_instanceMutex = NamedMutex::Create(kConfigModeMutexName);
                if (g_instanceMutex.AlreadyExists()) return FALSE;
                m_pMainWnd->ShowWindow(true);
                m_configurationMode = true;
                break;
        }
    }

    m_pDACallback = new CDACallback();
    m_pDACallback->SetApp(this);
    m_pHDACallback = new CHDACallBack();
    m_pHDACallback->SetApp(this);
    m_pDACallback->SetHDACallback(m_pHDACallback);
    m_pHDACallback->DefineAttributes();

    BuildConfigPath(m_szConfigPath);
    m_pDACallback->LoadConfiguration(m_szConfigPath);

    if (!StartDAServer(nullptr, &CLSID_DAServer)) return FALSE;
    SetCallbackObject(m_pDACallback);
    if (!StartNetworkFront()) {
        m_settingsRefused = true;
        return FALSE;
    }

    if (!m_configurationMode) {
        IgnoreHangUp();
        m_pMainWnd->ShowWindow(false);
        m_pMainWnd->SetTimer(1, 5000);
    }
    ReportStart();
    return TRUE;
}

void COPCServerApp::ReportStart() const {
    std::size_t databases = 0;
    std::size_t items = 0;
    {
        CSingleVectors& model = *CSingleVectors::GetInstance();
        CriticalSectionLock lock(model.m_cs);
        databases = model.m_DBs.size();
        items = CountTags(model.m_DBs);
    }
    std::string address;
    for (const std::string& url : m_endpoint ? m_endpoint->Urls() : std::vector<std::string>{})
        address += (address.empty() ? "" : ",") + url;
    if (address.empty()) address = "no OPC UA endpoint";
    std::fprintf(stderr, "orvet-opcserver: %s mode, %s, configuration %s, %zu databases, %zu items\n",
                 m_configurationMode ? "configuration" : "main", address.c_str(),
                 Utf16ToUtf8(m_szConfigPath).c_str(), databases, items);
}

bool COPCServerApp::StartNetworkFront() {
    opcua::EndpointSettings settings;
    std::string error;
    // Bad settings never leave an endpoint open that the operator did not ask for.
    if (!opcua::LoadEndpointSettings(settings, error)) {
        std::fprintf(stderr, "orvet-opcserver: OPC UA settings refused: %s\n", error.c_str());
        return false;
    }
    opcua::EndpointOptions options;
    options.addresses = settings.addresses;
    options.security = std::move(settings.security);
    options.server.monitoredItems = settings.monitoredItems;
    m_endpoint = std::make_unique<opcua::OpcUaEndpoint>();
    if (!m_endpoint->Start(std::move(options), &error)) {
        m_endpoint.reset();
        if (error.rfind(opcua::kPkiErrorPrefix, 0) == 0 ||
            error.rfind(opcua::kActivationErrorPrefix, 0) == 0 ||
            error.rfind(opcua::kAddressErrorPrefix, 0) == 0) {
            std::fprintf(stderr, "orvet-opcserver: OPC UA settings refused: %s\n", error.c_str());
            return false;
        }
        // Without its sockets (a port taken, say) the server still serves
        // in-process clients and ends by its timer as usual; the operator
        // learns why nobody can connect.
        std::fprintf(stderr, "orvet-opcserver: OPC UA endpoint not started: %s\n", error.c_str());
    }
    return true;
}

void COPCServerApp::RequestEnd() {
    std::lock_guard lock(m_endMutex);
    m_endRequested = true;
    if (m_pMainWnd) m_pMainWnd->RequestClose();
}

int COPCServerApp::ExitInstance() {
    bool notify = false;
    {
        std::lock_guard lock(m_endMutex);
        notify = m_endRequested;
    }
    if (m_endpoint) m_endpoint->Stop(notify ? kShutdownNotice : std::chrono::milliseconds(0));
    if (m_pDACallback != nullptr) m_pDACallback->StopPolling();
    StopDAServer();
    return 0;
}

int COPCServerApp::Run() {
    int exitCode = 0;
    if (InitInstance()) {
        exitCode = m_pMainWnd->RunMessageLoop();
    } else if (!m_pMainWnd || m_settingsRefused) {
        exitCode = 1;  // no frame could be made (configuration mode without a display), or bad settings
    }
    // As the framework does after a FALSE from InitInstance: the frame goes first.
    m_pFrame = nullptr;
    {
        std::lock_guard lock(m_endMutex);
        m_pMainWnd.reset();
    }
    const int exitResult = ExitInstance();
    return exitCode != 0 ? exitCode : exitResult;
}
