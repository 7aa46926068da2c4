#include "tests/support/server_fixture.h"

#include <unistd.h>

#include <clocale>
#include <set>

#include "res/server_ids.h"
#include "config/config_file.h"
#include "kits/da/da.h"
#include "kits/hda/hda.h"
#include "model/single_vectors.h"
#include "platform/codepage.h"

namespace fs = std::filesystem;

namespace orvet::test {

namespace {

std::vector<DBRecord> ToRecords(const std::vector<ConfiguredDatabase>& databases) {
    std::vector<DBRecord> records;
    for (const ConfiguredDatabase& db : databases) {
        DBRecord& r = records.emplace_back();
        SetName(r.name, db.name.c_str());
        SetName(r.login, db.login.c_str());
        SetName(r.password, db.password.c_str());
    }
    return records;
}

fs::path NewFolder() {
    static int counter = 0;
    fs::path folder = fs::temp_directory_path() /
                      ("orvet-server-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

}  // namespace

InProcessServer::InProcessServer(const std::vector<ConfiguredDatabase>& databases, bool startKit)
    : m_folder(NewFolder()), m_configPath(m_folder / "Orvet.cfg"), m_app(u"", nullptr) {
    // The fixture databases hold UTF-8 names.
    std::setlocale(LC_ALL, "C.UTF-8");
    ChooseAnsiCodeSet();
    ResetModel();
    WriteConfiguration(databases);
    m_app.m_pMainWnd = std::make_unique<CHeadlessFrame>();
    m_app.m_pMainWnd->m_pApp = &m_app;
    m_app.m_pFrame = m_app.m_pMainWnd.get();
    CopyText(m_app.m_szConfigPath, Utf8ToUtf16(m_configPath.string()).c_str());
    CopyText(m_app.m_pMainWnd->m_szConfigPath, m_app.m_szConfigPath);

    m_app.m_pDACallback = new CDACallback();
    m_app.m_pDACallback->SetApp(&m_app);
    m_app.m_pHDACallback = new CHDACallBack();
    m_app.m_pHDACallback->SetApp(&m_app);
    m_app.m_pDACallback->SetHDACallback(m_app.m_pHDACallback);
    m_app.m_pHDACallback->DefineAttributes();
    m_loadResult = m_app.m_pDACallback->LoadConfiguration(m_app.m_szConfigPath);
    if (startKit) {
        StartDAServer(nullptr, &CLSID_DAServer);
        SetCallbackObject(m_app.m_pDACallback);
    }
}

InProcessServer::~InProcessServer() {
    m_app.m_pDACallback->StopPolling();
    // The kit's address space outlives a test; the next one starts empty.
    {
        DAClient client;
        for (const std::u16string& id : client.BrowseItemIDs()) DeleteDAItem(id.c_str());
    }
    StopDAServer();
    SetCallbackObject(nullptr);
    m_app.m_pHDACallback->DeleteAllItems();
    SetHDAServerCallback(nullptr);
    ResetModel();
    delete m_app.m_pHDACallback;
    delete m_app.m_pDACallback;
    m_app.m_pHDACallback = nullptr;
    m_app.m_pDACallback = nullptr;
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
}

void InProcessServer::WriteConfiguration(const std::vector<ConfiguredDatabase>& databases) {
    WriteConfigFile(Utf8ToUtf16(m_configPath.string()).c_str(), ToRecords(databases));
}

BOOL InProcessServer::Reload() {
    return m_app.m_pDACallback->LoadConfiguration(m_app.m_szConfigPath);
}

void ResetModel() {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    std::set<CDBTag*> tags;
    for (CDBRuntime* rt : model.RuntimesSnapshot()) {
        rt->StopPollThread();
        for (const RuntimePoint& p : rt->points)
            for (const RuntimeChannel& c : p.channels)
                for (const RuntimeParam& param : c.params) tags.insert(param.tags.begin(), param.tags.end());
    }
    for (const DBRecord& db : model.m_DBs)
        for (const PointRecord& p : db.points)
            for (const ChannelRecord& c : p.channels)
                for (const ParamRecord& param : c.params) tags.insert(param.tags.begin(), param.tags.end());
    CriticalSectionLock lock(model.m_cs);
    while (!model.m_Runtimes.empty()) {
        CDBRuntime* rt = model.m_Runtimes.front();
        model.RemoveRuntime(rt->name);
        delete rt;
    }
    model.m_DBs.clear();
    model.m_DBStates.clear();
    model.m_HDAItems.clear();
    tags.erase(nullptr);
    for (CDBTag* tag : tags) delete tag;
}

}  // namespace orvet::test
