/*
 * Keeps at most one task posted on the worker: Changed stamps the time of the latest change, and
 * Fire posts itself again until that stamp is old enough. The task shares ownership of the state,
 * so one that runs after the notice is destroyed finds cancelled set and stops.
 */
#include "kits/common/quiet_notice.h"

#include "platform/mutex.h"

struct QuietNotice::State {
    KitWorker* worker;
    std::chrono::milliseconds quiet;
    std::function<void()> deliver;
    Mutex mutex;
    KitWorker::Clock::time_point lastChange GUARDED_BY(mutex);
    bool scheduled GUARDED_BY(mutex) = false;
    bool cancelled GUARDED_BY(mutex) = false;
};

QuietNotice::QuietNotice(KitWorker& worker, std::chrono::milliseconds quiet, std::function<void()> deliver)
    : m_state(std::make_shared<State>()) {
    m_state->worker = &worker;
    m_state->quiet = quiet;
    m_state->deliver = std::move(deliver);
}

QuietNotice::~QuietNotice() {
    MutexLock lock(m_state->mutex);
    m_state->cancelled = true;
}

void QuietNotice::Changed() {
    MutexLock lock(m_state->mutex);
    if (m_state->cancelled) return;
    m_state->lastChange = KitWorker::Clock::now();
    if (m_state->scheduled) return;
    m_state->scheduled = true;
    std::shared_ptr<State> state = m_state;
    if (!m_state->worker->PostAt(m_state->lastChange + m_state->quiet, [state] { Fire(state); }))
        m_state->scheduled = false;
}

void QuietNotice::Fire(const std::shared_ptr<State>& state) {
    {
        MutexLock lock(state->mutex);
        if (state->cancelled) return;
        const auto due = state->lastChange + state->quiet;
        // With a quiet period of 100 ms, changes at 0 and 60 leave one task due at 100, which
        // finds 160 due and posts again.
        if (KitWorker::Clock::now() < due) {
            if (!state->worker->PostAt(due, [state] { Fire(state); })) state->scheduled = false;
            return;
        }
        state->scheduled = false;
    }
    // Runs unlocked, so deliver may itself call Changed.
    state->deliver();
}
