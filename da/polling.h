// One polling pass, as the polling thread runs it: the latest archive row of
// every active channel of the database, stored in the channel's tags.
#pragma once

#include <vector>

#include "model/db_runtime.h"

class CurrentValueReader;

enum class PassEnd { Whole, Interrupted };

struct PassResult {
    PassEnd end = PassEnd::Whole;
    bool allRead = true;  // no connection or query failed
};

// Holds csTree for the pass; a DA call that wants the tree (bInterrupt) cuts
// it short after the query in progress.
PassResult RunPollingPass(CDBRuntime& rt, CurrentValueReader& reader,
                          const std::vector<ActiveChannel>& channels);
