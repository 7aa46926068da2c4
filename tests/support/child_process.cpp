#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvet::test {

namespace {

std::filesystem::path NewChildFile(const char* suffix) {
    static std::atomic<int> counter = 0;
    return std::filesystem::temp_directory_path() /
           ("orvet-child-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + suffix);
}

std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void RedirectTo(const std::filesystem::path& path, int flags, int target) {
    const int fd = open(path.c_str(), flags, 0600);
    if (fd >= 0) dup2(fd, target);
}

// In the child after the fork: a session leader may take a terminal as its
// controlling one, which is what a program at a login has.
void AttachTerminal(int terminal) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    for (int target = 0; target <= 2; ++target) dup2(terminal, target);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& environment,
                           const std::filesystem::path& workingDirectory, const ChildOptions& options)
    : m_stderrFile(NewChildFile(".err")),
      m_stdoutFile(NewChildFile(".out")),
      m_stdinFile(NewChildFile(".in")),
      m_started(std::chrono::steady_clock::now()) {
    if (options.standardInput) {
        std::ofstream input(m_stdinFile, std::ios::binary);
        input << *options.standardInput;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (environment.count(name) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    // LISTEN_PID is the child's pid, known only after the fork: the entry is
    // made now with room for it and filled in the child without allocating.
    constexpr std::size_t kPidRoom = 24;
    std::size_t pidEntry = env.size();
    if (options.activationSocket >= 0) {
        env.push_back("LISTEN_FDS=1");
        pidEntry = env.size();
        env.push_back("LISTEN_PID=" + std::string(kPidRoom, '\0'));
    }

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    m_pid = fork();
    if (m_pid == 0) {
        if (options.terminal >= 0) {
            AttachTerminal(options.terminal);
        } else {
            RedirectTo(m_stderrFile, O_WRONLY | O_CREAT | O_TRUNC, 2);
            RedirectTo(options.captureStdout ? m_stdoutFile : std::filesystem::path("/dev/null"),
                       O_WRONLY | O_CREAT | O_TRUNC, 1);
            RedirectTo(options.standardInput ? m_stdinFile : std::filesystem::path("/dev/null"), O_RDONLY, 0);
        }
        if (options.activationSocket >= 0) {
            if (options.activationSocket != 3) {
                dup2(options.activationSocket, 3);
            } else {
                fcntl(3, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
            }
            char* digits = envp[pidEntry] + std::strlen("LISTEN_PID=");
            char reversed[kPidRoom] = {};
            int n = 0;
            for (pid_t pid = getpid(); pid > 0 && n < static_cast<int>(kPidRoom) - 1; pid /= 10)
                reversed[n++] = static_cast<char>('0' + pid % 10);
            for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
            digits[n] = 0;
        }
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        Kill(SIGKILL);
        WaitFor(std::chrono::seconds(10));
    }
    std::error_code ignored;
    for (const auto& file : {m_stderrFile, m_stdoutFile, m_stdinFile}) std::filesystem::remove(file, ignored);
}

bool ChildProcess::WaitFor(std::chrono::milliseconds limit, ExitStatus* status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_reaped) {
        int raw = 0;
        const pid_t done = waitpid(m_pid, &raw, WNOHANG);
        if (done == m_pid) {
            m_reaped = true;
            m_status.exited = WIFEXITED(raw);
            m_status.exitCode = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            m_status.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status != nullptr) *status = m_status;
    return true;
}

bool ChildProcess::Running() {
    return m_pid > 0 && !WaitFor(std::chrono::milliseconds(0));
}

void ChildProcess::Kill(int signal) {
    if (m_pid > 0 && !m_reaped) kill(m_pid, signal);
}

std::string ChildProcess::StderrText() const {
    return ReadWhole(m_stderrFile);
}

std::string ChildProcess::StdoutText() const {
    return ReadWhole(m_stdoutFile);
}

}  // namespace orvet::test
