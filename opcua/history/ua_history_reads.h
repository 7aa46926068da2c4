// Layer opcua/history: the history service: raw, at-time and processed reads and continuation points.
//
// History reads in UA terms over the HDA kit's client interface: raw reads
// (both directions, bounds, paged), values at given times (stepped, as the
// archive's samples hold until the next one) and the Count aggregate over
// processing intervals. Each call into the kit is one history read of the
// item, bracketed by the kit (BeginItemRead ... EndItemRead).
//
// A read that does not finish in one page keeps its cursor: where it stands,
// and for raw reads a bounded block of values already fetched (each read
// through the kit goes on from the continuation time and fetches about one
// block of the archive). Blocks, and the requested times at-time reads keep,
// draw on a budget shared by all cursors of a server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kits/hda/hda.h"
#include "opcua/encoding/ua_history_codec.h"
#include "opcua/encoding/ua_limits.h"
#include "opcua/server/ua_budget.h"

namespace opcua {

// The values all cursors of one server may hold ahead, each block at most
// `blockValues`; a requested time counts as a value.
class HistoryBudget {
public:
    explicit HistoryBudget(std::size_t capacity, std::size_t blockValues = kHistoryBlockValues)
        : m_values(capacity), m_blockValues(blockValues) {}
    std::size_t BlockValues() const { return m_blockValues; }
    std::size_t Held() const { return m_values.Used(); }
    BudgetShare Share() { return BudgetShare(&m_values); }

private:
    ResourceBudget m_values;
    const std::size_t m_blockValues;
};

// What an HDA result code means for the node being read.
StatusCode HistoryStatusOf(HRESULT hr);

// ---- raw reads

// A raw read as the details ask for it: where it begins (always included), in
// which direction, and where it stops (excluded, or included for a read of one
// instant; none: the read stops after numValuesPerNode values).
struct RawReadPlan {
    bool forward = true;
    DateTime begin = 0;
    std::optional<DateTime> finish;
    bool finishIncluded = false;
    std::uint32_t numValuesPerNode = 0;  // 0: no limit
    bool returnBounds = false;
};

// Nothing when the details do not make a read (at least two of start, end and
// numValuesPerNode are needed).
std::optional<RawReadPlan> RawReadPlanOf(const ReadRawModifiedDetails& details);

class RawCursor {
public:
    explicit RawCursor(HistoryBudget& budget)
        : m_blockValues(budget.BlockValues()), m_share(budget.Share()) {}

    bool Done() const { return m_finished && m_next == m_block.size(); }
    std::size_t Held() const { return m_block.size() - m_next; }

private:
    friend StatusCode ReadRawPage(HDAClient&, DWORD, const RawReadPlan&, RawCursor&, std::uint32_t,
                                  std::vector<HistoryValue>&);
    struct Entry {
        HistoryValue value;
        bool raw = false;  // a sample, not a bound
    };
    StatusCode Fill(HDAClient& hda, DWORD hItem, const RawReadPlan& plan, std::uint32_t wanted);
    void Deliver(const Entry& entry, std::vector<HistoryValue>& out);
    void ReleaseBlock();

    bool m_started = false;   // past the start bound
    bool m_finished = false;  // the block runs to the end of the read
    bool m_haveLast = false;
    std::uint32_t m_atLast = 0;  // samples at m_last delivered so far
    DateTime m_last = 0;         // the time of the last sample delivered
    std::uint32_t m_blockValues = 0;
    std::uint32_t m_next = 0;  // in m_block
    std::vector<Entry> m_block;
    BudgetShare m_share;  // of the budget, for the block
};

// The next page of a raw read, at most `limit` values (bounds count): Good, or
// the status of a failed read through the kit.
StatusCode ReadRawPage(HDAClient& hda, DWORD hItem, const RawReadPlan& plan, RawCursor& cursor,
                       std::uint32_t limit, std::vector<HistoryValue>& out);

// ---- values at given times

// The times of one at-time request, shared by the reads of its nodes. Once a
// continuation point keeps them they hold their count of the history budget,
// until the last read that needs them is through.
struct AtTimeTimes {
    std::vector<DateTime> times;
    BudgetShare share;
};

struct AtTimeCursor {
    std::shared_ptr<AtTimeTimes> times;
    std::size_t next = 0;
    bool Done() const { return next >= times->times.size(); }
};

// One value per requested time, in request order: the sample at that time
// (raw); else the sample before it (stepped interpolation: Good, or
// Uncertain_DataSubNormal after the archive's last sample); none before it:
// Bad_NoData.
StatusCode ReadAtTimePage(HDAClient& hda, DWORD hItem, AtTimeCursor& cursor, std::uint32_t limit,
                          std::vector<HistoryValue>& out);

// ---- the Count aggregate

struct ProcessedPlan {
    bool forward = true;
    DateTime start = 0;
    DateTime end = 0;
    std::uint64_t step = 0;       // ticks of one interval; the whole range when none was asked for
    bool stepAsked = false;       // a processing interval was given (a shorter last one is partial)
    std::uint64_t intervals = 0;  // laid out from start towards end
    DWORD aggregate = 0;          // the HDA aggregate id
};

// Nothing (with the status to give) when the details make no processed read.
std::optional<ProcessedPlan> ProcessedPlanOf(const ReadProcessedDetails& details, DWORD aggregate,
                                             StatusCode* why);

struct ProcessedCursor {
    std::uint64_t next = 0;  // the next interval
    // The item's first and last sample, once an empty interval needed them:
    // empty intervals before the first and after the last are Bad_NoData.
    bool extentKnown = false;
    std::optional<DateTime> first;
    std::optional<DateTime> last;
    bool Done(const ProcessedPlan& plan) const { return next >= plan.intervals; }
};

StatusCode ReadProcessedPage(HDAClient& hda, DWORD hItem, const ProcessedPlan& plan, ProcessedCursor& cursor,
                             std::uint32_t limit, std::vector<HistoryValue>& out);

}  // namespace opcua
