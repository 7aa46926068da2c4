// What the polling of one database has seen, for the diagnostics an operator
// reads: the archive connection, when a pass last read every active channel,
// how long the last pass took and how often passes overran the period.
#pragma once

#include <cstdint>

#include "platform/filetime.h"
#include "platform/sync.h"
#include "platform/types.h"

enum class ArchiveConnection : DWORD {
    NotPolled = 0,  // no polling thread runs for the database
    Connected = 1,
    Down = 2,  // the last connection attempt or query failed
};

struct DBStatisticsValues {
    ArchiveConnection connection = ArchiveConnection::NotPolled;
    FILETIME lastGoodPoll{};  // UTC; zero before the first pass that read every channel
    DWORD passMs = 0;         // the last whole (not interrupted) pass
    std::uint64_t passes = 0;
    std::uint64_t overruns = 0;  // passes that took the whole period or longer
};

class DBStatistics {
public:
    DBStatistics() = default;
    DBStatistics(const DBStatistics&) = delete;
    DBStatistics& operator=(const DBStatistics&) = delete;

    void SetConnection(ArchiveConnection connection);
    // A whole pass ended at `now`; `allRead` when no query of it failed.
    // Returns true when this pass starts a run of overruns.
    [[nodiscard]] bool PassEnded(DWORD passMs, bool overran, bool allRead, const FILETIME& now);
    [[nodiscard]] DBStatisticsValues Get() const;

private:
    mutable CRITICAL_SECTION m_cs;
    DBStatisticsValues m_values;
    bool m_overrunning = false;
};
