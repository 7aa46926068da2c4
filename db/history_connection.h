// The connections of one database's history reads, with the statements
// prepared on them. Reads of one database run side by side, each on a
// connection of its own; a connection goes back to the pool when its read
// ends, so a read of a thousand nodes logs in once, not once a node.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "db/archive_fetch.h"
#include "platform/mutex.h"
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

class HistoryConnectionPool {
public:
    // Connections kept open between reads; more reads at once open more, and
    // close them when they end.
    static constexpr std::size_t kKeptOpen = 4;

    // A connection lent to one read, back in the pool when the lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { GiveBack(); }

        explicit operator bool() const { return m_connection != nullptr; }
        HistoryConnection* operator->() const { return m_connection.get(); }
        HistoryConnection& operator*() const { return *m_connection; }
        // Closes the connection instead of giving it back: after an error it
        // may be broken.
        void Discard() { m_connection.reset(); }
        void GiveBack();

    private:
        friend class HistoryConnectionPool;
        Lease(HistoryConnectionPool* pool, std::unique_ptr<HistoryConnection> connection)
            : m_pool(pool), m_connection(std::move(connection)) {}
        HistoryConnectionPool* m_pool = nullptr;
        std::unique_ptr<HistoryConnection> m_connection;
    };

    HistoryConnectionPool() = default;
    HistoryConnectionPool(const HistoryConnectionPool&) = delete;
    HistoryConnectionPool& operator=(const HistoryConnectionPool&) = delete;

    // A kept connection not idle too long, else a new one, not yet opened.
    [[nodiscard]] Lease Borrow() EXCLUDES(m_mutex);
    [[nodiscard]] std::size_t KeptOpen() const EXCLUDES(m_mutex);

private:
    void Keep(std::unique_ptr<HistoryConnection> connection) EXCLUDES(m_mutex);

    mutable Mutex m_mutex;
    std::vector<std::unique_ptr<HistoryConnection>> m_kept GUARDED_BY(m_mutex);
};
