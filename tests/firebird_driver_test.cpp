// Our Firebird ODBC driver through unixODBC's driver manager, on the embedded
// engine and on a private Firebird server: connections and their errors, the
// value conversions, texts in both encodings, read-only transactions, and
// unixODBC's isql from a UTF-8 and a CP1251 locale.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/odbc_api.h"
#include "platform/text.h"
#include "tests/support/firebird_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/required_server.h"

namespace {

using namespace orvet::test;

// A table of the types the driver converts, with a row of values and a row of NULLs.
constexpr char kValuesSql[] =
    "CREATE TABLE VALS (ID INTEGER, SMALL SMALLINT, BIG BIGINT, AMOUNT NUMERIC(18,4), CODE NUMERIC(9,0),"
    " RATIO DOUBLE PRECISION, SHARE FLOAT, STAMP TIMESTAMP, DAY_ DATE, TIME_ TIME, TAG CHAR(4), NOTE "
    "VARCHAR(40),"
    " BODY BLOB SUB_TYPE TEXT);\n"
    "INSERT INTO VALS VALUES (1, -7, 9000000000, -12345678901234.5678, 42, 0.25, 1.5,"
    " '2024-03-15 10:00:00.1234', '2024-03-15', '23:59:59.5', 'AB', 'Насос №2', 'Длинный текст');\n"
    "INSERT INTO VALS (ID) VALUES (2);\n"
    "CREATE TABLE LOG (ID INTEGER, NOTE VARCHAR(100), STAMP TIMESTAMP, RATIO DOUBLE PRECISION);\n";

// Reads the first diagnostic record of a handle and returns its five-character SQLSTATE, or ""
// when there is no record. The next ODBC call on the same handle replaces its records, so ask
// right after the call that failed.
std::string StateOf(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    // A message longer than the buffer gives SQL_SUCCESS_WITH_INFO, which still counts as success
    // here, and the state is complete even then.
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length)))
        return "";
    return reinterpret_cast<char*>(state);
}

std::u16string Utf16(const std::string& utf8) {
    return Widen(utf8);
}

// One connection and one statement through the raw API, freed on every path.
class Session {
public:
    Session() {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env);
        // The version has to be set before a connection handle is allocated on the environment;
        // without it the driver manager refuses that allocation with a sequence error.
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc);
    }
    // Children go before parents: the statement, then the connection, then the environment. The
    // driver manager does not free a connection handle that is still connected, so the disconnect
    // comes first, and it is skipped when the connect failed.
    ~Session() {
        if (m_stmt) SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
        if (m_connected) SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }
    // A copy would free the same handles a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // "" when connected, else the SQLSTATE.
    std::string Connect(const std::string& dsn, const std::string& login = "",
                        const std::string& password = "") {
        // Copies the text into SQLWCHAR units and fills it up with zeros to at least
        // SQL_MAX_DSN_LENGTH + 2 units. With the limit of 32, a name of 5 units becomes 34, while
        // one of 40 becomes 41. The zero at the end is what SQL_NTS looks for.
        auto padded = [](const std::string& text) {
            std::u16string units = Utf16(text);
            units.resize(std::max<std::size_t>(units.size(), SQL_MAX_DSN_LENGTH + 1) + 1, u'\0');
            return std::basic_string<SQLWCHAR>(units.begin(), units.end());
        };
        auto d = padded(dsn), l = padded(login), p = padded(password);
        const SQLRETURN rc = SQLConnectW(m_dbc, d.data(), SQL_NTS, l.data(), SQL_NTS, p.data(), SQL_NTS);
        // A connect that succeeds with a warning counts as connected too, so the destructor will
        // disconnect it.
        m_connected = SQL_SUCCEEDED(rc);
        return m_connected ? "" : StateOf(SQL_HANDLE_DBC, m_dbc);
    }
    // Connects from a whole connection string and answers as Connect does. SQL_DRIVER_NOPROMPT
    // means that nothing asks for a missing value: what the string and the data source lack makes
    // the call fail or stays at its default.
    std::string DriverConnect(const std::string& text) {
        std::u16string units = Utf16(text);
        std::basic_string<SQLWCHAR> in(units.begin(), units.end());
        const SQLRETURN rc =
            SQLDriverConnectW(m_dbc, nullptr, in.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        m_connected = SQL_SUCCEEDED(rc);
        return m_connected ? "" : StateOf(SQL_HANDLE_DBC, m_dbc);
    }
    SQLHDBC Dbc() const { return m_dbc; }
    // Allocated on first use, because a statement handle needs an open connection: call it after a
    // connect that succeeded. Later calls return the same handle, so a copy kept by a test and the
    // session's own methods work on one statement.
    SQLHSTMT Stmt() {
        if (!m_stmt) SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt);
        return m_stmt;
    }
    // "" on success (or no data), else the SQLSTATE.
    std::string Exec(const std::string& sql) {
        // Closes the cursor of the query before, which would otherwise make the execute fail with
        // an invalid cursor state. SQL_CLOSE is no error when no cursor is open, and it leaves
        // parameter bindings and statement attributes as they are.
        SQLFreeStmt(Stmt(), SQL_CLOSE);
        std::u16string units = Utf16(sql);
        std::basic_string<SQLWCHAR> text(units.begin(), units.end());
        const SQLRETURN rc = SQLExecDirectW(Stmt(), text.data(), SQL_NTS);
        // ODBC 3 answers SQL_NO_DATA when an UPDATE or DELETE touches no row, as a DELETE FROM LOG
        // may on an empty table, so that is no failure.
        return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA ? "" : StateOf(SQL_HANDLE_STMT, m_stmt);
    }
    // False stands for the end of the rows and for an error alike. Tests that must tell the two
    // apart call SQLFetch themselves.
    bool Fetch() { return SQL_SUCCEEDED(SQLFetch(Stmt())); }
    // The column as text through SQL_C_WCHAR (UTF-8 here), nullopt for NULL.
    std::optional<std::string> Text(SQLUSMALLINT column) {
        // Room for 4095 units and the terminator. The column's text must fit, because the result
        // takes its length from the indicator, which counts the whole text even when the buffer
        // got a part of it.
        SQLWCHAR buffer[4096];
        SQLLEN indicator = 0;
        EXPECT_TRUE(
            SQL_SUCCEEDED(SQLGetData(Stmt(), column, SQL_C_WCHAR, buffer, sizeof buffer, &indicator)));
        // Has to come before the division: SQL_NULL_DATA is -1 and no length.
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        // The indicator counts bytes without the terminator: "AB  " gives 8, which makes four
        // units.
        return Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(buffer),
                                          static_cast<std::size_t>(indicator) / 2));
    }
    std::string DiagState() { return StateOf(SQL_HANDLE_STMT, Stmt()); }

private:
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    // Set by both ways to connect and read by the destructor, which disconnects on the strength of
    // it.
    bool m_connected = false;
};

// One embedded database serves the whole suite, so rows and tables a test leaves behind are there
// for the next. Tests that count rows of LOG therefore either empty it first or look for an ID of
// their own: 100, 200, 300 or 400.
class FirebirdDriverTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The tables VALS and LOG come from the extra SQL,
    // beside those the fixture database has by itself.
    static void SetUpTestSuite() {
        FirebirdDatabase::Options options;
        options.extraSql = kValuesSql;
        s_db = new FirebirdDatabase(options);
    }
    static void TearDownTestSuite() {
        delete s_db;
        s_db = nullptr;
    }
    // Static because the suite's set-up and tear-down are static and run without a test object.
    static FirebirdDatabase* s_db;
};

FirebirdDatabase* FirebirdDriverTest::s_db = nullptr;

TEST_F(FirebirdDriverTest, ReadsTheCatalogueWithCyrillicIntactInBothEncodings) {
    Session session;
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    ASSERT_EQ(session.Exec("SELECT ID_POINT, NAME FROM POINTNAMES WHERE ID_POINT = -5"), "");
    ASSERT_TRUE(session.Fetch());
    SQLINTEGER id = 0;
    SQLLEN indicator = 0;
    // A buffer length of 0 is fine here: ODBC ignores it for C types of fixed size such as
    // SQL_C_SLONG.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(session.Stmt(), 1, SQL_C_SLONG, &id, 0, &indicator)));
    EXPECT_EQ(id, -5);
    EXPECT_EQ(session.Text(2), "Насосная.Юг");

    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLCHAR name[64] = {};
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLDescribeCol(session.Stmt(), 2, name, sizeof name, nullptr, &type, &size, nullptr, nullptr)));
    EXPECT_STREQ(reinterpret_cast<char*>(name), "NAME");
    // The wide type tells the driver manager's client to read the column as UTF-16, and the size
    // then counts characters, not bytes.
    EXPECT_EQ(type, SQL_WVARCHAR);
    EXPECT_EQ(size, 255u);
}

TEST_F(FirebirdDriverTest, ConvertsEachTypeAndReadsNullsAsNullData) {
    Session session;
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    ASSERT_EQ(session.Exec("SELECT * FROM VALS ORDER BY ID"), "");
    ASSERT_TRUE(session.Fetch());
    struct Case {
        SQLUSMALLINT column;
        const char* text;
        SQLSMALLINT sqlType;
    };
    // Texts are compared to the digit. The NUMERIC(18,4) has 18 significant digits, more than a
    // double is sure to keep, so its text cannot come by way of one. Fractions of a second lose
    // their trailing zeros, and CHAR(4) keeps its padding, so 'AB' reads as "AB  ".
    const Case cases[] = {
        {1, "1", SQL_INTEGER},
        {2, "-7", SQL_SMALLINT},
        {3, "9000000000", SQL_BIGINT},
        {4, "-12345678901234.5678", SQL_NUMERIC},
        {5, "42", SQL_INTEGER},  // an integral NUMERIC is an integer
        {6, "0.25", SQL_DOUBLE},
        {7, "1.5", SQL_REAL},
        {8, "2024-03-15 10:00:00.1234", SQL_TYPE_TIMESTAMP},
        {9, "2024-03-15", SQL_TYPE_DATE},
        {10, "23:59:59.5", SQL_TYPE_TIME},
        {11, "AB  ", SQL_WCHAR},
        {12, "Насос №2", SQL_WVARCHAR},
        {13, "Длинный текст", SQL_WLONGVARCHAR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        SQLSMALLINT type = 0;
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLDescribeCol(session.Stmt(), c.column, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr)));
        EXPECT_EQ(type, c.sqlType);
        EXPECT_EQ(session.Text(c.column), c.text);
    }

    SQL_TIMESTAMP_STRUCT at{};
    SQLLEN indicator = 0;
    // Goes back to column 8 after the loop has read up to 13, and asks for another C type. ODBC by
    // itself promises neither reading backwards nor reading a column twice, so the test holds the
    // driver to both.
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLGetData(session.Stmt(), 8, SQL_C_TYPE_TIMESTAMP, &at, sizeof at, &indicator)));
    EXPECT_EQ(at.year, 2024);
    EXPECT_EQ(at.second, 0);
    // The fraction counts nanoseconds: .1234 of a second is 123,400,000.
    EXPECT_EQ(at.fraction, 123400000u);
    double amount = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(session.Stmt(), 4, SQL_C_DOUBLE, &amount, 0, &indicator)));
    EXPECT_DOUBLE_EQ(amount, -12345678901234.5678);
    SQLINTEGER narrow = 0;
    // 9000000000 is above 2147483647, the largest SQLINTEGER. The driver has to refuse with 22003,
    // numeric value out of range, and not hand over the low 32 bits.
    EXPECT_EQ(SQLGetData(session.Stmt(), 3, SQL_C_SLONG, &narrow, 0, &indicator), SQL_ERROR);
    EXPECT_EQ(session.DiagState(), "22003");

    ASSERT_TRUE(session.Fetch());
    // The second row has an ID and nothing else, so the NULLs begin at column 2.
    for (SQLUSMALLINT column = 2; column <= 13; ++column) {
        SCOPED_TRACE(column);
        // Numbers as a number, the rest as text: NULL either way.
        char buffer[64];
        SQLLEN indicator = 0;
        const SQLSMALLINT cType = column <= 7 ? SQL_C_DOUBLE : SQL_C_CHAR;
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLGetData(session.Stmt(), column, cType, buffer, sizeof buffer, &indicator)));
        EXPECT_EQ(indicator, SQL_NULL_DATA);
    }
    EXPECT_FALSE(session.Fetch());
}

TEST_F(FirebirdDriverTest, HandsALongTextOverInPiecesInEitherEncoding) {
    Session session;
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    std::string expected;
    for (int i = 0; i < 10000; ++i)
        expected += i % 2 ? "ж" : "x";  // 10,000 characters, 15,000 bytes of UTF-8
    ASSERT_EQ(session.Exec("DELETE FROM LOG"), "");
    // In by parameter: the long text never becomes statement text.
    SQLHSTMT stmt = session.Stmt();
    std::u16string in = Utf16(expected);
    // ODBC takes the length in bytes. Both letters are one UTF-16 unit, so 10,000 characters make
    // 20,000 bytes.
    SQLLEN inLength = static_cast<SQLLEN>(in.size() * 2);
    // The table stays in the shared database after this test, which is why the table listing
    // further down leaves LONGS out of its comparison.
    ASSERT_EQ(session.Exec("CREATE TABLE LONGS (BODY BLOB SUB_TYPE TEXT, LINE VARCHAR(10000))"), "");
    std::u16string insert = u"INSERT INTO LONGS VALUES (?, ?)";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(insert.data()), SQL_NTS)));
    // A blob takes its text as a string literal cast in the statement would; the varchar by parameter.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 0, 0,
                                               in.data(), inLength, &inLength)));
    // Both parameters point at the same text. Binding stores addresses and the driver reads them
    // at SQLExecute, so the text and its length must stay in place and unchanged until then.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 10000, 0,
                                               in.data(), inLength, &inLength)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt))) << session.DiagState();

    for (const char* column : {"BODY", "LINE"}) {
        SCOPED_TRACE(column);
        ASSERT_EQ(session.Exec(std::string("SELECT ") + column + " FROM LONGS"), "");
        ASSERT_TRUE(session.Fetch());
        std::u16string wide;
        // Of 1000 units one goes to the terminator, so a full piece brings 999 characters.
        SQLWCHAR piece[1000];
        SQLLEN indicator = 0;
        int pieces = 0;
        SQLRETURN rc;
        // Repeated calls for the same column go on where the last one stopped. A piece with more
        // to follow returns SQL_SUCCESS_WITH_INFO and state 01004, the last one plain SQL_SUCCESS.
        while ((rc = SQLGetData(stmt, 1, SQL_C_WCHAR, piece, sizeof piece, &indicator)) != SQL_NO_DATA) {
            ASSERT_TRUE(SQL_SUCCEEDED(rc));
            // The indicator tells what was left before this piece: 20,000 bytes, then 18,002, and
            // 20 at the end. Hence the cap of 999 units for full pieces and 10 units for the last.
            // A negative SQL_NO_TOTAL turns into a huge number in the cast and is capped as well.
            const std::size_t units = std::min<std::size_t>(static_cast<std::size_t>(indicator) / 2, 999);
            wide.append(reinterpret_cast<const char16_t*>(piece), units);
            ++pieces;
            if (rc == SQL_SUCCESS) break;
            EXPECT_EQ(session.DiagState(), "01004");
        }
        // Ten full pieces bring 9,990 characters and the eleventh the remaining 10.
        EXPECT_EQ(pieces, 11);
        EXPECT_EQ(Utf16ToUtf8(wide), expected);
    }
}

TEST_F(FirebirdDriverTest, BindsParametersOfEachTypeAndCountsTheRows) {
    Session session;
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    ASSERT_EQ(session.Exec("DELETE FROM LOG"), "");
    SQLHSTMT stmt = session.Stmt();
    SQLCHAR sql[] = "INSERT INTO LOG (ID, NOTE, STAMP, RATIO) VALUES (?, ?, ?, ?)";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(stmt, sql, SQL_NTS)));
    SQLINTEGER id = 7;
    // A text that would end the literal and empty the table if it were pasted into the statement.
    // As a parameter it has to arrive as plain data, which the count of 4 and the comparison with
    // MIN(NOTE) confirm.
    char note[] = "x'); DELETE FROM LOG; --";
    SQL_TIMESTAMP_STRUCT at{2024, 3, 15, 10, 30, 5, 250000000};
    double ratio = 0.5;
    // Read at each execute, like the value itself; SQL_NTS makes the driver look for the
    // terminator instead of taking the buffer size.
    SQLLEN noteLength = SQL_NTS;
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 100, 0,
                                               note, sizeof note, &noteLength)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt, 3, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                                               SQL_TYPE_TIMESTAMP, 0, 0, &at, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLBindParameter(stmt, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &ratio, 0, nullptr)));
    // The loop counter is the bound variable, so each execute sends its current value without a
    // new bind: 7, 8 and 9. It is left at 10, which becomes the ID of the NULL row below.
    for (id = 7; id < 10; ++id) ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt))) << session.DiagState();
    SQLLEN rows = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLRowCount(stmt, &rows)));
    // The count belongs to the last execute alone, not to the three together.
    EXPECT_EQ(rows, 1);

    // A NULL by indicator.
    SQLLEN nullIndicator = SQL_NULL_DATA;
    // Rebinding replaces parameter 4 and keeps the other three. With SQL_NULL_DATA in the
    // indicator the value of ratio is not looked at.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                               &ratio, 0, &nullIndicator)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(stmt)));

    // COUNT(RATIO) passes over NULL, so of the four rows it counts three. The 250,000,000
    // nanoseconds bound above come back as .25.
    ASSERT_EQ(session.Exec("SELECT COUNT(*), MIN(NOTE), MAX(STAMP), COUNT(RATIO) FROM LOG"), "");
    ASSERT_TRUE(session.Fetch());
    EXPECT_EQ(session.Text(1), "4");
    EXPECT_EQ(session.Text(2), note);
    EXPECT_EQ(session.Text(3), "2024-03-15 10:30:05.25");
    EXPECT_EQ(session.Text(4), "3");

    ASSERT_EQ(session.Exec("UPDATE LOG SET RATIO = 1 WHERE ID >= 8"), "");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLRowCount(session.Stmt(), &rows)));
    // IDs 8 and 9 from the loop and 10 from the row with the NULL.
    EXPECT_EQ(rows, 3);
}

TEST_F(FirebirdDriverTest, StatementErrorsCarryTheirSqlStates) {
    Session session;
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    struct Case {
        const char* sql;
        const char* state;
    };
    const Case cases[] = {
        {"SELEKT * FROM POINTNAMES", "42000"},
        {"SELECT * FROM NO_SUCH_TABLE", "42S02"},
        {"SELECT NO_SUCH_COLUMN FROM POINTNAMES", "42S22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(session.Exec(c.sql), c.state);
    }
    // The connection goes on after each.
    EXPECT_EQ(session.Exec("SELECT COUNT(*) FROM POINTNAMES"), "");
    ASSERT_TRUE(session.Fetch());
    EXPECT_EQ(session.Text(1), "8");
    // What the driver does not offer answers HYC00 on the handle.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLCloseCursor(session.Stmt())));
    SQLCHAR table[] = "POINTNAMES";
    EXPECT_EQ(SQLColumns(session.Stmt(), nullptr, 0, nullptr, 0, table, SQL_NTS, nullptr, 0), SQL_ERROR);
    EXPECT_EQ(session.DiagState(), "HYC00");
    EXPECT_EQ(SQLFetchScroll(session.Stmt(), SQL_FETCH_FIRST, 0), SQL_ERROR);
}

// Firebird 3 has no statement timeout: the driver cancels the running call.
// The loop would take minutes; with a timeout of a second it ends with HYT00,
// in the execute or in the fetch that runs it, and the connection goes on.
void ExpectQueryTimeoutCancels(const std::string& dsn, const std::string& login,
                               const std::string& password) {
    Session session;
    ASSERT_EQ(session.Connect(dsn, login, password), "");
    // The limit is in seconds and travels by value inside the pointer. It belongs to the session's
    // one statement handle, so the short query at the end runs under it too.
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(session.Stmt(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0)));
    const auto start = std::chrono::steady_clock::now();
    // SUSPEND hands out the row after the loop has ended, so no row can arrive before the limit
    // does.
    std::string state = session.Exec(
        "EXECUTE BLOCK RETURNS (N BIGINT) AS BEGIN N = 0; WHILE (N < 1000000000) DO N = N + 1; SUSPEND; END");
    // An empty state means the execute returned in time and the block runs in the fetch. The fetch
    // then has to fail, and its state is the one to check.
    if (state.empty()) {
        EXPECT_EQ(SQLFetch(session.Stmt()), SQL_ERROR);
        state = session.DiagState();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(state, "HYT00");
    // The lower bound shows that the statement ran up to its limit and was not refused at once,
    // with 100 ms of slack for the clocks. The upper one shows that the call did not wait for the
    // loop to finish.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(30));

    // A statement within its time is not touched by the one cancelled before.
    EXPECT_EQ(session.Exec("SELECT COUNT(*) FROM POINTNAMES"), "");
    ASSERT_TRUE(session.Fetch());
    EXPECT_EQ(session.Text(1), "8");
}

TEST_F(FirebirdDriverTest, AStatementPastItsQueryTimeoutEndsWithHyt00AndTheConnectionGoesOn) {
    ExpectQueryTimeoutCancels(s_db->Dsn(), "SYSDBA", "");
}

TEST(FirebirdServerDriverTest, AStatementPastItsQueryTimeoutEndsWithHyt00AndTheConnectionGoesOn) {
    std::string why;
    FirebirdServer* server = FirebirdServer::Shared(&why);
    // Everything below goes through the server pointer, so the test has to end here when there is
    // none.
    if (!server) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
    ExpectQueryTimeoutCancels(server->Dsn(), server->Login(), server->Password());
}

// The connection keeps the handles of queries it ran, for the same text
// again: such a query still reads the rows of now.
TEST_F(FirebirdDriverTest, AQueryRunAgainReadsTheRowsOfNow) {
    Session session;
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot stand in
    // a lambda that returns one.
    auto count = [&] {
        EXPECT_EQ(session.Exec("SELECT COUNT(*) FROM LOG WHERE ID = 400"), "");
        EXPECT_TRUE(session.Fetch());
        return session.Text(1);
    };
    // The count comes before the insert in each pass, so the same query text has to give 0, 1 and
    // 2. The third insert is seen by the other handle below, which expects 3.
    for (const char* expected : {"0", "1", "2"}) {
        EXPECT_EQ(count(), expected);
        ASSERT_EQ(session.Exec("INSERT INTO LOG (ID) VALUES (400)"), "");
    }
    // Through a statement handle of its own too, as a recordset allocates one.
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, session.Dbc(), &other)));
    const std::u16string text = u"SELECT COUNT(*) FROM LOG WHERE ID = 400";
    std::basic_string<SQLWCHAR> sql(text.begin(), text.end());
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(other, sql.data(), SQL_NTS)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(other)));
    SQLINTEGER rows = 0;
    SQLLEN indicator = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(other, 1, SQL_C_SLONG, &rows, sizeof rows, &indicator)));
    EXPECT_EQ(rows, 3);
    // The session frees just its own statement, so this handle is given back here, before the
    // session disconnects.
    SQLFreeHandle(SQL_HANDLE_STMT, other);
}

TEST_F(FirebirdDriverTest, AReadOnlyConnectionRefusesAnInsertAndStillReads) {
    Session session;
    // Set before the connect, so the connection is read-only from its first transaction on.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(session.Dbc(), SQL_ATTR_ACCESS_MODE,
                                                reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0)));
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    EXPECT_EQ(session.Exec("INSERT INTO LOG (ID) VALUES (100)"), "25006");
    // The refused insert must leave no row and must not spoil the connection for the query after
    // it.
    EXPECT_EQ(session.Exec("SELECT COUNT(*) FROM LOG WHERE ID = 100"), "");
    ASSERT_TRUE(session.Fetch());
    EXPECT_EQ(session.Text(1), "0");
}

TEST_F(FirebirdDriverTest, ManualCommitKeepsWorkUntilEndTran) {
    Session writer;
    ASSERT_EQ(writer.Connect(s_db->Dsn(), "SYSDBA"), "");
    // From here a transaction begins with the writer's next statement and lasts until SQLEndTran.
    // The reader is a connection of its own and stays in autocommit, the ODBC default.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(writer.Dbc(), SQL_ATTR_AUTOCOMMIT,
                                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
    ASSERT_EQ(writer.Exec("INSERT INTO LOG (ID) VALUES (200)"), "");
    Session reader;
    ASSERT_EQ(reader.Connect(s_db->Dsn(), "SYSDBA"), "");
    auto count = [&] {
        EXPECT_EQ(reader.Exec("SELECT COUNT(*) FROM LOG WHERE ID = 200"), "");
        EXPECT_TRUE(reader.Fetch());
        return reader.Text(1);
    };
    // The writer's row exists but is not committed, so another connection must not see it. After
    // the rollback the count stays 0, and after the commit of a second insert it becomes 1.
    EXPECT_EQ(count(), "0");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, writer.Dbc(), SQL_ROLLBACK)));
    EXPECT_EQ(count(), "0");
    ASSERT_EQ(writer.Exec("INSERT INTO LOG (ID) VALUES (200)"), "");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, writer.Dbc(), SQL_COMMIT)));
    EXPECT_EQ(count(), "1");
}

TEST_F(FirebirdDriverTest, AnAutocommitReaderSeesRowsCommittedSinceItsLastQuery) {
    Session reader;
    ASSERT_EQ(reader.Connect(s_db->Dsn(), "SYSDBA"), "");
    auto count = [&] {
        EXPECT_EQ(reader.Exec("SELECT COUNT(*) FROM LOG WHERE ID = 300"), "");
        EXPECT_TRUE(reader.Fetch());
        return reader.Text(1);
    };
    // The reader fetches its one row and leaves the cursor open while the writer commits. The next
    // Exec closes it, and the query after that must not run on the view of the data the first one
    // had.
    EXPECT_EQ(count(), "0");
    Session writer;
    ASSERT_EQ(writer.Connect(s_db->Dsn(), "SYSDBA"), "");
    ASSERT_EQ(writer.Exec("INSERT INTO LOG (ID) VALUES (300)"), "");
    EXPECT_EQ(count(), "1");
}

TEST_F(FirebirdDriverTest, AProcedureWithOutputsAnswersWithItsOneRow) {
    Session session;
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    ASSERT_EQ(session.Exec(
                  "CREATE OR ALTER PROCEDURE TWICE (X INTEGER) RETURNS (Y INTEGER) AS BEGIN Y = X * 2; END"),
              "");
    // Firebird returns the outputs of EXECUTE PROCEDURE with the execute itself and opens no
    // cursor. The driver has to offer them as an ordinary result of one row, here 21 * 2.
    ASSERT_EQ(session.Exec("EXECUTE PROCEDURE TWICE(21)"), "");
    SQLSMALLINT columns = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLNumResultCols(session.Stmt(), &columns)));
    EXPECT_EQ(columns, 1);
    ASSERT_TRUE(session.Fetch());
    EXPECT_EQ(session.Text(1), "42");
    // SQLFetch directly, since Fetch would give false for an error as well as for the end of the
    // rows.
    EXPECT_EQ(SQLFetch(session.Stmt()), SQL_NO_DATA);
}

TEST_F(FirebirdDriverTest, ListsTheFixtureTablesForIsql) {
    Session session;
    ASSERT_EQ(session.Connect(s_db->Dsn(), "SYSDBA"), "");
    SQLCHAR types[] = "TABLE";
    // The type filter asks for plain tables, which leaves out views and system tables.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLTables(session.Stmt(), nullptr, 0, nullptr, 0, nullptr, 0, types, SQL_NTS)));
    std::vector<std::string> names;
    while (session.Fetch()) names.push_back(session.Text(3).value_or("?"));
    // Tables other tests make may stand between them; no system table does.
    std::vector<std::string> fixture;
    // Column 3 of the SQLTables result is the table name. Firebird's system tables have a dollar
    // sign in theirs, as in MON$DATABASE, so its absence shows that the filter worked.
    for (const std::string& name : names) {
        EXPECT_EQ(name.find('$'), std::string::npos) << name;
        if (name != "LONGS") fixture.push_back(name);
    }
    // The order counts too: ODBC has SQLTables sort by type, catalogue, schema and name.
    EXPECT_EQ(fixture, (std::vector<std::string>{"CHANKINDS", "CHANNAMES", "HARHIV", "LOG", "OZARHIV",
                                                 "POINTNAMES", "VALS"}));
}

TEST_F(FirebirdDriverTest, CredentialsAndConnectionStringValuesCannotAddAttributes) {
    // A login with an attribute in it stays a login: the database is still the data source's.
    Session session;
    // Inside braces a semicolon is part of the value. If the braces were lost on the way to the
    // engine, DATABASE= would become an attribute and point the connection at another file.
    ASSERT_EQ(session.DriverConnect("DSN=" + s_db->Dsn() + ";UID={X;DATABASE=/nonexistent.fdb}"), "");
    ASSERT_EQ(session.Exec("SELECT CURRENT_USER, TRIM(MON$DATABASE_NAME) FROM MON$DATABASE"), "");
    ASSERT_TRUE(session.Fetch());
    EXPECT_EQ(session.Text(1), "X;DATABASE=/nonexistent.fdb");
    EXPECT_EQ(session.Text(2), s_db->File().string());
    Session unbalanced;
    // A brace that is opened and not closed has to make the connect fail; the state is left open.
    EXPECT_NE(unbalanced.DriverConnect("DSN=" + s_db->Dsn() + ";UID={X"), "");
}

TEST(FirebirdDriverConnectTest, ConnectionFailuresCarryTheirSqlStates) {
    // No FirebirdDatabase is made in this test, so the driver is registered here before data
    // sources name it.
    RegisterFirebirdDriver();
    auto& environment = OdbcTestEnvironment::Instance();
    // A port that accepts connections and never answers.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0, which lets the kernel choose a free one; getsockname then tells which.
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silentPort = std::to_string(ntohs(address.sin_port));

    struct Case {
        const char* what;
        IniAttributes attributes;
        const char* state;
    };
    const std::filesystem::path missing = environment.NewFolder("firebird-missing") / "none.fdb";
    // The bad character set comes with the same missing file as the first case. Its HY024 instead
    // of 08001 shows that the character set is reported ahead of the file.
    const Case cases[] = {
        {"a missing file", {{"Database", missing.string()}}, "08001"},
        {"a server that does not answer",
         {{"Database", "127.0.0.1/" + silentPort + ":/x.fdb"}, {"LoginTimeout", "2"}},
         "HYT00"},
        {"an unknown character set", {{"Database", missing.string()}, {"Charset", "KOI7"}}, "HY024"},
        {"no database", {}, "HY000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dsn = environment.UniqueName("FbBroken");
        environment.RegisterDataSource(dsn, kFirebirdDriverName, c.attributes);
        Session session;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(session.Connect(dsn, "SYSDBA", "x"), c.state);
        // The silent server is given a login timeout of 2 seconds; the wide bound is there to
        // catch a connect that hangs, not to measure the timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        environment.RemoveDataSource(dsn);
    }
    // Open until all cases have run: with the port closed, the connect would be refused at once
    // and not time out.
    close(silent);
}

TEST(FirebirdServerDriverTest, LogsInWithTheServersPasswordAndRefusesAWrongOne) {
    std::string why;
    FirebirdServer* server = FirebirdServer::Shared(&why);
    if (!server) ORVET_SKIP_WITHOUT_SERVER("Firebird", why);
    Session wrong;
    // This needs a real server, because the embedded engine does not check passwords: the tests
    // above log in as SYSDBA with none.
    EXPECT_EQ(wrong.Connect(server->Dsn(), server->Login(), "not-the-password"), "28000");
    Session right;
    ASSERT_EQ(right.Connect(server->Dsn(), server->Login(), server->Password()), "");
    ASSERT_EQ(right.Exec("SELECT NAME FROM POINTNAMES WHERE ID_POINT = 20"), "");
    ASSERT_TRUE(right.Fetch());
    EXPECT_EQ(right.Text(1), "Склад");
}

// unixODBC's isql through the driver, in the locale's code set.
TEST_F(FirebirdDriverTest, IsqlListsAndQueriesTheTablesFromUtf8AndCp1251Locales) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // isql is not instrumented, and a sanitized driver cannot load into it.
    GTEST_SKIP() << "isql cannot load a sanitizer build of the driver";
#endif
    struct Case {
        const char* locale;
        const char* codeSet;
    };
    for (const Case c : {Case{"C.UTF-8", "UTF-8"}, Case{"ru_RU.CP1251", "CP1251"}}) {
        SCOPED_TRACE(c.locale);
        const std::filesystem::path script = OdbcTestEnvironment::Instance().NewFolder("isql") / "in.sql";
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete on disk before isql starts. The help line makes isql list the tables; the name
        // POINTNAMES is not in the query and has to come from there.
        std::ofstream(script) << "SELECT NAME FROM CHANKINDS WHERE ID_CHANKIDS = 2\nhelp\n";
        // env sets the locale for the isql process alone, and the test process keeps its own.
        const CommandResult result = RunCommand(
            {"env", std::string("LC_ALL=") + c.locale, "isql", "-b", "-v", s_db->Dsn(), "SYSDBA", "x"},
            script);
        ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
        std::string out = result.out;
        // The output comes in the locale's code set. It is written out byte for byte and passed
        // through iconv, so that the UTF-8 literals below can be searched for in both cases.
        if (std::string(c.codeSet) != "UTF-8") {
            const std::filesystem::path raw = script.parent_path() / "out";
            std::ofstream(raw, std::ios::binary) << result.out;
            out = RunCommand({"iconv", "-f", c.codeSet, "-t", "UTF-8", raw.string()}).out;
        }
        EXPECT_NE(out.find("Температура"), std::string::npos) << out;
        EXPECT_NE(out.find("Давл.вх"), std::string::npos) << out;
        EXPECT_NE(out.find("POINTNAMES"), std::string::npos) << out;
    }
}

}  // namespace
