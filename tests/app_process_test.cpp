// The server executable as real processes: registration runs, main mode's end
// check, the configuration-mode mutex and where the configuration file is looked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "config/config_file.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "res/server_ids.h"
#include "tests/support/child_process.h"
#include "tests/support/installed_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/odbc_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvet::test::ChildProcess;
using orvet::test::ExitStatus;

namespace {

constexpr const char16_t* kDAClassKey = u"CLSID\\{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}";
constexpr const char16_t* kHDAServerKey = u"CLSID\\{8D41E7B2-05C9-4F63-A7D8-1B3E9F62C0A4}\\LocalServer32";

std::optional<std::u16string> ReadDefaultValue(const std::u16string& keyPath,
                                               const WCHAR* valueName = nullptr) {
    ScopedHKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    WCHAR data[1024] = {};
    DWORD bytes = sizeof(data) - sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(data);
}

// Whether process `pid` holds an flock() lock on the file at `path`, as
// /proc/locks lists them: "1: FLOCK  ADVISORY  WRITE 4242 08:02:131 0 EOF".
bool HoldsFileLock(int pid, const fs::path& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) return false;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, device;
        long holder = 0;
        if (!(fields >> number >> kind >> advisory >> access >> holder >> device) || kind != "FLOCK")
            continue;
        const std::size_t inodeAt = device.rfind(':');
        if (holder == pid && inodeAt != std::string::npos &&
            device.substr(inodeAt + 1) == std::to_string(file.st_ino))
            return true;
    }
    return false;
}

bool KeyExists(const std::u16string& keyPath) {
    ScopedHKey key;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.put()) == ERROR_SUCCESS;
}

void WriteValue(const std::u16string& keyPath, const std::u16string& data, const WCHAR* valueName = nullptr) {
    ScopedHKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
}

class ServerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("orvet-app-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "work");
        m_registry = m_dir / "registry.txt";
        setenv("ORVET_REGISTRY_FILE", m_registry.c_str(), 1);
        m_env = {{"ORVET_REGISTRY_FILE", m_registry.string()},
                 {"XDG_RUNTIME_DIR", (m_dir / "run").string()},
                 {"QT_QPA_PLATFORM", "offscreen"}};
        fs::create_directories(m_dir / "run");
        fs::permissions(m_dir / "run", fs::perms::owner_all);
        // A port free now, so that servers of parallel tests do not meet.
        m_port = std::to_string(orvet::test::FreeLoopbackPort());
        WriteValue(u"Orvet.OpcUa", Utf8ToUtf16("opc.tcp://127.0.0.1:" + m_port), u"Endpoint");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs the server to its end within the limit.
    ExitStatus RunToEnd(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s,
                        const std::string& exe = ORVET_SERVER_EXE) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child(argv, m_env, m_dir / "work");
        ExitStatus status;
        EXPECT_TRUE(child.WaitFor(limit, &status)) << "still running: " << args.at(0);
        return status;
    }

    // Waits until the configuration-mode process holds the mutex's lock file, or has ended.
    bool HoldsConfigurationMutexOrEnded(ChildProcess& child) {
        const fs::path lockFile = m_dir / "run" / NamedMutexFileName(kConfigModeMutexName);
        return orvet::test::WaitUntil(
            [&] { return HoldsFileLock(child.Pid(), lockFile) || !child.Running(); }, 30s);
    }

    fs::path m_dir;
    fs::path m_registry;
    std::map<std::string, std::string> m_env;
    std::string m_port;
};

TEST_F(ServerProcessTest, RegServerWritesBothClassesAndEndsAtOnce) {
    for (const char* line : {"/RegServer", "/regserver", "/REGSERVER"}) {
        fs::remove(m_registry);
        const auto started = std::chrono::steady_clock::now();
        const ExitStatus status = RunToEnd({line}, 4s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << line;
        EXPECT_TRUE(status.exited) << line;

        EXPECT_EQ(ReadDefaultValue(u"Varn.OPC.DA.Orvet.1"), u"Varn Orvet OPCServer") << line;
        EXPECT_EQ(ReadDefaultValue(u"Varn.OPC.DA.Orvet\\CLSID"), u"{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}");
        EXPECT_EQ(ReadDefaultValue(u"Varn.OPC.DA.Orvet\\OPC\\Vendor"), u"SPC Varn");
        EXPECT_EQ(ReadDefaultValue(std::u16string(kDAClassKey) + u"\\ProgID"), u"Varn.OPC.DA.Orvet.1");
        EXPECT_EQ(ReadDefaultValue(std::u16string(kDAClassKey) + u"\\LocalServer32", u"ThreadingModel"),
                  u"both");
        EXPECT_EQ(ReadDefaultValue(std::u16string(kDAClassKey) + u"\\LocalServer32"),
                  Utf8ToUtf16(fs::canonical(ORVET_SERVER_EXE).string()));
        EXPECT_EQ(ReadDefaultValue(kHDAServerKey), Utf8ToUtf16(fs::canonical(ORVET_SERVER_EXE).string()));
        EXPECT_EQ(ReadDefaultValue(u"Varn.OPC.HDA.Orvet\\CLSID"), u"{8D41E7B2-05C9-4F63-A7D8-1B3E9F62C0A4}");
    }
}

TEST_F(ServerProcessTest, UnregServerRemovesOnlyWhatRegistrationWrote) {
    WriteValue(u"CLSID\\{00000000-1111-2222-3333-444444444444}", u"someone else");
    WriteValue(u"Other.ProgID", u"kept");
    RunToEnd({"/RegServer"});
    ASSERT_TRUE(KeyExists(kDAClassKey));

    const ExitStatus status = RunToEnd({"/UnregServer"}, 4s);
    EXPECT_TRUE(status.exited);
    EXPECT_FALSE(KeyExists(kDAClassKey));
    EXPECT_FALSE(KeyExists(kHDAServerKey));
    EXPECT_FALSE(KeyExists(u"Varn.OPC.DA.Orvet.1"));
    EXPECT_FALSE(KeyExists(u"Varn.OPC.HDA.Orvet"));
    EXPECT_EQ(ReadDefaultValue(u"CLSID\\{00000000-1111-2222-3333-444444444444}"), u"someone else");
    EXPECT_EQ(ReadDefaultValue(u"Other.ProgID"), u"kept");
}

TEST_F(ServerProcessTest, RegistrationLeavesTheEndpointSettingsAlone) {
    WriteValue(u"Orvet.OpcUa", u"opc.tcp://127.0.0.1:4999", u"Endpoint");
    WriteValue(u"Orvet.OpcUa", u"Basic256Sha256:SignAndEncrypt", u"SecurityPolicies");
    RunToEnd({"/RegServer"});
    RunToEnd({"/RegServer"});
    RunToEnd({"/UnregServer"});
    EXPECT_EQ(ReadDefaultValue(u"Orvet.OpcUa", u"Endpoint"), u"opc.tcp://127.0.0.1:4999");
    EXPECT_EQ(ReadDefaultValue(u"Orvet.OpcUa", u"SecurityPolicies"), u"Basic256Sha256:SignAndEncrypt");
}

TEST_F(ServerProcessTest, BadEndpointSettingsEndTheStartWithOneLineAndAnError) {
    struct Case {
        const char16_t* name;
        const char16_t* value;
    } cases[] = {
        {u"Endpoint", u"opc.tcp://plant-host"},
        {u"Endpoint", u"opc.tcp://127.0.0.1:4840, opc.tcp://127.0.0.1:4840"},
        {u"SecurityPolicies", u"Basic128Rsa15:Sign"},
        {u"SecurityPolicies", u"Basic256Sha256:None"},
        {u"UserTokens", u"Everyone"},
        {u"MinimumKeyLength", u"1024"},
        {u"PkiFolder", u"/proc/orvet-cannot-be-here"},
        {u"MaxMonitoredItems", u"200k"},
        {u"MaxMonitoredItemsPerSubscription", u"300000"},
    };
    for (const Case& c : cases) {
        fs::remove(m_registry);
        WriteValue(u"Orvet.OpcUa", c.value, c.name);
        ChildProcess child({ORVET_SERVER_EXE}, m_env, m_dir / "work");
        ExitStatus status;
        ASSERT_TRUE(child.WaitFor(20s, &status)) << Utf16ToUtf8(c.value);
        EXPECT_TRUE(status.exited && status.exitCode != 0) << Utf16ToUtf8(c.value);
        std::string text = child.StderrText();
        EXPECT_NE(text.find("OPC UA settings refused"), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// 192.0.2.1 is a documentation address that no host of ours has.
TEST_F(ServerProcessTest, AnEndpointAddressTheHostHasNotEndsTheStartWithOneLineNamingIt) {
    const std::string foreign = "opc.tcp://192.0.2.1:" + m_port;
    WriteValue(u"Orvet.OpcUa", Utf8ToUtf16("opc.tcp://127.0.0.1:" + m_port + ", " + foreign), u"Endpoint");
    ChildProcess child({ORVET_SERVER_EXE}, m_env, m_dir / "work");
    ExitStatus status;
    ASSERT_TRUE(child.WaitFor(20s, &status));
    EXPECT_TRUE(status.exited && status.exitCode == 1) << status.exitCode;
    const std::string text = child.StderrText();
    EXPECT_NE(text.find("OPC UA settings refused: Endpoint: cannot listen on " + foreign), std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(ServerProcessTest, MainModeEndsAtTheFirstCheckWithoutClients) {
    // "-RegServer" is no switch: the server runs in main mode and registers nothing.
    for (const char* line : {"", "-RegServer", "/Embedding"}) {
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::string> args;
        if (*line != 0) args.push_back(line);
        std::vector<std::string> argv{ORVET_SERVER_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child(argv, m_env, m_dir / "work");
        ExitStatus status;
        ASSERT_TRUE(child.WaitFor(15s, &status)) << line;
        const auto lasted = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(status.exited && status.exitCode == 0) << line << ": " << child.StderrText();
        EXPECT_GE(lasted, 4500ms) << line;
        EXPECT_LT(lasted, 9s) << line;
        EXPECT_FALSE(KeyExists(kDAClassKey)) << line;
    }
}

TEST_F(ServerProcessTest, SecondConfigurationModeEndsSilentlyAndAKilledHolderFreesIt) {
    ChildProcess first({ORVET_SERVER_EXE, "/Cfg"}, m_env, m_dir / "work");
    ASSERT_TRUE(HoldsConfigurationMutexOrEnded(first));
    ASSERT_TRUE(first.Running()) << first.StderrText();

    ChildProcess second({ORVET_SERVER_EXE, "/Cfg"}, m_env, m_dir / "work");
    ExitStatus status;
    ASSERT_TRUE(second.WaitFor(5s, &status));
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(second.StderrText(), "");
    EXPECT_TRUE(first.Running());

    // /Cfg/RegServer takes the mutex first: while it is held, nothing is registered.
    ChildProcess blocked({ORVET_SERVER_EXE, "/Cfg/RegServer"}, m_env, m_dir / "work");
    ASSERT_TRUE(blocked.WaitFor(5s));
    EXPECT_FALSE(KeyExists(kDAClassKey));

    first.Kill(SIGKILL);
    ASSERT_TRUE(first.WaitFor(5s));
    ChildProcess third({ORVET_SERVER_EXE, "/Cfg"}, m_env, m_dir / "work");
    EXPECT_TRUE(HoldsConfigurationMutexOrEnded(third));
    EXPECT_TRUE(third.Running()) << third.StderrText();
    third.Kill(SIGKILL);
}

TEST_F(ServerProcessTest, CfgRegServerRegistersAndEnds) {
    const ExitStatus status = RunToEnd({"/Cfg/RegServer"}, 10s);
    EXPECT_TRUE(status.exited);
    EXPECT_TRUE(KeyExists(kDAClassKey));
}

TEST_F(ServerProcessTest, ConfigurationFileIsLookedForBesideTheRegisteredExecutable) {
    // Unregistered: the bare Orvet.cfg of the current directory (created empty).
    RunToEnd({}, 15s);
    EXPECT_TRUE(fs::exists(m_dir / "work" / "Orvet.cfg"));
    EXPECT_EQ(fs::file_size(m_dir / "work" / "Orvet.cfg"), 0u);

    // Registered from another folder: the file beside that executable.
    const fs::path installed = m_dir / "install";
    fs::create_directories(installed);
    fs::copy_file(ORVET_SERVER_EXE, installed / "orvet-opcserver");
    const std::string exe = (installed / "orvet-opcserver").string();
    RunToEnd({"/RegServer"}, 10s, exe);
    fs::remove(m_dir / "work" / "Orvet.cfg");
    RunToEnd({}, 15s, exe);
    EXPECT_TRUE(fs::exists(installed / "Orvet.cfg"));
    EXPECT_FALSE(fs::exists(m_dir / "work" / "Orvet.cfg"));
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shell with no display at all.
const std::map<std::string, std::string> kNoDisplay = {
    {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

TEST_F(ServerProcessTest, RegistrationBeforeCfgNeedsNoDisplay) {
    // Tokens in command-line order: the run ends at the registration switch
    // before the Cfg token could ask for a window.
    struct Case {
        const char* line;
        int exitCode;
        bool registered;
    };
#ifdef ORVET_SERVER_HAS_WINDOW
    const Case cfgFirst{"/Cfg/RegServer", 1, false};
#else
    // A build without the window serves clients for Cfg and goes on to the next token.
    const Case cfgFirst{"/Cfg/RegServer", 0, true};
#endif
    for (const Case& c : {Case{"/RegServer/Cfg", 0, true}, cfgFirst}) {
        fs::remove(m_registry);
        auto env = m_env;
        for (const auto& [name, value] : kNoDisplay) env[name] = value;
        ChildProcess child({ORVET_SERVER_EXE, c.line}, env, m_dir / "work");
        ExitStatus status;
        ASSERT_TRUE(child.WaitFor(10s, &status)) << c.line;
        EXPECT_TRUE(status.exited) << c.line;
        EXPECT_EQ(status.exitCode, c.exitCode) << c.line << ": " << child.StderrText();
        EXPECT_EQ(KeyExists(kHDAServerKey), c.registered) << c.line;
    }
}

TEST_F(ServerProcessTest, RegistrationRunsTouchNoConfigurationFile) {
    // Unregistered, the configuration would be the bare Orvet.cfg of the
    // current folder; registered, the one beside the executable.
    for (const char* line : {"/RegServer", "/UnregServer", "/Cfg/RegServer", "/RegServer"}) {
        const ExitStatus status = RunToEnd({line}, 10s);
        EXPECT_TRUE(status.exited) << line;
        EXPECT_FALSE(fs::exists(m_dir / "work" / "Orvet.cfg")) << line;
        EXPECT_FALSE(fs::exists(fs::path(ORVET_SERVER_EXE).parent_path() / "Orvet.cfg")) << line;
    }
}

// The text holds the expected part, or is empty when none is expected.
void ExpectHolds(const std::string& text, const char* part, const std::string& what) {
    if (part == nullptr) {
        EXPECT_EQ(text, "") << what;
    } else {
        EXPECT_NE(text.find(part), std::string::npos) << what << ": " << text;
    }
}

TEST_F(ServerProcessTest, InfoSwitchesAnswerAndTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* stdoutHas;  // null: nothing on standard output
        const char* stderrHas;  // null: nothing on standard error
    };
    const Case cases[] = {
        {{"--version"}, 0, "orvet-opcserver 1.0.11.0 (commit ", nullptr},
        {{"--help"}, 0, "/UnregServer", nullptr},
        {{"-h"}, 0, "Orvet.OpcUa", nullptr},
        {{"/Cfg", "--help"}, 0, "Orvet.cfg", nullptr},
        {{"--regserver"}, 2, nullptr, "unknown switch --regserver"},
        {{"--"}, 2, nullptr, "Usage: orvet-opcserver"},
    };
    const std::string registryBefore = FileText(m_registry);
    for (const Case& c : cases) {
        std::vector<std::string> argv{ORVET_SERVER_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        orvet::test::ChildOptions options;
        options.captureStdout = true;
        ChildProcess child(argv, m_env, m_dir / "work", options);
        ExitStatus status;
        ASSERT_TRUE(child.WaitFor(5s, &status)) << c.args[0];
        EXPECT_TRUE(status.exited && status.exitCode == c.exitCode) << c.args[0] << ": " << status.exitCode;
        const std::string out = child.StdoutText();
        const std::string err = child.StderrText();
        ExpectHolds(out, c.stdoutHas, c.args[0] + ", standard output");
        ExpectHolds(err, c.stderrHas, c.args[0] + ", standard error");
        EXPECT_TRUE(fs::is_empty(m_dir / "work")) << c.args[0];
        EXPECT_EQ(FileText(m_registry), registryBefore) << c.args[0];
    }
}

// A listening socket on a free port of the address, closed with the object.
class ListeningSocket {
public:
    explicit ListeningSocket(in_addr_t host = INADDR_LOOPBACK) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(host);
        socklen_t length = sizeof(address);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket";
        m_port = ntohs(address.sin_port);
    }
    ~ListeningSocket() { close(m_fd); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    int Fd() const { return m_fd; }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Sends an OPC UA Hello to the port and returns the reply's message type
// ("ACK" when the endpoint answers), or "" when none came within the limit.
std::string HelloReplyType(int port, std::chrono::seconds limit) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string type;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
        std::string hello = "HELF";
        auto putU32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) hello.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        putU32(static_cast<std::uint32_t>(8 + 20 + 4 + url.size()));
        for (std::uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) putU32(v);
        putU32(static_cast<std::uint32_t>(url.size()));
        hello += url;
        timeval timeout{static_cast<time_t>(limit.count()), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char reply[8] = {};
        if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()) &&
            recv(fd, reply, sizeof(reply), MSG_WAITALL) == static_cast<ssize_t>(sizeof(reply)))
            type.assign(reply, 3);
    }
    close(fd);
    return type;
}

TEST_F(ServerProcessTest, MainModeServesOnTheSocketThatActivationHandsOver) {
    ListeningSocket listener;
    orvet::test::ChildOptions options;
    options.activationSocket = listener.Fd();
    ChildProcess child({ORVET_SERVER_EXE}, m_env, m_dir / "work", options);
    // Sent before the server is up: the socket queues it, as systemd's does.
    EXPECT_EQ(HelloReplyType(listener.Port(), 20s), "ACK") << child.StderrText();
    ExitStatus status;
    ASSERT_TRUE(child.WaitFor(20s, &status));
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(listener.Port());
    EXPECT_NE(child.StderrText().find(url), std::string::npos) << child.StderrText();
}

// A socket unit edited to listen on the plant network while the endpoint's
// settings still say loopback would offer None and anonymous access there.
TEST_F(ServerProcessTest, AnActivatedSocketBeyondLoopbackWithLoopbackSettingsEndsTheStart) {
    ListeningSocket listener(INADDR_ANY);
    orvet::test::ChildOptions options;
    options.activationSocket = listener.Fd();
    ChildProcess child({ORVET_SERVER_EXE}, m_env, m_dir / "work", options);
    ExitStatus status;
    ASSERT_TRUE(child.WaitFor(20s, &status));
    EXPECT_TRUE(status.exited && status.exitCode != 0);
    const std::string text = child.StderrText();
    EXPECT_NE(text.find("OPC UA settings refused: activated socket: it listens on 0.0.0.0:" +
                        std::to_string(listener.Port())),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(ServerProcessTest, StartWritesOneLineWithEndpointConfigurationAndCounts) {
    orvet::test::SqliteDataSource database;
    const std::optional<std::string> items =
        database.Query("SELECT COUNT(*) FROM CHANNAMES c JOIN CHANKINDS k ON k.ID_CHANKIDS = c.CHANKIND");
    ASSERT_TRUE(items);
    DBRecord record;
    SetName(record.name, database.DsnW().c_str());
    const fs::path config = m_dir / "work" / "Orvet.cfg";
    ASSERT_TRUE(WriteConfigFile(Utf8ToUtf16(config.string()).c_str(), {record}));

    const std::string urls = "opc.tcp://127.0.0.1:" + m_port + ",opc.tcp://127.0.0.2:" + m_port;
    WriteValue(u"Orvet.OpcUa", Utf8ToUtf16(urls), u"Endpoint");
    ChildProcess child({ORVET_SERVER_EXE}, m_env, m_dir / "work");
    ExitStatus status;
    ASSERT_TRUE(child.WaitFor(20s, &status));
    const std::string err = child.StderrText();
    const std::string expected = "orvet-opcserver: main mode, " + urls + ", configuration ";
    ASSERT_NE(err.find(expected), std::string::npos) << err;
    const std::string line =
        err.substr(err.find(expected), err.find('\n', err.find(expected)) - err.find(expected));
    EXPECT_NE(line.find(", configuration Orvet.cfg, 1 databases, " + *items + " items"), std::string::npos)
        << line;
}

TEST_F(ServerProcessTest, RegistrationThroughALinkKeepsTheLinksFolderForTheConfiguration) {
    // As the package registers it: a link in the configuration's folder that
    // leads to the installed executable.
    const fs::path etc = m_dir / "etc";
    fs::create_directories(etc);
    const fs::path link = etc / "orvet-opcserver";
    fs::create_symlink(fs::absolute(ORVET_SERVER_EXE), link);
    RunToEnd({"/RegServer"}, 10s, link.string());
    EXPECT_EQ(ReadDefaultValue(kHDAServerKey), Utf8ToUtf16(link.string()));
    EXPECT_EQ(ReadDefaultValue(std::u16string(kDAClassKey) + u"\\LocalServer32"), Utf8ToUtf16(link.string()));

    // Started by its real path, as a unit does, it still reads the file there.
    ChildProcess child({ORVET_SERVER_EXE}, m_env, m_dir / "work");
    ASSERT_TRUE(child.WaitFor(20s));
    EXPECT_TRUE(fs::exists(etc / "Orvet.cfg")) << child.StderrText();
    EXPECT_FALSE(fs::exists(m_dir / "work" / "Orvet.cfg"));
}

TEST_F(ServerProcessTest, CorruptRegistryStoreIsReportedAndTreatedAsEmpty) {
    {
        std::ofstream corrupt(m_registry, std::ios::binary);
        corrupt << "\x01\x02 this is no registry store \xff\xfe\n{{{{";
    }
    const ExitStatus status = RunToEnd({"/UnregServer"}, 5s);
    EXPECT_TRUE(status.exited);
    std::ifstream in(m_registry, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, "\x01\x02 this is no registry store \xff\xfe\n{{{{")
        << "unregistration rewrote a store it could not read";
}

}  // namespace
