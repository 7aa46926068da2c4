// What the server shows an operator about each configured database: whether
// its archive connection is up, when a polling pass last read every active
// channel, how long the last pass took and how often passes overran their
// period. The system's DA side (which polls) provides them; the OPC UA front
// reads them when a client does, so any client sees which archive is down.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/filetime.h"
#include "platform/types.h"

struct DatabaseDiagnostics {
    enum class Connection : std::uint8_t { NotPolled, Connected, Down };

    std::u16string name;
    Connection connection = Connection::NotPolled;
    FILETIME lastGoodPoll{};  // UTC; zero before the first good pass
    DWORD passMs = 0;
    std::uint64_t overruns = 0;
};

// The text the front shows for a connection state.
const char* ConnectionText(DatabaseDiagnostics::Connection connection);

using DatabaseDiagnosticsSource = std::function<std::vector<DatabaseDiagnostics>()>;

// Set once at start (and cleared with an empty function at the end); the
// source may be called from any thread.
void SetDatabaseDiagnosticsSource(DatabaseDiagnosticsSource source);
// Every configured database in configuration order; empty without a source.
std::vector<DatabaseDiagnostics> ReadDatabaseDiagnostics();
