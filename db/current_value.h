// The current value of one archive channel: the latest OZARHIV row of a point
// and channel, found by the database through the (NPOINT, CHAN, DDATE) index.
#pragma once

#include <optional>

#include "platform/filetime.h"
#include "platform/odbc_statement.h"
#include "platform/types.h"

enum class LatestRowResult {
    Row,
    NoRow,       // the channel has no row with a time
    Unreadable,  // the latest row's DDATE is no time or its VAL no number
};

struct LatestRow {
    FILETIME time{};  // DDATE as local time, at the whole second
    double value = 0.0;
};

// Reads through one connection with one statement, prepared on the first read
// after each (re)connect, with bound parameters and bound columns. Database
// errors throw CDBException. Made after its database and destroyed before it.
class CurrentValueReader {
public:
    explicit CurrentValueReader(CDatabase& db) : m_db(db) {}
    ~CurrentValueReader();
    CurrentValueReader(const CurrentValueReader&) = delete;
    CurrentValueReader& operator=(const CurrentValueReader&) = delete;

    CDatabase& Database() { return m_db; }
    // The database must be open.
    [[nodiscard]] LatestRowResult Read(DWORD pointId, DWORD channelId, LatestRow& row);

private:
    COdbcStatement& Statement();

    CDatabase& m_db;
    std::optional<COdbcStatement> m_statement;
    bool m_columnsBound = false;
};
