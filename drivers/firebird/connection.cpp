/*
 * Opens and closes the attachment to a Firebird database and runs its transactions. Connect and
 * DriverConnect both gather settings and hand them to Attach, which checks them, builds the
 * parameter block and stores the handle on the Connection only on success. Statements then get a
 * transaction through TransactionFor, which starts one on first use, and FinishTransaction is the
 * one place that ends it. In autocommit, queries share a long-lived read transaction while changes
 * use the other handle; in manual mode both use the latter. Errors go to a Diagnostics, except
 * where a cleanup discards them.
 */
#include <odbcinst.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

#include "drivers/firebird/driver.h"

namespace orvet::firebird {

namespace {

// The settings of one connection, from the data source and the connection string.
struct Settings {
    // An empty field means "not given": ReadDataSource may fill it, and Attach then applies a
    // default or leaves the parameter out.
    std::string dsn;
    std::string user;
    std::string password;
    std::string database;
    std::string charset;
    std::string role;
    std::string dialect;
    std::string loginTimeout;
};

// Changes ASCII letters only, so the result does not depend on the locale; keywords and character
// set names need no more.
std::string Upper(std::string text) {
    for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

std::string ProfileValue(const std::string& dsn, const char* key) {
    char value[1024] = {};
    const int length = SQLGetPrivateProfileString(dsn.c_str(), key, "", value, sizeof value, "odbc.ini");
    // The length is capped at the buffer's 1023 usable characters, so the string never reads past
    // the array whatever length the library reports.
    return length > 0
               ? std::string(value, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof value - 1))
               : std::string();
}

void ReadDataSource(Settings& s) {
    if (s.dsn.empty()) return;
    auto fill = [&](std::string& field, const char* key) {
        // Only empty fields are filled, so a value from the connection string wins over the one in
        // odbc.ini.
        if (field.empty()) field = ProfileValue(s.dsn, key);
    };
    fill(s.database, "Database");
    fill(s.charset, "Charset");
    fill(s.role, "Role");
    fill(s.dialect, "Dialect");
    fill(s.loginTimeout, "LoginTimeout");
}

// KEY=value;KEY={value with ; and }} in it}. The first of a repeated key counts.
std::optional<std::map<std::string, std::string>> ParseConnectionString(std::string_view text) {
    // Keys are stored in upper case without surrounding spaces, so "uid = x" is found as UID; an
    // unbraced value keeps its spaces. Returns nullopt for a piece without '=', an unclosed brace,
    // or text between a closing brace and the next semicolon.
    std::map<std::string, std::string> pairs;
    while (!text.empty()) {
        if (text.front() == ';') {
            text.remove_prefix(1);
            continue;
        }
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        std::string key = Upper(std::string(text.substr(0, equals)));
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!key.empty() && key.front() == ' ') key.erase(0, 1);
        text.remove_prefix(equals + 1);
        std::string value;
        if (!text.empty() && text.front() == '{') {
            std::size_t i = 1;
            for (;; ++i) {
                if (i >= text.size()) return std::nullopt;  // no closing brace
                if (text[i] == '}') {
                    // A doubled brace stands for one brace in the value: {a}}b;c} gives a}b;c, and
                    // the semicolon inside does not end the pair.
                    if (i + 1 < text.size() && text[i + 1] == '}') {
                        value += '}';
                        ++i;
                        continue;
                    }
                    break;
                }
                value += text[i];
            }
            text.remove_prefix(i + 1);
            if (!text.empty() && text.front() != ';') return std::nullopt;
        } else {
            const std::size_t end = text.find(';');
            value = std::string(text.substr(0, end));
            // The semicolon itself is left in place; the top of the loop skips it, as it skips
            // empty pieces such as ";;".
            text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        }
        // emplace leaves an existing key untouched, which is what makes the first of two equal
        // keys count.
        pairs.emplace(key, value);
    }
    return pairs;
}

// Values of the attachment parameters: each a separate item with its own
// length, so no value can add another parameter.
class ParameterBlock {
public:
    ParameterBlock() { m_bytes.push_back(isc_dpb_version1); }
    [[nodiscard]] bool AddText(char item, const std::string& value) {
        // The length is stored in a single byte, so a longer value is refused; cutting it would
        // send a different name or password from the one given.
        if (value.size() > 255) return false;
        m_bytes.push_back(item);
        m_bytes.push_back(static_cast<char>(value.size()));
        m_bytes.insert(m_bytes.end(), value.begin(), value.end());
        return true;
    }
    void AddNumber(char item, std::uint32_t value) {
        m_bytes.push_back(item);
        m_bytes.push_back(4);
        // Written lowest byte first, whatever the machine's byte order: 300 becomes 2C 01 00 00.
        for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    const char* Data() const { return m_bytes.data(); }
    short Size() const { return static_cast<short>(m_bytes.size()); }

private:
    std::vector<char> m_bytes;
};

// Accepts decimal digits only, and the whole text must be used up: "30" gives 30, while "", "-1",
// "30s" and a number past 32 bits give nullopt.
std::optional<std::uint32_t> ParseCount(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Besides the listed codes, any error whose SQLSTATE is of class 08 counts. Attach tests for a
// refused login first, so that keeps its own state.
bool IsConnectionFailure(const ISC_STATUS* status) {
    const ISC_STATUS code = status[1];
    const std::string state = SqlStateOfStatus(status);
    return code == isc_io_error || code == isc_unavailable || code == isc_network_error ||
           code == isc_connect_reject || code == isc_bad_db_format || state.rfind("08", 0) == 0;
}

// Takes the settings by value because ReadDataSource fills them in; the caller's copy stays as it
// was. Everything is checked before the server is contacted, and a failure leaves the connection's
// fields untouched.
SQLRETURN Attach(Connection* dbc, Settings s) {
    Diagnostics& diag = dbc->diagnostics;
    if (dbc->Connected()) {
        diag.Add("08002", "Connection name in use");
        return SQL_ERROR;
    }
    ReadDataSource(s);
    if (s.database.empty()) {
        // IM002 says that neither a data source nor a database was given; HY000 says that the data
        // source was given but yields no path.
        diag.Add(s.dsn.empty() ? "IM002" : "HY000", s.dsn.empty()
                                                        ? "Data source name not found and no Database given"
                                                        : "The data source " + s.dsn + " names no Database");
        return SQL_ERROR;
    }
    const std::string charset = s.charset.empty() ? "WIN1251" : Upper(s.charset);
    if (charset != "WIN1251" && charset != "UTF8" && charset != "NONE") {
        diag.Add("HY024", "Charset must be WIN1251, UTF8 or NONE, not " + charset);
        return SQL_ERROR;
    }
    const std::optional<std::uint32_t> dialect = s.dialect.empty() ? 3 : ParseCount(s.dialect);
    if (!dialect || (*dialect != 1 && *dialect != 3)) {
        diag.Add("HY024", "Dialect must be 1 or 3");
        return SQL_ERROR;
    }
    // The application's login timeout is the starting value, and a LoginTimeout setting replaces
    // it. A setting that is not a number leaves this empty and is refused below.
    std::optional<std::uint32_t> timeout = dbc->loginTimeout;
    if (!s.loginTimeout.empty()) timeout = ParseCount(s.loginTimeout);
    if (!timeout) {
        diag.Add("HY024", "LoginTimeout must be a number of seconds");
        return SQL_ERROR;
    }
    // The path is passed on as a C string, so a NUL inside it could cut it short and name another
    // database.
    if (s.database.find('\0') != std::string::npos) {
        diag.Add("HY024", "The Database path holds a NUL character");
        return SQL_ERROR;
    }

    ParameterBlock dpb;
    // Stays false once one value is too long, since each later AddText is skipped; the block is
    // then dropped without being sent.
    bool fits = true;
    if (!s.user.empty()) fits = fits && dpb.AddText(isc_dpb_user_name, s.user);
    if (!s.password.empty()) fits = fits && dpb.AddText(isc_dpb_password, s.password);
    fits = fits && dpb.AddText(isc_dpb_lc_ctype, charset);
    if (!s.role.empty()) fits = fits && dpb.AddText(isc_dpb_sql_role_name, s.role);
    dpb.AddNumber(isc_dpb_sql_dialect, *dialect);
    // Zero sends no timeout at all, which leaves the client library's own default in force.
    if (*timeout > 0) dpb.AddNumber(isc_dpb_connect_timeout, *timeout);
    // The path is UTF-8 whatever the locale.
    fits = fits && dpb.AddText(isc_dpb_utf8_filename, "");
    if (!fits) {
        diag.Add("HY024", "A login, password, role or setting is longer than 255 bytes");
        return SQL_ERROR;
    }

    ISC_STATUS_ARRAY status = {};
    isc_db_handle db = 0;
    const auto started = std::chrono::steady_clock::now();
    if (isc_attach_database(status, static_cast<short>(std::min<std::size_t>(s.database.size(), 32767)),
                            s.database.c_str(), &db, dpb.Size(), dpb.Data())) {
        // Left empty for other errors, so that AddStatus derives the SQLSTATE from the status
        // vector.
        std::string state;
        if (status[1] == isc_login) {
            state = "28000";
        } else if (IsConnectionFailure(status)) {
            // Firebird reports a server silent past the timeout as a rejected
            // connection; the time it took tells the two apart.
            const auto waited = std::chrono::steady_clock::now() - started;
            // The margin of 200 ms allows for the client giving up slightly early: with a timeout
            // of 5 seconds, a failure after 4.8 seconds or more is reported as HYT00, an earlier
            // one as 08001.
            const bool timedOut =
                *timeout > 0 && waited >= std::chrono::seconds(*timeout) - std::chrono::milliseconds(200);
            state = timedOut ? "HYT00" : "08001";
        }
        diag.AddStatus(status, state);
        return SQL_ERROR;
    }
    dbc->db = db;
    dbc->dataSource = s.dsn;
    dbc->userName = s.user;
    dbc->database = s.database;
    dbc->charset = charset;
    dbc->charsetIconv = IconvNameOfCharset(charset);
    dbc->appCodeSet = ApplicationCodeSet();
    dbc->dialect = static_cast<int>(*dialect);
    return SQL_SUCCESS;
}

// Commits or rolls back the transaction in the given slot, which is one of the two handle members
// of the Connection. With none active it does nothing and succeeds. On return the slot is 0
// whether or not the call worked, so the next TransactionFor starts afresh.
bool FinishTransaction(Connection* dbc, isc_tr_handle* transaction, bool commit, Diagnostics& diag) {
    if (!*transaction) return true;
    for (Statement* stmt : dbc->statements) {
        // Statements are matched by the address of the slot, not the handle's value, so cursors in
        // the connection's other transaction stay open.
        if (stmt->transaction != transaction) continue;
        stmt->cursorOpen = false;  // the end of a transaction closes its cursors
        stmt->onRow = false;
        stmt->singletonPending = false;
        stmt->transaction = nullptr;
    }
    ISC_STATUS_ARRAY status = {};
    const ISC_STATUS failed =
        commit ? isc_commit_transaction(status, transaction) : isc_rollback_transaction(status, transaction);
    if (failed) {
        diag.AddStatus(status);
        // A lost connection leaves nothing to finish: let the handle go.
        ISC_STATUS_ARRAY ignored = {};
        if (*transaction) fb_disconnect_transaction(ignored, transaction);
        *transaction = 0;
        return false;
    }
    return true;
}

bool StartTransaction(Connection* dbc, isc_tr_handle* transaction, bool readOnly, Diagnostics& diag) {
    // Read committed with rec_version reads the latest committed version of a row even while
    // another transaction is changing it; nowait reports a lock conflict at once instead of
    // blocking the caller.
    const char tpb[] = {isc_tpb_version3, static_cast<char>(readOnly ? isc_tpb_read : isc_tpb_write),
                        isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};
    ISC_STATUS_ARRAY status = {};
    if (isc_start_transaction(status, transaction, 1, &dbc->db, static_cast<unsigned short>(sizeof tpb),
                              tpb)) {
        diag.AddStatus(status);
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> Connection::ToConnection(std::string_view utf8) {
    // Without an iconv name for the connection character set, the bytes are taken to be in the
    // application's own code set; FromConnection makes the same choice in reverse.
    if (charsetIconv.empty()) return transcoder.Convert(utf8, kUtf8, appCodeSet, false);
    return transcoder.Convert(utf8, kUtf8, charsetIconv, false);
}

std::string Connection::FromConnection(std::string_view bytes) {
    const std::string& from = charsetIconv.empty() ? appCodeSet : charsetIconv;
    // Bytes that do not convert are returned unchanged, so a name or message is still shown rather
    // than lost.
    return transcoder.Convert(bytes, from, kUtf8).value_or(std::string(bytes));
}

SQLRETURN Connect(Connection* dbc, const std::string& dsn, const std::string& user,
                  const std::string& password) {
    Settings s;
    s.dsn = dsn;
    s.user = user;
    s.password = password;
    return Attach(dbc, std::move(s));
}

SQLRETURN DriverConnect(Connection* dbc, const std::string& connectionString, std::string* completed) {
    const auto pairs = ParseConnectionString(connectionString);
    if (!pairs) {
        dbc->diagnostics.Add("HY000", "The connection string is malformed");
        return SQL_ERROR;
    }
    // Returns the value of the first key present, so UID wins over USER when both are given, even
    // if UID is empty.
    auto value = [&](std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            if (auto found = pairs->find(key); found != pairs->end()) return found->second;
        }
        return std::string();
    };
    Settings s;
    s.dsn = value({"DSN"});
    s.user = value({"UID", "USER"});
    s.password = value({"PWD", "PASSWORD"});
    s.database = value({"DATABASE", "DBNAME"});
    s.charset = value({"CHARSET"});
    s.role = value({"ROLE"});
    s.dialect = value({"DIALECT"});
    s.loginTimeout = value({"LOGINTIMEOUT"});
    // Attach works on a copy, so a database path taken from the data source is not in `s`
    // afterwards; the completed string reads it from the connection instead.
    const SQLRETURN rc = Attach(dbc, s);
    if (SQL_SUCCEEDED(rc) && completed) {
        // The completed string leaves the password out.
        auto braced = [](const std::string& v) {
            // The reverse of ParseConnectionString: braces keep semicolons inside the value, and a
            // closing brace is doubled, so a}b is written as {a}}b}.
            std::string out = "{";
            for (char c : v) out += c == '}' ? std::string("}}") : std::string(1, c);
            return out + "}";
        };
        *completed = (s.dsn.empty() ? "" : "DSN=" + braced(s.dsn) + ";") +
                     "DATABASE=" + braced(dbc->database) + ";CHARSET=" + dbc->charset +
                     (s.user.empty() ? "" : ";UID=" + braced(s.user)) + ";";
    }
    return rc;
}

// The order matters: the timer goes first, then the statements and kept queries while their
// attachment still exists, then the transactions, and the detach last. Failures on the way are
// reported as SQL_SUCCESS_WITH_INFO, and the handle is given up in any case.
SQLRETURN Disconnect(Connection* dbc) {
    if (!dbc->Connected()) {
        dbc->diagnostics.Add("08003", "Connection not open");
        return SQL_ERROR;
    }
    dbc->cancelTimer.reset();  // nothing may cancel on the handle once it is detached
    for (Statement* stmt : dbc->statements) ReleaseStatement(stmt);
    DropPreparedQueries(dbc);
    Diagnostics& diag = dbc->diagnostics;
    // Work not committed in manual mode is rolled back, as a closed session would.
    const bool committed = FinishTransaction(dbc, &dbc->readTransaction, true, diag) &&
                           FinishTransaction(dbc, &dbc->transaction, dbc->autocommit, diag);
    ISC_STATUS_ARRAY status = {};
    SQLRETURN rc = committed ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO;
    if (isc_detach_database(status, &dbc->db)) {
        // The server is gone: the attachment is released all the same.
        diag.AddStatus(status, "01002");
        rc = SQL_SUCCESS_WITH_INFO;
        ISC_STATUS_ARRAY ignored = {};
        // With the handle still set after a failed detach, the abort drops the link from the
        // client's side; zeroing the handle then makes Connected() false, so the connection can be
        // used for a new login.
        if (dbc->db) fb_cancel_operation(ignored, &dbc->db, fb_cancel_abort);
        dbc->db = 0;
    }
    return rc;
}

// Returns the address of a member of the Connection rather than a copy of the handle, so a
// statement can remember it and FinishTransaction can find the statement by it. The access mode is
// read only here, at the start of a transaction.
isc_tr_handle* TransactionFor(Connection* dbc, bool query, Diagnostics& diag) {
    isc_tr_handle* transaction = dbc->autocommit && query ? &dbc->readTransaction : &dbc->transaction;
    if (*transaction) return transaction;
    const bool readOnly = dbc->readOnly || transaction == &dbc->readTransaction;
    return StartTransaction(dbc, transaction, readOnly, diag) ? transaction : nullptr;
}

bool AutocommitIfIdle(Connection* dbc, Diagnostics& diag) {
    // The read transaction is left running, so committing a change does not close the cursors of
    // open autocommit queries.
    if (!dbc->autocommit || !dbc->transaction) return true;
    return FinishTransaction(dbc, &dbc->transaction, true, diag);
}

void RollBackFailedAutocommit(Connection* dbc) {
    if (!dbc->autocommit) return;
    // Errors of the rollback are dropped here, so the failed statement's own diagnostics stay as
    // they are.
    Diagnostics ignored;
    (void)FinishTransaction(dbc, &dbc->transaction, false, ignored);
}

SQLRETURN EndTran(Connection* dbc, SQLSMALLINT completion) {
    if (completion != SQL_COMMIT && completion != SQL_ROLLBACK) {
        dbc->diagnostics.Add("HY012", "Invalid transaction operation code");
        return SQL_ERROR;
    }
    // Ends only the connection's main transaction; autocommit's read transaction lives on until
    // the disconnect. With nothing pending this is a success.
    return FinishTransaction(dbc, &dbc->transaction, completion == SQL_COMMIT, dbc->diagnostics) ? SQL_SUCCESS
                                                                                                 : SQL_ERROR;
}

SQLRETURN SetConnectAttr(Connection* dbc, SQLINTEGER attribute, SQLPOINTER value) {
    // For these attributes ODBC passes the number in the pointer argument itself, so the value is
    // cast and not followed.
    const auto number = static_cast<SQLULEN>(reinterpret_cast<std::uintptr_t>(value));
    switch (attribute) {
        case SQL_ATTR_AUTOCOMMIT: {
            const bool on = number == SQL_AUTOCOMMIT_ON;
            // Turning autocommit on commits what is pending, as ODBC says.
            if (on && !dbc->autocommit && !FinishTransaction(dbc, &dbc->transaction, true, dbc->diagnostics))
                return SQL_ERROR;
            // Reached only when the pending work was committed or there was none; after a failed
            // commit the connection stays in manual mode.
            dbc->autocommit = on;
            return SQL_SUCCESS;
        }
        case SQL_ATTR_ACCESS_MODE:
            if (dbc->transaction) {
                // Takes effect with the next transaction.
                dbc->diagnostics.Add("01S02", "Access mode applies from the next transaction");
                // A running transaction keeps the mode it was started with; TransactionFor reads
                // this flag when it starts the next one.
                dbc->readOnly = number == SQL_MODE_READ_ONLY;
                return SQL_SUCCESS_WITH_INFO;
            }
            dbc->readOnly = number == SQL_MODE_READ_ONLY;
            return SQL_SUCCESS;
        case SQL_ATTR_LOGIN_TIMEOUT:
            // Read by Attach, so it affects only a later login, and a LoginTimeout in the
            // connection string or data source takes precedence.
            dbc->loginTimeout = static_cast<SQLUINTEGER>(number);
            return SQL_SUCCESS;
        case SQL_ATTR_CONNECTION_TIMEOUT:
        case SQL_ATTR_QUIET_MODE:
        case SQL_ATTR_ODBC_CURSORS:
        case SQL_ATTR_PACKET_SIZE:
            return SQL_SUCCESS;  // advice the driver may ignore
        case SQL_ATTR_TXN_ISOLATION:
            // The one level StartTransaction asks for; others are refused so that the application
            // does not count on an isolation it will not get.
            if (number == SQL_TXN_READ_COMMITTED) return SQL_SUCCESS;
            dbc->diagnostics.Add("HYC00", "Only READ COMMITTED isolation is offered");
            return SQL_ERROR;
        default:
            dbc->diagnostics.Add("HYC00", "Optional feature not implemented: connection attribute " +
                                              std::to_string(attribute));
            return SQL_ERROR;
    }
}

SQLRETURN GetConnectAttr(Connection* dbc, SQLINTEGER attribute, SQLPOINTER value, const ApiOut& textOut) {
    auto put = [&](SQLUINTEGER number) {
        // A null target is tolerated: the call succeeds and writes nothing.
        if (value) *static_cast<SQLUINTEGER*>(value) = number;
        return SQL_SUCCESS;
    };
    switch (attribute) {
        case SQL_ATTR_AUTOCOMMIT:
            return put(dbc->autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
        case SQL_ATTR_ACCESS_MODE:
            return put(dbc->readOnly ? SQL_MODE_READ_ONLY : SQL_MODE_READ_WRITE);
        case SQL_ATTR_LOGIN_TIMEOUT:
            return put(dbc->loginTimeout);
        case SQL_ATTR_CONNECTION_DEAD:
            // Tells whether an attachment handle is held; the server is not asked, so a dropped
            // link can still show as alive.
            return put(dbc->Connected() ? SQL_CD_FALSE : SQL_CD_TRUE);
        case SQL_ATTR_TXN_ISOLATION:
            return put(SQL_TXN_READ_COMMITTED);
        case SQL_ATTR_CURRENT_CATALOG:
            return PutApiText(dbc->diagnostics, textOut, dbc->database);
        default:
            dbc->diagnostics.Add("HYC00", "Optional feature not implemented: connection attribute " +
                                              std::to_string(attribute));
            return SQL_ERROR;
    }
}

}  // namespace orvet::firebird
