// SQL_ATTR_QUERY_TIMEOUT: Firebird 3 has no statement timeout of its own, so a
// thread of the connection cancels the running call (fb_cancel_operation) when
// a statement's time is up.
#pragma once

#include <ibase.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace orvet::firebird {

class CancelTimer {
public:
    CancelTimer();
    ~CancelTimer();  // ends the thread
    CancelTimer(const CancelTimer&) = delete;
    CancelTimer& operator=(const CancelTimer&) = delete;

    // The attachment's call that follows is cancelled once `seconds` pass.
    void Arm(isc_db_handle db, std::chrono::seconds seconds);
    // Stops the clock; true when it had cancelled the call.
    bool Disarm();

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;  // guarded by m_mutex
    isc_db_handle m_db = 0;                                           // guarded by m_mutex
    bool m_fired = false;                                             // guarded by m_mutex
    bool m_stopping = false;                                          // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace orvet::firebird
