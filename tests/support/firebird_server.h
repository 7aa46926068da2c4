// Firebird telemetry databases for tests, through our ODBC driver: a database
// file opened by the embedded engine (FirebirdDatabase), and a private Firebird
// server on a free port of 127.0.0.1 with a login of its own (FirebirdServer).
// Both are loaded from the fixture scripts with isql-fb, in WIN1251 as the
// field's archives are.
//
// The embedded engine's lock files go to a folder of this process
// (FIREBIRD_LOCK, set before main()).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/odbc_env.h"
#include "tests/support/server_process.h"

namespace orvet::test {

// Our driver, registered under this name at first use; "Firebird" in it puts
// its data sources in the add-database dialog.
inline constexpr char kFirebirdDriverName[] = "Orvet Firebird test driver";
const std::string& FirebirdDriverLibrary();
void RegisterFirebirdDriver();

// isql-fb with a script file; "" or its error output. `environment` entries
// ("NAME=value") are added to the tool's environment.
std::string RunIsql(const std::vector<std::string>& args, const std::filesystem::path& script,
                    const std::vector<std::string>& environment = {});

// A new database file made from scripts through the embedded engine, owned by
// `owner`. Returns "" or the error.
std::string CreateFirebirdDatabase(const std::filesystem::path& file,
                                   const std::vector<std::filesystem::path>& scripts,
                                   const std::string& owner, const std::string& extraSql = "",
                                   const std::string& charset = "WIN1251");

// isql-fb statements that add `rows` HARHIV rows of one channel a minute apart
// from `start` (a local time, "2020-01-01 00:00:00"), valued 0, 1, 2, ...; a
// loop, as Firebird's recursion stops at 1,024 levels.
std::string FirebirdMinuteRowsSql(long point, long channel, long rows, const std::string& start);

// A database file for the embedded engine, registered as a data source.
class FirebirdDatabase {
public:
    struct Options {
        std::vector<std::filesystem::path> scripts = TelemetryFixtureScripts();
        std::string extraSql;
        std::string charset = "WIN1251";  // the database's and the connection's character set
        std::string dsn;                  // empty: a unique name
        std::string driverName = kFirebirdDriverName;
        IniAttributes extraAttributes;
    };
    FirebirdDatabase() : FirebirdDatabase(Options{}) {}
    explicit FirebirdDatabase(Options options);
    ~FirebirdDatabase();
    FirebirdDatabase(const FirebirdDatabase&) = delete;
    FirebirdDatabase& operator=(const FirebirdDatabase&) = delete;

    const std::string& Dsn() const { return m_dsn; }
    std::u16string DsnW() const { return Widen(m_dsn); }
    const std::filesystem::path& File() const { return m_file; }

private:
    std::string m_dsn;
    std::filesystem::path m_file;
};

class FirebirdServer {
public:
    struct Options {
        std::string login = "ORVET";
        // Connection-string syntax in it shows that it reaches the server whole.
        std::string password = "Orvet-Pw7;UID=SYSDBA;DATABASE={/tmp/x.fdb}";
        std::vector<std::filesystem::path> scripts = TelemetryFixtureScripts();
    };

    // Null, with the reason in *whyNot, when no server can be started here.
    static std::unique_ptr<FirebirdServer> Start(const Options& options, std::string* whyNot = nullptr);
    static std::unique_ptr<FirebirdServer> Start(std::string* whyNot = nullptr) {
        return Start(Options{}, whyNot);
    }
    // One server for the tests of the process that do not stop it.
    static FirebirdServer* Shared(std::string* whyNot = nullptr);

    ~FirebirdServer();
    FirebirdServer(const FirebirdServer&) = delete;
    FirebirdServer& operator=(const FirebirdServer&) = delete;

    // Ends the server process (open connections are cut); true when it is gone.
    bool Stop();
    // Starts again on the same port with the same databases.
    bool Restart();
    bool IsRunning() const { return m_pid > 0; }

    int Port() const { return m_port; }
    const std::string& Login() const { return m_options.login; }
    const std::string& Password() const { return m_options.password; }
    // The telemetry database's data source (no login in it).
    const std::string& Dsn() const { return m_dsn; }
    std::u16string DsnW() const { return Widen(m_dsn); }
    // host/port:path of a database file of this server.
    std::string Address(const std::filesystem::path& file) const;
    const std::filesystem::path& TelemetryFile() const { return m_telemetry; }

    // Sets the login's password, as someone elsewhere would; the login's
    // attachments stay open, as a server's do. "" or the error.
    std::string ChangePassword(const std::string& from, const std::string& to) const;
    // Ends the login's attachments to the telemetry database; "" or the error.
    std::string CutConnections(const std::string& password) const;

    // A new database of the server's login, loaded from scripts, with a data
    // source; "" or the error.
    std::string CreateDatabase(const std::string& name, const std::vector<std::filesystem::path>& scripts,
                               const std::string& dsn);

private:
    explicit FirebirdServer(Options options) : m_options(std::move(options)) {}
    std::string Setup();
    std::string MakeRoot();
    bool Launch();
    bool WaitUntilListening();
    void StartWatchdog();
    std::vector<std::string> ServerEnvironment() const;

    Options m_options;
    std::filesystem::path m_folder;
    std::filesystem::path m_telemetry;
    std::string m_dsn;
    std::vector<std::string> m_dsns;
    int m_port = 0;
    int m_pid = -1;
    int m_ownerPid = -1;
    ServerWatchdog m_watchdog;
};

}  // namespace orvet::test
