/*
 * Lends database connections and takes them back for reuse. A lease owns its connection alone and
 * returns it only while its database is open; the lease points to its pool, so the pool must
 * outlive it.
 */
#include "db/history_connection.h"

#include <utility>

HistoryConnectionPool::Lease& HistoryConnectionPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes back first, or the move below would destroy it instead
        // of returning it.
        GiveBack();
        m_pool = std::exchange(other.m_pool, nullptr);
        m_connection = std::move(other.m_connection);
    }
    return *this;
}

void HistoryConnectionPool::Lease::GiveBack() {
    if (m_pool != nullptr && m_connection != nullptr && m_connection->Database().IsOpen())
        m_pool->Keep(std::move(m_connection));
    m_connection.reset();
    m_pool = nullptr;
}

HistoryConnectionPool::Lease HistoryConnectionPool::Borrow() {
    std::unique_ptr<HistoryConnection> connection;
    std::vector<std::unique_ptr<HistoryConnection>> stale;  // closed after the lock
    {
        MutexLock lock(m_mutex);
        // The most recently used first: it is the likeliest to be still alive.
        while (!m_kept.empty() && !connection) {
            std::unique_ptr<HistoryConnection> kept = std::move(m_kept.back());
            m_kept.pop_back();
            if (kept->IdleTooLong())
                stale.push_back(std::move(kept));
            else
                connection = std::move(kept);
        }
    }
    // The lease is never empty, but a new connection's database may still need opening.
    if (!connection) connection = std::make_unique<HistoryConnection>();
    return Lease(this, std::move(connection));
}

std::size_t HistoryConnectionPool::KeptOpen() const {
    MutexLock lock(m_mutex);
    return m_kept.size();
}

void HistoryConnectionPool::Keep(std::unique_ptr<HistoryConnection> connection) {
    MutexLock lock(m_mutex);
    // When the list is full, the connection is destroyed with the parameter, after the lock is
    // released.
    if (m_kept.size() < kKeptOpen) m_kept.push_back(std::move(connection));
}
