// The value of a database diagnostics variable, as the DA side reports its
// database at the moment of the read.
#pragma once

#include <string>
#include <vector>

#include "opcua/address_space/ua_address_space.h"

namespace opcua {

// BadNoData as a null variant when the database is no longer configured.
Variant DatabaseStatusValue(const Node& node);
// The names the address space gives diagnostics objects: the configured databases.
std::vector<std::u16string> DiagnosedDatabases();

}  // namespace opcua
