// HistoryRead over the HDA kit: raw, at-time and processed (Count) reads of
// the historizing variables, one page per node and request, with continuation
// points for the rest.
#include <algorithm>
#include <limits>

#include "opcua/encoding/ua_history_codec.h"
#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"

namespace opcua {

namespace {

constexpr std::size_t kContinuationPointBytes = 16;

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
    if (state.kind == HistoryDetailsKind::Raw && state.raw.numValuesPerNode != 0)
        limit = std::min(limit, state.raw.numValuesPerNode);
    return limit;
}

StatusCode ReadPage(HDAClient& hda, DWORD hItem, HistoryReadState& state, std::uint32_t limit,
                    std::vector<HistoryValue>& out) {
    switch (state.kind) {
        case HistoryDetailsKind::Raw:
            return ReadRawPage(hda, hItem, state.raw, *state.rawCursor, limit, out);
        case HistoryDetailsKind::AtTime:
            return ReadAtTimePage(hda, hItem, state.atTime, limit, out);
        default:
            return ReadProcessedPage(hda, hItem, state.processed, state.processedCursor, limit, out);
    }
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

std::unique_ptr<HistoryReadState> UaServer::NewHistoryRead(
    const AddressSpace& space, const Node& node, const HistoryReadDetails& details, std::size_t index,
    const std::shared_ptr<const std::vector<DateTime>>& times, StatusCode* why) {
    auto state = std::make_unique<HistoryReadState>();
    state->kind = details.kind;
    state->nodeId = node.nodeId;
    state->itemId = node.itemId;
    switch (details.kind) {
        case HistoryDetailsKind::Raw: {
            if (details.raw.isReadModified) {
                *why = status::BadHistoryOperationUnsupported;  // the archive keeps no modifications
                return nullptr;
            }
            std::optional<RawReadSpec> plan = RawReadSpecOf(details.raw);
            if (!plan) {
                *why = status::BadHistoryOperationInvalid;
                return nullptr;
            }
            state->raw = *plan;
            state->rawCursor = std::make_unique<RawCursor>(m_historyBudget);
            return state;
        }
        case HistoryDetailsKind::AtTime:
            if (times->empty()) {
                *why = status::BadInvalidArgument;
                return nullptr;
            }
            state->atTime.times = times;
            return state;
        case HistoryDetailsKind::Processed: {
            std::optional<std::uint32_t> aggregate =
                space.HistoryAggregate(details.processed.aggregateType[index]);
            if (!aggregate) {
                *why = status::BadAggregateNotSupported;
                return nullptr;
            }
            std::optional<ProcessedSpec> plan = ProcessedSpecOf(details.processed, *aggregate, why);
            if (!plan) return nullptr;
            state->processed = *plan;
            return state;
        }
        default:
            *why = status::BadHistoryOperationUnsupported;  // events and annotations
            return nullptr;
    }
}

HistoryReadResult UaServer::HistoryReadNode(Session& s, const AddressSpace& space,
                                            const HistoryReadRequest& request,
                                            const HistoryReadDetails& details, std::size_t index,
                                            const std::shared_ptr<const std::vector<DateTime>>& times,
                                            HistoryResponseRoom& room) {
    const HistoryReadValueId& item = request.nodesToRead[index];
    if (request.releaseContinuationPoints) {
        if (!item.continuationPoint.empty() && s.historyContinuations.erase(item.continuationPoint) == 0)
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
    // hold the request).
    HistoryWorkGate::Permit permit;
    if (!room.turnedAway) permit = m_historyGate.Enter();
    if (!permit) {
        room.turnedAway = true;
        return Failed(status::BadResourceUnavailable);
    }

    std::unique_ptr<HistoryReadState> state;
    if (!item.continuationPoint.empty()) {
        // A continuation point goes on the read it was given for, once.
        auto it = s.historyContinuations.find(item.continuationPoint);
        if (it == s.historyContinuations.end() || it->second->nodeId != item.nodeId ||
            it->second->kind != details.kind)
            return Failed(status::BadContinuationPointInvalid);
        state = std::move(it->second);
        s.historyContinuations.erase(it);
    } else {
        StatusCode why = status::Good;
        state = NewHistoryRead(space, *node, details, index, times, &why);
        if (!state) return Failed(why);
    }

    HDAClient* hda = HistoryClient(s);
    if (!hda) return Failed(status::BadNoCommunication);
    const HDAItemHandle handle = hda->GetItemHandles({state->itemId}).at(0);
    if (FAILED(handle.error)) return Failed(status::BadNodeIdUnknown);

    HistoryReadResult result;
    const StatusCode read =
        ReadPage(*hda, handle.hItem, *state, PageLimit(*state, room.values), result.values);
    if (IsBad(read)) {
        if (read == status::BadNoCommunication)
            s.hda.reset();  // the kit let go; the next read connects again
        return Failed(read);
    }
    room.values -= static_cast<std::uint32_t>(std::min<std::size_t>(result.values.size(), room.values));
    state->delivered += result.values.size();
    if (!state->Done()) {
        if (s.historyContinuations.size() >= kMaxHistoryContinuationPoints)
            return Failed(status::BadNoContinuationPoints);
        ByteString key = RandomBytes(kContinuationPointBytes);
        result.continuationPoint = key;
        s.historyContinuations.emplace(std::move(key), std::move(state));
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
    const HistoryReadDetails details = DecodeHistoryReadDetails(request.historyReadDetails, r.body.Limits());
    if (details.kind == HistoryDetailsKind::Invalid && !request.releaseContinuationPoints)
        return SendFault(r, status::BadHistoryOperationInvalid);
    if (details.kind == HistoryDetailsKind::Processed &&
        details.processed.aggregateType.size() != request.nodesToRead.size())
        return SendFault(r, status::BadAggregateListMismatch);

    auto space = Space();
    auto times = std::make_shared<const std::vector<DateTime>>(details.atTime.reqTimes);
    HistoryReadResponse response;
    response.timestamps = static_cast<TimestampsToReturn>(request.timestampsToReturn);
    HistoryResponseRoom room;
    for (std::size_t i = 0; i < request.nodesToRead.size(); ++i)
        response.results.push_back(HistoryReadNode(s, *space, request, details, i, times, room));
    Send(r, encoding_id::HistoryReadResponse, response);
}

}  // namespace opcua
