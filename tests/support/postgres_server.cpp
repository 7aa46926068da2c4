#include "tests/support/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/loopback_port.h"
#include "tests/support/server_process.h"

namespace fs = std::filesystem;

namespace orvet::test {

namespace {

constexpr char kServerUser[] = "postgres";
constexpr char kSuperuser[] = "postgres";
constexpr int kPortAttempts = 5;

fs::path FindServerBinaries() {
    fs::path best;
    int bestVersion = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const fs::path bin = entry.path() / "bin";
        if (!fs::exists(bin / "initdb") || !fs::exists(bin / "pg_ctl") || !fs::exists(bin / "psql")) continue;
        const int version = std::atoi(entry.path().filename().c_str());
        if (version > bestVersion) {
            bestVersion = version;
            best = bin;
        }
    }
    return best;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Tail(const std::string& text, std::size_t size = 2000) {
    return text.size() <= size ? text : text.substr(text.size() - size);
}

bool GiveToServerUser(const fs::path& path) {
    const passwd* user = getpwnam(kServerUser);
    return user && chown(path.c_str(), user->pw_uid, user->pw_gid) == 0;
}

}  // namespace

std::string PostgresServer::QuoteLiteral(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

std::string PostgresServer::QuoteIdentifier(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

std::unique_ptr<PostgresServer> PostgresServer::Start(const Options& options, std::string* whyNot) {
    return SetUpOrExplain(
        std::unique_ptr<PostgresServer>(new PostgresServer(options)),
        [](PostgresServer& server) { return server.Setup(); }, whyNot);
}

PostgresServer* PostgresServer::Shared(std::string* whyNot) {
    return SharedServer<PostgresServer>(whyNot);
}

std::string PostgresServer::Setup() {
    m_ownerPid = getpid();
    m_binDir = FindServerBinaries();
    if (m_binDir.empty()) return "no PostgreSQL server binaries under /usr/lib/postgresql/*/bin";
    m_asRoot = geteuid() == 0;
    if (m_asRoot && !getpwnam(kServerUser))
        return "running as root and there is no postgres user to run the server";

    std::string pattern = (fs::temp_directory_path() / "orvet-pg-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return "cannot create a temporary folder";
    m_folder = pattern;
    if (m_asRoot && !GiveToServerUser(m_folder)) return "cannot hand " + m_folder.string() + " to postgres";
    StartWatchdog();

    const CommandResult init =
        Tool("initdb", {"-D", (m_folder / "data").string(), "-U", kSuperuser, "--auth-local=trust",
                        "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"});
    if (init.exitCode != 0) return "initdb failed: " + Tail(init.err + init.out);
    if (std::string problem = StartOnFreePort(); !problem.empty()) return problem;

    if (std::string problem = CreateRole(m_options.login, m_options.password); !problem.empty())
        return problem;
    if (std::string problem = CreateDatabase(m_options.database, m_options.login, m_options.scripts);
        !problem.empty()) {
        return problem;
    }
    m_dsn = OdbcTestEnvironment::Instance().UniqueName("PgTelemetry");
    RegisterDataSource(m_dsn, m_options.database, m_options.driverName, m_options.scope);
    return "";
}

// After this process, the watchdog stops the server and removes the folder.
void PostgresServer::StartWatchdog() {
    m_watchdog.Start(
        "read ignored; "
        "if [ -f \"$2/postmaster.pid\" ]; then "
        "  if [ \"$4\" = root ]; then runuser -u postgres -- \"$1\" -D \"$2\" -m immediate -w stop; "
        "  else \"$1\" -D \"$2\" -m immediate -w stop; fi; "
        "fi; rm -rf \"$3\"",
        {(m_binDir / "pg_ctl").string(), (m_folder / "data").string(), m_folder.string(),
         m_asRoot ? "root" : "user"});
}

std::string PostgresServer::StartOnFreePort() {
    const fs::path conf = m_folder / "data" / "postgresql.conf";
    const std::string baseConf = ReadText(conf);
    std::string lastLog;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        m_port = FreeLoopbackPort();
        if (m_port == 0) return "no free TCP port on 127.0.0.1";
        {
            std::ofstream out(conf, std::ios::binary | std::ios::trunc);
            out << baseConf << "\n# test server\n"
                << "listen_addresses = '127.0.0.1'\n"
                << "port = " << m_port << "\n"
                << "unix_socket_directories = " << QuoteLiteral(m_folder.string()) << "\n"
                << "fsync = off\nshared_buffers = 16MB\nmax_connections = 40\n";
        }
        if (m_asRoot) GiveToServerUser(conf);
        if (Restart()) return "";
        lastLog = ReadText(m_folder / "server.log");
        if (lastLog.find("could not bind") == std::string::npos &&
            lastLog.find("Address already in use") == std::string::npos) {
            break;
        }
    }
    return "the PostgreSQL server did not start: " + Tail(lastLog);
}

bool PostgresServer::Restart() {
    if (m_running) return true;
    const CommandResult started =
        Tool("pg_ctl", {"-D", (m_folder / "data").string(), "-l", (m_folder / "server.log").string(), "-w",
                        "-t", "60", "start"});
    m_running = started.exitCode == 0;
    return m_running;
}

bool PostgresServer::Stop() {
    if (!m_running) return true;
    const CommandResult stopped =
        Tool("pg_ctl", {"-D", (m_folder / "data").string(), "-m", "fast", "-w", "-t", "60", "stop"});
    m_running = stopped.exitCode != 0;
    return !m_running;
}

PostgresServer::~PostgresServer() {
    if (getpid() != m_ownerPid) return;
    Stop();
    auto& environment = OdbcTestEnvironment::Instance();
    if (!m_dsn.empty()) environment.RemoveDataSource(m_dsn);
    for (const std::string& dsn : m_extraDsns) environment.RemoveDataSource(dsn);
    m_watchdog.Fire();
    std::error_code ignored;
    if (!m_folder.empty()) fs::remove_all(m_folder, ignored);
}

void PostgresServer::RegisterDataSource(const std::string& dsn, const std::string& database,
                                        const std::string& driverName, DsnScope scope,
                                        const IniAttributes& driverOptions) {
    // No login or password here: they come from the connecting program.
    IniAttributes attributes = {{"Description", "Telemetry test database on PostgreSQL"},
                                {"Servername", "127.0.0.1"},
                                {"Port", std::to_string(m_port)},
                                {"Database", database},
                                {"SSLmode", "disable"}};
    attributes.insert(attributes.end(), driverOptions.begin(), driverOptions.end());
    OdbcTestEnvironment::Instance().RegisterDataSource(dsn, driverName, attributes, scope);
    if (dsn != m_dsn) m_extraDsns.push_back(dsn);
}

CommandResult PostgresServer::Tool(const std::string& tool, std::vector<std::string> args,
                                   const fs::path& stdinFile) const {
    std::vector<std::string> argv;
    // runuser is a PAM program: a test process's preloaded pam_wrapper must not reach it.
    if (m_asRoot) argv = {"env", "-u", "LD_PRELOAD", "-u", "PAM_WRAPPER", "runuser", "-u", kServerUser, "--"};
    argv.insert(argv.end(), {"env", "PGCLIENTENCODING=UTF8", "LC_ALL=C", (m_binDir / tool).string()});
    argv.insert(argv.end(), args.begin(), args.end());
    // The server user may not be able to enter the test's current folder.
    return RunCommand(argv, stdinFile, m_folder);
}

std::vector<std::string> PostgresServer::PsqlArgs(const std::string& role,
                                                  const std::string& database) const {
    return {"-X", "-q",
            "-A", "-t",
            "-v", "ON_ERROR_STOP=1",
            "-h", m_folder.string(),
            "-p", std::to_string(m_port),
            "-U", role,
            "-d", database.empty() ? m_options.database : database};
}

std::string PostgresServer::RunSql(const std::string& sql, const std::string& database) const {
    std::vector<std::string> args = PsqlArgs(kSuperuser, database);
    args.insert(args.end(), {"-c", sql});
    const CommandResult result = Tool("psql", args);
    return result.exitCode == 0 ? "" : "psql failed: " + result.err;
}

std::optional<std::string> PostgresServer::QueryValue(const std::string& sql,
                                                      const std::string& database) const {
    std::vector<std::string> args = PsqlArgs(kSuperuser, database);
    args.insert(args.end(), {"-c", sql});
    const CommandResult result = Tool("psql", args);
    if (result.exitCode != 0) return std::nullopt;
    return result.out.substr(0, result.out.find('\n'));
}

int PostgresServer::CountConnections(const std::string& role, int expected) const {
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE usename = " + QuoteLiteral(role);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const auto count = QueryValue(sql, "postgres");
        const int seen = count ? std::atoi(count->c_str()) : -1;
        if (seen == expected || seen < 0 || std::chrono::steady_clock::now() > deadline) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string PostgresServer::CreateRole(const std::string& role, const std::string& password) const {
    return RunSql("CREATE ROLE " + QuoteIdentifier(role) + " LOGIN PASSWORD " + QuoteLiteral(password),
                  "postgres");
}

std::string PostgresServer::CreateDatabase(const std::string& database, const std::string& owner,
                                           const std::vector<fs::path>& scripts) const {
    std::string problem = RunSql("CREATE DATABASE " + QuoteIdentifier(database) + " OWNER " +
                                     QuoteIdentifier(owner) + " ENCODING 'UTF8'",
                                 "postgres");
    return problem.empty() ? LoadScripts(database, owner, scripts) : problem;
}

// Loaded as the owner, over the trusted socket, so the tables are the owner's.
std::string PostgresServer::LoadScripts(const std::string& database, const std::string& role,
                                        const std::vector<fs::path>& scripts) const {
    for (const fs::path& script : scripts) {
        std::vector<std::string> args = PsqlArgs(role, database);
        args.insert(args.end(), {"-f", "-"});
        const CommandResult loaded = Tool("psql", args, script);
        if (loaded.exitCode != 0) return "loading " + script.string() + " failed: " + loaded.err;
    }
    return "";
}

}  // namespace orvet::test
