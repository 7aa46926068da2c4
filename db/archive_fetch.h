// The history rows of one channel that a read can need, fetched from HARHIV on
// one connection through statements prepared once for it.
//
// A window from..to (local archive time; either side may be open) fetches every
// sample whose whole-second time lies in it, and (unless the fetch is limited)
// every row of the nearest sample time before from and after to, which the
// bound searches of the read look for. The fetch may hold a few rows more near the edges; the cache's
// lookups are exact, so more rows never change a result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/records.h"
#include "platform/filetime.h"
#include "platform/odbc.h"

class CDatabase;
class COdbcStatement;

struct ArchiveWindow {
    std::optional<FILETIME> from;
    std::optional<FILETIME> to;
};

// A fetch that may stop early: its rows in time order, oldest or newest first,
// ending after `samples` samples and the rest of the last one's whole second.
struct FetchLimit {
    bool newestFirst = false;
    std::size_t samples = 0;
    bool withEdges = false;  // the samples next to the window too
};

// What a limited fetch holds: every sample of the whole seconds from..to (a
// side without a time: everything on that side). It stopped early (cut) on
// the side away from where it started.
struct FetchExtent {
    std::optional<FILETIME> from, to;
    bool cut = false;
    // The rows of the whole range when cut, fetched or not: at least its samples.
    std::uint64_t rowsInRange = 0;
};

enum class ArchiveFetchResult {
    Ok,
    BadTime,  // a row's DDATE was no valid time: the rows before it were kept
};

class ArchiveFetcher {
public:
    explicit ArchiveFetcher(CDatabase& db);
    ~ArchiveFetcher();
    ArchiveFetcher(const ArchiveFetcher&) = delete;
    ArchiveFetcher& operator=(const ArchiveFetcher&) = delete;

    // Appends the window's samples of the channel, in the order the rows come.
    // Rows with a NULL DDATE or VAL are no samples. A limited fetch takes them
    // in time order from the limit's side (with the samples next to the window
    // only when asked) and says what it holds in *extent. Throws
    // CDBException when the database fails; what was appended then stays for
    // the caller to drop.
    [[nodiscard]] ArchiveFetchResult Fetch(LONG pointId, LONG channelId, const ArchiveWindow& window,
                                           std::vector<ArchiveSample>& samples,
                                           const std::optional<FetchLimit>& limit = std::nullopt,
                                           std::optional<FetchExtent>* extent = nullptr);

private:
    // The range query in its four forms (with or without each side), each in
    // no order, oldest first and newest first; and the count of each form.
    static constexpr std::size_t kSides = 4;
    static constexpr std::size_t kRangeForms = kSides * 3;
    enum class Edge { Before, After };

    struct Edges {
        std::optional<FILETIME> before, after;
        bool searchedBefore = false, searchedAfter = false;  // none found is an answer then
    };

    COdbcStatement& RangeStatement(bool lower, bool upper, const std::optional<FetchLimit>& limit);
    COdbcStatement& CountStatement(bool lower, bool upper);
    // One side's statement, or both sides' when none is named.
    COdbcStatement& EdgeStatement(std::optional<Edge> edge);
    Edges EdgeTimes(LONG pointId, LONG channelId, std::optional<FILETIME> before,
                    std::optional<FILETIME> atOrAfter);

    // The rows of a range, fetched or not.
    std::uint64_t CountRows(LONG pointId, LONG channelId, const std::optional<TIMESTAMP_STRUCT>& lower,
                            const std::optional<TIMESTAMP_STRUCT>& upper);

    CDatabase& m_db;
    std::array<std::unique_ptr<COdbcStatement>, kRangeForms> m_ranges;
    std::array<std::unique_ptr<COdbcStatement>, kSides> m_counts;
    std::array<std::unique_ptr<COdbcStatement>, 3> m_edges;
};
