// HistoryRead as this endpoint speaks it: the request with its kinds of details
// (raw, at time, processed), the response with its HistoryData, and the client
// side of both, which the tests and the fuzz corpus use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/encoding/ua_binary.h"
#include "opcua/encoding/ua_services.h"
#include "opcua/encoding/ua_types.h"

namespace opcua {

namespace encoding_id {
inline constexpr std::uint32_t ReadEventDetails = 646;
inline constexpr std::uint32_t ReadRawModifiedDetails = 649;
inline constexpr std::uint32_t ReadProcessedDetails = 652;
inline constexpr std::uint32_t ReadAtTimeDetails = 655;
inline constexpr std::uint32_t HistoryData = 658;
inline constexpr std::uint32_t HistoryModifiedData = 11227;
inline constexpr std::uint32_t ReadAnnotationDataDetails = 23500;
inline constexpr std::uint32_t ReadEventDetails2 = 32800;
}  // namespace encoding_id

struct ReadRawModifiedDetails {
    bool isReadModified = false;
    DateTime startTime = 0;  // 0 (DateTime.MinValue): not given
    DateTime endTime = 0;
    std::uint32_t numValuesPerNode = 0;
    bool returnBounds = false;
};

struct ReadAtTimeDetails {
    std::vector<DateTime> reqTimes;
    bool useSimpleBounds = false;
};

struct AggregateConfiguration {
    bool useServerCapabilitiesDefaults = true;
    bool treatUncertainAsBad = false;
    std::uint8_t percentDataBad = 100;
    std::uint8_t percentDataGood = 100;
    bool useSlopedExtrapolation = false;
};

struct ReadProcessedDetails {
    DateTime startTime = 0;
    DateTime endTime = 0;
    double processingInterval = 0;      // milliseconds; 0: one interval for the whole range
    std::vector<NodeId> aggregateType;  // one per node to read
    AggregateConfiguration aggregateConfiguration;
};

enum class HistoryDetailsKind : std::uint8_t {
    Invalid,      // no details we know of, or a body that does not decode
    Raw,          // ReadRawModifiedDetails (also with isReadModified set)
    AtTime,       // ReadAtTimeDetails
    Processed,    // ReadProcessedDetails
    Unsupported,  // events and annotations: known, not offered
};

struct HistoryReadDetails {
    HistoryDetailsKind kind = HistoryDetailsKind::Invalid;
    ReadRawModifiedDetails raw;
    ReadAtTimeDetails atTime;
    ReadProcessedDetails processed;
};

// The details in an extension object, decoded with the request's limits.
HistoryReadDetails DecodeHistoryReadDetails(const ExtensionObject& details, const DecodeLimits& limits);

struct HistoryReadValueId {
    NodeId nodeId;
    std::string indexRange;
    QualifiedName dataEncoding;
    ByteString continuationPoint;
};

struct HistoryReadRequest {
    RequestHeader header;
    ExtensionObject historyReadDetails;
    std::int32_t timestampsToReturn = 0;
    bool releaseContinuationPoints = false;
    std::vector<HistoryReadValueId> nodesToRead;
};

void Decode(Decoder& d, HistoryReadRequest& v);

// One value of a history result as the services hold it: compact, since a page
// has up to 100,000 of them. `time` goes out as the source (and server) timestamp.
enum class HistoryValueType : std::uint8_t { None, Double, Int32 };
struct HistoryValue {
    DateTime time = 0;
    double number = 0;
    StatusCode status = status::Good;
    HistoryValueType type = HistoryValueType::None;

    static HistoryValue Double(DateTime t, double v, StatusCode s = status::Good) {
        return {t, v, s, HistoryValueType::Double};
    }
    static HistoryValue Int32(DateTime t, std::int32_t v, StatusCode s) {
        return {t, static_cast<double>(v), s, HistoryValueType::Int32};
    }
    static HistoryValue Empty(DateTime t, StatusCode s) { return {t, 0, s, HistoryValueType::None}; }
};

struct HistoryReadResult {
    StatusCode statusCode = status::Good;
    ByteString continuationPoint;
    std::vector<HistoryValue> values;
};

struct HistoryReadResponse {
    ResponseHeader header;
    TimestampsToReturn timestamps = TimestampsToReturn::Source;
    std::vector<HistoryReadResult> results;
};

// Every result carries a HistoryData, empty when the result is bad.
void Encode(Encoder& e, const HistoryReadResponse& v);

// ---- the client side
ExtensionObject EncodeHistoryReadDetails(const ReadRawModifiedDetails& v);
ExtensionObject EncodeHistoryReadDetails(const ReadAtTimeDetails& v);
ExtensionObject EncodeHistoryReadDetails(const ReadProcessedDetails& v);
void Encode(Encoder& e, const HistoryReadRequest& v);

struct DecodedHistoryResult {
    StatusCode statusCode = status::Good;
    ByteString continuationPoint;
    NodeId dataType;  // of the history data: HistoryData, or null
    std::vector<DataValue> dataValues;
};
// The results and diagnostics of a HistoryRead response, after its header.
std::vector<DecodedHistoryResult> DecodeHistoryReadResults(Decoder& d);

}  // namespace opcua
