// The connection that the history reads of one database share, with the
// statements prepared on it. Reads of one database are serialised by its
// csHistory, which guards this too, so one connection serves them all: a read
// of a thousand nodes logs in once, not once a node.
#pragma once

#include <chrono>

#include "db/archive_fetch.h"
#include "platform/odbc.h"

class HistoryConnection {
public:
    // A connection unused this long is closed before the next read and opened
    // again, so that a read after a quiet spell never meets one the server has
    // dropped in the meantime.
    static constexpr std::chrono::seconds kIdleLimit{30};

    HistoryConnection() : m_fetcher(m_db) {}
    HistoryConnection(const HistoryConnection&) = delete;
    HistoryConnection& operator=(const HistoryConnection&) = delete;

    CDatabase& Database() { return m_db; }
    ArchiveFetcher& Fetcher() { return m_fetcher; }

    [[nodiscard]] bool IdleTooLong() const { return Clock::now() - m_lastUse > kIdleLimit; }
    void MarkUsed() { m_lastUse = Clock::now(); }

private:
    using Clock = std::chrono::steady_clock;
    CDatabase m_db;  // before the fetcher, whose statements it closes last
    ArchiveFetcher m_fetcher;
    Clock::time_point m_lastUse = Clock::now();
};
