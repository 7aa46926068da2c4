// What the database servers that tests start have in common: a start that
// says why it failed, one shared server a process, and a watchdog that cleans
// up after a test process that dies without doing so.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvet::test {

// The server once setUp(server) reported no problem; else null, with the
// problem in *whyNot.
template <typename Server, typename SetUp>
std::unique_ptr<Server> SetUpOrExplain(std::unique_ptr<Server> server, SetUp setUp, std::string* whyNot) {
    const std::string problem = setUp(*server);
    if (problem.empty()) return server;
    if (whyNot) *whyNot = problem;
    return nullptr;
}

// One Server::Start() for all tests of the process, at first use; null as for Start.
template <typename Server>
Server* SharedServer(std::string* whyNot) {
    static std::once_flag once;
    static std::unique_ptr<Server> shared;
    static std::string problem;
    std::call_once(once, [] { shared = Server::Start(&problem); });
    if (!shared && whyNot) *whyNot = problem;
    return shared.get();
}

// A shell script run once this process has gone: it waits on a pipe that only
// this process holds and runs at end of file. Arguments reach it as $1, $2, ...
// Destroying the watchdog (in the process that started it) runs it at once.
class ServerWatchdog {
public:
    ServerWatchdog() = default;
    ~ServerWatchdog();
    ServerWatchdog(const ServerWatchdog&) = delete;
    ServerWatchdog& operator=(const ServerWatchdog&) = delete;

    // False when no watchdog could be started.
    bool Start(const char* script, const std::vector<std::string>& arguments);
    // Runs the script now and waits for it.
    void Fire();

private:
    int m_pipe = -1;
    int m_pid = -1;
    int m_ownerPid = -1;
};

}  // namespace orvet::test
