// A notice that waits for quiet: changes that come in a burst (a configuration
// load defines and withdraws many items) are delivered once, on a kit thread,
// after no change has come for the quiet period.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "kits/common/kit_worker.h"

class QuietNotice {
public:
    QuietNotice(KitWorker& worker, std::chrono::milliseconds quiet, std::function<void()> deliver);
    ~QuietNotice();
    QuietNotice(const QuietNotice&) = delete;
    QuietNotice& operator=(const QuietNotice&) = delete;

    // Any thread.
    void Changed();

private:
    struct State;
    static void Fire(const std::shared_ptr<State>& state);
    std::shared_ptr<State> m_state;
};

inline constexpr std::chrono::milliseconds kDefinitionsQuietPeriod{100};
