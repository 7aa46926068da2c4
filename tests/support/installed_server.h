// orvet-opcserver installed as an operator would: a copy of the executable in
// a folder of its own, registered into a private registry store (so Orvet.cfg
// is looked for beside the copy), listening on a port of its own, started in
// main mode as a child process. Also what tests measure of such a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace orvet::test {

// Polls `condition` every 50 ms until it holds or `limit` has passed.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A free loopback port (bound for a moment and released).
std::uint16_t FreePort();

struct ServerDatabase {
    std::string dsn, login, password;
};

class InstalledServer {
public:
    // Installs and registers the server under a new folder named after `label`;
    // a failure is a fatal test failure (check HasFatalFailure()).
    explicit InstalledServer(const std::string& label);
    ~InstalledServer();
    InstalledServer(const InstalledServer&) = delete;
    InstalledServer& operator=(const InstalledServer&) = delete;

    // Writes Orvet.cfg beside the executable.
    void Configure(const std::vector<ServerDatabase>& databases);
    // Main mode, as COM would start it (or the mode the arguments ask for);
    // returns once the endpoint accepts connections.
    void Start(const std::vector<std::string>& arguments = {}, const ChildOptions& options = {});
    // The registry store's values (HKCR\\key\\name = text), as an operator sets them while it is stopped.
    void SetValue(const std::u16string& key, const std::u16string& name, const std::string& text);

    ChildProcess* Process() { return m_process.get(); }
    std::string Stderr() const { return m_process ? m_process->StderrText() : std::string(); }
    std::uint16_t Port() const { return m_port; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }
    const std::filesystem::path& Folder() const { return m_dir; }

private:
    void Install();

    std::filesystem::path m_dir;
    std::filesystem::path m_exe;
    std::uint16_t m_port = 0;
    std::map<std::string, std::string> m_env;
    std::unique_ptr<ChildProcess> m_process;
};

// What a process holds now: resident memory and open descriptors.
struct ProcessUsage {
    std::size_t residentKb = 0;
    std::size_t descriptors = 0;
};
ProcessUsage UsageOf(int pid);

}  // namespace orvet::test
