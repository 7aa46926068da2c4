#include "model/db_statistics.h"

void DBStatistics::SetConnection(ArchiveConnection connection) {
    CriticalSectionLock lock(m_cs);
    m_values.connection = connection;
}

bool DBStatistics::PassEnded(DWORD passMs, bool overran, bool allRead, const FILETIME& now) {
    CriticalSectionLock lock(m_cs);
    m_values.passMs = passMs;
    ++m_values.passes;
    if (allRead) m_values.lastGoodPoll = now;
    if (overran) ++m_values.overruns;
    const bool started = overran && !m_overrunning;
    m_overrunning = overran;
    return started;
}

DBStatisticsValues DBStatistics::Get() const {
    CriticalSectionLock lock(m_cs);
    return m_values;
}
