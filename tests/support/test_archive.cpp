#include "tests/support/test_archive.h"

namespace orvet::test {

std::string ArchiveDriverName(const ::testing::TestParamInfo<ArchiveDriver>& info) {
    constexpr const char* kNames[] = {"Sqlite", "Firebird", "FirebirdServer"};
    return kNames[static_cast<int>(info.param)];
}

TestArchive::TestArchive(ArchiveDriver driver) {
    switch (driver) {
        case ArchiveDriver::Sqlite:
            m_sqlite = std::make_unique<SqliteDataSource>();
            m_dsn = m_sqlite->Dsn();
            return;
        case ArchiveDriver::Firebird:
            m_firebird = std::make_unique<FirebirdDatabase>();
            m_dsn = m_firebird->Dsn();
            m_login = "SYSDBA";
            return;
        case ArchiveDriver::FirebirdServer: {
            FirebirdServer* server = FirebirdServer::Shared(&m_problem);
            if (!server) return;
            // A database of its own on the shared server.
            const std::string name = OdbcTestEnvironment::Instance().UniqueName("archive");
            m_problem = server->CreateDatabase(name, TelemetryFixtureScripts(), name);
            if (!m_problem.empty()) return;
            m_dsn = name;
            m_login = server->Login();
            m_password = server->Password();
            return;
        }
    }
}

TestArchive::~TestArchive() = default;

std::string TestArchive::Execute(const std::string& sql) const {
    // The sqlite3 program keeps non-ASCII bytes as they are; our driver takes
    // the statement as UTF-8 through the driver manager.
    return m_sqlite ? m_sqlite->Execute(sql) : ExecuteOnDataSource(m_dsn, m_login, m_password, {sql});
}

}  // namespace orvet::test
