// What the kernel says a thread of this process is doing, for tests that must
// see a thread blocked before they go on.
#pragma once

#include <sys/types.h>

namespace orvet::test {

// Whether thread `tid` (gettid()) of this process sleeps in a futex wait: on a
// mutex or a condition variable.
bool SleepsInAFutexWait(pid_t tid);

}  // namespace orvet::test
