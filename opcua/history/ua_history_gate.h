// The history work of the whole server: at most a few fetches run at once
// across all sessions, so that history keeps its share of the databases and
// threads and no more. Others wait their turn in arrival order for a bounded
// time; one that would wait longer, or finds the line already full, is turned
// away (the node gets BadResourceUnavailable and the client may ask again).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/mutex.h"

namespace opcua {

class HistoryWorkGate {
public:
    struct Limits {
        std::size_t running = 0;  // fetches at once
        std::size_t waiting = 0;  // the longest line
        std::chrono::milliseconds wait{0};
    };

    // The right to run one fetch, given back when it goes.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : m_gate(other.m_gate) { other.m_gate = nullptr; }
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { Release(); }

        explicit operator bool() const { return m_gate != nullptr; }
        void Release();

    private:
        friend class HistoryWorkGate;
        explicit Permit(HistoryWorkGate* gate) : m_gate(gate) {}
        HistoryWorkGate* m_gate = nullptr;
    };

    explicit HistoryWorkGate(Limits limits) : m_limits(limits) {}
    HistoryWorkGate(const HistoryWorkGate&) = delete;
    HistoryWorkGate& operator=(const HistoryWorkGate&) = delete;

    // A permit once this caller's turn has come; an empty one when the line is
    // full or the turn did not come within the limit.
    [[nodiscard]] Permit Enter() EXCLUDES(m_mutex);

    std::size_t Running() const EXCLUDES(m_mutex);
    std::size_t Waiting() const EXCLUDES(m_mutex);
    // Fetches turned away so far.
    std::uint64_t Refused() const EXCLUDES(m_mutex);

private:
    void Leave() EXCLUDES(m_mutex);
    bool MayRun(std::uint64_t ticket) const REQUIRES(m_mutex);
    // Waits on m_mutex (held on entry and on return) until the ticket may run
    // or the wait limit has passed.
    bool AwaitTurn(std::uint64_t ticket) REQUIRES(m_mutex);

    const Limits m_limits;
    mutable Mutex m_mutex;
    std::condition_variable_any m_turn;
    std::size_t m_running GUARDED_BY(m_mutex) = 0;
    std::deque<std::uint64_t> m_line GUARDED_BY(m_mutex);  // tickets, oldest first
    std::uint64_t m_nextTicket GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_refused GUARDED_BY(m_mutex) = 0;
};

}  // namespace opcua
