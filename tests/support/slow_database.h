// A telemetry database on a PostgreSQL server in which every query of one
// table takes a while: the table is replaced by a view that sleeps once per
// query before it gives the rows. For tests of what goes on meanwhile.
#pragma once

#include <optional>
#include <string>

#include "tests/support/postgres_server.h"

namespace orvet::test {

// Makes the database from the telemetry fixtures, replaces `table` by the
// slow view and registers a data source for it in *dsn. "" or the error.
std::string MakeSlowDatabase(PostgresServer& pg, const std::string& database, const std::string& table,
                             double secondsPerQuery, std::string* dsn);

// The same with a gate instead of a pause: every query of `table` after the
// first `letThrough` waits until OpenGate (or two minutes, so that nothing
// hangs for good), whatever the machine's speed.
std::string MakeGatedDatabase(PostgresServer& pg, const std::string& database, const std::string& table,
                              std::string* dsn, unsigned letThrough = 0);
std::string OpenGate(PostgresServer& pg, const std::string& database);
// Whether a query waits at the gate now (none leaves it before OpenGate), or
// nullopt when the server cannot be asked.
std::optional<bool> GateHoldsAQuery(const PostgresServer& pg, const std::string& database);

}  // namespace orvet::test
