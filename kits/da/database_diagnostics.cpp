#include "kits/da/database_diagnostics.h"

#include <memory>
#include <mutex>

namespace {

std::mutex g_sourceMutex;
std::shared_ptr<const DatabaseDiagnosticsSource> g_source;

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
    std::lock_guard lock(g_sourceMutex);
    g_source = source ? std::make_shared<const DatabaseDiagnosticsSource>(std::move(source)) : nullptr;
}

std::vector<DatabaseDiagnostics> ReadDatabaseDiagnostics() {
    std::shared_ptr<const DatabaseDiagnosticsSource> source;
    {
        // Called outside the lock: the source takes locks of its own.
        std::lock_guard lock(g_sourceMutex);
        source = g_source;
    }
    return source ? (*source)() : std::vector<DatabaseDiagnostics>{};
}
