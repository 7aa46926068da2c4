#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Echo off for as long as it lives, restored however the read ends.
class EchoOff {
public:
    EchoOff() {
        m_active = tcgetattr(STDIN_FILENO, &m_saved) == 0;
        if (!m_active) return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (m_active) tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios m_saved{};
    bool m_active = false;
};

bool ReadLine(std::string* line) {
    line->clear();
    int c = 0;
    bool any = false;
    while ((c = std::getchar()) != EOF) {
        any = true;
        if (c == '\n') break;
        line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

}  // namespace

bool ReadSecretLine(const char* prompt, std::string* line) {
    if (!isatty(STDIN_FILENO)) return ReadLine(line);
    // Echo goes off before the prompt shows: keys typed as soon as it is seen
    // are then neither shown nor dropped by the flush that turns echo off.
    EchoOff echoOff;
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    return ReadLine(line);
}
