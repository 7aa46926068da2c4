/*
 * Holds one replaceable function that reports on the databases and calls it on request. Setting
 * and fetching the function are guarded by a mutex, while the call itself runs on a shared copy
 * outside it.
 */
#include "kits/da/database_diagnostics.h"

#include <memory>

#include "platform/mutex.h"

namespace {

Mutex g_sourceMutex;
std::shared_ptr<const DatabaseDiagnosticsSource> g_source GUARDED_BY(g_sourceMutex);

}  // namespace

const char* ConnectionText(DatabaseDiagnostics::Connection connection) {
    switch (connection) {
        case DatabaseDiagnostics::Connection::Connected:
            return "Connected";
        case DatabaseDiagnostics::Connection::Down:
            return "Down";
        case DatabaseDiagnostics::Connection::NotPolled:
            break;
    }
    return "NotPolled";
}

void SetDatabaseDiagnosticsSource(DatabaseDiagnosticsSource source) {
    MutexLock lock(g_sourceMutex);
    // An empty function is stored as a null pointer, so the reader has a single case to test.
    g_source = source ? std::make_shared<const DatabaseDiagnosticsSource>(std::move(source)) : nullptr;
}

std::vector<DatabaseDiagnostics> ReadDatabaseDiagnostics() {
    std::shared_ptr<const DatabaseDiagnosticsSource> source;
    {
        // Called outside the lock: the source takes locks of its own.
        MutexLock lock(g_sourceMutex);
        source = g_source;
    }
    // The local pointer keeps the function alive if it is replaced meanwhile, so a call already
    // begun can outlast the clearing of the source.
    return source ? (*source)() : std::vector<DatabaseDiagnostics>{};
}
