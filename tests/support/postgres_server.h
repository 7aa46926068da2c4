// A private PostgreSQL server for tests: initdb into a temporary folder, a
// server on a free TCP port of 127.0.0.1 (password logins, SCRAM) and a socket
// in that folder (trusted superuser logins for arranging data), a role with a
// password owning a telemetry database loaded from the fixture scripts, and a
// data source for it through the psqlODBC Unicode driver.
//
// As root the server runs as the "postgres" user. A watchdog process stops the
// server and removes the folder if the test process dies without doing so.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/odbc_env.h"
#include "tests/support/server_process.h"

namespace orvet::test {

class PostgresServer {
public:
    struct Options {
        std::string login = "orvet";
        std::string password = "Orvet-test-Pw7";
        std::string database = "telemetry";
        std::vector<std::filesystem::path> scripts = TelemetryFixtureScripts();
        std::string driverName = kPostgresDriverName;
        DsnScope scope = DsnScope::User;
    };

    // Starts a new server; null, with the reason in *whyNot, when none can be
    // started on this machine.
    static std::unique_ptr<PostgresServer> Start(const Options& options, std::string* whyNot = nullptr);
    static std::unique_ptr<PostgresServer> Start(std::string* whyNot = nullptr) {
        return Start(Options{}, whyNot);
    }
    // One server for all tests of the process that do not stop it, started at
    // first use and stopped at exit; null as for Start.
    static PostgresServer* Shared(std::string* whyNot = nullptr);

    ~PostgresServer();  // stops the server and removes its folder and data source
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Fast shutdown: open connections are cut. Returns false when pg_ctl failed.
    bool Stop();
    // Starts again on the same port with the same data.
    bool Restart();
    bool IsRunning() const { return m_running; }

    int Port() const { return m_port; }
    const std::string& Login() const { return m_options.login; }
    const std::string& Password() const { return m_options.password; }
    const std::string& Database() const { return m_options.database; }
    // The registered data source of the telemetry database (no login in it).
    const std::string& Dsn() const { return m_dsn; }
    std::u16string DsnW() const { return Widen(m_dsn); }

    // Registers another data source on this server, e.g. for another database;
    // `driverOptions` are further attributes for the driver.
    void RegisterDataSource(const std::string& dsn, const std::string& database,
                            const std::string& driverName, DsnScope scope = DsnScope::User,
                            const IniAttributes& driverOptions = {});

    // SQL as the superuser through psql over the socket ("" = the telemetry
    // database). Returns "" on success or psql's error output.
    std::string RunSql(const std::string& sql, const std::string& database = "") const;
    // First column of the first row as text; nullopt on failure.
    std::optional<std::string> QueryValue(const std::string& sql, const std::string& database = "") const;
    // Sessions of a role in pg_stat_activity; -1 when it cannot be asked.
    // A closed connection's session ends a moment after the client has let
    // go, so this waits up to two seconds for the count to become expected and
    // returns the count it last saw.
    int CountConnections(const std::string& role, int expected = 0) const;
    // A login role with a password; "" or the error.
    std::string CreateRole(const std::string& role, const std::string& password) const;
    // A database owned by owner and loaded with scripts; "" or the error.
    std::string CreateDatabase(const std::string& database, const std::string& owner,
                               const std::vector<std::filesystem::path>& scripts) const;

    static std::string QuoteLiteral(const std::string& text);
    static std::string QuoteIdentifier(const std::string& text);

private:
    explicit PostgresServer(Options options) : m_options(std::move(options)) {}
    std::string Setup();
    std::string StartOnFreePort();
    std::string LoadScripts(const std::string& database, const std::string& role,
                            const std::vector<std::filesystem::path>& scripts) const;
    CommandResult Tool(const std::string& tool, std::vector<std::string> args,
                       const std::filesystem::path& stdinFile = {}) const;
    std::vector<std::string> PsqlArgs(const std::string& role, const std::string& database) const;
    void StartWatchdog();

    Options m_options;
    std::filesystem::path m_binDir;
    std::filesystem::path m_folder;
    std::string m_dsn;
    std::vector<std::string> m_extraDsns;
    int m_port = 0;
    bool m_running = false;
    bool m_asRoot = false;
    ServerWatchdog m_watchdog;
    int m_ownerPid = -1;  // a forked child that exits must not stop the parent's server
};

}  // namespace orvet::test
