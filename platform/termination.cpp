#include "platform/termination.h"

#include <signal.h>
#include <time.h>

namespace {

constexpr long kPollNanoseconds = 100'000'000;

sigset_t TerminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void BlockTerminationSignals() {
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreFileSizeSignal() {
    signal(SIGXFSZ, SIG_IGN);
}

void IgnoreHangUp() {
    signal(SIGHUP, SIG_IGN);
}

TerminationWatch::TerminationWatch(std::function<void()> onRequest)
    : m_onRequest(std::move(onRequest)), m_thread([this] { Watch(); }) {}

TerminationWatch::~TerminationWatch() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void TerminationWatch::Watch() {
    const sigset_t set = TerminationSet();
    const timespec wait{0, kPollNanoseconds};
    while (!m_stop) {
        if (sigtimedwait(&set, nullptr, &wait) < 0) continue;  // timeout or EINTR
        if (!m_requested.exchange(true) && m_onRequest) m_onRequest();
    }
}
