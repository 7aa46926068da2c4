// A real child process for command-line tests: started with its own arguments,
// environment additions and working directory, waited for with a limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvet::test {

struct ExitStatus {
    bool exited = false;  // ended by itself (exit code valid)
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, when not exited
};

struct ChildOptions {
    // What the child reads from its standard input; without it, /dev/null.
    std::optional<std::string> standardInput;
    // Standard output to a file that StdoutText() reads; else /dev/null.
    bool captureStdout = false;
    // A listening socket handed over as socket activation does: descriptor 3,
    // with LISTEN_FDS=1 and LISTEN_PID the child's own; -1 for none.
    int activationSocket = -1;
    // A terminal's child side (PseudoTerminal::ChildSide) for standard input,
    // output and error, made the child's controlling terminal in a session of
    // its own; standardInput and captureStdout are then unused. -1 for none.
    int terminal = -1;
};

class ChildProcess {
public:
    // Starts argv[0] (no shell) with the current environment plus `environment`;
    // standard error goes to a file that StderrText() reads (standard output
    // too when the options ask).
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& environment = {},
                 const std::filesystem::path& workingDirectory = {}, const ChildOptions& options = {});
    ~ChildProcess();  // kills a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True when the child ended within the limit; status then holds how.
    bool WaitFor(std::chrono::milliseconds limit, ExitStatus* status = nullptr);
    bool Running();
    void Kill(int signal);
    std::string StderrText() const;
    std::string StdoutText() const;
    std::chrono::steady_clock::time_point StartTime() const { return m_started; }
    int Pid() const { return m_pid; }

private:
    int m_pid = -1;
    bool m_reaped = false;
    ExitStatus m_status;
    std::filesystem::path m_stderrFile;
    std::filesystem::path m_stdoutFile;
    std::filesystem::path m_stdinFile;
    std::chrono::steady_clock::time_point m_started;
};

}  // namespace orvet::test
