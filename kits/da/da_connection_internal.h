/*
 * Gives the connection's sources the current UTC time as a FILETIME.
 */
#pragma once

#include "kits/da/da_connection.h"

namespace {

FILETIME Now() {
    FILETIME now;
    CoFileTimeNow(&now);
    return now;
}

}  // namespace
