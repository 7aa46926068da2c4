// A telemetry database through one of three drivers: the SQLite ODBC driver,
// ours on Firebird's embedded engine in this process, or ours on the process's
// private Firebird server. For suites that run the same case on each.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"

namespace orvet::test {

enum class ArchiveDriver { Sqlite, Firebird, FirebirdServer };

// Test names of the parameterised cases: "Sqlite", "Firebird", "FirebirdServer".
std::string ArchiveDriverName(const ::testing::TestParamInfo<ArchiveDriver>& info);

class TestArchive {
public:
    explicit TestArchive(ArchiveDriver driver);
    ~TestArchive();
    TestArchive(const TestArchive&) = delete;
    TestArchive& operator=(const TestArchive&) = delete;

    // Why there is no database ("" when there is one): no server here.
    const std::string& Problem() const { return m_problem; }
    bool IsFirebird() const { return !m_sqlite; }
    const std::string& Dsn() const { return m_dsn; }
    std::u16string DsnW() const { return Widen(m_dsn); }
    // The login a connection gives: the server's, the embedded engine's owner
    // of the tables, or none for SQLite (which checks none).
    const std::string& Login() const { return m_login; }
    std::u16string LoginW() const { return Widen(m_login); }
    const std::string& Password() const { return m_password; }
    // A statement on the database; "" or the error.
    std::string Execute(const std::string& sql) const;

private:
    std::unique_ptr<SqliteDataSource> m_sqlite;
    std::unique_ptr<FirebirdDatabase> m_firebird;
    std::string m_dsn, m_login, m_password, m_problem;
};

}  // namespace orvet::test
