// A session's history reads that go on in a later HistoryRead. A read that did
// not fit is kept as little as it needs to go on: the item's handle, the kind
// of read with its cursor, and nothing fetched unless its block holds some
// (bounded by the server's history budget). So a read of a thousand nodes can
// leave a point for each node it did not finish, and all sessions together hold
// at most kMaxSessions * kMaxHistoryContinuationPoints of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "opcua/encoding/ua_types.h"
#include "opcua/history/ua_history_reads.h"

namespace opcua {

struct RawRead {
    RawReadPlan plan;
    RawCursor cursor;
};
struct AtTimeRead {
    AtTimeCursor cursor;
};
struct ProcessedRead {
    ProcessedPlan plan;
    ProcessedCursor cursor;
};

// A history read of one node, from its first page to its last.
struct HistoryReadState {
    // The HDA item read: the kit never hands its handle to another item.
    DWORD hItem = 0;
    std::uint64_t delivered = 0;
    std::variant<RawRead, AtTimeRead, ProcessedRead> read;

    HistoryDetailsKind Kind() const;
    bool Done() const;
};

// The session's kept reads, each under a continuation point of eight bytes:
// its place in the table and a number no earlier point of the session had.
// A point is used once; a released place takes the next read kept.
class HistoryContinuations {
public:
    explicit HistoryContinuations(std::size_t capacity) : m_capacity(capacity) {}

    // Keeps `state` and gives its point; empty (and `state` dropped) when the
    // session holds as many as it may.
    ByteString Keep(HistoryReadState&& state);
    // The read under `point`, taken out, when it reads `hItem` by `kind`;
    // nothing (and the read kept) otherwise.
    std::optional<HistoryReadState> Take(std::string_view point, DWORD hItem, HistoryDetailsKind kind);
    // False when `point` holds no read.
    bool Release(std::string_view point);
    void Clear();
    std::size_t Size() const { return m_size; }

private:
    struct Place {
        std::uint32_t number = 0;  // of the point; 0: free
        std::optional<HistoryReadState> state;
    };
    Place* Find(std::string_view point);
    void Free(Place& place);

    const std::size_t m_capacity;
    std::vector<Place> m_places;
    std::vector<std::uint32_t> m_free;  // places to take first, the last freed on top
    std::size_t m_size = 0;
    std::uint32_t m_lastNumber = 0;
};

}  // namespace opcua
