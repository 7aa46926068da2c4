/*
 * Provides Firebird databases to tests in two ways: as files opened by the embedded engine, and
 * through a private server process on a loopback port. Both are loaded by CreateFirebirdDatabase,
 * which writes SQL to a script and runs it with isql-fb, and both are reached through registered
 * ODBC data sources. FirebirdServer::Setup makes the server's root folder and login first,
 * launches the program and then creates the first database. Most steps report through a string
 * that is empty on success and otherwise holds the reason. A watchdog clears up the server and its
 * folder if this process ends without running the destructor.
 */
#include "tests/support/firebird_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ibase.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_port.h"
#include "tests/support/server_process.h"

namespace fs = std::filesystem;

namespace orvet::test {

namespace {

constexpr char kFirebirdHome[] = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
constexpr char kServerProgram[] = "/usr/sbin/firebird";
constexpr char kPackagedSecurityDatabase[] = "/var/lib/firebird/3.0/system/security3.fdb";
// A port found free can be taken by another program before the server binds it, so the start is
// tried on several ports.
constexpr int kPortAttempts = 5;

std::string ReadText(const fs::path& path);
void WriteText(const fs::path& path, const std::string& text);

// A root folder for the engine (what FIREBIRD names): its own firebird.conf,
// links to the packaged plugins, libraries and messages, and copies of the
// character-set files (through links to them the engine finds no character set).
void MakeEngineRoot(const fs::path& root, const std::string& configuration) {
    fs::create_directories(root / "intl");
    for (const char* name : {"plugins", "lib", "UDF", "firebird.msg", "plugins.conf"})
        fs::create_symlink(fs::path(kFirebirdHome) / name, root / name);
    // canonical follows links to the real file, so its content is copied, while the copy keeps the
    // name the engine looks for.
    for (const auto& entry : fs::directory_iterator(fs::path(kFirebirdHome) / "intl"))
        fs::copy_file(fs::canonical(entry.path()), root / "intl" / entry.path().filename());
    WriteText(root / "firebird.conf", configuration);
}

// The embedded engine of this process and of the programs it starts (the
// server under test, isql-fb) shares database files between processes
// (Classic mode; the default mode opens a file for one process only), with
// its lock files in a folder of this process.
const bool kEmbeddedEngineReady = [] {
    const fs::path folder = OdbcTestEnvironment::Instance().Folder();
    fs::create_directories(folder / "firebird-lock");
    MakeEngineRoot(folder / "firebird-root", "ServerMode = Classic\n");
    setenv("FIREBIRD", (folder / "firebird-root").c_str(), 1);
    setenv("FIREBIRD_LOCK", (folder / "firebird-lock").c_str(), 1);
    return true;
}();

// The client library is shut down before the process ends, so its threads
// do not outlive the tests.
class FirebirdClientShutdown : public ::testing::Environment {
    void TearDown() override { fb_shutdown(0, fb_shutrsn_app_stopped); }
};
// GoogleTest takes ownership of the registered environment and calls its TearDown after the last
// test.
[[maybe_unused]] ::testing::Environment* const kClientShutdown =
    ::testing::AddGlobalTestEnvironment(new FirebirdClientShutdown);

// Makes an SQL string literal by doubling each quote inside: it's becomes 'it''s'.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// A file that cannot be opened reads as an empty string, so a missing server log only shortens the
// message it goes into.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

const std::string& FirebirdDriverLibrary() {
    static const std::string library = ORVET_FIREBIRD_DRIVER;
    return library;
}

void RegisterFirebirdDriver() {
    // Many databases and servers may ask for the driver in one process; the flag lets the
    // registration run once.
    static std::once_flag once;
    std::call_once(once, [] {
        OdbcTestEnvironment::Instance().RegisterDriver(kFirebirdDriverName, FirebirdDriverLibrary());
    });
}

std::string RunIsql(const std::vector<std::string>& args, const fs::path& script,
                    const std::vector<std::string>& environment) {
    // Starting through env sets the variables for this one isql-fb and leaves those of the test
    // process alone. The command reads like: env FIREBIRD=/x/root isql-fb -q -b -ch UTF8 -i
    // login.sql.
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"isql-fb", "-q", "-b", "-ch", "UTF8"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-i", script.string()});
    const CommandResult result = RunCommand(argv);
    // Exit code 0 alone does not count as success: the error output must also be free of a failed
    // statement.
    if (result.exitCode == 0 && result.err.find("Statement failed") == std::string::npos) return "";
    return "isql-fb failed (" + std::to_string(result.exitCode) + "): " + result.err + result.out;
}

std::string CreateFirebirdDatabase(const fs::path& file, const std::vector<fs::path>& scripts,
                                   const std::string& owner, const std::string& extraSql,
                                   const std::string& charset) {
    // Creating and loading are two isql-fb runs over the same script file, so that gfix can change
    // the write mode in between, before the many inserts.
    const fs::path scriptFile = file.string() + ".load.sql";
    WriteText(scriptFile, "CREATE DATABASE " + Quoted(file.string()) + " USER " + Quoted(owner) +
                              " PAGE_SIZE 8192 DEFAULT CHARACTER SET " + charset + ";\n");
    std::string problem = RunIsql({}, scriptFile);
    // A test database is thrown away after the run: flushing every page write
    // to the disk (the default) would make loading it ten times slower.
    if (problem.empty()) {
        const CommandResult async = RunCommand({"gfix", "-write", "async", file.string(), "-user", owner});
        if (async.exitCode != 0) problem = "gfix -write async failed: " + async.err + async.out;
    }
    if (problem.empty()) {
        // The scripts are UTF-8 (isql-fb -ch UTF8); the engine stores them in
        // the database's own character set. Each script in a transaction of its
        // own: a later one may drop what an earlier one filled.
        std::string script = "CONNECT " + Quoted(file.string()) + " USER " + Quoted(owner) + ";\n";
        for (const fs::path& path : scripts) script += ReadText(path) + "\nCOMMIT;\n";
        // The extra SQL comes last, so it can use and change what the scripts made.
        script += extraSql + "\nCOMMIT;\n";
        WriteText(scriptFile, script);
        problem = RunIsql({}, scriptFile);
    }
    // Reached after a failure as well, so no script is left beside the database.
    fs::remove(scriptFile);
    return problem;
}

std::string FirebirdMinuteRowsSql(long point, long channel, long rows, const std::string& start) {
    return "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN\n  WHILE (I < " +
           std::to_string(rows) + ") DO BEGIN\n    INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (" +
           std::to_string(point) + ", " + std::to_string(channel) + ", DATEADD(:I MINUTE TO TIMESTAMP " +
           Quoted(start) + "), :I);\n    I = I + 1; END\nEND^\nSET TERM ; ^\n";
}

// ---- FirebirdDatabase -------------------------------------------------------------

FirebirdDatabase::FirebirdDatabase(Options options) {
    RegisterFirebirdDriver();
    auto& environment = OdbcTestEnvironment::Instance();
    m_dsn = options.dsn.empty() ? environment.UniqueName("FirebirdTelemetry") : options.dsn;
    m_file = environment.NewFolder("firebird") / "telemetry.fdb";
    const std::string problem =
        CreateFirebirdDatabase(m_file, options.scripts, "SYSDBA", options.extraSql, options.charset);
    // No destructor runs for an object whose constructor throws, so this comes before the data
    // source is registered and none is left behind.
    if (!problem.empty()) throw std::runtime_error(problem);
    IniAttributes attributes = {{"Description", "Telemetry test database on Firebird"},
                                {"Database", m_file.string()},
                                {"Charset", options.charset}};
    attributes.insert(attributes.end(), options.extraAttributes.begin(), options.extraAttributes.end());
    environment.RegisterDataSource(m_dsn, options.driverName, attributes);
}

FirebirdDatabase::~FirebirdDatabase() {
    OdbcTestEnvironment::Instance().RemoveDataSource(m_dsn);
    std::error_code ignored;
    // The whole folder goes, as it was made for this one database. The error code overload keeps a
    // failed removal from throwing out of the destructor.
    fs::remove_all(m_file.parent_path(), ignored);
}

// ---- FirebirdServer ---------------------------------------------------------------

std::unique_ptr<FirebirdServer> FirebirdServer::Start(const Options& options, std::string* whyNot) {
    // Setup's empty string means the server is ready; other text is the reason it is not.
    return SetUpOrExplain(
        std::unique_ptr<FirebirdServer>(new FirebirdServer(options)),
        [](FirebirdServer& server) { return server.Setup(); }, whyNot);
}

FirebirdServer* FirebirdServer::Shared(std::string* whyNot) {
    return SharedServer<FirebirdServer>(whyNot);
}

std::vector<std::string> FirebirdServer::ServerEnvironment() const {
    // Used both for isql-fb when it makes the login and for the server itself, so the two agree on
    // configuration, security database and lock folder.
    return {"FIREBIRD=" + (m_folder / "root").string(), "FIREBIRD_LOCK=" + (m_folder / "lock").string()};
}

// The server's own root: its firebird.conf (port, security database), the
// packaged plugins and messages, and a security database with the test login.
std::string FirebirdServer::MakeRoot() {
    const fs::path root = m_folder / "root";
    fs::create_directories(m_folder / "lock");
    const fs::path security = root / "security3.fdb";
    // The pid and port in IpcName keep the servers of parallel test runs apart on one machine.
    MakeEngineRoot(root, "RemoteServicePort = " + std::to_string(m_port) +
                             "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = " + security.string() +
                             "\nServerMode = Super\nIpcName = orvet_test_" + std::to_string(getpid()) + "_" +
                             std::to_string(m_port) + "\n");
    // With an error code, a missing or unreadable packaged file becomes a reason to return instead
    // of an exception.
    std::error_code ec;
    fs::copy_file(kPackagedSecurityDatabase, security, ec);
    if (ec)
        return std::string("no security database to start from (") + kPackagedSecurityDatabase +
               "): " + ec.message();
    WriteText(root / "databases.conf", "security.db = " + security.string() + "\n");
    const fs::path script = m_folder / "login.sql";
    // The login stands unquoted, so SQL reads it as an identifier and folds it to upper case; the
    // password is a literal and keeps its case.
    WriteText(script, "CONNECT " + Quoted(security.string()) + " USER 'SYSDBA';\nCREATE OR ALTER USER " +
                          m_options.login + " PASSWORD " + Quoted(m_options.password) +
                          " USING PLUGIN Srp;\nCOMMIT;\n");
    // The server is not running yet: isql-fb opens the security database as a file through the
    // embedded engine, which is why the script connects without a password.
    return RunIsql({}, script, ServerEnvironment());
}

std::string FirebirdServer::Setup() {
    // Set before the first return, so the destructor cleans up after a failed setup too.
    m_ownerPid = getpid();
    if (access(kServerProgram, X_OK) != 0)
        return std::string("no Firebird server program at ") + kServerProgram;
    RegisterFirebirdDriver();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer of its own that
    // can be changed.
    std::string pattern = (fs::temp_directory_path() / "orvet-fb-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return "cannot create a temporary folder";
    m_folder = pattern;
    // Started before the first launch, so there is no time in which a server runs unwatched.
    StartWatchdog();
    std::string lastProblem;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        m_port = FreeLoopbackPort();
        if (m_port == 0) return "no free TCP port on 127.0.0.1";
        std::error_code ignored;
        // The root of a failed attempt names the old port, and its links would make create_symlink
        // fail on the next round. The log lies outside the root and is kept.
        fs::remove_all(m_folder / "root", ignored);
        // Only a failed launch is worth another port; a root that cannot be made ends the setup at
        // once.
        if (std::string problem = MakeRoot(); !problem.empty()) return problem;
        if (Launch()) {
            lastProblem.clear();
            break;
        }
        lastProblem = "the Firebird server did not start on port " + std::to_string(m_port) + ": " +
                      ReadText(m_folder / "server.log");
    }
    if (!lastProblem.empty()) return lastProblem;
    m_telemetry = m_folder / "telemetry.fdb";
    m_dsn = OdbcTestEnvironment::Instance().UniqueName("FbServerTelemetry");
    return CreateDatabase("telemetry", m_options.scripts, m_dsn);
}

std::string FirebirdServer::Address(const fs::path& file) const {
    return "127.0.0.1/" + std::to_string(m_port) + ":" + file.string();
}

std::string FirebirdServer::ChangePassword(const std::string& from, const std::string& to) const {
    return ExecuteOnDataSource(m_dsn, m_options.login, from,
                               {"ALTER CURRENT USER SET PASSWORD " + Quoted(to)});
}

// A login may end its own attachments; the one asking stays, and goes at the end.
std::string FirebirdServer::CutConnections(const std::string& password) const {
    return ExecuteOnDataSource(m_dsn, m_options.login, password,
                               {"DELETE FROM MON$ATTACHMENTS WHERE MON$USER = CURRENT_USER AND "
                                "MON$ATTACHMENT_ID <> CURRENT_CONNECTION"});
}

std::string FirebirdServer::CreateDatabase(const std::string& name, const std::vector<fs::path>& scripts,
                                           const std::string& dsn) {
    const fs::path file = m_folder / (name + ".fdb");
    // Made by the embedded engine before the server first opens the file.
    if (std::string problem = CreateFirebirdDatabase(file, scripts, m_options.login); !problem.empty())
        return problem;
    // The data source names the server's address and not the bare path, so connections go through
    // the server and its login check.
    OdbcTestEnvironment::Instance().RegisterDataSource(
        dsn, kFirebirdDriverName,
        {{"Description", "Telemetry test database on a Firebird server"},
         {"Database", Address(file)},
         {"Charset", "WIN1251"},
         {"LoginTimeout", "10"}});
    // Remembered so that the destructor can take the data source out again.
    m_dsns.push_back(dsn);
    return "";
}

bool FirebirdServer::Launch() {
    // Made before the fork and kept to the end of the function: putenv stores the pointer itself,
    // so the strings must still exist when execl passes the environment on.
    const std::vector<std::string> environment = ServerEnvironment();
    const fs::path log = m_folder / "server.log";
    const pid_t pid = fork();
    if (pid == 0) {
        // In a session of its own, the server does not get the signals a terminal sends to the
        // test run, such as Ctrl-C.
        setsid();
        for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
        // Appending keeps the output of earlier attempts and restarts in one log.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (chdir(m_folder.c_str()) != 0) _exit(126);
        execl(kServerProgram, kServerProgram, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return false;
    m_pid = pid;
    // The watchdog's script reads the pid from this file, so it is written before the long wait
    // below.
    WriteText(m_folder / "server.pid", std::to_string(pid) + "\n");
    if (WaitUntilListening()) return true;
    // Ends a server that is alive but never listened. If it had already exited, m_pid is -1 and
    // Stop returns at once.
    Stop();
    return false;
}

bool FirebirdServer::WaitUntilListening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A server that has exited ends the wait at once instead of after 60 seconds. This is
        // checked before the port, since another program holding the port could answer in its
        // place.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The pid has been reaped and may be used again, so it must not stay where Stop would
            // send a signal to it.
            m_pid = -1;
            return false;
        }
        if (AcceptsOnLoopback(m_port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool FirebirdServer::Stop() {
    if (m_pid <= 0) return true;
    // SIGTERM gives the server up to 30 seconds to shut down in order; after that SIGKILL ends it,
    // and the blocking waitpid collects it.
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    return true;
}

bool FirebirdServer::Restart() {
    // A running server is left as it is. A new one gets the same root and port, so the registered
    // data sources still lead to it.
    return m_pid > 0 || Launch();
}

// After this process, the watchdog ends the server named in server.pid and
// removes the folder.
void FirebirdServer::StartWatchdog() {
    // The script sleeps in read until it gets a line or its input closes. The folder arrives as $1
    // and is quoted throughout, so a path with spaces stays whole.
    m_watchdog.Start(
        "read ignored; if [ -f \"$1/server.pid\" ]; then kill -9 \"$(cat \"$1/server.pid\")\" 2>/dev/null; "
        "fi; rm -rf \"$1\"",
        {m_folder.string()});
}

FirebirdServer::~FirebirdServer() {
    // In a forked copy of the process this object must not stop the server or delete files the
    // parent still uses.
    if (getpid() != m_ownerPid) return;
    Stop();
    std::error_code ignored;
    // Removed once the server is stopped and before the watchdog fires: the script would otherwise
    // kill whatever process had been given the old pid.
    fs::remove(m_folder / "server.pid", ignored);
    for (const std::string& dsn : m_dsns) OdbcTestEnvironment::Instance().RemoveDataSource(dsn);
    m_watchdog.Fire();
    // The folder is empty text when the setup failed before mkdtemp, and then there is nothing to
    // remove.
    if (!m_folder.empty()) fs::remove_all(m_folder, ignored);
}

}  // namespace orvet::test
