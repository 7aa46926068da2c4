// The system's requests to end the process (SIGTERM, SIGINT) reach the program
// as a call on a thread of its own, never inside a signal handler; the signals
// that would kill it where an orderly path exists are set aside.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

// Keeps SIGTERM and SIGINT from every thread the calling thread starts after
// this, so that only the watch receives them. Call first thing in main.
void BlockTerminationSignals();
// SIGXFSZ ignored: a write beyond the file-size limit fails with EFBIG and the
// writer's own rollback runs.
void IgnoreFileSizeSignal();
// SIGHUP ignored: a service outlives the session that started it.
void IgnoreHangUp();

class TerminationWatch {
public:
    // Runs onRequest once, on the watch's thread, at the first SIGTERM or SIGINT.
    explicit TerminationWatch(std::function<void()> onRequest);
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    bool Requested() const { return m_requested.load(); }

private:
    void Watch();

    std::function<void()> m_onRequest;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_requested{false};
    std::thread m_thread;
};
