#include "tests/support/server_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvet::test {

bool ServerWatchdog::Start(const char* script, const std::vector<std::string>& arguments) {
    Fire();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                               const_cast<char*>("sh")};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(fds[0], STDIN_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv("/bin/sh", argv.data());
        _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return false;
    }
    m_pipe = fds[1];
    m_pid = pid;
    m_ownerPid = getpid();
    return true;
}

void ServerWatchdog::Fire() {
    if (m_pipe < 0) return;
    close(m_pipe);
    m_pipe = -1;
    // A forked child that ends must leave the parent's watchdog waiting.
    if (getpid() == m_ownerPid) {
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

ServerWatchdog::~ServerWatchdog() {
    Fire();
}

}  // namespace orvet::test
