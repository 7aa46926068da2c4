// The ODBC classes against real drivers: the SQLite ODBC driver on a database
// file, the psqlODBC Unicode driver on a private PostgreSQL server and our
// Firebird driver on a private Firebird server.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/odbc.h"
#include "platform/odbc_sources.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"

namespace {

using namespace orvet::test;

enum class Backend { Sqlite, Postgres, FirebirdServer };

std::string TextOf(const CDBVariant& value) {
    if (value.m_dwType == DBVT_ASTRING) return *value.m_pstringA;
    if (value.m_dwType == DBVT_WSTRING) return Utf16ToUtf8(value.m_pstringW->str());
    ADD_FAILURE() << "not a text value, type " << value.m_dwType;
    return {};
}

class OdbcBackendTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Sqlite) {
            m_sqlite = std::make_unique<SqliteDataSource>();
            m_dsn = m_sqlite->Dsn();
            m_login = "orvet";
            m_password = "not-checked-by-sqlite";
        } else if (GetParam() == Backend::FirebirdServer) {
            std::string why;
            m_fb = FirebirdServer::Shared(&why);
            if (!m_fb) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
            m_dsn = m_fb->Dsn();
            m_login = m_fb->Login();
            m_password = m_fb->Password();
        } else {
            std::string why;
            m_pg = PostgresServer::Shared(&why);
            if (!m_pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
            m_dsn = m_pg->Dsn();
            m_login = m_pg->Login();
            m_password = m_pg->Password();
        }
    }

    void TearDown() override {
        for (const std::string& table : m_scratchTables) Execute("DROP TABLE " + table);
    }

    BOOL Open(CDatabase& db, const std::string& login, const std::string& password) {
        return db.OpenWithCredentials(Widen(m_dsn).c_str(), Widen(login).c_str(), Widen(password).c_str(),
                                      false);
    }
    BOOL Open(CDatabase& db) { return Open(db, m_login, m_password); }

    std::string Execute(const std::string& sql) {
        return m_sqlite ? m_sqlite->Execute(sql) : ExecuteOnDataSource(m_dsn, m_login, m_password, {sql});
    }

    // A table of this test, dropped at its end (the PostgreSQL database is shared).
    std::string ScratchTable(const std::string& columns) {
        const std::string name = OdbcTestEnvironment::Instance().UniqueName("SCRATCH_");
        EXPECT_EQ(Execute("CREATE TABLE " + name + " (" + columns + ")"), "");
        m_scratchTables.push_back(name);
        return name;
    }

    // Sessions of the test login on the server; the SQLite driver has none to
    // count, so that gives what is expected.
    int Connections(int expected = 0) const {
        if (m_pg) return m_pg->CountConnections(m_login, expected);
        if (m_fb) return FirebirdAttachments(expected);
        return expected;
    }

    // The login's other attachments, as its own connection sees them. A closed
    // attachment leaves the server's table a moment after the client has let
    // go: this waits up to two seconds for the expected count.
    int FirebirdAttachments(int expected) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            const std::optional<std::string> count =
                QueryOnDataSource(m_dsn, m_login, m_password,
                                  "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$USER = CURRENT_USER AND "
                                  "MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
            const int seen = count ? std::atoi(count->c_str()) : -1;
            if (seen == expected || std::chrono::steady_clock::now() > deadline) return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A connection with these texts is the login's, to `database`: `sql`
    // names the session's user U and database D.
    void ExpectSession(const std::string& login, const std::string& password, const char16_t* sql,
                       const std::string& database) {
        CDatabase db;
        ASSERT_EQ(Open(db, login, password), TRUE);
        CRecordset rs(&db);
        rs.Open(CRecordset::snapshot, sql, CRecordset::readOnly);
        CDBVariant v;
        rs.GetFieldValue(u"U", v);
        EXPECT_EQ(TextOf(v), login);
        rs.GetFieldValue(u"D", v);
        EXPECT_EQ(TextOf(v), database);
    }

    // The type character columns arrive as: the SQLite driver reports
    // VARCHAR, the psqlODBC Unicode driver and ours WVARCHAR.
    DWORD TextType() const { return GetParam() == Backend::Sqlite ? DBVT_ASTRING : DBVT_WSTRING; }

    std::unique_ptr<SqliteDataSource> m_sqlite;
    PostgresServer* m_pg = nullptr;
    FirebirdServer* m_fb = nullptr;
    std::string m_dsn, m_login, m_password;
    std::vector<std::string> m_scratchTables;
};

TEST_P(OdbcBackendTest, OpensClosesAndReopens) {
    CDatabase db;
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(Open(db), TRUE);
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ(Connections(1), 1);
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(Connections(), 0);
    db.Close();  // closing twice is harmless

    {
        CDatabase scoped;
        ASSERT_EQ(Open(scoped), TRUE);
        ASSERT_EQ(Open(scoped), TRUE);  // reopening replaces the connection
        EXPECT_EQ(Connections(1), 1);
    }
    EXPECT_EQ(Connections(), 0) << "the destructor closes the connection";
}

TEST_P(OdbcBackendTest, FailedConnectionThrowsAndLeavesNothingOpen) {
    struct Case {
        const char* what;
        std::string dsn, login, password;
    };
    std::vector<Case> cases = {{"unknown data source", "NoSuchDataSource", m_login, m_password}};
    if (!m_sqlite) {
        cases.push_back({"wrong password", m_dsn, m_login, m_password + "x"});
        cases.push_back(
            {"password pasted after the right one", m_dsn, m_login, m_password + ";PWD=" + m_password});
        cases.push_back({"unknown login", m_dsn, "nobody", m_password});
        // The driver names the login in its message; a password equal to it
        // must still not show.
        cases.push_back({"login equal to the password", m_dsn, "Secret-7x", "Secret-7x"});
    } else {
        std::filesystem::remove(m_sqlite->File());  // the data source's file is gone
        cases.push_back({"missing database file", m_dsn, m_login, m_password});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDatabase db;
        try {
            db.OpenWithCredentials(Widen(c.dsn).c_str(), Widen(c.login).c_str(), Widen(c.password).c_str(),
                                   true);
            ADD_FAILURE() << "no exception";
        } catch (const CDBException& e) {
            EXPECT_FALSE(e.m_strError.IsEmpty());
            EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos) << e.what();
            EXPECT_NE(e.m_nRetCode, 0);
        }
        EXPECT_FALSE(db.IsOpen());
        EXPECT_EQ(Connections(), 0);
        if (m_pg) {
            EXPECT_EQ(m_pg->CountConnections(c.login), 0);
        }
    }
}

TEST_P(OdbcBackendTest, SnapshotStandsOnFirstRowAndCountsRowsSeen) {
    CDatabase db;
    ASSERT_EQ(Open(db), TRUE);
    CRecordset rs(&db);
    ASSERT_EQ(rs.Open(CRecordset::snapshot, u"SELECT ID_POINT,NAME FROM POINTNAMES", CRecordset::readOnly),
              TRUE);
    ASSERT_TRUE(rs.IsOpen());
    EXPECT_FALSE(rs.IsEOF());
    EXPECT_FALSE(rs.IsBOF());
    EXPECT_EQ(rs.GetRecordCount(), 1);
    EXPECT_EQ(rs.GetODBCFieldCount(), 2);

    CDBVariant value;
    rs.Move(0);
    rs.GetFieldValue(u"ID_POINT", value);
    EXPECT_EQ(value.m_lVal, 1) << "Move(0) stays on the first row";

    std::vector<LONG> ids;
    for (; !rs.IsEOF(); rs.MoveNext()) {
        rs.GetFieldValue(u"ID_POINT", value);
        ASSERT_EQ(value.m_dwType, DBVT_LONG);
        ids.push_back(value.m_lVal);
    }
    EXPECT_EQ(ids, (std::vector<LONG>{1, 7, 10, 11, -5, 20, 21, 30}));
    EXPECT_EQ(rs.GetRecordCount(), 8);
    EXPECT_THROW(rs.MoveNext(), CDBException);
    EXPECT_THROW(rs.GetFieldValue(u"ID_POINT", value), CDBException);
    rs.Close();
    EXPECT_FALSE(rs.IsOpen());

    ASSERT_EQ(rs.Open(CRecordset::snapshot, u"SELECT NAME FROM CHANKINDS WHERE ID_CHANKIDS=3",
                      CRecordset::readOnly),
              TRUE);
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_TRUE(rs.IsBOF());
    EXPECT_EQ(rs.GetRecordCount(), 0);

    ASSERT_EQ(rs.Open(CRecordset::snapshot, u"SELECT NAME FROM CHANKINDS WHERE ID_CHANKIDS=2",
                      CRecordset::readOnly),
              TRUE);
    rs.Move(2);
    rs.GetFieldValue(u"NAME", value);
    EXPECT_EQ(TextOf(value), "Расход");
    EXPECT_EQ(rs.GetRecordCount(), 3);
    EXPECT_THROW(rs.Move(-1), CDBException);
}

TEST_P(OdbcBackendTest, FieldsGetTheDefaultTypeOfTheirSqlType) {
    const std::string table = ScratchTable(
        "I INTEGER, S SMALLINT, B BIGINT, D DOUBLE PRECISION, R REAL, N NUMERIC(10,2), T TIMESTAMP, "
        "V VARCHAR(20), C CHAR(4)");
    ASSERT_EQ(Execute("INSERT INTO " + table +
                      " VALUES (-3, 2, -7, 1.5, 2.5, 3.25, '2024-03-15 09:15:00.750', 'Т.1', 'ab')"),
              "");
    ASSERT_EQ(
        Execute("INSERT INTO " + table + " VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"),
        "");

    CDatabase db;
    ASSERT_EQ(Open(db), TRUE);
    CRecordset rs(&db);
    ASSERT_EQ(rs.Open(CRecordset::snapshot, Widen("SELECT I, S, B, D, R, N, T, V, C FROM " + table).c_str(),
                      CRecordset::readOnly),
              TRUE);
    CDBVariant v;
    // Columns in any order, by name in any case, and more than once.
    rs.GetFieldValue(u"t", v);
    ASSERT_EQ(v.m_dwType, DBVT_DATE);
    const TIMESTAMP_STRUCT ts = *v.m_pdate;
    EXPECT_EQ(ts.year, 2024);
    EXPECT_EQ(ts.month, 3);
    EXPECT_EQ(ts.day, 15);
    EXPECT_EQ(ts.hour, 9);
    EXPECT_EQ(ts.minute, 15);
    EXPECT_EQ(ts.second, 0);
    EXPECT_EQ(ts.fraction, 750000000u);

    struct Expect {
        const char16_t* column;
        DWORD type;
        double number;
    };
    for (const Expect& e :
         {Expect{u"I", DBVT_LONG, -3}, Expect{u"s", DBVT_LONG, 2}, Expect{u"B", DBVT_LONG, -7},
          Expect{u"D", DBVT_DOUBLE, 1.5}, Expect{u"R", DBVT_DOUBLE, 2.5}, Expect{u"N", DBVT_DOUBLE, 3.25},
          Expect{u"i", DBVT_LONG, -3}}) {
        SCOPED_TRACE(Utf16ToUtf8(e.column));
        rs.GetFieldValue(e.column, v);
        ASSERT_EQ(v.m_dwType, e.type);
        EXPECT_EQ(e.type == DBVT_LONG ? v.m_lVal : v.m_dblVal, e.number);
    }
    rs.GetFieldValue(u"V", v);
    EXPECT_EQ(v.m_dwType, TextType());
    EXPECT_EQ(TextOf(v), "Т.1");
    rs.GetFieldValue(u"C", v);
    EXPECT_EQ(v.m_dwType, TextType());
    EXPECT_EQ(TextOf(v).substr(0, 2), "ab");
    EXPECT_THROW(rs.GetFieldValue(u"NO_SUCH_COLUMN", v), CDBException);

    rs.MoveNext();
    for (const char16_t* column : {u"I", u"S", u"B", u"D", u"R", u"N", u"T", u"V", u"C"}) {
        rs.GetFieldValue(column, v);
        EXPECT_EQ(v.m_dwType, DBVT_NULL) << Utf16ToUtf8(column);
    }
    v.Clear();
    EXPECT_EQ(v.m_dwType, DBVT_NULL);
}

TEST_P(OdbcBackendTest, BigIntegerOutside32BitsIsAnError) {
    const std::string table = ScratchTable("B BIGINT");
    ASSERT_EQ(Execute("INSERT INTO " + table + " VALUES (5000000000)"), "");
    CDatabase db;
    ASSERT_EQ(Open(db), TRUE);
    CRecordset rs(&db);
    EXPECT_THROW(rs.Open(CRecordset::snapshot, Widen("SELECT B FROM " + table).c_str(), CRecordset::readOnly),
                 CDBException)
        << "a 64-bit value must not arrive cut to 32 bits";
    EXPECT_FALSE(rs.IsOpen());
}

TEST_P(OdbcBackendTest, LongTextArrivesWhole) {
    const std::string table = ScratchTable("V VARCHAR(4000)");
    std::string text;
    for (int i = 0; i < 3000; ++i) text += i % 2 ? "ж" : "z";
    ASSERT_EQ(Execute("INSERT INTO " + table + " VALUES ('" + text + "')"), "");
    CDatabase db;
    ASSERT_EQ(Open(db), TRUE);
    CRecordset rs(&db);
    ASSERT_EQ(rs.Open(CRecordset::snapshot, Widen("SELECT V FROM " + table).c_str(), CRecordset::readOnly),
              TRUE);
    CDBVariant v;
    rs.GetFieldValue(u"V", v);
    EXPECT_EQ(TextOf(v), text);
}

TEST_P(OdbcBackendTest, BadSqlThrowsAndTheConnectionStaysUsable) {
    CDatabase db;
    ASSERT_EQ(Open(db), TRUE);
    CRecordset rs(&db);
    for (const char16_t* sql : {u"SELECT NOPE FROM NOWHERE", u"SELECT ID_POINT,NAME FROM", u"SELEKT 1"}) {
        SCOPED_TRACE(Utf16ToUtf8(sql));
        try {
            rs.Open(CRecordset::snapshot, sql, CRecordset::readOnly);
            ADD_FAILURE() << "no exception";
        } catch (const CDBException& e) {
            EXPECT_FALSE(e.m_strError.IsEmpty());
        }
        EXPECT_FALSE(rs.IsOpen());
    }
    EXPECT_THROW(db.ExecuteSQL(u"DELETE FROM NOWHERE"), CDBException);
    EXPECT_TRUE(db.IsOpen());
    ASSERT_EQ(
        rs.Open(CRecordset::snapshot, u"SELECT NAME FROM POINTNAMES WHERE ID_POINT=7", CRecordset::readOnly),
        TRUE);
    CDBVariant v;
    rs.GetFieldValue(u"NAME", v);
    EXPECT_EQ(TextOf(v), "Point7");
}

TEST_P(OdbcBackendTest, ClosingTheDatabaseClosesItsRecordsets) {
    auto db = std::make_unique<CDatabase>();
    ASSERT_EQ(Open(*db), TRUE);
    CRecordset first(db.get());
    CRecordset second(db.get());
    first.Open(CRecordset::snapshot, u"SELECT ID_POINT FROM POINTNAMES", CRecordset::readOnly);
    second.Open(CRecordset::snapshot, u"SELECT ID_CHAN FROM CHANNAMES", CRecordset::readOnly);
    second.Close();
    db.reset();  // destroyed while `first` is open
    EXPECT_FALSE(first.IsOpen());
    EXPECT_TRUE(first.IsEOF());
    first.Close();
}

TEST_P(OdbcBackendTest, RecordsetOnAClosedDatabaseThrows) {
    CDatabase db;
    CRecordset rs(&db);
    EXPECT_THROW(rs.Open(CRecordset::snapshot, u"SELECT 1", CRecordset::readOnly), CDBException);
    EXPECT_THROW(db.ExecuteSQL(u"SELECT 1"), CDBException);
}

// Texts with ; = { } in the login or password reach the driver as exactly
// that text; none of them opens another database.
TEST_P(OdbcBackendTest, LoginAndPasswordCannotAddConnectionAttributes) {
    if (m_sqlite) {
        const std::filesystem::path other = OdbcTestEnvironment::Instance().NewFolder("other") / "other.db";
        ASSERT_EQ(RunCommand({"sqlite3", other.string(),
                              "CREATE TABLE POINTNAMES (ID_POINT INTEGER, NAME VARCHAR(20));"
                              "INSERT INTO POINTNAMES VALUES (99, 'OTHER');"})
                      .exitCode,
                  0);
        const std::string attack = ";Database=" + other.string();
        // The hazard is real: pasted into a connection string, the text does switch files.
        EXPECT_EQ(
            QueryWithConnectionString("DSN=" + m_dsn + ";UID=x;PWD=" + attack, "SELECT NAME FROM POINTNAMES"),
            "OTHER");

        for (const auto& [login, password] : std::vector<std::pair<std::string, std::string>>{
                 {"x", attack}, {"x" + attack, "pw"}, {"{x}", "{" + attack + "}"}, {"a=b;c", "}=;{"}}) {
            SCOPED_TRACE(login + " / " + password);
            CDatabase db;
            ASSERT_EQ(Open(db, login, password), TRUE);
            CRecordset rs(&db);
            rs.Open(CRecordset::snapshot, u"SELECT NAME FROM POINTNAMES WHERE ID_POINT=7",
                    CRecordset::readOnly);
            ASSERT_FALSE(rs.IsEOF()) << "the fixture database, not " << other;
            CDBVariant v;
            rs.GetFieldValue(u"NAME", v);
            EXPECT_EQ(TextOf(v), "Point7");
        }
        return;
    }
    if (m_fb) {
        // The server's login has ; = { } in its password: it gets in, as that
        // login, to the data source's database; with an attribute after it,
        // it is a wrong password.
        ExpectSession(m_login, m_password,
                      u"SELECT CURRENT_USER AS U, MON$DATABASE_NAME AS D FROM MON$DATABASE",
                      m_fb->TelemetryFile().string());
        CDatabase db;
        for (const auto& [login, password] : std::vector<std::pair<std::string, std::string>>{
                 {m_login, m_password + ";DATABASE=" + m_fb->TelemetryFile().string()},
                 {m_login + ";PWD=" + m_password, m_password},
                 {"SYSDBA", m_password}}) {
            SCOPED_TRACE(login + " / " + password);
            EXPECT_THROW(Open(db, login, password), CDBException);
        }
        return;
    }

    // PostgreSQL checks both texts: roles whose names and passwords are the attacks.
    const std::string suffix = OdbcTestEnvironment::Instance().UniqueName("_");
    const std::vector<std::pair<std::string, std::string>> roles = {
        {"x;DATABASE=postgres" + suffix, "p;w={x}=y;"},
        {"{inj}" + suffix, ";DATABASE=postgres;PWD={}"},
        {"plain" + suffix, "}{;UID=orvet;PWD=" + m_password},
        {"оператор" + suffix, "пароль;Ж={"},  // non-ASCII texts arrive intact too
        {std::string(50, 'l') + suffix, std::string(140, 'p') + ";DATABASE=postgres"},  // and long ones
    };
    for (const auto& [role, password] : roles) {
        SCOPED_TRACE(role + " / " + password);
        ASSERT_EQ(m_pg->CreateRole(role, password), "");
        ExpectSession(role, password, u"SELECT current_user AS U, current_database() AS D", m_pg->Database());
        CDatabase db;
        EXPECT_THROW(Open(db, role, password + "x"), CDBException);
        EXPECT_EQ(m_pg->RunSql("DROP ROLE " + PostgresServer::QuoteIdentifier(role), "postgres"), "");
    }
    // The right password with an attribute after it is a wrong password, not a
    // way into another database; pasted, it would have been one.
    CDatabase db;
    EXPECT_THROW(Open(db, m_login, m_password + ";DATABASE=postgres"), CDBException);
    EXPECT_EQ(QueryWithConnectionString(
                  "DSN=" + m_dsn + ";UID=" + m_login + ";PWD=" + m_password + ";DATABASE=postgres",
                  "SELECT current_database()"),
              "postgres");
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    constexpr const char* kNames[] = {"Sqlite", "Postgres", "FirebirdServer"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcBackendTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::FirebirdServer),
                         BackendName);

// ---- one backend ------------------------------------------------------------

// A CP1251 database gives its bytes unconverted to narrow reads.
TEST(OdbcSqlite, NarrowTextIsTheBytesOfTheDatabase) {
    SqliteDataSource::Options options;
    options.codeSet = "CP1251";
    SqliteDataSource cp1251(options);
    CDatabase db;
    ASSERT_EQ(db.OpenWithCredentials(cp1251.DsnW().c_str(), u"", u"", true), TRUE);
    CRecordset rs(&db);
    rs.Open(CRecordset::snapshot, u"SELECT NAME FROM POINTNAMES WHERE ID_POINT=1", CRecordset::readOnly);
    CDBVariant v;
    rs.GetFieldValue(u"NAME", v);
    ASSERT_EQ(v.m_dwType, DBVT_ASTRING);
    EXPECT_EQ(*v.m_pstringA, "\xD2.1");  // "Т.1" in CP1251
}

// The first connection of a process leaves SQLite counting no allocations:
// the count would put every connection's allocations under one lock.
TEST(OdbcSqlite, SqliteKeepsNoAllocationCountThatItsConnectionsWouldShare) {
    SqliteDataSource archive;
    CDatabase db;
    ASSERT_EQ(db.OpenWithCredentials(archive.DsnW().c_str(), u"", u"", true), TRUE);
    CRecordset rs(&db);
    rs.Open(CRecordset::snapshot, u"SELECT NAME FROM POINTNAMES", CRecordset::readOnly);
    void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << "the driver did not load SQLite into the process";
    auto memoryUsed = reinterpret_cast<long long (*)()>(dlsym(library, "sqlite3_memory_used"));
    ASSERT_NE(memoryUsed, nullptr);
    EXPECT_EQ(memoryUsed(), 0) << "SQLite counts its allocations";
    dlclose(library);
}

// A server that accepts the connection and then says nothing must not hold
// the caller longer than the login timeout.
TEST(OdbcPostgresDriver, SilentServerFailsWithinTheLoginTimeout) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string dsn = OdbcTestEnvironment::Instance().UniqueName("SilentServer");
    OdbcTestEnvironment::Instance().RegisterDataSource(dsn, kPostgresDriverName,
                                                       {{"Servername", "127.0.0.1"},
                                                        {"Port", std::to_string(ntohs(address.sin_port))},
                                                        {"Database", "x"},
                                                        {"SSLmode", "disable"}});

    CDatabase db;
    db.SetLoginTimeout(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(db.OpenWithCredentials(Widen(dsn).c_str(), u"orvet", u"pw", true), CDBException);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_FALSE(db.IsOpen());
    close(listener);
    OdbcTestEnvironment::Instance().RemoveDataSource(dsn);
}

// A server that goes away makes the next query throw; once it is back, a new
// connection works.
template <typename Server>
void ExpectStoppedServerFailsQueriesAndRestartRecovers(Server& server) {
    auto open = [&](CDatabase& db) {
        return db.OpenWithCredentials(server.DsnW().c_str(), Widen(server.Login()).c_str(),
                                      Widen(server.Password()).c_str(), true);
    };
    CDatabase db;
    ASSERT_EQ(open(db), TRUE);
    ASSERT_TRUE(server.Stop());
    CRecordset rs(&db);
    EXPECT_THROW(rs.Open(CRecordset::snapshot, u"SELECT ID_POINT FROM POINTNAMES", CRecordset::readOnly),
                 CDBException);
    db.Close();
    CDatabase refused;
    EXPECT_THROW(open(refused), CDBException);

    ASSERT_TRUE(server.Restart());
    ASSERT_EQ(open(db), TRUE);
    rs.Open(CRecordset::snapshot, u"SELECT ID_POINT FROM POINTNAMES", CRecordset::readOnly);
    EXPECT_FALSE(rs.IsEOF());
}

TEST(OdbcPostgresServer, StoppedServerFailsQueriesAndRestartRecovers) {
    std::string why;
    auto server = PostgresServer::Start(&why);
    if (!server) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
    ExpectStoppedServerFailsQueriesAndRestartRecovers(*server);
}

TEST(OdbcFirebirdServer, StoppedServerFailsQueriesAndRestartRecovers) {
    std::string why;
    auto server = FirebirdServer::Start(&why);
    if (!server) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
    ExpectStoppedServerFailsQueriesAndRestartRecovers(*server);
}

// ---- data source enumeration --------------------------------------------------

TEST(OdbcDataSources, ListsUserAndSystemSourcesWithTheirDriverNames) {
    auto& environment = OdbcTestEnvironment::Instance();
    const std::string upperDriver = "FIREBIRD upper-case test driver";
    environment.RegisterDriver(upperDriver, kSqliteDriverLibrary);
    SqliteDataSource::Options userOptions;
    userOptions.dsn = "Enum User Base";
    SqliteDataSource user(userOptions);
    SqliteDataSource::Options systemOptions;
    systemOptions.dsn = "Enum System Base";
    systemOptions.driverName = upperDriver;
    systemOptions.scope = DsnScope::System;
    SqliteDataSource system(systemOptions);
    environment.RegisterDataSource("Enum Pg Base", kPostgresDriverName, {{"Servername", "127.0.0.1"}});

    const std::vector<DataSourceEntry> found = EnumerateDataSources();
    auto descriptionOf = [&](const std::u16string& name) -> std::optional<std::u16string> {
        for (const auto& entry : found) {
            if (entry.name == name) return entry.description;
        }
        return std::nullopt;
    };
    EXPECT_EQ(descriptionOf(u"Enum User Base"), Widen(kSqliteDriverName));
    EXPECT_EQ(descriptionOf(u"Enum System Base"), Widen(upperDriver));
    EXPECT_EQ(descriptionOf(u"Enum Pg Base"), Widen(kPostgresDriverName));
    environment.RemoveDataSource("Enum Pg Base");
    EXPECT_FALSE(descriptionOf(u"Enum Nothing").has_value());

    // User sources come before system ones.
    auto position = [&](const std::u16string& name) {
        return std::find_if(found.begin(), found.end(), [&](const auto& e) { return e.name == name; }) -
               found.begin();
    };
    EXPECT_LT(position(u"Enum User Base"), position(u"Enum System Base"));
}

TEST(OdbcDataSources, AFailedStepEndsTheListKeepingWhatWasFound) {
    struct Case {
        const char* what;
        std::vector<DataSourceFetchResult> script;
        std::size_t kept;
    };
    using R = DataSourceFetchResult;
    for (const Case& c : {Case{"end of list", {R::Found, R::Found, R::End}, 2},
                          Case{"failure after two", {R::Found, R::Found, R::Failed, R::Found}, 2},
                          Case{"failure at once", {R::Failed, R::Found}, 0}, Case{"empty", {R::End}, 0}}) {
        SCOPED_TRACE(c.what);
        std::size_t step = 0;
        std::vector<DataSourceDirection> directions;
        const auto found = CollectDataSources([&](DataSourceDirection direction, DataSourceEntry& entry) {
            directions.push_back(direction);
            entry.name = u"DSN" + Widen(std::to_string(step));
            return c.script.at(step++);
        });
        EXPECT_EQ(found.size(), c.kept);
        EXPECT_EQ(step, c.kept + 1) << "no call after the one that ended the list";
        ASSERT_FALSE(directions.empty());
        EXPECT_EQ(directions.front(), DataSourceDirection::First);
        for (std::size_t i = 1; i < directions.size(); ++i)
            EXPECT_EQ(directions[i], DataSourceDirection::Next);
    }
}

}  // namespace
