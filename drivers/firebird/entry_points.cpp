// The exported ODBC functions, ANSI and wide: each checks its handle, takes
// the connection's lock, clears the handle's diagnostics and calls the
// driver's routine. Exceptions never leave the driver.
#pragma GCC visibility push(default)
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#pragma GCC visibility pop

#include <algorithm>
#include <cstring>
#include <new>

#include "drivers/firebird/driver.h"

using namespace orvet::firebird;

namespace {

// One mutex for the whole process, shared by every environment. It guards each environment's
// connection count and the moment an environment or connection is deleted. It is a function-local
// static, so it is created on first use, and it outlives any single Environment, which lets
// FreeHandle delete an environment while still holding it.
std::mutex& EnvironmentMutex() {
    static std::mutex mutex;
    return mutex;
}

// Runs the body and turns anything it throws into a diagnostic plus SQL_ERROR, because the callers
// are C code and cannot take a C++ exception. The handle must already be checked and not null,
// since the catch blocks write to it. std::bad_alloc has to be caught before the catch-all, or
// running out of memory would be reported as HY000 rather than HY001.
template <typename F>
SQLRETURN Guarded(HandleBase* handle, F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        handle->diagnostics.Add("HY001", "Memory allocation error");
    } catch (...) {
        handle->diagnostics.Add("HY000", "Internal driver error");
    }
    return SQL_ERROR;
}

// The frame for calls on a connection handle. The lock is a local of this function, not of the
// body, so it is still held when Guarded records an exception in the diagnostics. It stays held
// for the whole body, so a body must not call another entry point on the same connection, which
// would try to take the lock again.
template <typename F>
SQLRETURN OnConnection(SQLHDBC handle, F&& body) {
    // The tag is checked before locking because the mutex lives inside the Connection: with the
    // wrong kind of handle there is no mutex to take.
    Connection* dbc = Checked<Connection>(handle, HandleTag::Dbc);
    if (!dbc) return SQL_INVALID_HANDLE;
    std::lock_guard lock(dbc->mutex);
    dbc->diagnostics.Clear();
    return Guarded(dbc, [&]() -> SQLRETURN { return body(dbc); });
}

// The same frame for statement handles. The lock is the owning connection's, not one per
// statement, so calls on two statements of one connection run one after the other. Diagnostics go
// to the statement, which is where the application asks for them after a failed statement call.
template <typename F>
SQLRETURN OnStatement(SQLHSTMT handle, F&& body) {
    Statement* stmt = Checked<Statement>(handle, HandleTag::Stmt);
    if (!stmt) return SQL_INVALID_HANDLE;
    std::lock_guard lock(stmt->dbc->mutex);
    stmt->diagnostics.Clear();
    return Guarded(stmt, [&]() -> SQLRETURN { return body(stmt); });
}

// A statement routine that needs a live connection.
template <typename F>
SQLRETURN OnConnectedStatement(SQLHSTMT handle, F&& body) {
    // The connection test runs inside OnStatement, so the lock is held from the test to the end of
    // the body and a disconnect on another thread cannot slip in between. The lambda names its
    // return type because SQL_ERROR is an int macro while body returns SQLRETURN, and deduction
    // would fail on the two types.
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        // A statement can outlive its session: handles stay on the connection's list until they
        // are freed, and FreeHandle deletes leftovers of a connection that is already
        // disconnected.
        if (!stmt->dbc->Connected()) {
            stmt->diagnostics.Add("08003", "Connection not open");
            return SQL_ERROR;
        }
        return body(stmt);
    });
}

// Takes the result of AnyHandle, so null here means the handle was not recognised. Old records are
// cleared first, which leaves the HYC00 record as number 1. For SQLColumns the message reads
// "Optional feature not implemented: SQLColumns".
SQLRETURN NotImplemented(HandleBase* handle, const char* function) {
    if (!handle) return SQL_INVALID_HANDLE;
    handle->diagnostics.Clear();
    handle->diagnostics.Add("HYC00", std::string("Optional feature not implemented: ") + function);
    return SQL_ERROR;
}

// Recognises a handle of any of the three kinds without knowing which is expected. The cast from
// void* to HandleBase* works only while HandleBase sits at the very start of Environment,
// Connection and Statement, because AllocHandle hands out pointers to the derived objects. A new
// handle kind has to be added to this test.
HandleBase* AnyHandle(SQLHANDLE handle) {
    auto* base = static_cast<HandleBase*>(handle);
    if (!base) return nullptr;
    if (base->tag == HandleTag::Env || base->tag == HandleTag::Dbc || base->tag == HandleTag::Stmt)
        return base;
    return nullptr;
}

// Finds the records for a handle, but only if the type the caller names matches the handle's own
// tag: a connection passed as SQL_HANDLE_STMT gives nullptr, which the callers turn into
// SQL_INVALID_HANDLE. Nothing is cleared here, since reading diagnostics must leave them in place
// for the next read.
Diagnostics* DiagnosticsOf(SQLSMALLINT type, SQLHANDLE handle) {
    switch (type) {
        case SQL_HANDLE_ENV:
            if (auto* env = Checked<Environment>(handle, HandleTag::Env)) return &env->diagnostics;
            return nullptr;
        case SQL_HANDLE_DBC:
            if (auto* dbc = Checked<Connection>(handle, HandleTag::Dbc)) return &dbc->diagnostics;
            return nullptr;
        case SQL_HANDLE_STMT:
            if (auto* stmt = Checked<Statement>(handle, HandleTag::Stmt)) return &stmt->diagnostics;
            return nullptr;
        // Descriptor handles end up here too; AllocHandle does not create them.
        default:
            return nullptr;
    }
}

// Converts an incoming argument to UTF-8, the form the driver routines receive. The length
// parameter is SQLINTEGER, so the SQLSMALLINT lengths of many entry points widen with their sign
// kept and the negative SQL_NTS marker still arrives as SQL_NTS. An empty optional means the text
// could not be converted.
std::optional<std::string> TextArgument(Connection* dbc, const void* data, SQLINTEGER length, bool wide) {
    return ApiTextToUtf8(dbc, ApiText{data, length, wide});
}

// The shared failure for TextArgument. It adds to the diagnostics without clearing them, because
// its callers run inside OnConnection or OnStatement, which have already done so.
SQLRETURN BadText(HandleBase* handle) {
    handle->diagnostics.Add("HY090", "A text argument is not valid in its encoding");
    return SQL_ERROR;
}

// Creates a handle and ties it to its parent: a connection is counted in its environment, a
// statement is put on its connection's list. The output is set to SQL_NULL_HANDLE before anything
// can fail, so after an error the application does not hold a stale value.
SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    if (!output) return SQL_ERROR;
    *output = SQL_NULL_HANDLE;
    switch (type) {
        // An environment has no parent, so the input handle is ignored and no lock is needed:
        // nobody else can know the new object yet.
        case SQL_HANDLE_ENV:
            *output = new (std::nothrow) Environment();
            return *output ? SQL_SUCCESS : SQL_ERROR;
        case SQL_HANDLE_DBC: {
            auto* env = Checked<Environment>(input, HandleTag::Env);
            if (!env) return SQL_INVALID_HANDLE;
            // Protects the connection count, which other threads may be changing through other
            // connections of the same environment. The connection's own mutex would not do, as
            // each connection has a different one.
            std::lock_guard lock(EnvironmentMutex());
            auto* dbc = new (std::nothrow) Connection(env);
            if (!dbc) return SQL_ERROR;
            // Counted only after the allocation has succeeded. A count raised for a connection
            // that was never made would keep FreeHandle from ever releasing the environment.
            ++env->connections;
            *output = dbc;
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_STMT: {
            auto* dbc = Checked<Connection>(input, HandleTag::Dbc);
            if (!dbc) return SQL_INVALID_HANDLE;
            std::lock_guard lock(dbc->mutex);
            dbc->diagnostics.Clear();
            // Statements are created only on an open connection. The error is recorded on the
            // connection, because there is no statement yet to carry it.
            if (!dbc->Connected()) {
                dbc->diagnostics.Add("08003", "Connection not open");
                return SQL_ERROR;
            }
            auto* stmt = new (std::nothrow) Statement(dbc);
            if (!stmt) return SQL_ERROR;
            // The list makes the connection responsible for the statement: whatever the
            // application has not freed by the time it frees the connection is deleted from this
            // list.
            dbc->statements.push_back(stmt);
            *output = stmt;
            return SQL_SUCCESS;
        }
        default:
            return SQL_ERROR;
    }
}

// Releases handles from the bottom up: statements, then the disconnected connection, then the
// environment. Environment and connection refuse with HY010 when called too early, and the handle
// then stays valid. The environment mutex and a connection's mutex are taken one after the other
// here, not nested, so they cannot deadlock against each other.
SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
    switch (type) {
        case SQL_HANDLE_ENV: {
            auto* env = Checked<Environment>(handle, HandleTag::Env);
            if (!env) return SQL_INVALID_HANDLE;
            std::lock_guard lock(EnvironmentMutex());
            // Each connection keeps a pointer to its environment and uses it when it is freed, so
            // the environment has to stay until the count is back to zero. With two connections
            // allocated and one freed, the count is 1 and the call fails.
            if (env->connections > 0) {
                env->diagnostics.Clear();
                env->diagnostics.Add("HY010", "Function sequence error: connections remain");
                return SQL_ERROR;
            }
            env->tag = HandleTag::Freed;
            delete env;
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_DBC: {
            auto* dbc = Checked<Connection>(handle, HandleTag::Dbc);
            if (!dbc) return SQL_INVALID_HANDLE;
            {
                // The lock sits in a block of its own so that it is released before the connection
                // is deleted. The mutex is a member of the connection, and a lock_guard still
                // alive at that point would unlock freed memory.
                std::lock_guard lock(dbc->mutex);
                if (dbc->Connected()) {
                    dbc->diagnostics.Clear();
                    dbc->diagnostics.Add("HY010", "Function sequence error: still connected");
                    return SQL_ERROR;
                }
                // Deletes the statements the application left behind. ReleaseStatement is not
                // called as it is for a single statement, since the connection is known to be
                // closed at this point.
                for (Statement* stmt : dbc->statements) {
                    stmt->tag = HandleTag::Freed;
                    delete stmt;
                }
                dbc->statements.clear();
            }
            // This connection is still counted, so the environment cannot have been freed yet.
            // Holding the mutex until the function returns also means the connection is completely
            // gone before another thread can see the lower count and delete the environment.
            std::lock_guard lock(EnvironmentMutex());
            --dbc->env->connections;
            dbc->tag = HandleTag::Freed;
            delete dbc;
            return SQL_SUCCESS;
        }
        case SQL_HANDLE_STMT: {
            auto* stmt = Checked<Statement>(handle, HandleTag::Stmt);
            if (!stmt) return SQL_INVALID_HANDLE;
            // Copied out first because the lock, the list and the commit below all need the
            // connection after the statement has been deleted.
            Connection* dbc = stmt->dbc;
            std::lock_guard lock(dbc->mutex);
            // Read before ReleaseStatement and before the delete, as it decides further down
            // whether a commit may be due.
            const bool open = stmt->cursorOpen;
            ReleaseStatement(stmt);
            // The pointer has to leave the list before the object goes. Otherwise freeing the
            // connection later would delete the same statement a second time.
            std::erase(dbc->statements, stmt);
            stmt->tag = HandleTag::Freed;
            delete stmt;
            // Ending a cursor may leave a transaction that autocommit should close. It is tried
            // only if this statement had a cursor open and the session is still there, and only
            // after the statement has left the list.
            if (open && dbc->Connected()) {
                // The statement no longer exists, so a failure is recorded on the connection. The
                // result is SQL_SUCCESS_WITH_INFO rather than SQL_ERROR, because in ODBC an error
                // from SQLFreeHandle means the handle is still valid, and this one is not.
                if (!AutocommitIfIdle(dbc, dbc->diagnostics)) return SQL_SUCCESS_WITH_INFO;
            }
            return SQL_SUCCESS;
        }
        default:
            return SQL_ERROR;
    }
}

// Reads one record. The return code comes from copying the message alone; results for the state
// and the native code are not reported. The capacity counts characters, unlike in GetDiagField,
// where it counts bytes.
SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, void* state, SQLINTEGER* native,
                     void* message, SQLSMALLINT capacity, SQLSMALLINT* length, bool wide) {
    Diagnostics* diag = DiagnosticsOf(type, handle);
    if (!diag) return SQL_INVALID_HANDLE;
    // Record numbers start at 1. Zero and negative numbers must be turned away before the cast to
    // std::size_t, where they would become huge or wrap in the subtraction below. With two records
    // on the handle, 1 and 2 read indexes 0 and 1, and 3 gives SQL_NO_DATA, which ends the
    // caller's loop.
    if (record < 1) return SQL_ERROR;
    if (static_cast<std::size_t>(record) > diag->Records().size()) return SQL_NO_DATA;
    const DiagRecord r = diag->Records()[static_cast<std::size_t>(record) - 1];
    // PutApiText wants somewhere to report problems such as truncation. It gets a throwaway
    // object, because adding to the handle's own diagnostics would change the very list being
    // read.
    Diagnostics scratch;
    // The interface passes no size for this buffer. A SQLSTATE has five characters, so with its
    // terminator it takes 6 bytes in ANSI and 12 in wide form.
    if (state)
        (void)PutApiText(scratch, ApiOut{state, wide ? 12 : 6, nullptr, false, wide, false}, r.sqlState);
    if (native) *native = r.native;
    // Turns characters into bytes for ApiOut: a capacity of 256 is 512 bytes in the wide call and
    // 256 in the ANSI one. The arithmetic is done in int, so the largest SQLSMALLINT doubled still
    // fits.
    const SQLINTEGER bytes = capacity * (wide ? 2 : 1);
    return PutApiText(scratch, ApiOut{message, bytes, length, false, wide, false}, r.message);
}

// Reads a single field. Header fields, which belong to the whole call, are answered first and
// ignore the record number, so an application may pass 0 for them. Only after those is the record
// number checked and a record picked.
SQLRETURN GetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field, void* value,
                       SQLSMALLINT capacity, SQLSMALLINT* length, bool wide) {
    Diagnostics* diag = DiagnosticsOf(type, handle);
    if (!diag) return SQL_INVALID_HANDLE;
    Diagnostics scratch;
    // The capacity goes in unscaled, as ODBC counts it in bytes for this function in both
    // variants. The last ApiOut flag follows that unit throughout the file: true where the
    // capacity is in bytes, false where it is in characters.
    const ApiOut text{value, capacity, length, false, wide, true};
    if (field == SQL_DIAG_NUMBER) {
        if (value) *static_cast<SQLINTEGER*>(value) = static_cast<SQLINTEGER>(diag->Records().size());
        return SQL_SUCCESS;
    }
    if (field == SQL_DIAG_RETURNCODE) {
        if (value) *static_cast<SQLRETURN*>(value) = diag->Records().empty() ? SQL_SUCCESS : SQL_ERROR;
        return SQL_SUCCESS;
    }
    // Row counts exist only on statements, so the handle is looked up again as a Statement. An
    // environment or connection handle passed the first check but gets SQL_ERROR here.
    if (field == SQL_DIAG_CURSOR_ROW_COUNT || field == SQL_DIAG_ROW_COUNT) {
        auto* stmt = Checked<Statement>(handle, HandleTag::Stmt);
        if (!stmt) return SQL_ERROR;
        if (value) *static_cast<SQLLEN*>(value) = stmt->rowCount;
        return SQL_SUCCESS;
    }
    if (record < 1) return SQL_ERROR;
    if (static_cast<std::size_t>(record) > diag->Records().size()) return SQL_NO_DATA;
    const DiagRecord r = diag->Records()[static_cast<std::size_t>(record) - 1];
    switch (field) {
        case SQL_DIAG_SQLSTATE:
            return PutApiText(scratch, text, r.sqlState);
        case SQL_DIAG_MESSAGE_TEXT:
            return PutApiText(scratch, text, r.message);
        case SQL_DIAG_NATIVE:
            if (value) *static_cast<SQLINTEGER*>(value) = r.native;
            return SQL_SUCCESS;
        case SQL_DIAG_CLASS_ORIGIN:
        case SQL_DIAG_SUBCLASS_ORIGIN:
            // Calling rfind with position 0 tests for a prefix without searching the rest of the
            // string. HYC00 gives "ODBC 3.0" and 08003 gives "ISO 9075".
            return PutApiText(
                scratch, text,
                r.sqlState.rfind("IM", 0) == 0 || r.sqlState.rfind("HY", 0) == 0 ? "ODBC 3.0" : "ISO 9075");
        case SQL_DIAG_CONNECTION_NAME:
        case SQL_DIAG_SERVER_NAME:
            return PutApiText(scratch, text, "");
        case SQL_DIAG_COLUMN_NUMBER:
        case SQL_DIAG_ROW_NUMBER:
            if (value) *static_cast<SQLLEN*>(value) = SQL_NO_COLUMN_NUMBER;
            return SQL_SUCCESS;
        default:
            return SQL_ERROR;
    }
}

}  // namespace

extern "C" {

// ---- handles and environment ------------------------------------------------------

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    // The exported functions stay thin and leave the work to helpers shared by both variants. The
    // ODBC headers that declare them are included under default visibility, which is what keeps
    // these symbols exported even if the rest of the library is built with hidden visibility.
    return AllocHandle(type, input, output);
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
    return FreeHandle(type, handle);
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option) {
    // SQL_DROP must be dealt with before OnStatement. FreeHandle takes the connection's lock
    // itself and deletes the statement, while OnStatement would already hold that lock and still
    // refer to the statement afterwards.
    if (option == SQL_DROP) return FreeHandle(SQL_HANDLE_STMT, handle);
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN { return FreeStmt(stmt, option); });
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    auto* env = Checked<Environment>(handle, HandleTag::Env);
    if (!env) return SQL_INVALID_HANDLE;
    env->diagnostics.Clear();
    // Integer attributes travel inside the pointer argument itself, so the pointer is converted
    // and not dereferenced: SQL_OV_ODBC3 arrives as a pointer with the value 3. Going through
    // intptr_t makes the narrowing to 32 bits explicit.
    const auto number = static_cast<SQLINTEGER>(reinterpret_cast<std::intptr_t>(value));
    if (attribute == SQL_ATTR_ODBC_VERSION) {
        env->odbcVersion = number;
        return SQL_SUCCESS;
    }
    // Accepted so that applications setting them can go on, but nothing is stored. SQLGetEnvAttr
    // reports SQL_TRUE for SQL_ATTR_OUTPUT_NTS whatever was set, and HYC00 for the other two.
    if (attribute == SQL_ATTR_OUTPUT_NTS || attribute == SQL_ATTR_CONNECTION_POOLING ||
        attribute == SQL_ATTR_CP_MATCH) {
        return SQL_SUCCESS;
    }
    env->diagnostics.Add(
        "HYC00", "Optional feature not implemented: environment attribute " + std::to_string(attribute));
    return SQL_ERROR;
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                SQLINTEGER* length) {
    auto* env = Checked<Environment>(handle, HandleTag::Env);
    if (!env) return SQL_INVALID_HANDLE;
    env->diagnostics.Clear();
    SQLINTEGER number = 0;
    if (attribute == SQL_ATTR_ODBC_VERSION) {
        number = env->odbcVersion;
    } else if (attribute == SQL_ATTR_OUTPUT_NTS) {
        number = SQL_TRUE;
    } else {
        env->diagnostics.Add(
            "HYC00", "Optional feature not implemented: environment attribute " + std::to_string(attribute));
        return SQL_ERROR;
    }
    // Unlike the set call, the value pointer is a real address here. Both outputs are optional,
    // and the length is that of an SQLINTEGER, since no text attribute is offered.
    if (value) *static_cast<SQLINTEGER*>(value) = number;
    if (length) *length = sizeof number;
    return SQL_SUCCESS;
}

// ---- connections -------------------------------------------------------------------

namespace {

// Shared body of SQLConnect and SQLConnectW. The text pointers are untyped, and the wide flag
// alone says how to read them, so it has to match the entry point. All three texts are converted
// before any is used, so a bad password encoding fails with HY090 before a connection is
// attempted.
SQLRETURN ConnectWith(SQLHDBC handle, const void* dsn, SQLSMALLINT dsnLength, const void* user,
                      SQLSMALLINT userLength, const void* password, SQLSMALLINT passwordLength, bool wide) {
    return OnConnection(handle, [&](Connection* dbc) -> SQLRETURN {
        const auto d = TextArgument(dbc, dsn, dsnLength, wide);
        const auto u = TextArgument(dbc, user, userLength, wide);
        const auto p = TextArgument(dbc, password, passwordLength, wide);
        if (!d || !u || !p) return BadText(dbc);
        return Connect(dbc, *d, *u, *p);
    });
}

// Connects from a connection string and hands the completed string back. The completion mode is
// only validated, not passed on, so the four accepted values behave alike; the window handle is
// already dropped by the exported functions.
SQLRETURN DriverConnectWith(SQLHDBC handle, const void* in, SQLSMALLINT inLength, void* out,
                            SQLSMALLINT outCapacity, SQLSMALLINT* outLength, SQLUSMALLINT completion,
                            bool wide) {
    return OnConnection(handle, [&](Connection* dbc) -> SQLRETURN {
        if (completion != SQL_DRIVER_NOPROMPT && completion != SQL_DRIVER_COMPLETE &&
            completion != SQL_DRIVER_COMPLETE_REQUIRED && completion != SQL_DRIVER_PROMPT) {
            dbc->diagnostics.Add("HY110", "Invalid driver completion");
            return SQL_ERROR;
        }
        const auto text = TextArgument(dbc, in, inLength, wide);
        if (!text) return BadText(dbc);
        std::string completed;
        const SQLRETURN rc = DriverConnect(dbc, *text, &completed);
        // The completed string is copied out only after a successful connect. On failure the
        // caller's buffer and length are left untouched.
        if (!SQL_SUCCEEDED(rc)) return rc;
        const SQLINTEGER bytes = outCapacity * (wide ? 2 : 1);
        const SQLRETURN put =
            PutApiText(dbc->diagnostics, ApiOut{out, bytes, outLength, false, wide, false}, completed);
        // If the copy went through whole, the connect's own result stands, so an
        // SQL_SUCCESS_WITH_INFO from it is not lost. Otherwise the copy's result is returned,
        // although the connection is already open by then.
        return put == SQL_SUCCESS ? rc : put;
    });
}

}  // namespace

SQLRETURN SQL_API SQLConnect(SQLHDBC handle, SQLCHAR* dsn, SQLSMALLINT dsnLength, SQLCHAR* user,
                             SQLSMALLINT userLength, SQLCHAR* password, SQLSMALLINT passwordLength) {
    return ConnectWith(handle, dsn, dsnLength, user, userLength, password, passwordLength, false);
}

SQLRETURN SQL_API SQLConnectW(SQLHDBC handle, SQLWCHAR* dsn, SQLSMALLINT dsnLength, SQLWCHAR* user,
                              SQLSMALLINT userLength, SQLWCHAR* password, SQLSMALLINT passwordLength) {
    return ConnectWith(handle, dsn, dsnLength, user, userLength, password, passwordLength, true);
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC handle, SQLHWND, SQLCHAR* in, SQLSMALLINT inLength, SQLCHAR* out,
                                   SQLSMALLINT outCapacity, SQLSMALLINT* outLength, SQLUSMALLINT completion) {
    return DriverConnectWith(handle, in, inLength, out, outCapacity, outLength, completion, false);
}

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC handle, SQLHWND, SQLWCHAR* in, SQLSMALLINT inLength,
                                    SQLWCHAR* out, SQLSMALLINT outCapacity, SQLSMALLINT* outLength,
                                    SQLUSMALLINT completion) {
    return DriverConnectWith(handle, in, inLength, out, outCapacity, outLength, completion, true);
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC handle) {
    return OnConnection(handle, [](Connection* dbc) -> SQLRETURN { return Disconnect(dbc); });
}

namespace {

// Serves both variants without a wide flag, and the length argument is dropped by the callers, so
// SetConnectAttr sees nothing but the attribute number and the raw pointer.
SQLRETURN SetConnectAttrWith(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value) {
    return OnConnection(handle,
                        [&](Connection* dbc) -> SQLRETURN { return SetConnectAttr(dbc, attribute, value); });
}

SQLRETURN GetConnectAttrWith(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER capacity,
                             SQLINTEGER* length, bool wide) {
    return OnConnection(handle, [&](Connection* dbc) -> SQLRETURN {
        // The application's buffer is passed twice, once as a plain pointer and once wrapped as a
        // text target, because the attribute decides which form the value takes. The first flag is
        // true only here, where the length pointer is an SQLINTEGER*; the other ApiOut values in
        // this file carry an SQLSMALLINT*.
        return GetConnectAttr(dbc, attribute, value, ApiOut{value, capacity, length, true, wide, true});
    });
}

}  // namespace

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    return SetConnectAttrWith(handle, attribute, value);
}

SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    return SetConnectAttrWith(handle, attribute, value);
}

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                    SQLINTEGER capacity, SQLINTEGER* length) {
    return GetConnectAttrWith(handle, attribute, value, capacity, length, false);
}

SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                     SQLINTEGER capacity, SQLINTEGER* length) {
    return GetConnectAttrWith(handle, attribute, value, capacity, length, true);
}

SQLRETURN SQL_API SQLEndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
    // A transaction belongs to one connection, so only a connection handle does real work. For an
    // environment the handle is merely checked, and any other type is answered as an invalid
    // handle.
    if (type == SQL_HANDLE_DBC)
        return OnConnection(handle, [&](Connection* dbc) -> SQLRETURN { return EndTran(dbc, completion); });
    if (type == SQL_HANDLE_ENV) {
        // The driver manager ends each connection's transaction itself.
        return Checked<Environment>(handle, HandleTag::Env) ? SQL_SUCCESS : SQL_INVALID_HANDLE;
    }
    return SQL_INVALID_HANDLE;
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC handle, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT capacity,
                             SQLSMALLINT* length) {
    return OnConnection(handle, [&](Connection* dbc) -> SQLRETURN {
        return GetInfo(dbc, type, value, capacity, length, false);
    });
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC handle, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT capacity,
                              SQLSMALLINT* length) {
    return OnConnection(handle, [&](Connection* dbc) -> SQLRETURN {
        return GetInfo(dbc, type, value, capacity, length, true);
    });
}

SQLRETURN SQL_API SQLGetFunctions(SQLHDBC handle, SQLUSMALLINT function, SQLUSMALLINT* supported) {
    // The answer does not depend on the connection, but the frame still checks the handle and
    // clears old diagnostics.
    return OnConnection(handle, [&](Connection*) -> SQLRETURN { return GetFunctions(function, supported); });
}

// ---- statements ----------------------------------------------------------------------

namespace {

// Shared by the prepare and direct-execution functions in both widths; the two flags pick the text
// encoding and the routine. In the exported functions the first literal is wide and the second is
// execute, so swapping them would compile without complaint.
SQLRETURN PrepareWith(SQLHSTMT handle, const void* sql, SQLINTEGER length, bool wide, bool execute) {
    return OnConnectedStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        const auto text = TextArgument(stmt->dbc, sql, length, wide);
        if (!text) return BadText(stmt);
        return execute ? ExecDirect(stmt, *text) : Prepare(stmt, *text);
    });
}

// Needs a valid statement but not a live connection, as do the other calls that go through plain
// OnStatement. The name's capacity counts characters, so a wide buffer of 64 is passed on as 128
// bytes.
SQLRETURN DescribeColWith(SQLHSTMT handle, SQLUSMALLINT column, void* name, SQLSMALLINT capacity,
                          SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                          SQLSMALLINT* nullable, bool wide) {
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        const SQLINTEGER bytes = capacity * (wide ? 2 : 1);
        return DescribeCol(stmt, column, ApiOut{name, bytes, nameLength, false, wide, false}, type, size,
                           digits, nullable);
    });
}

SQLRETURN ColAttributeWith(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                           SQLSMALLINT capacity, SQLSMALLINT* length, SQLLEN* number, bool wide) {
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        // Here the capacity is already in bytes for both variants, so it must not be doubled as in
        // DescribeColWith; doing so would let a wide call write past the end of the buffer.
        return ColAttribute(stmt, column, field, ApiOut{text, capacity, length, false, wide, true}, number);
    });
}

// A null pattern and an unreadable one must be told apart. Null leaves the optional empty and is
// passed on as such, while a pointer that was given but did not convert is an error. Catalog and
// schema arguments are not taken at all, since the exported functions leave them unnamed.
SQLRETURN TablesWith(SQLHSTMT handle, const void* table, SQLSMALLINT tableLength, const void* types,
                     SQLSMALLINT typesLength, bool wide) {
    return OnConnectedStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        std::optional<std::string> t;
        std::optional<std::string> k;
        if (table) t = TextArgument(stmt->dbc, table, tableLength, wide);
        if (types) k = TextArgument(stmt->dbc, types, typesLength, wide);
        // An empty optional alone is not enough to signal an error; it counts as one only when the
        // application did pass a pointer.
        if ((table && !t) || (types && !k)) return BadText(stmt);
        return Tables(stmt, t, k);
    });
}

}  // namespace

SQLRETURN SQL_API SQLPrepare(SQLHSTMT handle, SQLCHAR* sql, SQLINTEGER length) {
    return PrepareWith(handle, sql, length, false, false);
}

SQLRETURN SQL_API SQLPrepareW(SQLHSTMT handle, SQLWCHAR* sql, SQLINTEGER length) {
    return PrepareWith(handle, sql, length, true, false);
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT handle, SQLCHAR* sql, SQLINTEGER length) {
    return PrepareWith(handle, sql, length, false, true);
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT handle, SQLWCHAR* sql, SQLINTEGER length) {
    return PrepareWith(handle, sql, length, true, true);
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT handle) {
    return OnConnectedStatement(handle, [](Statement* stmt) -> SQLRETURN { return Execute(stmt); });
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count) {
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN { return NumResultCols(stmt, count); });
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT handle, SQLSMALLINT* count) {
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN { return NumParams(stmt, count); });
}

SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT handle, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT capacity,
                                 SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size,
                                 SQLSMALLINT* digits, SQLSMALLINT* nullable) {
    return DescribeColWith(handle, column, name, capacity, nameLength, type, size, digits, nullable, false);
}

SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT handle, SQLUSMALLINT column, SQLWCHAR* name, SQLSMALLINT capacity,
                                  SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size,
                                  SQLSMALLINT* digits, SQLSMALLINT* nullable) {
    return DescribeColWith(handle, column, name, capacity, nameLength, type, size, digits, nullable, true);
}

SQLRETURN SQL_API SQLColAttribute(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                                  SQLSMALLINT capacity, SQLSMALLINT* length, SQLLEN* number) {
    return ColAttributeWith(handle, column, field, text, capacity, length, number, false);
}

SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                                   SQLSMALLINT capacity, SQLSMALLINT* length, SQLLEN* number) {
    return ColAttributeWith(handle, column, field, text, capacity, length, number, true);
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                             SQLLEN capacity, SQLLEN* indicator) {
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        return BindCol(stmt, column, cType, target, capacity, indicator);
    });
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT ioType,
                                   SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN, SQLSMALLINT,
                                   SQLPOINTER value, SQLLEN capacity, SQLLEN* indicator) {
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        // The column size and decimal digits of the ODBC call are left unnamed in the signature
        // and not passed on, so BindParameter works from the types, the buffer and the indicator.
        return BindParameter(stmt, number, ioType, cType, sqlType, value, capacity, indicator);
    });
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT handle) {
    return OnConnectedStatement(handle, [](Statement* stmt) -> SQLRETURN { return Fetch(stmt); });
}

SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN) {
    return OnConnectedStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        // Any orientation but the next row is refused before Fetch runs, so a refused call does
        // not move the cursor. With the direction fixed, the offset argument has no use and stays
        // unnamed.
        if (orientation != SQL_FETCH_NEXT) {
            stmt->diagnostics.Add("HYC00", "Only SQL_FETCH_NEXT: the cursor is forward-only");
            return SQL_ERROR;
        }
        return Fetch(stmt);
    });
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                             SQLLEN capacity, SQLLEN* indicator) {
    return OnConnectedStatement(handle, [&](Statement* stmt) -> SQLRETURN {
        return GetData(stmt, column, cType, target, capacity, indicator);
    });
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT handle, SQLLEN* count) {
    return OnStatement(handle, [&](Statement* stmt) -> SQLRETURN { return RowCount(stmt, count); });
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT handle) {
    return OnStatement(handle, [](Statement* stmt) -> SQLRETURN { return CloseCursor(stmt, true); });
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT handle) {
    // One result set a statement.
    return OnStatement(handle, [](Statement*) -> SQLRETURN { return SQL_NO_DATA; });
}

// The ANSI and wide variants have the same body because no text passes through here: the value
// pointer is handed on as it is and the length is ignored.
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    return OnStatement(handle,
                       [&](Statement* stmt) -> SQLRETURN { return SetStmtAttr(stmt, attribute, value); });
}

SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    return OnStatement(handle,
                       [&](Statement* stmt) -> SQLRETURN { return SetStmtAttr(stmt, attribute, value); });
}

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                 SQLINTEGER*) {
    // The buffer size and the length output are not used, so GetStmtAttr has only the value
    // pointer to write through and the caller's length variable is left as it was.
    return OnStatement(handle,
                       [&](Statement* stmt) -> SQLRETURN { return GetStmtAttr(stmt, attribute, value); });
}

SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER,
                                  SQLINTEGER*) {
    return OnStatement(handle,
                       [&](Statement* stmt) -> SQLRETURN { return GetStmtAttr(stmt, attribute, value); });
}

SQLRETURN SQL_API SQLTables(SQLHSTMT handle, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR* table,
                            SQLSMALLINT tableLength, SQLCHAR* types, SQLSMALLINT typesLength) {
    return TablesWith(handle, table, tableLength, types, typesLength, false);
}

SQLRETURN SQL_API SQLTablesW(SQLHSTMT handle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR* table,
                             SQLSMALLINT tableLength, SQLWCHAR* types, SQLSMALLINT typesLength) {
    return TablesWith(handle, table, tableLength, types, typesLength, true);
}

// ---- diagnostics ---------------------------------------------------------------------

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                SQLINTEGER* native, SQLCHAR* message, SQLSMALLINT capacity,
                                SQLSMALLINT* length) {
    // The diagnostic functions do not use OnConnection or OnStatement, which would clear the
    // records the caller has come to read.
    return GetDiagRec(type, handle, record, state, native, message, capacity, length, false);
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLWCHAR* state,
                                 SQLINTEGER* native, SQLWCHAR* message, SQLSMALLINT capacity,
                                 SQLSMALLINT* length) {
    return GetDiagRec(type, handle, record, state, native, message, capacity, length, true);
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field,
                                  SQLPOINTER value, SQLSMALLINT capacity, SQLSMALLINT* length) {
    return GetDiagField(type, handle, record, field, value, capacity, length, false);
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLSMALLINT field,
                                   SQLPOINTER value, SQLSMALLINT capacity, SQLSMALLINT* length) {
    return GetDiagField(type, handle, record, field, value, capacity, length, true);
}

// ---- what the driver does not offer: HYC00 on the handle ------------------------------

#define ORVET_NOT_IMPLEMENTED(name, handleType, ...)         \
    SQLRETURN SQL_API name(handleType handle, __VA_ARGS__) { \
        return NotImplemented(AnyHandle(handle), #name);     \
    }

// Each line defines a complete exported function whose unnamed parameters are ignored. The macro's
// #name puts the function's own name into the message. AnyHandle accepts any of the three handle
// kinds, whichever type the signature declares. A function that gains a real implementation must
// lose its line here, or it would be defined twice.
ORVET_NOT_IMPLEMENTED(SQLColumns, SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                      SQLSMALLINT, SQLCHAR*, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLColumnsW, SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT, SQLWCHAR*, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLGetTypeInfo, SQLHSTMT, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLGetTypeInfoW, SQLHSTMT, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLPrimaryKeys, SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                      SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLPrimaryKeysW, SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLStatistics, SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                      SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLStatisticsW, SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLSpecialColumns, SQLHSTMT, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                      SQLCHAR*, SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLSpecialColumnsW, SQLHSTMT, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLForeignKeys, SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                      SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLForeignKeysW, SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLProcedures, SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                      SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLProceduresW, SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                      SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLNativeSql, SQLHDBC, SQLCHAR*, SQLINTEGER, SQLCHAR*, SQLINTEGER, SQLINTEGER*)
ORVET_NOT_IMPLEMENTED(SQLNativeSqlW, SQLHDBC, SQLWCHAR*, SQLINTEGER, SQLWCHAR*, SQLINTEGER, SQLINTEGER*)
ORVET_NOT_IMPLEMENTED(SQLDescribeParam, SQLHSTMT, SQLUSMALLINT, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*,
                      SQLSMALLINT*)
ORVET_NOT_IMPLEMENTED(SQLSetPos, SQLHSTMT, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLBulkOperations, SQLHSTMT, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLParamData, SQLHSTMT, SQLPOINTER*)
ORVET_NOT_IMPLEMENTED(SQLPutData, SQLHSTMT, SQLPOINTER, SQLLEN)
ORVET_NOT_IMPLEMENTED(SQLGetCursorName, SQLHSTMT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*)
ORVET_NOT_IMPLEMENTED(SQLGetCursorNameW, SQLHSTMT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*)
ORVET_NOT_IMPLEMENTED(SQLSetCursorName, SQLHSTMT, SQLCHAR*, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLSetCursorNameW, SQLHSTMT, SQLWCHAR*, SQLSMALLINT)
ORVET_NOT_IMPLEMENTED(SQLBrowseConnect, SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*)
ORVET_NOT_IMPLEMENTED(SQLBrowseConnectW, SQLHDBC, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                      SQLSMALLINT*)

#undef ORVET_NOT_IMPLEMENTED

SQLRETURN SQL_API SQLCancel(SQLHSTMT handle) {
    // Written out by hand because the macro puts a comma after the handle and so needs at least
    // one further parameter, which SQLCancel does not have.
    return NotImplemented(AnyHandle(handle), "SQLCancel");
}

}  // extern "C"
