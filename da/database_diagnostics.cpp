#include "da/database_diagnostics.h"

#include "model/single_vectors.h"

namespace {

DatabaseDiagnostics::Connection ConnectionOf(ArchiveConnection connection) {
    switch (connection) {
        case ArchiveConnection::Connected:
            return DatabaseDiagnostics::Connection::Connected;
        case ArchiveConnection::Down:
            return DatabaseDiagnostics::Connection::Down;
        case ArchiveConnection::NotPolled:
            break;
    }
    return DatabaseDiagnostics::Connection::NotPolled;
}

}  // namespace

std::vector<DatabaseDiagnostics> CollectDatabaseDiagnostics() {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    // m_DBs changes under m_cs; the statistics have a lock of their own.
    CriticalSectionLock lock(model.m_cs);
    std::vector<DatabaseDiagnostics> all;
    all.reserve(model.m_DBs.size());
    for (const DBRecord& db : model.m_DBs) {
        DatabaseDiagnostics& d = all.emplace_back();
        d.name = db.name;
        if (const CDBRuntime* runtime = model.FindRuntime(db.name)) {
            const DBStatisticsValues stats = runtime->m_stats.Get();
            d.connection = ConnectionOf(stats.connection);
            d.lastGoodPoll = stats.lastGoodPoll;
            d.passMs = stats.passMs;
            d.overruns = stats.overruns;
        }
    }
    return all;
}
