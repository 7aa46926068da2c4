/*
 * Converts HistoryRead messages between structures and OPC UA binary, the server's direction first
 * and the client's after it. A request is opened in two steps: Decode keeps its details as an
 * extension object, and DecodeHistoryReadDetails later reads that object with a decoder of its own
 * and reports the outcome as a kind. Results go out straight from compact HistoryValue records.
 * The wire carries no field names, so the reader and the writer of a structure must agree on the
 * order of fields. Decode overloads return nothing; a failure stays in the Decoder, where Ok()
 * shows it.
 */
#include "opcua/encoding/ua_history_codec.h"

#include <span>

namespace opcua {

namespace {

// Copies a finished body into a binary extension object. The type id is built as a numeric one in
// namespace 0, the same form DecodeHistoryReadDetails insists on.
ExtensionObject Wrap(std::uint32_t typeId, const std::vector<std::uint8_t>& body) {
    ExtensionObject x;
    x.typeId = NodeId::Numeric(0, typeId);
    x.encoding = ExtensionObject::Encoding::Binary;
    x.body.assign(body.begin(), body.end());
    return x;
}

// These reads follow the wire order, which EncodeHistoryReadDetails for this type writes; a field
// moved in one must move in the other.
void Decode(Decoder& d, ReadRawModifiedDetails& v) {
    v.isReadModified = d.Boolean();
    v.startTime = d.DateTime();
    v.endTime = d.DateTime();
    v.numValuesPerNode = d.UInt32();
    v.returnBounds = d.Boolean();
}

void Decode(Decoder& d, ReadAtTimeDetails& v) {
    v.reqTimes = d.Array<DateTime>([](Decoder& x) { return x.DateTime(); }, 8);
    v.useSimpleBounds = d.Boolean();
}

void Decode(Decoder& d, AggregateConfiguration& v) {
    v.useServerCapabilitiesDefaults = d.Boolean();
    v.treatUncertainAsBad = d.Boolean();
    v.percentDataBad = d.Byte();
    v.percentDataGood = d.Byte();
    v.useSlopedExtrapolation = d.Boolean();
}

void Decode(Decoder& d, ReadProcessedDetails& v) {
    v.startTime = d.DateTime();
    v.endTime = d.DateTime();
    v.processingInterval = d.Double();
    // 2 is the length of the shortest encoded NodeId: a byte for the form and a byte for the
    // identifier.
    v.aggregateType = d.Array<NodeId>([](Decoder& x) { return x.NodeId(); }, 2);
    // The configuration lies inline, with no type id or length of its own, so a plain nested call
    // reads it.
    Decode(d, v.aggregateConfiguration);
}

void Decode(Decoder& d, HistoryReadValueId& v) {
    v.nodeId = d.NodeId();
    v.indexRange = d.String();
    v.dataEncoding = d.QualifiedName();
    v.continuationPoint = d.ByteString();
}

void Encode(Encoder& e, const HistoryReadValueId& v) {
    e.NodeId(v.nodeId);
    e.String(v.indexRange);
    e.QualifiedName(v.dataEncoding);
    // No continuation point goes out as null. String and ByteString share one length-prefixed
    // form, so NullString can stand in a ByteString's place.
    if (v.continuationPoint.empty())
        e.NullString();
    else
        e.ByteString(v.continuationPoint);
}

// Writes one DataValue: a mask byte that says which fields follow, then those fields in fixed
// order. A good Double with the source timestamp takes 1 + 1 + 8 + 8 = 18 bytes; an Int32 with a
// bad status and both timestamps takes 1 + 1 + 4 + 4 + 8 + 8 = 26.
void EncodeValue(Encoder& e, const HistoryValue& v, TimestampsToReturn timestamps) {
    const bool source = timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both;
    const bool server = timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both;
    std::uint8_t mask = 0;
    // Any type but None sets the value bit, so a new HistoryValueType also needs a branch below;
    // otherwise the mask would announce a value that is not written.
    if (v.type != HistoryValueType::None) mask |= kDvValue;
    if (v.status != status::Good) mask |= kDvStatus;
    if (source) mask |= kDvSourceTimestamp;
    if (server) mask |= kDvServerTimestamp;
    e.Byte(mask);
    if (v.type == HistoryValueType::Double) {
        e.Byte(static_cast<std::uint8_t>(BuiltinType::Double));
        e.Double(v.number);
    } else if (v.type == HistoryValueType::Int32) {
        e.Byte(static_cast<std::uint8_t>(BuiltinType::Int32));
        // The cast back loses nothing for values made by HistoryValue::Int32, as a double holds
        // any 32-bit integer exactly.
        e.Int32(static_cast<std::int32_t>(v.number));
    }
    if (mask & kDvStatus) e.StatusCode(v.status);
    if (source) e.DateTime(v.time);
    if (server) e.DateTime(v.time);
}

// The HistoryData body written straight from the compact values: a page would
// be a few times larger as DataValue structures.
void EncodeHistoryData(Encoder& e, const std::vector<HistoryValue>& values, TimestampsToReturn timestamps) {
    e.NodeId(NodeId::Numeric(0, encoding_id::HistoryData));
    e.Byte(static_cast<std::uint8_t>(ExtensionObject::Encoding::Binary));
    // An index and not a pointer, because the buffer can move while the values are appended.
    const std::size_t lengthAt = e.Size();
    e.Int32(0);  // the body length, patched below
    const std::size_t bodyAt = e.Size();
    e.Int32(static_cast<std::int32_t>(values.size()));
    for (const HistoryValue& v : values) EncodeValue(e, v, timestamps);
    const auto length = static_cast<std::uint32_t>(e.Size() - bodyAt);
    // Writes the length over the placeholder, low byte first. One 18-byte value after the 4-byte
    // count gives 22, so the bytes become 22, 0, 0, 0; an empty list gives 4.
    for (int i = 0; i < 4; ++i) e.Buffer()[lengthAt + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

}  // namespace

HistoryReadDetails DecodeHistoryReadDetails(const ExtensionObject& details, const DecodeLimits& limits) {
    HistoryReadDetails out;
    // The numeric id below means something only in namespace 0 and for a binary body; anything
    // else comes back with kind Invalid.
    if (details.encoding != ExtensionObject::Encoding::Binary || details.typeId.ns != 0 ||
        details.typeId.kind != NodeId::Kind::Numeric)
        return out;
    Decoder d(std::span(reinterpret_cast<const std::uint8_t*>(details.body.data()), details.body.size()),
              limits);
    switch (details.typeId.numeric) {
        case encoding_id::ReadRawModifiedDetails:
            Decode(d, out.raw);
            out.kind = HistoryDetailsKind::Raw;
            break;
        case encoding_id::ReadAtTimeDetails:
            Decode(d, out.atTime);
            out.kind = HistoryDetailsKind::AtTime;
            break;
        case encoding_id::ReadProcessedDetails:
            Decode(d, out.processed);
            out.kind = HistoryDetailsKind::Processed;
            break;
        case encoding_id::ReadEventDetails:
        case encoding_id::ReadEventDetails2:
        case encoding_id::ReadAnnotationDataDetails:
            // The body is not read here: the type id alone is enough to tell the caller that the
            // kind is known but not offered.
            return HistoryReadDetails{HistoryDetailsKind::Unsupported, {}, {}, {}};
        default:
            return out;
    }
    // A fresh object drops the fields read before the failure and the kind set above, so a
    // half-read body is reported as Invalid.
    if (!d.Ok()) return HistoryReadDetails{};
    return out;
}

void Decode(Decoder& d, HistoryReadRequest& v) {
    Decode(d, v.header);
    // Kept undecoded; DecodeHistoryReadDetails opens it when the service asks for the kind.
    v.historyReadDetails = d.ExtensionObject();
    v.timestampsToReturn = d.Int32();
    v.releaseContinuationPoints = d.Boolean();
    v.nodesToRead = d.Array<HistoryReadValueId>(
        [](Decoder& x) {
            HistoryReadValueId id;
            Decode(x, id);
            return id;
        },
        14);
}

void Encode(Encoder& e, const HistoryReadResponse& v) {
    Encode(e, v.header);
    e.Int32(static_cast<std::int32_t>(v.results.size()));
    for (const HistoryReadResult& r : v.results) {
        e.StatusCode(r.statusCode);
        if (r.continuationPoint.empty())
            e.NullString();
        else
            e.ByteString(r.continuationPoint);
        // Written for bad results too: the field has a fixed place in the result, and with no
        // values it is a HistoryData with a count of 0.
        EncodeHistoryData(e, r.values, v.timestamps);
    }
    e.Int32(0);  // no diagnostics
}

// ---- the client side

ExtensionObject EncodeHistoryReadDetails(const ReadRawModifiedDetails& v) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.Boolean(v.isReadModified);
    e.DateTime(v.startTime);
    e.DateTime(v.endTime);
    e.UInt32(v.numValuesPerNode);
    e.Boolean(v.returnBounds);
    return Wrap(encoding_id::ReadRawModifiedDetails, body);
}

ExtensionObject EncodeHistoryReadDetails(const ReadAtTimeDetails& v) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.Array(v.reqTimes, [](Encoder& x, DateTime t) { x.DateTime(t); });
    e.Boolean(v.useSimpleBounds);
    return Wrap(encoding_id::ReadAtTimeDetails, body);
}

ExtensionObject EncodeHistoryReadDetails(const ReadProcessedDetails& v) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.DateTime(v.startTime);
    e.DateTime(v.endTime);
    e.Double(v.processingInterval);
    e.Array(v.aggregateType, [](Encoder& x, const NodeId& id) { x.NodeId(id); });
    // Written inline and in the order in which Decode for AggregateConfiguration reads it.
    const AggregateConfiguration& c = v.aggregateConfiguration;
    e.Boolean(c.useServerCapabilitiesDefaults);
    e.Boolean(c.treatUncertainAsBad);
    e.Byte(c.percentDataBad);
    e.Byte(c.percentDataGood);
    e.Boolean(c.useSlopedExtrapolation);
    return Wrap(encoding_id::ReadProcessedDetails, body);
}

void Encode(Encoder& e, const HistoryReadRequest& v) {
    Encode(e, v.header);
    e.ExtensionObject(v.historyReadDetails);
    e.Int32(v.timestampsToReturn);
    e.Boolean(v.releaseContinuationPoints);
    e.Array(v.nodesToRead, [](Encoder& x, const HistoryReadValueId& id) { Encode(x, id); });
}

std::vector<DecodedHistoryResult> DecodeHistoryReadResults(Decoder& d) {
    std::vector<DecodedHistoryResult> results = d.Array<DecodedHistoryResult>(
        [](Decoder& x) {
            DecodedHistoryResult r;
            r.statusCode = x.StatusCode();
            r.continuationPoint = x.ByteString();
            ExtensionObject data = x.ExtensionObject();
            // Set even when the body is not binary; the caller then sees the type id beside an
            // empty dataValues.
            r.dataType = data.typeId;
            if (data.encoding == ExtensionObject::Encoding::Binary) {
                // Reads from the bytes held by data, which must outlive this decoder, and takes
                // over the outer decoder's limits.
                Decoder body(
                    std::span(reinterpret_cast<const std::uint8_t*>(data.body.data()), data.body.size()),
                    x.Limits());
                r.dataValues = body.Array<DataValue>([](Decoder& y) { return y.DataValue(); }, 1);
                // The nested decoder has its own error state. Without this, a broken body would
                // look like a good result with few values.
                if (!body.Ok()) x.Fail();
            }
            return r;
        },
        9);
    // Read and dropped, so that the decoder ends up behind the whole response.
    d.Array<DiagnosticInfo>([](Decoder& x) { return x.DiagnosticInfo(); }, 1);
    return results;
}

}  // namespace opcua
