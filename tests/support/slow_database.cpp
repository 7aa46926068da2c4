#include "tests/support/slow_database.h"

namespace orvet::test {

namespace {

// Replaces `table` by a view that evaluates `pause` once per query (a one-row
// subquery is evaluated once, whatever the rows) and registers a data source.
std::string MakeDatabaseWithPausedTable(PostgresServer& pg, const std::string& database,
                                        const std::string& table, const std::string& setup,
                                        const std::string& pause, std::string* dsn) {
    std::string problem = pg.CreateDatabase(database, pg.Login(), TelemetryFixtureScripts());
    if (!problem.empty()) return problem;
    const std::string data = table + "_DATA";
    problem = pg.RunSql(setup + "ALTER TABLE " + table + " RENAME TO " + data + ";\nCREATE VIEW " + table +
                            " AS SELECT t.* FROM " + data + " t, (SELECT " + pause +
                            ") AS pause;\nGRANT SELECT ON " + table + " TO " +
                            PostgresServer::QuoteIdentifier(pg.Login()) + ";",
                        database);
    if (!problem.empty()) return problem;
    *dsn = OdbcTestEnvironment::Instance().UniqueName("PgSlow");
    pg.RegisterDataSource(*dsn, database, kPostgresDriverName);
    return "";
}

}  // namespace

std::string MakeSlowDatabase(PostgresServer& pg, const std::string& database, const std::string& table,
                             double secondsPerQuery, std::string* dsn) {
    return MakeDatabaseWithPausedTable(pg, database, table, "",
                                       "pg_sleep(" + std::to_string(secondsPerQuery) + ")", dsn);
}

std::string MakeGatedDatabase(PostgresServer& pg, const std::string& database, const std::string& table,
                              std::string* dsn, unsigned letThrough) {
    // A volatile function sees other sessions' commits at each statement. The
    // sequence counts the queries that came to the gate, and another session
    // sees its count at once, outside any transaction.
    const std::string login = PostgresServer::QuoteIdentifier(pg.Login());
    const std::string gate =
        "CREATE TABLE TEST_GATE (OPENED BOOLEAN NOT NULL, LET_THROUGH BIGINT NOT NULL);\n"
        "INSERT INTO TEST_GATE VALUES (FALSE, " +
        std::to_string(letThrough) +
        ");\n"
        "GRANT SELECT ON TEST_GATE TO " +
        login +
        ";\n"
        "CREATE SEQUENCE TEST_GATE_ARRIVALS;\n"
        "GRANT USAGE ON SEQUENCE TEST_GATE_ARRIVALS TO " +
        login +
        ";\n"
        "CREATE FUNCTION WAIT_FOR_GATE() RETURNS void VOLATILE LANGUAGE plpgsql AS $$\n"
        "BEGIN\n"
        "  IF nextval('TEST_GATE_ARRIVALS') <= (SELECT LET_THROUGH FROM TEST_GATE) THEN RETURN; END IF;\n"
        "  FOR i IN 1..2400 LOOP\n"
        "    EXIT WHEN (SELECT OPENED FROM TEST_GATE);\n"
        "    PERFORM pg_sleep(0.05);\n"
        "  END LOOP;\n"
        "END $$;\n";
    return MakeDatabaseWithPausedTable(pg, database, table, gate, "WAIT_FOR_GATE()", dsn);
}

std::string OpenGate(PostgresServer& pg, const std::string& database) {
    return pg.RunSql("UPDATE TEST_GATE SET OPENED = TRUE;", database);
}

std::optional<bool> GateHoldsAQuery(const PostgresServer& pg, const std::string& database) {
    // Before the first arrival the sequence's last_value is its start, not yet called.
    const std::optional<std::string> holds = pg.QueryValue(
        "SELECT a.is_called AND a.last_value > g.LET_THROUGH AND NOT g.OPENED "
        "FROM TEST_GATE_ARRIVALS a, TEST_GATE g",
        database);
    if (!holds) return std::nullopt;
    return *holds == "t";
}

}  // namespace orvet::test
