// HistoryRead over the HDA kit: raw, at-time and processed (Count) reads of
// the historizing variables, one page per node and request, with continuation
// points for the rest.
#include <algorithm>
#include <variant>

#include "opcua/encoding/ua_history_codec.h"
#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"

namespace opcua {

namespace {

bool ValidHistoryTimestamps(std::int32_t value) {
    // Neither is no setting for history: a value without its time means nothing.
    return value >= 0 && value <= 2;
}

HistoryReadResult Failed(StatusCode code) {
    HistoryReadResult result;
    result.statusCode = code;
    return result;
}

std::uint32_t PageLimit(const HistoryReadState& state, std::uint32_t budget) {
    std::uint32_t limit = std::min(budget, kMaxHistoryValuesPerNode);
    if (const auto* raw = std::get_if<RawRead>(&state.read); raw && raw->plan.numValuesPerNode != 0)
        limit = std::min(limit, raw->plan.numValuesPerNode);
    return limit;
}

StatusCode ReadPage(HDAClient& hda, HistoryReadState& state, std::uint32_t limit,
                    std::vector<HistoryValue>& out) {
    if (auto* raw = std::get_if<RawRead>(&state.read))
        return ReadRawPage(hda, state.hItem, raw->plan, raw->cursor, limit, out);
    if (auto* atTime = std::get_if<AtTimeRead>(&state.read))
        return ReadAtTimePage(hda, state.hItem, atTime->cursor, limit, out);
    auto& processed = std::get<ProcessedRead>(state.read);
    return ReadProcessedPage(hda, state.hItem, processed.plan, processed.cursor, limit, out);
}

// A kept at-time read holds its request's times in the history budget, once
// for all the request's nodes; false when the budget has no room for them.
[[nodiscard]] bool HoldTimes(HistoryReadState& state) {
    auto* atTime = std::get_if<AtTimeRead>(&state.read);
    if (!atTime) return true;
    AtTimeTimes& requested = *atTime->cursor.times;
    return requested.share.Held() != 0 || requested.share.Grow(requested.times.size());
}

}  // namespace

HDAClient* UaServer::HistoryClient(Session& s) {
    if (s.hda && s.hda->IsConnected()) return s.hda.get();
    s.hda.reset();
    if (!m_config.makeHistoryClient) return nullptr;
    s.hda = m_config.makeHistoryClient();
    if (!s.hda || !s.hda->IsConnected()) {
        s.hda.reset();
        return nullptr;
    }
    return s.hda.get();
}

std::optional<HistoryReadState> UaServer::NewHistoryRead(const AddressSpace& space,
                                                         const HistoryReadDetails& details, std::size_t index,
                                                         const std::shared_ptr<AtTimeTimes>& times,
                                                         DWORD hItem, StatusCode* why) {
    switch (details.kind) {
        case HistoryDetailsKind::Raw: {
            if (details.raw.isReadModified) {
                *why = status::BadHistoryOperationUnsupported;  // the archive keeps no modifications
                return std::nullopt;
            }
            std::optional<RawReadPlan> plan = RawReadPlanOf(details.raw);
            if (!plan) {
                *why = status::BadHistoryOperationInvalid;
                return std::nullopt;
            }
            return HistoryReadState{hItem, 0, RawRead{*plan, RawCursor(m_historyBudget)}};
        }
        case HistoryDetailsKind::AtTime:
            if (times->times.empty()) {
                *why = status::BadInvalidArgument;
                return std::nullopt;
            }
            return HistoryReadState{hItem, 0, AtTimeRead{AtTimeCursor{times, 0}}};
        case HistoryDetailsKind::Processed: {
            std::optional<std::uint32_t> aggregate =
                space.HistoryAggregate(details.processed.aggregateType[index]);
            if (!aggregate) {
                *why = status::BadAggregateNotSupported;
                return std::nullopt;
            }
            std::optional<ProcessedPlan> plan = ProcessedPlanOf(details.processed, *aggregate, why);
            if (!plan) return std::nullopt;
            return HistoryReadState{hItem, 0, ProcessedRead{*plan, ProcessedCursor{}}};
        }
        default:
            *why = status::BadHistoryOperationUnsupported;  // events and annotations
            return std::nullopt;
    }
}

HistoryReadResult UaServer::HistoryReadNode(Session& s, const AddressSpace& space,
                                            const HistoryReadRequest& request,
                                            const HistoryReadDetails& details, std::size_t index,
                                            const std::shared_ptr<AtTimeTimes>& times,
                                            HistoryResponseRoom& room) {
    const HistoryReadValueId& item = request.nodesToRead[index];
    if (request.releaseContinuationPoints) {
        if (!item.continuationPoint.empty() && !s.historyContinuations.Release(item.continuationPoint))
            return Failed(status::BadContinuationPointInvalid);
        return HistoryReadResult{};
    }
    const Node* node = space.Find(item.nodeId);
    if (!node) return Failed(status::BadNodeIdUnknown);
    if (node->nodeClass != NodeClass::Variable || !node->historizing)
        return Failed(status::BadHistoryOperationUnsupported);
    if (!item.indexRange.empty()) return Failed(status::BadIndexRangeNoData);
    if (!item.dataEncoding.name.empty()) return Failed(status::BadDataEncodingInvalid);

    // Held through the fetch: the databases and the kit's connections are
    // shared by every session's history reads. A node turned away keeps its
    // continuation point for the client to ask again; once one is, the rest of
    // the request is too, at once (the line is long, and a turn for each would
    // hold the request). A node the response has no room left for fetches
    // nothing and needs no turn.
    const bool fetches = room.values > 0;
    HistoryWorkGate::Permit permit;
    if (fetches && !room.turnedAway) permit = m_historyGate.Enter();
    if (fetches && !permit) {
        room.turnedAway = true;
        return Failed(status::BadResourceUnavailable);
    }

    HDAClient* hda = HistoryClient(s);
    if (!hda) return Failed(status::BadNoCommunication);
    const HDAItemHandle handle = hda->GetItemHandles({node->ItemId()}).at(0);
    if (FAILED(handle.error)) return Failed(status::BadNodeIdUnknown);

    std::optional<HistoryReadState> state;
    if (!item.continuationPoint.empty()) {
        // A continuation point goes on the read it was given for, once.
        state = s.historyContinuations.Take(item.continuationPoint, handle.hItem, details.kind);
        if (!state) return Failed(status::BadContinuationPointInvalid);
    } else {
        StatusCode why = status::Good;
        state = NewHistoryRead(space, details, index, times, handle.hItem, &why);
        if (!state) return Failed(why);
    }

    HistoryReadResult result;
    if (fetches) {
        const StatusCode read = ReadPage(*hda, *state, PageLimit(*state, room.values), result.values);
        if (IsBad(read)) {
            if (read == status::BadNoCommunication)
                s.hda.reset();  // the kit let go; the next read connects again
            return Failed(read);
        }
    }
    room.values -= static_cast<std::uint32_t>(std::min<std::size_t>(result.values.size(), room.values));
    state->delivered += result.values.size();
    if (!state->Done()) {
        if (!HoldTimes(*state)) return Failed(status::BadNoContinuationPoints);
        result.continuationPoint = s.historyContinuations.Keep(std::move(*state));
        if (result.continuationPoint.empty()) return Failed(status::BadNoContinuationPoints);
    } else if (state->delivered == 0) {
        result.statusCode = status::GoodNoData;
    }
    return result;
}

void UaServer::HistoryRead(Request& r, Session& s) {
    HistoryReadRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (!ValidHistoryTimestamps(request.timestampsToReturn))
        return SendFault(r, status::BadTimestampsToReturnInvalid);
    if (request.nodesToRead.empty()) return SendFault(r, status::BadNothingToDo);
    if (request.nodesToRead.size() > kMaxNodesPerHistoryRead)
        return SendFault(r, status::BadTooManyOperations);
    HistoryReadDetails details = DecodeHistoryReadDetails(request.historyReadDetails, r.body.Limits());
    if (details.kind == HistoryDetailsKind::Invalid && !request.releaseContinuationPoints)
        return SendFault(r, status::BadHistoryOperationInvalid);
    if (details.kind == HistoryDetailsKind::Processed &&
        details.processed.aggregateType.size() != request.nodesToRead.size())
        return SendFault(r, status::BadAggregateListMismatch);

    auto space = Space();
    auto times = std::make_shared<AtTimeTimes>(
        AtTimeTimes{std::move(details.atTime.reqTimes), m_historyBudget.Share()});
    HistoryReadResponse response;
    response.timestamps = static_cast<TimestampsToReturn>(request.timestampsToReturn);
    HistoryResponseRoom room{m_config.historyValuesPerResponse};
    for (std::size_t i = 0; i < request.nodesToRead.size(); ++i)
        response.results.push_back(HistoryReadNode(s, *space, request, details, i, times, room));
    Send(r, encoding_id::HistoryReadResponse, response);
}

}  // namespace opcua
