// The system's requests to end the real server: SIGTERM and SIGINT end main
// mode and configuration mode in order (clients see the shutdown in
// ServerStatus, their sessions close, the process exits normally) within the
// two seconds a service manager gives; SIGHUP leaves main mode running.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "opcua/address_space/ua_address_space.h"
#include "opcua/encoding/ua_status.h"
#include "tests/support/installed_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/raw_ua_client.h"

using namespace std::chrono_literals;
using orvet::test::ExitStatus;
using orvet::test::InstalledServer;
using orvet::test::RawUaClient;
using orvet::test::SqliteDataSource;
using orvet::test::WaitUntil;

namespace {

constexpr std::int64_t kStateShutdown = 4;

struct EndRequest {
    const char* name;
    std::vector<std::string> arguments;
    int signal;
};

void PrintTo(const EndRequest& r, std::ostream* out) {
    *out << r.name;
}

// The signals a process ignores, from /proc.
unsigned long long IgnoredSignals(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

bool Ignores(int pid, int signal) {
    return (IgnoredSignals(pid) >> (signal - 1)) & 1u;
}

class ServerProcess {
public:
    explicit ServerProcess(const std::string& label) : m_server(label) {
        if (::testing::Test::HasFatalFailure()) return;
        m_server.Configure({{m_db.Dsn(), "", ""}});
    }
    InstalledServer& Server() { return m_server; }
    // A client with an activated session.
    bool Connect(RawUaClient& c) {
        return c.Open(m_server.Port()) && c.CreateSession() == opcua::status::Good &&
               c.ActivateSession() == opcua::status::Good;
    }

private:
    SqliteDataSource m_db;
    InstalledServer m_server;
};

class EndRequestTest : public ::testing::TestWithParam<EndRequest> {};

// As systemd expects; a sanitizer build's exit (the leak check among it) takes longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kExitLimit{10'000};
#else
constexpr std::chrono::milliseconds kExitLimit{2'000};
#endif

TEST_P(EndRequestTest, ClientsSeeTheShutdownAndTheProcessExitsNormallyWithinTwoSeconds) {
    const EndRequest& request = GetParam();
    ServerProcess process(std::string("signals-") + request.name);
    ASSERT_FALSE(HasFatalFailure());
    process.Server().Start(request.arguments);
    ASSERT_FALSE(HasFatalFailure());
    RawUaClient client;
    ASSERT_TRUE(process.Connect(client));

    std::atomic<bool> sawShutdown{false};
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop) {
            opcua::DataValue v;
            if (client.Read(opcua::NodeId::Numeric(0, opcua::id::State), &v) != opcua::status::Good) return;
            if (opcua::ScalarAsInt(v.value.scalar) == kStateShutdown) sawShutdown = true;
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto sent = std::chrono::steady_clock::now();
    process.Server().Process()->Kill(request.signal);
    ExitStatus status;
    const bool ended = process.Server().Process()->WaitFor(kExitLimit, &status);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    stop = true;
    watcher.join();

    ASSERT_TRUE(ended) << "still running " << kExitLimit.count() << " ms after the signal\n"
                       << process.Server().Stderr();
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.exitCode, 0) << process.Server().Stderr();
    EXPECT_TRUE(sawShutdown) << "the client never saw State Shutdown";
    RecordProperty("seconds_to_exit", std::to_string(seconds));
}

INSTANTIATE_TEST_SUITE_P(Modes, EndRequestTest,
                         ::testing::Values(EndRequest{"MainModeSigterm", {}, SIGTERM},
                                           EndRequest{"MainModeSigint", {}, SIGINT},
                                           EndRequest{"ConfigurationModeSigterm", {"/Cfg"}, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerSignals, MainModeIgnoresHangUpAndTheFileSizeSignal) {
    ServerProcess process("signals-hangup");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    process.Server().Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const int pid = process.Server().Process()->Pid();
    RawUaClient client;
    ASSERT_TRUE(process.Connect(client));
    EXPECT_TRUE(Ignores(pid, SIGHUP));
    // A save past the file-size limit fails with EFBIG and rolls back instead of killing the process.
    EXPECT_TRUE(Ignores(pid, SIGXFSZ));
    // An ignored signal is dropped as it is sent: there is nothing to wait for.
    process.Server().Process()->Kill(SIGHUP);
    EXPECT_TRUE(process.Server().Process()->Running());
    EXPECT_EQ(client.Read(opcua::NodeId::Numeric(0, opcua::id::State)), opcua::status::Good);
}

}  // namespace
