#include "platform/sqlite_library.h"

#include <dlfcn.h>

namespace {

constexpr int kConfigMemStatus = 9;  // SQLITE_CONFIG_MEMSTATUS

}  // namespace

void StopSqliteAllocationCount() {
    // Kept loaded: the driver loads the same library, and the setting lives in it.
    void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) return;
    using ConfigFunction = int (*)(int, ...);
    auto config = reinterpret_cast<ConfigFunction>(dlsym(library, "sqlite3_config"));
    // Refused (SQLITE_MISUSE) once SQLite has started: then it simply counts.
    if (config != nullptr) (void)config(kConfigMemStatus, 0);
}
