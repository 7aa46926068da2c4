// The catalogue read against real databases: the SQLite ODBC driver on a file
// and the psqlODBC Unicode driver on a private PostgreSQL server, each loaded
// from the telemetry fixture scripts (plus a variant script where a test needs
// a different database).
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/headless_frame.h"
#include "model/records.h"
#include "platform/codepage.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"

namespace {

using namespace orvet::test;

// Firebird: the embedded engine on a file; FirebirdServer: a private server.
enum class Backend { Sqlite, Postgres, Firebird, FirebirdServer };

std::string Utf8(const WCHAR* text) {
    return Utf16ToUtf8(text);
}

// One line per record, indented by level, so a whole catalogue compares at once.
std::string Dump(const DBRecord& record) {
    std::string text;
    for (const PointRecord& point : record.points) {
        text += "point " + std::to_string(point.id) + " '" + Utf8(point.name) + "'\n";
        for (const ChannelRecord& channel : point.channels) {
            text += "  channel " + std::to_string(channel.id) + " kind " + std::to_string(channel.kind) +
                    " of " + std::to_string(channel.pointId) + " '" + Utf8(channel.name) + "'\n";
            for (const ParamRecord& param : channel.params)
                text += "    param kind " + std::to_string(param.kind) + " '" + Utf8(param.name) + "'\n";
        }
    }
    return text;
}

// The telemetry fixture as the catalogue read must return it: row order kept,
// every "." gone, duplicate names kept, kind 2 with three parameters, kind 3
// with none, the point without channels present.
const std::string kFullCatalogue =
    "point 1 'Т1'\n"
    "  channel 3 kind 2 of 1 'Ввод1'\n"
    "    param kind 2 'Температура'\n"
    "    param kind 2 'Давлвх'\n"
    "    param kind 2 'Расход'\n"
    "  channel 4 kind 3 of 1 ''\n"
    "point 7 'Point7'\n"
    "  channel 1 kind 1 of 7 'Line 2'\n"
    "    param kind 1 'Pressure'\n"
    "  channel 2 kind 2 of 7 'Line 3'\n"
    "    param kind 2 'Температура'\n"
    "    param kind 2 'Давлвх'\n"
    "    param kind 2 'Расход'\n"
    "point 10 'T1'\n"
    "  channel 6 kind 1 of 10 'Line 2'\n"
    "    param kind 1 'Pressure'\n"
    "point 11 'T10'\n"
    "  channel 7 kind 1 of 11 'Line 2'\n"
    "    param kind 1 'Pressure'\n"
    "point -5 'НасоснаяЮг'\n"
    "  channel -1 kind -2 of -5 'Резерв'\n"
    "    param kind -2 'Уровень'\n"
    "point 20 'Склад'\n"
    "  channel 8 kind 1 of 20 ''\n"
    "    param kind 1 'Pressure'\n"
    "point 21 'Склад'\n"
    "  channel 9 kind 1 of 21 'Вход'\n"
    "    param kind 1 'Pressure'\n"
    "point 30 'Без каналов'\n";

std::string WithoutParams(const std::string& dump) {
    std::string kept;
    std::size_t start = 0;
    while (start < dump.size()) {
        const std::size_t end = dump.find('\n', start) + 1;
        const std::string line = dump.substr(start, end - start);
        if (line.rfind("    param", 0) != 0) kept += line;
        start = end;
    }
    return kept;
}

// A telemetry database on one backend: the fixture scripts and then the named
// variant script (fixtures/catalogue_<variant>.sql), if any.
struct TelemetrySource {
    std::string dsn, login, password;
    std::unique_ptr<SqliteDataSource> sqlite;
    std::unique_ptr<FirebirdDatabase> firebird;
};

// A variant may have a Firebird form of its own (catalogue_<variant>.firebird.sql)
// where Firebird's SQL differs.
std::vector<std::filesystem::path> ScriptsFor(const std::string& variant, bool firebird = false) {
    auto scripts = TelemetryFixtureScripts();
    if (variant.empty()) return scripts;
    const std::filesystem::path own = FixturePath("catalogue_" + variant + ".firebird.sql");
    scripts.push_back(
        firebird && std::filesystem::exists(own) ? own : FixturePath("catalogue_" + variant + ".sql"));
    return scripts;
}

class CatalogueTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // The SQLite databases hold UTF-8 text, read in the process code set.
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        ChooseAnsiCodeSet();
        if (GetParam() == Backend::Postgres) {
            std::string why;
            m_pg = PostgresServer::Shared(&why);
            if (!m_pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
        }
        if (GetParam() == Backend::FirebirdServer) {
            std::string why;
            m_fb = FirebirdServer::Shared(&why);
            if (!m_fb) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
        }
    }

    TelemetrySource Source(const std::string& variant = "") {
        TelemetrySource source;
        if (GetParam() == Backend::Sqlite) {
            SqliteDataSource::Options options;
            options.scripts = ScriptsFor(variant);
            source.sqlite = std::make_unique<SqliteDataSource>(options);
            source.dsn = source.sqlite->Dsn();
            source.login = "orvet";
            source.password = "not-checked-by-sqlite";
            return source;
        }
        if (GetParam() == Backend::Firebird) {
            FirebirdDatabase::Options options;
            options.scripts = ScriptsFor(variant, true);
            source.firebird = std::make_unique<FirebirdDatabase>(options);
            source.dsn = source.firebird->Dsn();
            // The embedded engine trusts the login: the tables' owner.
            source.login = "SYSDBA";
            source.password = "not-checked-by-the-embedded-engine";
            return source;
        }
        if (GetParam() == Backend::FirebirdServer) {
            source.dsn = FirebirdServerDsn(variant);
            source.login = m_fb->Login();
            source.password = m_fb->Password();
            return source;
        }
        source.dsn = PostgresDsn(variant);
        source.login = m_pg->Login();
        source.password = m_pg->Password();
        return source;
    }

    // The shared server's telemetry database, or one database per variant made
    // at first use and kept for the rest of the process.
    std::string PostgresDsn(const std::string& variant) {
        if (variant.empty()) return m_pg->Dsn();
        static std::map<std::string, std::string> made;
        auto it = made.find(variant);
        if (it != made.end()) return it->second;
        const std::string database = "telemetry_" + variant;
        const std::string problem = m_pg->CreateDatabase(database, m_pg->Login(), ScriptsFor(variant));
        EXPECT_EQ(problem, "");
        const std::string dsn = OdbcTestEnvironment::Instance().UniqueName("PgCatalogue");
        m_pg->RegisterDataSource(dsn, database, kPostgresDriverName);
        return made[variant] = dsn;
    }

    std::string FirebirdServerDsn(const std::string& variant) {
        if (variant.empty()) return m_fb->Dsn();
        static std::map<std::string, std::string> made;
        auto it = made.find(variant);
        if (it != made.end()) return it->second;
        const std::string dsn = OdbcTestEnvironment::Instance().UniqueName("FbCatalogue");
        EXPECT_EQ(m_fb->CreateDatabase("telemetry_" + variant, ScriptsFor(variant, true), dsn), "");
        return made[variant] = dsn;
    }

    static DBRecord RecordFor(const std::string& dsn, const std::string& login, const std::string& password) {
        DBRecord record;
        SetName(record.name, Widen(dsn).c_str());
        SetName(record.login, Widen(login).c_str());
        SetName(record.password, Widen(password).c_str());
        return record;
    }

    BOOL Read(DBRecord& record) { return m_frame.ReadCatalogue(record); }

    // The server ends a session's process shortly after the client left.
    void ExpectNoSessionsOf(const std::string& role) {
        if (!m_pg) return;
        int sessions = -1;
        for (int i = 0; i < 50 && (sessions = m_pg->CountConnections(role)) > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sessions, 0) << "a connection of " << role << " was left open";
    }

    PostgresServer* m_pg = nullptr;
    FirebirdServer* m_fb = nullptr;
    CHeadlessFrame m_frame;
};

TEST_P(CatalogueTest, ReadsEveryPointChannelAndParameterInRowOrder) {
    const TelemetrySource source = Source();
    DBRecord record = RecordFor(source.dsn, source.login, source.password);
    ASSERT_EQ(Read(record), TRUE);
    EXPECT_EQ(Dump(record), kFullCatalogue);
    ExpectNoSessionsOf(source.login);
}

TEST_P(CatalogueTest, DatabaseVariantsStillCountAsReached) {
    struct Case {
        const char* variant;
        std::string expected;
    };
    const Case cases[] = {
        {"empty_points", ""},
        // Every parameter query fails; the points and channels stay.
        {"no_chankinds", WithoutParams(kFullCatalogue)},
        // Integral numerics are ids like integers.
        {"numeric_ids", kFullCatalogue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        const TelemetrySource source = Source(c.variant);
        DBRecord record = RecordFor(source.dsn, source.login, source.password);
        EXPECT_EQ(Read(record), TRUE);
        EXPECT_EQ(Dump(record), c.expected);
    }
}

TEST_P(CatalogueTest, SkipsRowsWithNullsAndCutsLongNames) {
    const TelemetrySource source = Source("edge_rows");
    DBRecord record = RecordFor(source.dsn, source.login, source.password);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(Read(record), TRUE);
    // Reported once for the database, not once per row: two points, three
    // channels and the NULL parameter name of each of the six kind-1 channels.
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "orvet-opcserver: database " + source.dsn +
            ": 11 catalogue rows could not be read (a NULL or non-integral id, or a NULL name) and were "
            "left out\n");

    std::vector<LONG> ids;
    for (const PointRecord& point : record.points) ids.push_back(point.id);
    EXPECT_EQ(ids, (std::vector<LONG>{1, 7, 10, 11, -5, 20, 21, 30, 41}))
        << "NULL id and NULL name points skipped";

    const PointRecord& longPoint = record.points.back();
    const std::u16string fullName = Widen(
        "Длинное имя точки Длинное имя точки Длинное имя точки Длинное имя точки "
        "Длинное имя точки Длинное имя точки Длинное имя точки Длинное имя точки "
        "Длинное имя точки Длинное имя точки Длинное имя точки Дл");
    ASSERT_EQ(fullName.size(), 200u);
    EXPECT_EQ(std::u16string(longPoint.name), fullName.substr(0, kNameCapacity - 1));

    // Of four channels only the one without NULLs stays; of the kind's new
    // rows the NULL name is skipped and the other loses its full stop.
    std::string channels;
    for (const PointRecord& point : record.points) {
        if (point.id != 41) continue;
        DBRecord only;
        only.points.push_back(point);
        channels = Dump(only);
    }
    EXPECT_EQ(channels, "point 41 '" + Utf8(longPoint.name) +
                            "'\n"
                            "  channel 12 kind 1 of 41 'Годный'\n"
                            "    param kind 1 'Pressure'\n"
                            "    param kind 1 'Расходсут'\n");
}

TEST_P(CatalogueTest, UnreachableDatabaseGivesFalseAndNoPoints) {
    const TelemetrySource source = Source();
    struct Case {
        const char* what;
        std::string dsn, login, password;
    };
    std::vector<Case> cases = {
        {"unknown data source", "NoSuchTelemetry", source.login, source.password},
        // An empty name would be the driver manager's default data source.
        {"empty data source name", "", source.login, source.password},
    };
    if (m_pg || m_fb) {
        cases.push_back({"wrong password", source.dsn, source.login, source.password + "x"});
        cases.push_back({"unknown login", source.dsn, "nobody", source.password});
    } else if (source.firebird) {
        std::filesystem::remove(source.firebird->File());
        cases.push_back({"database file gone", source.dsn, source.login, source.password});
    } else {
        std::filesystem::remove(source.sqlite->File());
        cases.push_back({"database file gone", source.dsn, source.login, source.password});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DBRecord record = RecordFor(c.dsn, c.login, c.password);
        EXPECT_EQ(Read(record), FALSE);
        EXPECT_TRUE(record.points.empty());
        ExpectNoSessionsOf(source.login);
    }
}

// The login and password reach the driver as exactly the texts given: no
// attribute inside them changes the connection.
TEST_P(CatalogueTest, CredentialsCannotAddConnectionAttributes) {
    const TelemetrySource source = Source();
    if (GetParam() == Backend::Sqlite) {
        // The SQLite driver takes its database file from the connection
        // attributes; an attribute smuggled in would open the empty one.
        const TelemetrySource empty = Source("empty_points");
        const std::string other = empty.sqlite->File().string();
        const std::string texts[] = {"x;DATABASE=" + other, "{x};Database={" + other + "}", ";=}{"};
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            DBRecord record = RecordFor(source.dsn, text, text);
            ASSERT_EQ(Read(record), TRUE);
            EXPECT_EQ(Dump(record), kFullCatalogue);
        }
        return;
    }
    if (GetParam() == Backend::Firebird) GTEST_SKIP() << "the embedded engine checks no login";
    if (m_fb) {
        // The server's login has a password full of connection-string syntax.
        ASSERT_NE(m_fb->Password().find(";DATABASE="), std::string::npos);
        DBRecord record = RecordFor(source.dsn, source.login, source.password);
        ASSERT_EQ(Read(record), TRUE);
        EXPECT_EQ(Dump(record), kFullCatalogue);
        const std::string beforeSemicolon = m_fb->Password().substr(0, m_fb->Password().find(';'));
        DBRecord truncated = RecordFor(source.dsn, source.login, beforeSemicolon);
        EXPECT_EQ(Read(truncated), FALSE) << "the password is the whole text, not its part before ';'";
        return;
    }
    // A role whose password is full of connection-string syntax logs in as
    // itself; pasted into a connection string it would change the database.
    const std::string role = OdbcTestEnvironment::Instance().UniqueName("orvet_sc_");
    const std::string password = "p;w={x}=;DATABASE=postgres;UID=postgres";
    ASSERT_EQ(m_pg->CreateRole(role, password), "");
    ASSERT_EQ(m_pg->RunSql("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " +
                           PostgresServer::QuoteIdentifier(role)),
              "");
    DBRecord record = RecordFor(source.dsn, role, password);
    ASSERT_EQ(Read(record), TRUE);
    EXPECT_EQ(Dump(record), kFullCatalogue);
    ExpectNoSessionsOf(role);

    DBRecord truncated = RecordFor(source.dsn, role, "p");
    EXPECT_EQ(Read(truncated), FALSE) << "the password is the whole text, not its part before ';'";
}

std::string BackendName(Backend backend) {
    constexpr const char* kNames[] = {"Sqlite", "Postgres", "Firebird", "FirebirdServer"};
    return kNames[static_cast<int>(backend)];
}

INSTANTIATE_TEST_SUITE_P(Drivers, CatalogueTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres, Backend::Firebird,
                                           Backend::FirebirdServer),
                         [](const auto& info) { return BackendName(info.param); });

// A Russian field database keeps CP1251 bytes; in a CP1251 locale they are
// the process's ANSI code page and come out as the right letters.
TEST(CatalogueCodePageTest, Cp1251NamesConvertInCp1251Locale) {
    const char* locale = std::setlocale(LC_ALL, "ru_RU.CP1251");
    if (locale == nullptr) GTEST_SKIP() << "no ru_RU.CP1251 locale here (install-deps makes one)";
    ChooseAnsiCodeSet();
    SqliteDataSource::Options options;
    options.codeSet = "CP1251";
    SqliteDataSource source(options);
    DBRecord record;
    SetName(record.name, source.DsnW().c_str());
    CHeadlessFrame frame;
    const BOOL result = frame.ReadCatalogue(record);
    std::setlocale(LC_ALL, "C.UTF-8");
    ChooseAnsiCodeSet();
    ASSERT_EQ(result, TRUE);
    EXPECT_EQ(Dump(record), kFullCatalogue);
}

// A process started without a locale reads database texts as UTF-8. psqlODBC
// sets LC_CTYPE from the (empty) environment as it connects, which makes the
// locale plain ASCII again: the SQLite names read afterwards must not change.
TEST(CatalogueCodePageTest, NamesReadAlikeAfterAPostgresConnectInAProcessWithoutLocale) {
    std::string why;
    PostgresServer* pg = PostgresServer::Shared(&why);
    if (!pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
    SqliteDataSource sqlite;
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
        if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
        unsetenv(name);
    }
    std::setlocale(LC_ALL, "C");
    UseEnvironmentLocale();

    CHeadlessFrame frame;
    DBRecord first;
    SetName(first.name, pg->DsnW().c_str());
    SetName(first.login, Widen(pg->Login()).c_str());
    SetName(first.password, Widen(pg->Password()).c_str());
    DBRecord second;
    SetName(second.name, sqlite.DsnW().c_str());
    const BOOL readFirst = frame.ReadCatalogue(first);
    const std::string ctypeAfterPostgres = std::setlocale(LC_CTYPE, nullptr);
    const BOOL readSecond = frame.ReadCatalogue(second);

    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    std::setlocale(LC_ALL, "C.UTF-8");
    ChooseAnsiCodeSet();
    ASSERT_EQ(readFirst, TRUE);
    ASSERT_EQ(readSecond, TRUE);
    EXPECT_EQ(Dump(first), kFullCatalogue);
    EXPECT_EQ(Dump(second), kFullCatalogue)
        << "LC_CTYPE after the PostgreSQL connect: " << ctypeAfterPostgres;
}

}  // namespace
