#include "tests/support/installed_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "config/config_file.h"
#include "model/records.h"
#include "opcua/transport/net.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/odbc_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvet::test {

namespace {

// True when something accepts TCP connections on 127.0.0.1:port.
bool Accepts(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

void SetStringValue(const WCHAR* keyName, const WCHAR* name, const std::string& text) {
    ScopedHKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
    const std::u16string data = Utf8ToUtf16(text);
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
}

std::size_t CountEntries(const fs::path& folder) {
    std::error_code error;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error))
        ++n;
    return n;
}

// The server this build made, or another build's (ORVET_TEST_SERVER_EXE), to
// run the same tests against an older server.
fs::path ServerExecutable() {
    const char* other = std::getenv("ORVET_TEST_SERVER_EXE");
    return other && *other ? fs::path(other) : fs::path(ORVET_SERVER_EXE);
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

std::uint16_t FreePort() {
    std::string error;
    auto probe = opcua::net::Listener::Open("127.0.0.1", 0, &error);
    return probe ? probe->Port() : 0;
}

InstalledServer::InstalledServer(const std::string& label) {
    m_dir = fs::temp_directory_path() / ("orvet-e2e-" + std::to_string(getpid()) + "-" + label);
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "install");
    fs::create_directories(m_dir / "work");
    fs::create_directories(m_dir / "run");
    fs::permissions(m_dir / "run", fs::perms::owner_all);
    m_exe = m_dir / "install" / "orvet-opcserver";
    fs::copy_file(ServerExecutable(), m_exe);
    Install();
}

void InstalledServer::Install() {
    const fs::path registry = m_dir / "registry.txt";
    setenv("ORVET_REGISTRY_FILE", registry.c_str(), 1);
    const fs::path odbc = OdbcTestEnvironment::Instance().Folder();
    m_env = {{"ORVET_REGISTRY_FILE", registry.string()},
             {"ODBCSYSINI", (odbc / "sys").string()},
             {"ODBCINI", (odbc / "odbc.ini").string()},
             {"TZ", "Europe/Berlin"},
             {"LC_ALL", "C.UTF-8"},  // the fixture databases hold UTF-8 names
             {"XDG_RUNTIME_DIR", (m_dir / "run").string()},
             {"QT_QPA_PLATFORM", "offscreen"}};  // configuration mode without a display

    ChildProcess registration({m_exe.string(), "/RegServer"}, m_env, m_dir / "work");
    ExitStatus status;
    ASSERT_TRUE(registration.WaitFor(20s, &status));
    ASSERT_TRUE(status.exited && status.exitCode == 0) << registration.StderrText();
    m_port = FreePort();
    ASSERT_NE(m_port, 0);
    SetStringValue(u"Orvet.OpcUa", u"Endpoint", Url());
}

InstalledServer::~InstalledServer() {
    m_process.reset();
    unsetenv("ORVET_REGISTRY_FILE");
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

void InstalledServer::Configure(const std::vector<ServerDatabase>& databases) {
    std::vector<DBRecord> records(databases.size());
    for (std::size_t i = 0; i < databases.size(); ++i) {
        SetName(records[i].name, Utf8ToUtf16(databases[i].dsn).c_str());
        SetName(records[i].login, Utf8ToUtf16(databases[i].login).c_str());
        SetName(records[i].password, Utf8ToUtf16(databases[i].password).c_str());
    }
    ASSERT_TRUE(WriteConfigFile(Utf8ToUtf16((m_dir / "install" / "Orvet.cfg").string()).c_str(), records));
}

void InstalledServer::SetValue(const std::u16string& key, const std::u16string& name,
                               const std::string& text) {
    SetStringValue(key.c_str(), name.c_str(), text);
}

void InstalledServer::Start(const std::vector<std::string>& arguments, const ChildOptions& options) {
    std::vector<std::string> argv = {m_exe.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_process = std::make_unique<ChildProcess>(argv, m_env, m_dir / "work", options);
    ASSERT_TRUE(WaitUntil([&] { return Accepts(m_port) || !m_process->Running(); }, 20s));
    ASSERT_TRUE(m_process->Running()) << "the server ended at start-up:\n" << m_process->StderrText();
}

ProcessUsage UsageOf(int pid) {
    ProcessUsage usage;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) usage.residentKb = std::stoul(line.substr(6));
    usage.descriptors = CountEntries(proc / "fd");
    return usage;
}

}  // namespace orvet::test
