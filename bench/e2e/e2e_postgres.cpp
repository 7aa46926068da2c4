// The end-to-end bench's PostgreSQL: a private server on a free loopback port,
// as the tests start theirs (tests/support/postgres_server.h), with one
// telemetry database per name given, each made from the schema fixture and
// then loaded with the bench's SQL. It runs until SIGTERM, SIGINT or the end
// of its standard input, and is stopped with its folder removed even when
// this process is killed.
//   e2e_postgres --databases NAME[,NAME...] --sql FILE
// Prints "READY <port> <login> <password>" once every database is loaded.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/e2e/e2e_support.h"
#include "tests/support/postgres_server.h"

namespace {

using namespace orvet::bench::e2e;
using orvet::test::FixturePath;
using orvet::test::PostgresServer;

std::vector<std::string> Names(const std::string& list) {
    std::vector<std::string> names;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        const bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") ==
                                                std::string::npos;
        if (!plain) throw std::runtime_error("database names are lower-case letters, digits and _: " + name);
        names.push_back(name);
    }
    return names;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Load(const PostgresServer& server, const std::string& database, const std::string& sql) {
    const std::string error = server.RunSql(sql, database);
    if (!error.empty()) throw std::runtime_error(database + ": " + error);
}

// Until a stop signal or the end of standard input (the bench gone).
void WaitForTheEnd() {
    std::thread([] {
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        g_stop = true;
    }).detach();
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) try {
    const Arguments arguments(argc, argv);
    StopOnSignals();
    const std::vector<std::string> databases = Names(arguments.Text("databases"));
    const std::string sql = ReadText(arguments.Text("sql"));
    PostgresServer::Options options;
    options.database = databases.front();
    options.scripts = {FixturePath("telemetry_schema.sql")};
    std::string whyNot;
    const std::unique_ptr<PostgresServer> server = PostgresServer::Start(options, &whyNot);
    if (!server) throw std::runtime_error("no PostgreSQL server: " + whyNot);
    for (std::size_t i = 1; i < databases.size(); ++i) {
        const std::string error = server->CreateDatabase(databases[i], server->Login(), options.scripts);
        if (!error.empty()) throw std::runtime_error(error);
    }
    for (const std::string& database : databases) Load(*server, database, sql);
    std::printf("READY %d %s %s\n", server->Port(), server->Login().c_str(), server->Password().c_str());
    std::fflush(stdout);
    WaitForTheEnd();
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_postgres: %s\n", e.what());
    return 1;
}
