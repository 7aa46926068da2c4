/*
 * Plays the operator at a terminal for a child process under test. The constructor opens both
 * sides of the pseudo-terminal; Type writes keys to the operator's side, and ReadUntil gathers the
 * child's output from it in m_seen. m_matched moves past each text found, so successive waits
 * follow the order of the output.
 */
#include "tests/support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvet::test {

PseudoTerminal::PseudoTerminal() {
    if (openpty(&m_operator, &m_child, nullptr, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    // Other children must not hold either side: the operator's would keep the
    // terminal from hanging up, the child's would keep it open.
    fcntl(m_operator, F_SETFD, FD_CLOEXEC);
    fcntl(m_child, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
    close(m_operator);
    close(m_child);
}

bool PseudoTerminal::ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t found = std::string::npos;
    // Searches before reading, because an earlier read may already have brought this text. With
    // "login: " found at 10, m_matched becomes 17 and the next search starts there.
    while ((found = m_seen.find(text, m_matched)) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than one millisecond left counts as 0 and ends the wait.
        if (left.count() <= 0) return false;
        pollfd ready{m_operator, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char buffer[512];
        const ssize_t got = read(m_operator, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // hung up: EIO once no child holds its side
        m_seen.append(buffer, static_cast<std::size_t>(got));
    }
    m_matched = found + text.size();
    return true;
}

void PseudoTerminal::Type(const std::string& keys) {
    std::size_t sent = 0;
    while (sent < keys.size()) {
        // write may take just part of the keys, so the loop goes on from sent.
        const ssize_t wrote = write(m_operator, keys.data() + sent, keys.size() - sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) throw std::system_error(errno, std::generic_category(), "typing on the terminal");
        sent += static_cast<std::size_t>(wrote);
    }
}

}  // namespace orvet::test
