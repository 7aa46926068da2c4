/*
 * Turns the DA side's diagnostics of one database into the variant a diagnostics variable reads.
 * Nothing is cached here: a read fetches the diagnostics again and picks the entry whose name
 * matches the node's database.
 */
#include "opcua/server/ua_database_status.h"

#include <algorithm>
#include <limits>

#include "kits/da/da.h"

namespace opcua {

Variant DatabaseStatusValue(const Node& node) {
    // Kept in a local because `found` points into it until the value is built.
    const std::vector<DatabaseDiagnostics> all = ReadDatabaseDiagnostics();
    auto found = std::find_if(all.begin(), all.end(), [&](const DatabaseDiagnostics& d) {
        return d.name == node.Details().database;
    });
    if (found == all.end()) return {};
    switch (node.Details().databasePart) {
        case DatabasePart::ConnectionState:
            return Variant::String(ConnectionText(found->connection));
        case DatabasePart::LastSuccessfulPoll:
            // UA DateTime and FILETIME count the same ticks from the same epoch.
            return Variant::Of(BuiltinType::DateTime,
                               static_cast<std::int64_t>(FileTimeToTicks(found->lastGoodPoll)));
        case DatabasePart::PassDuration:
            return Variant::Double(static_cast<double>(found->passMs));
        case DatabasePart::OverrunCount:
            // Clamped in 64 bits before the cast: 5,000,000,000 overruns read as 4,294,967,295,
            // where a bare cast would wrap to 705,032,704.
            return Variant::UInt32(static_cast<std::uint32_t>(
                std::min<std::uint64_t>(found->overruns, std::numeric_limits<std::uint32_t>::max())));
    }
    return {};
}

std::vector<std::u16string> DiagnosedDatabases() {
    std::vector<std::u16string> names;
    for (DatabaseDiagnostics& d : ReadDatabaseDiagnostics()) names.push_back(std::move(d.name));
    return names;
}

}  // namespace opcua
