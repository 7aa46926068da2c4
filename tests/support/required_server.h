#pragma once

// A database server that cannot be started skips its tests on a developer's
// machine; the test command sets ORVET_REQUIRE_SERVERS=1, where the same is a
// failure, so that a broken server harness cannot pass as skipped tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace orvet::test {

inline bool ServersRequired() {
    const char* required = std::getenv("ORVET_REQUIRE_SERVERS");
    return required != nullptr && std::strcmp(required, "1") == 0;
}

}  // namespace orvet::test

#define ORVET_SKIP_WITHOUT_SERVER(server, why)                                     \
    do {                                                                           \
        if (::orvet::test::ServersRequired())                                      \
            FAIL() << "no " server " server can be started here: " << (why);       \
        else                                                                       \
            GTEST_SKIP() << "no " server " server can be started here: " << (why); \
    } while (0)
