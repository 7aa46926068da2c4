// Prepared statements with bound parameters and bound columns, against the
// SQLite ODBC driver and the psqlODBC Unicode driver on a private server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/odbc.h"
#include "platform/odbc_statement.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"

namespace {

using namespace orvet::test;
using ColumnType = COdbcStatement::ColumnType;

enum class Backend { Sqlite, Postgres };

class OdbcStatementTest : public ::testing::TestWithParam<Backend> {
protected:
    // Opens the database, then creates and fills a table of its own for each test. SQLite gets a
    // fresh data source, PostgreSQL a server shared with other tests, which is why the table name
    // has to be unique.
    void SetUp() override {
        std::string login = "orvet";
        std::string password = "unused";
        if (GetParam() == Backend::Sqlite) {
            m_sqlite = std::make_unique<SqliteDataSource>();
            m_dsn = m_sqlite->Dsn();
        } else {
            std::string why;
            m_pg = PostgresServer::Shared(&why);
            if (!m_pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
            m_dsn = m_pg->Dsn();
            login = m_pg->Login();
            password = m_pg->Password();
        }
        m_db.OpenWithCredentials(Widen(m_dsn).c_str(), Widen(login).c_str(), Widen(password).c_str(), false);
        m_table = OdbcTestEnvironment::Instance().UniqueName("STMT_");
        Run("CREATE TABLE " + m_table +
            " (ID INTEGER, DDATE TIMESTAMP, VAL DOUBLE PRECISION, NAME VARCHAR(40))");
        // 250 rows: several blocks of the sizes below, and a last one part full.
        std::string insert = "INSERT INTO " + m_table + " VALUES ";
        // Row i holds minute i of the day, the value i + 0.5 and the name "n" + i, or NULL when i
        // divides by 7. Row 60 is 01:00:07, 60.5, 'n60'. The hour has a fixed leading 0, which is
        // right up to row 599; the last row here, 249, is at 04:09:07.
        for (int i = 0; i < 250; ++i) {
            if (i != 0) insert += ",";
            const int minute = i % 60;
            const int hour = i / 60;
            insert += "(" + std::to_string(i) + ",'2024-03-31 0" + std::to_string(hour) + ":" +
                      (minute < 10 ? "0" : "") + std::to_string(minute) + ":07'," + std::to_string(i) +
                      ".5," + (i % 7 == 0 ? std::string("NULL") : "'n" + std::to_string(i) + "'") + ")";
        }
        Run(insert);
    }

    void TearDown() override {
        // The shared PostgreSQL database outlives the test, so the table must be dropped, and m_db
        // has to be open for that. An empty name means SetUp stopped before it chose one.
        if (m_pg && !m_table.empty()) Run("DROP TABLE " + m_table);
    }

    void Run(const std::string& sql) { m_db.ExecuteSQL(Widen(sql).c_str()); }

    std::u16string Sql(const std::string& tail) {
        // The column order is a contract with the tests, which bind by zero-based index: 0 ID, 1
        // DDATE, 2 VAL, 3 NAME. Parameters are counted from 1.
        return Widen("SELECT ID,DDATE,VAL,NAME FROM " + m_table + tail);
    }

    // Declared before m_db and so destroyed after it: the connection closes while its data source
    // still exists.
    std::unique_ptr<SqliteDataSource> m_sqlite;
    PostgresServer* m_pg = nullptr;
    std::string m_dsn;
    std::string m_table;
    CDatabase m_db;
};

// Every row of the result, through blocks of the given size.
struct Read {
    long rows = 0;
    long idSum = 0;
    long nulls = 0;
};

// Needs `id` bound as a long and `name` bound in some form before the call. Fetch gives the number
// of rows in the block and 0 at the end, so the inner loop goes by n and not by the block size:
// 250 rows in blocks of 64 come as 64, 64, 64 and 58.
Read ReadAll(COdbcStatement& st, std::size_t id, std::size_t name) {
    Read read;
    for (std::size_t n = st.Fetch(); n != 0; n = st.Fetch()) {
        for (std::size_t row = 0; row < n; ++row) {
            EXPECT_EQ(st.StateOf(row), COdbcStatement::RowState::Ok);
            read.idSum += st.LongAt(id, row);
            if (st.IsNull(name, row)) ++read.nulls;
            ++read.rows;
        }
    }
    return read;
}

TEST_P(OdbcStatementTest, OnePreparedStatementRunsAgainWithNewParametersInBlocksOfAnySize) {
    // One row at a time, a size that does not divide 250 (35 blocks of 7, then 5 rows), a middling
    // one, and one larger than the whole result.
    for (const std::size_t block : {1u, 7u, 64u, 1000u}) {
        SCOPED_TRACE(block);
        COdbcStatement st(m_db, Sql(" WHERE ID>=? AND ID<? ORDER BY ID").c_str(), block);
        // All rows, a few rows and none, in that order on one statement, so leftovers of a longer
        // result would show in a shorter one.
        for (const auto& [from, to] : {std::pair{0, 250}, std::pair{100, 110}, std::pair{300, 400}}) {
            st.SetLong(1, from);
            st.SetLong(2, to);
            st.Execute();
            // The column is found although the case differs from the ID in the query.
            const std::size_t id = st.FindColumn(u"id");
            const std::size_t name = st.FindColumn(u"NAME");
            st.BindColumn(id, ColumnType::Long);
            st.BindColumn(name, ColumnType::NarrowText, 40);
            const Read read = ReadAll(st, id, name);
            long expectedSum = 0, expectedNulls = 0;
            for (int i = from; i < std::min(to, 250); ++i) {
                expectedSum += i;
                if (i % 7 == 0) ++expectedNulls;
            }
            // For 300 to 400 the difference is 250 - 300 = -50, which the max turns into 0 rows.
            // For 100 to 110 it is 10 rows with the sum 1045 and one NULL, at 105.
            EXPECT_EQ(read.rows, std::max(0, std::min(to, 250) - from));
            EXPECT_EQ(read.idSum, expectedSum);
            EXPECT_EQ(read.nulls, expectedNulls);
        }
    }
}

TEST_P(OdbcStatementTest, BoundColumnsGiveEachTypeAndTimestampParametersSelect) {
    COdbcStatement st(m_db, Sql(" WHERE DDATE>=? AND DDATE<? AND VAL>? ORDER BY ID").c_str(), 16);
    st.SetTimestamp(1, TIMESTAMP_STRUCT{2024, 3, 31, 1, 0, 0, 0});
    // The fraction is in billionths of a second, so the bound is 01:00:07.5. The comparison is
    // strict, so a bound whose fraction got lost would shut out row 60, the one row expected.
    st.SetTimestamp(2, TIMESTAMP_STRUCT{2024, 3, 31, 1, 0, 7, 500000000});  // takes 01:00:07 in
    st.SetDouble(3, 59.9);
    st.Execute();
    for (std::size_t c = 0; c < 4; ++c) {
        const ColumnType types[] = {ColumnType::Long, ColumnType::Timestamp, ColumnType::Double,
                                    ColumnType::WideText};
        st.BindColumn(c, types[c], 40);
    }
    ASSERT_EQ(st.Fetch(), 1u);
    EXPECT_EQ(st.LongAt(0, 0), 60);
    const TIMESTAMP_STRUCT ts = st.TimestampAt(1, 0);
    EXPECT_EQ((std::array<int, 6>{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second}),
              (std::array<int, 6>{2024, 3, 31, 1, 0, 7}));
    // 60.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(st.DoubleAt(2, 0), 60.5);
    EXPECT_EQ(st.WideTextAt(3, 0), u"n60");
    EXPECT_EQ(st.Fetch(), 0u);
}

TEST_P(OdbcStatementTest, TextParameterAndCutTextAreReportedAsSuch) {
    COdbcStatement st(m_db, Sql(" WHERE NAME=?").c_str());
    for (const std::u16string name : {u"n1", u"n123"}) {
        st.SetText(1, name);
        // The first pass fetches its row but never reaches the end of the result, so the second
        // Execute has to start over a result that is still open.
        st.Execute();
        // Room for two characters: "n1" fits whole, while "n123" arrives as "n1" and is marked as
        // truncated.
        st.BindColumn(3, ColumnType::WideText, 2);
        ASSERT_EQ(st.Fetch(), 1u);
        EXPECT_EQ(st.WideTextAt(3, 0), name.substr(0, 2));
        EXPECT_EQ(st.IsTruncated(3, 0), name.size() > 2);
    }
}

TEST_P(OdbcStatementTest, MisuseAndBadSqlThrowAndTheConnectionStaysUsable) {
    // Both drivers put preparing off to the first run.
    EXPECT_THROW(COdbcStatement(m_db, u"SELEKT nothing FROM nowhere").Execute(), CDBException);
    COdbcStatement st(m_db, Sql(" WHERE ID=?").c_str());
    // Parameter numbers run from 1 to kMaxParameters, and both neighbours of that range are
    // refused.
    EXPECT_THROW(st.SetLong(0, 1), CDBException);
    EXPECT_THROW(st.SetLong(COdbcStatement::kMaxParameters + 1, 1), CDBException);
    st.SetLong(1, 3);
    st.Execute();
    EXPECT_THROW((void)st.FindColumn(u"NOPE"), CDBException);
    // The query has four columns, so index 4 is one past the last.
    EXPECT_THROW(st.BindColumn(4, ColumnType::Long), CDBException);
    st.BindColumn(0, ColumnType::Long);
    ASSERT_EQ(st.Fetch(), 1u);
    EXPECT_THROW((void)st.DoubleAt(0, 0), CDBException);  // bound as a long
    // One row was fetched, so row 1 is refused even if the block has room for more.
    EXPECT_THROW((void)st.LongAt(0, 1), CDBException);    // past the block
    EXPECT_THROW((void)st.LongAt(1, 0), CDBException);    // not bound
    // The refused reads left the fetched value as it was.
    EXPECT_EQ(st.LongAt(0, 0), 3);
}

TEST_P(OdbcStatementTest, ClosingTheDatabaseFreesItsStatements) {
    auto st = std::make_unique<COdbcStatement>(m_db, Sql("").c_str());
    st->Execute();
    m_db.Close();
    EXPECT_FALSE(st->IsOpen());
    EXPECT_THROW(st->Execute(), CDBException);
    st.reset();  // after its database closed: nothing left to free
    // TearDown drops the PostgreSQL table through m_db, so the connection has to be open again by
    // then.
    if (m_pg) {
        m_db.OpenWithCredentials(Widen(m_dsn).c_str(), Widen(m_pg->Login()).c_str(),
                                 Widen(m_pg->Password()).c_str(), false);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcStatementTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) {
                             return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
