/*
 * Admits fetches up to a running limit and queues a bounded number of others by ticket. Enter
 * hands out a Permit, whose release calls Leave and frees the slot. Waiters are all woken together
 * and test MayRun for themselves, since just the front ticket may go.
 */
#include "opcua/history/ua_history_gate.h"

#include <algorithm>

namespace opcua {

HistoryWorkGate::Permit& HistoryWorkGate::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        Release();
        m_gate = other.m_gate;
        other.m_gate = nullptr;
    }
    return *this;
}

void HistoryWorkGate::Permit::Release() {
    if (m_gate) m_gate->Leave();
    m_gate = nullptr;
}

bool HistoryWorkGate::MayRun(std::uint64_t ticket) const {
    return m_running < m_limits.running && !m_line.empty() && m_line.front() == ticket;
}

HistoryWorkGate::Permit HistoryWorkGate::Enter() {
    MutexLock lock(m_mutex);
    // A free slot is not enough: while tickets wait, a newcomer joins behind them.
    if (m_line.empty() && m_running < m_limits.running) {
        ++m_running;
        return Permit(this);
    }
    if (m_line.size() >= m_limits.waiting) {
        ++m_refused;
        return {};
    }
    const std::uint64_t ticket = m_nextTicket++;
    m_line.push_back(ticket);
    const bool admitted = AwaitTurn(ticket);
    // Searched for because a ticket that timed out may stand anywhere in the line.
    m_line.erase(std::find(m_line.begin(), m_line.end(), ticket));
    if (!admitted) {
        ++m_refused;
        // The one behind may be first now.
        m_turn.notify_all();
        return {};
    }
    ++m_running;
    m_turn.notify_all();  // the next in line, if a slot is still free
    return Permit(this);
}

bool HistoryWorkGate::AwaitTurn(std::uint64_t ticket) {
    // One deadline for the whole wait, so wake-ups that admit others do not extend it; a turn
    // found at the timeout still counts.
    const auto deadline = std::chrono::steady_clock::now() + m_limits.wait;
    while (!MayRun(ticket))
        if (m_turn.wait_until(m_mutex, deadline) == std::cv_status::timeout) return MayRun(ticket);
    return true;
}

void HistoryWorkGate::Leave() {
    {
        MutexLock lock(m_mutex);
        --m_running;
    }
    m_turn.notify_all();
}

std::size_t HistoryWorkGate::Running() const {
    MutexLock lock(m_mutex);
    return m_running;
}

std::size_t HistoryWorkGate::Waiting() const {
    MutexLock lock(m_mutex);
    return m_line.size();
}

std::uint64_t HistoryWorkGate::Refused() const {
    MutexLock lock(m_mutex);
    return m_refused;
}

}  // namespace opcua
