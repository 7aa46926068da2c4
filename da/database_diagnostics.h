// The model's side of the database diagnostics: every configured database with
// the statistics its polling keeps.
#pragma once

#include <vector>

#include "kits/da/da.h"

std::vector<DatabaseDiagnostics> CollectDatabaseDiagnostics();
