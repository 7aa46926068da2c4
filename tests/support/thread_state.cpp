#include "tests/support/thread_state.h"

#include <sys/syscall.h>

#include <fstream>
#include <string>

namespace orvet::test {

bool SleepsInAFutexWait(pid_t tid) {
    // The first field is the number of the system call the thread is blocked in.
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (call >> number) && number == SYS_futex;
}

}  // namespace orvet::test
