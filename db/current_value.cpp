#include "db/current_value.h"

#include "db/archive_rows.h"
#include "platform/odbc.h"

namespace {

// Standard SQL that SQLite, PostgreSQL and Firebird all accept: the MAX is
// answered from the end of the (NPOINT, CHAN, DDATE) index range, so the cost
// does not grow with the channel's rows. Rows of equal latest time: the first
// one read counts.
constexpr const WCHAR* kLatestRowSql =
    u"SELECT DDATE,VAL FROM OZARHIV WHERE NPOINT=? AND CHAN=? AND "
    u"DDATE=(SELECT MAX(DDATE) FROM OZARHIV WHERE NPOINT=? AND CHAN=?)";

constexpr std::size_t kTimeColumn = 0;
constexpr std::size_t kValueColumn = 1;

}  // namespace

CurrentValueReader::~CurrentValueReader() = default;

COdbcStatement& CurrentValueReader::Statement() {
    // Made once per connection: a reconnect has closed the previous one.
    if (!m_statement || !m_statement->IsOpen()) {
        m_statement.reset();
        m_statement.emplace(m_db, kLatestRowSql);
        m_columnsBound = false;
    }
    return *m_statement;
}

LatestRowResult CurrentValueReader::Read(DWORD pointId, DWORD channelId, LatestRow& row) {
    COdbcStatement& statement = Statement();
    const LONG point = static_cast<LONG>(pointId), channel = static_cast<LONG>(channelId);
    statement.SetLong(1, point);
    statement.SetLong(2, channel);
    statement.SetLong(3, point);
    statement.SetLong(4, channel);
    statement.Execute();
    if (!m_columnsBound) {
        statement.BindColumn(kTimeColumn, COdbcStatement::ColumnType::Timestamp);
        statement.BindColumn(kValueColumn, COdbcStatement::ColumnType::Double);
        m_columnsBound = true;
    }
    const std::size_t rows = statement.Fetch();
    LatestRowResult result = LatestRowResult::NoRow;
    if (rows != 0) {
        const bool readable = statement.StateOf(0) == COdbcStatement::RowState::Ok &&
                              !statement.IsNull(kTimeColumn, 0) && !statement.IsNull(kValueColumn, 0) &&
                              ArchiveTimeToFileTime(statement.TimestampAt(kTimeColumn, 0), row.time);
        if (readable) row.value = statement.DoubleAt(kValueColumn, 0);
        result = readable ? LatestRowResult::Row : LatestRowResult::Unreadable;
    }
    statement.CloseCursor();
    return result;
}
