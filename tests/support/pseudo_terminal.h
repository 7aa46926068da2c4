// A pseudo-terminal for a child that has to believe an operator sits at it:
// the child is given one side (ChildOptions::terminal), the test types on and
// reads from the other.
#pragma once

#include <chrono>
#include <string>

namespace orvet::test {

class PseudoTerminal {
public:
    PseudoTerminal();  // throws std::system_error when none can be opened
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The side a child takes as its standard input, output and error.
    int ChildSide() const { return m_child; }
    // Reads what the child writes until `text` has appeared after the text
    // last waited for, the limit has passed or the terminal hung up; true
    // when the text appeared.
    [[nodiscard]] bool ReadUntil(const std::string& text, std::chrono::milliseconds limit);
    // Everything read so far, as the terminal put it out.
    const std::string& Seen() const { return m_seen; }
    // Keys typed by the operator, sent as they are (so "\x04" is Ctrl-D).
    void Type(const std::string& keys);

private:
    int m_operator = -1;
    int m_child = -1;
    std::string m_seen;
    std::size_t m_matched = 0;  // where the last text waited for ended
};

}  // namespace orvet::test
