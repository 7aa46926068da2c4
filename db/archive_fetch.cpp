#include "db/archive_fetch.h"

#include <algorithm>

#include "db/archive_rows.h"
#include "platform/odbc_statement.h"

namespace {

// Rows per block of the range fetch.
constexpr std::size_t kRowsPerFetch = 512;
constexpr std::uint64_t kSecond = kFileTimeTicksPerSecond;

// The conditions of the range query: with or without each side.
constexpr const WCHAR* kRangeConditions[] = {
    u" FROM HARHIV WHERE NPOINT=? AND CHAN=?",
    u" FROM HARHIV WHERE NPOINT=? AND CHAN=? AND DDATE>?",
    u" FROM HARHIV WHERE NPOINT=? AND CHAN=? AND DDATE<?",
    u" FROM HARHIV WHERE NPOINT=? AND CHAN=? AND DDATE>? AND DDATE<?",
};
constexpr const WCHAR* kRangeOrders[] = {u"", u" ORDER BY DDATE", u" ORDER BY DDATE DESC"};
constexpr const WCHAR* kBeforeSql = u"SELECT MAX(DDATE) FROM HARHIV WHERE NPOINT=? AND CHAN=? AND DDATE<?";
constexpr const WCHAR* kAfterSql = u"SELECT MIN(DDATE) FROM HARHIV WHERE NPOINT=? AND CHAN=? AND DDATE>=?";
// Both in one round trip, told apart by EDGE rather than by the order of the rows.
constexpr const WCHAR* kBothEdgesSql =
    u"SELECT 0 AS EDGE,MAX(DDATE) AS DDATE FROM HARHIV WHERE NPOINT=? AND CHAN=? AND DDATE<? "
    u"UNION ALL SELECT 1 AS EDGE,MIN(DDATE) AS DDATE FROM HARHIV WHERE NPOINT=? AND CHAN=? AND DDATE>=?";

std::uint64_t WholeSecondsDown(const FILETIME& t) {
    return FileTimeToTicks(t) / kSecond * kSecond;
}
std::uint64_t WholeSecondsUp(const FILETIME& t) {
    return (FileTimeToTicks(t) + kSecond - 1) / kSecond * kSecond;
}

// A time as a DDATE parameter. SQLite keeps DDATE as text and compares it as
// text, which orders times only for four-digit years; outside them a side is
// left open, which fetches more but never less.
std::optional<TIMESTAMP_STRUCT> AsTimestamp(std::uint64_t ticks) {
    SYSTEMTIME st;
    const FILETIME ft = TicksToFileTime(ticks);
    if (!FileTimeToSystemTime(&ft, &st) || st.wYear < 1000 || st.wYear > 9999) return std::nullopt;
    return TIMESTAMP_STRUCT{
        static_cast<SHORT>(st.wYear), st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, 0};
}

}  // namespace

// Why the margins: a bound DDATE parameter may reach SQLite as text with or
// without a fraction ("10:00:00" sorts before "10:00:00.000"), so a condition
// is only trusted to a whole second. "DDATE > T-1s" takes in every row of
// second T and later; "DDATE < T+2s" every row of second T+1 and earlier.

ArchiveFetcher::ArchiveFetcher(CDatabase& db) : m_db(db) {}

ArchiveFetcher::~ArchiveFetcher() = default;

COdbcStatement& ArchiveFetcher::RangeStatement(bool lower, bool upper,
                                               const std::optional<FetchLimit>& limit) {
    const std::size_t sides = (lower ? 1u : 0u) | (upper ? 2u : 0u);
    const std::size_t order = !limit ? 0 : limit->newestFirst ? 2 : 1;
    auto& statement = m_ranges[order * kSides + sides];
    if (!statement) {
        const std::u16string sql =
            std::u16string(u"SELECT DDATE,VAL") + kRangeConditions[sides] + kRangeOrders[order];
        statement = std::make_unique<COdbcStatement>(m_db, sql.c_str(), kRowsPerFetch);
    }
    return *statement;
}

COdbcStatement& ArchiveFetcher::CountStatement(bool lower, bool upper) {
    const std::size_t sides = (lower ? 1u : 0u) | (upper ? 2u : 0u);
    auto& statement = m_counts[sides];
    if (!statement) {
        const std::u16string sql = std::u16string(u"SELECT COUNT(*) AS N") + kRangeConditions[sides];
        statement = std::make_unique<COdbcStatement>(m_db, sql.c_str());
    }
    return *statement;
}

COdbcStatement& ArchiveFetcher::EdgeStatement(std::optional<Edge> edge) {
    auto& statement = m_edges[!edge ? 2 : *edge == Edge::Before ? 0 : 1];
    const WCHAR* sql = !edge ? kBothEdgesSql : *edge == Edge::Before ? kBeforeSql : kAfterSql;
    if (!statement) statement = std::make_unique<COdbcStatement>(m_db, sql, 2);
    return *statement;
}

// The latest DDATE before one whole-second time and the earliest at or after
// another, as their whole seconds; nothing on a side not asked, with no row,
// or with no valid time. One query whichever sides are asked.
ArchiveFetcher::Edges ArchiveFetcher::EdgeTimes(LONG pointId, LONG channelId, std::optional<FILETIME> before,
                                                std::optional<FILETIME> atOrAfter) {
    const auto beforeLimit = before ? AsTimestamp(FileTimeToTicks(*before)) : std::nullopt;
    const auto afterLimit = atOrAfter ? AsTimestamp(FileTimeToTicks(*atOrAfter)) : std::nullopt;
    if (!beforeLimit && !afterLimit) return {};
    const bool both = beforeLimit && afterLimit;
    COdbcStatement& st =
        EdgeStatement(both ? std::nullopt : std::optional(beforeLimit ? Edge::Before : Edge::After));
    std::size_t next = 1;
    for (const auto& limit : {beforeLimit, afterLimit}) {
        if (!limit) continue;
        st.SetLong(next++, pointId);
        st.SetLong(next++, channelId);
        st.SetTimestamp(next++, *limit);
    }
    st.Execute();
    const std::size_t time = both ? st.FindColumn(u"DDATE") : 0;
    st.BindColumn(time, COdbcStatement::ColumnType::Timestamp);
    const std::size_t edge = both ? st.FindColumn(u"EDGE") : 0;
    if (both) st.BindColumn(edge, COdbcStatement::ColumnType::Long);
    Edges edges;
    edges.searchedBefore = beforeLimit.has_value();
    edges.searchedAfter = afterLimit.has_value();
    for (std::size_t rows = st.Fetch(); rows != 0; rows = st.Fetch()) {
        for (std::size_t row = 0; row < rows; ++row) {
            if (st.StateOf(row) != COdbcStatement::RowState::Ok || st.IsNull(time, row)) continue;
            const bool isBefore = both ? st.LongAt(edge, row) == 0 : beforeLimit.has_value();
            FILETIME found;
            if (ArchiveTimeToFileTime(st.TimestampAt(time, row), found))
                (isBefore ? edges.before : edges.after) = found;
        }
    }
    st.CloseCursor();
    return edges;
}

namespace {

void SetRange(COdbcStatement& st, LONG pointId, LONG channelId, const std::optional<TIMESTAMP_STRUCT>& lower,
              const std::optional<TIMESTAMP_STRUCT>& upper) {
    st.SetLong(1, pointId);
    st.SetLong(2, channelId);
    std::size_t next = 3;
    if (lower) st.SetTimestamp(next++, *lower);
    if (upper) st.SetTimestamp(next++, *upper);
}

// Appends the samples of an executed range query; with a limit, stops once it
// has that many and the rest of the last one's second (*stoppedEarly).
ArchiveFetchResult ReadSamples(COdbcStatement& st, std::size_t time, std::size_t value, std::size_t limit,
                               std::vector<ArchiveSample>& samples, bool* stoppedEarly) {
    std::size_t taken = 0;
    for (std::size_t rows = st.Fetch(); rows != 0; rows = st.Fetch()) {
        for (std::size_t row = 0; row < rows; ++row) {
            if (st.StateOf(row) != COdbcStatement::RowState::Ok) return ArchiveFetchResult::BadTime;
            if (st.IsNull(time, row) || st.IsNull(value, row)) continue;
            ArchiveSample sample;
            if (!ArchiveTimeToFileTime(st.TimestampAt(time, row), sample.time))
                return ArchiveFetchResult::BadTime;
            sample.value = st.DoubleAt(value, row);
            if (limit != 0 && taken >= limit && !(sample.time == samples.back().time)) {
                *stoppedEarly = true;
                return ArchiveFetchResult::Ok;
            }
            samples.push_back(sample);
            ++taken;
        }
    }
    return ArchiveFetchResult::Ok;
}

}  // namespace

ArchiveFetchResult ArchiveFetcher::Fetch(LONG pointId, LONG channelId, const ArchiveWindow& window,
                                         std::vector<ArchiveSample>& samples,
                                         const std::optional<FetchLimit>& limit,
                                         std::optional<FetchExtent>* extent) {
    if (extent != nullptr) extent->reset();
    // The whole seconds that must be fetched complete: first..last.
    std::optional<std::uint64_t> first, last;
    std::optional<FILETIME> before, atOrAfter;
    if (window.from) {
        // Samples from the start on, and every row of the latest second before it.
        const std::uint64_t start = WholeSecondsUp(*window.from);
        first = start >= kSecond ? start - kSecond : 0;
        // Rows before start-1s, found by "DDATE < start-1s"; the row found may
        // be of second start-1 itself, which the range takes in anyway.
        before = TicksToFileTime(*first);
    }
    if (window.to) {
        const std::uint64_t end = WholeSecondsDown(*window.to);
        last = end + kSecond;
        atOrAfter = TicksToFileTime(end + 2 * kSecond);
    }
    // A limited fetch leaves the bounding samples to a fetch of the whole
    // window, when a search of the read reaches them.
    Edges edges;
    if (!limit || limit->withEdges) {
        edges = EdgeTimes(pointId, channelId, before, atOrAfter);
        if (edges.before) first = std::min(*first, WholeSecondsDown(*edges.before));
        if (edges.after) last = std::max(*last, WholeSecondsDown(*edges.after));
    }
    const auto lower = first && *first >= kSecond ? AsTimestamp(*first - kSecond) : std::nullopt;
    const auto upper = last ? AsTimestamp(*last + 2 * kSecond) : std::nullopt;

    COdbcStatement& st = RangeStatement(lower.has_value(), upper.has_value(), limit);
    SetRange(st, pointId, channelId, lower, upper);
    st.Execute();
    const std::size_t time = st.FindColumn(u"DDATE");
    const std::size_t value = st.FindColumn(u"VAL");
    st.BindColumn(time, COdbcStatement::ColumnType::Timestamp);
    st.BindColumn(value, COdbcStatement::ColumnType::Double);
    const std::size_t firstNew = samples.size();
    bool stoppedEarly = false;
    const ArchiveFetchResult result =
        ReadSamples(st, time, value, limit ? limit->samples : 0, samples, &stoppedEarly);
    st.CloseCursor();
    if (limit && extent != nullptr) {
        // A side with no sample beyond the window holds everything there.
        FetchExtent held;
        if (first && !(edges.searchedBefore && !edges.before)) held.from = TicksToFileTime(*first);
        if (last && !(edges.searchedAfter && !edges.after)) held.to = TicksToFileTime(*last);
        if (stoppedEarly) {
            (limit->newestFirst ? held.from : held.to) = samples.back().time;
            held.cut = true;
            held.rowsInRange = CountRows(pointId, channelId, lower, upper);
        }
        *extent = held;
    }
    if (!limit || !limit->newestFirst || result != ArchiveFetchResult::Ok) return result;
    // Newest first, the rows came in the reverse of the ascending order, which
    // the cache keeps. Rows of one second are in the order of the database's
    // descending read, which is not the reverse of its ascending one everywhere:
    // then the same rows are read again, in ascending order.
    const auto block = samples.begin() + static_cast<std::ptrdiff_t>(firstNew);
    if (std::adjacent_find(block, samples.end(), [](const ArchiveSample& a, const ArchiveSample& b) {
            return a.time == b.time;
        }) == samples.end()) {
        std::reverse(block, samples.end());
        return result;
    }
    const auto from = stoppedEarly ? AsTimestamp(FileTimeToTicks(samples.back().time) - kSecond) : lower;
    samples.resize(firstNew);
    COdbcStatement& again = RangeStatement(from.has_value(), upper.has_value(), FetchLimit{});
    SetRange(again, pointId, channelId, from, upper);
    again.Execute();
    again.BindColumn(time, COdbcStatement::ColumnType::Timestamp);
    again.BindColumn(value, COdbcStatement::ColumnType::Double);
    const ArchiveFetchResult reread = ReadSamples(again, time, value, 0, samples, &stoppedEarly);
    again.CloseCursor();
    return reread;
}

std::uint64_t ArchiveFetcher::CountRows(LONG pointId, LONG channelId,
                                        const std::optional<TIMESTAMP_STRUCT>& lower,
                                        const std::optional<TIMESTAMP_STRUCT>& upper) {
    COdbcStatement& st = CountStatement(lower.has_value(), upper.has_value());
    SetRange(st, pointId, channelId, lower, upper);
    st.Execute();
    st.BindColumn(0, COdbcStatement::ColumnType::Double);
    std::uint64_t count = 0;
    if (st.Fetch() == 1 && st.StateOf(0) == COdbcStatement::RowState::Ok && !st.IsNull(0, 0))
        count = static_cast<std::uint64_t>(st.DoubleAt(0, 0));
    st.CloseCursor();
    return count;
}
