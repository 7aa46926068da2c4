// The UA Binary forms of HistoryRead: requests with each kind of details as a
// client writes them and the server reads them, the HistoryData of a response
// byte for byte, broken bodies, and where times are put for the HDA kit.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "opcua/encoding/ua_history_codec.h"
#include "opcua/history/ua_history_kit_times.h"

namespace {

using namespace opcua;
using Bytes = std::vector<std::uint8_t>;

constexpr DateTime kT = 133'549'668'000'000'000;  // 2024-03-15 09:00:00 UTC

HistoryReadRequest DecodeRequest(const Bytes& bytes, bool* ok) {
    Decoder d(bytes);
    HistoryReadRequest request;
    Decode(d, request);
    *ok = d.Ok() && d.Remaining() == 0;
    return request;
}

Bytes EncodeRequest(const HistoryReadRequest& request) {
    Bytes bytes;
    Encoder e(bytes);
    Encode(e, request);
    return bytes;
}

TEST(OpcUaHistoryCodecTest, RequestsWithEachKindOfDetailsRoundTrip) {
    ReadRawModifiedDetails raw;
    raw.startTime = kT;
    raw.endTime = kT + 36'000'000'000;
    raw.numValuesPerNode = 10;
    raw.returnBounds = true;
    ReadAtTimeDetails atTime;
    atTime.reqTimes = {kT, kT - 1, kT + 7};
    atTime.useSimpleBounds = true;
    ReadProcessedDetails processed;
    processed.startTime = kT;
    processed.endTime = kT - 1;
    processed.processingInterval = 3'600'000;
    processed.aggregateType = {NodeId::Numeric(0, 2352), NodeId::Numeric(1, 105)};
    processed.aggregateConfiguration.useServerCapabilitiesDefaults = false;
    processed.aggregateConfiguration.percentDataGood = 80;

    for (const ExtensionObject& details : {EncodeHistoryReadDetails(raw), EncodeHistoryReadDetails(atTime),
                                           EncodeHistoryReadDetails(processed)}) {
        HistoryReadRequest request;
        request.header.requestHandle = 42;
        request.historyReadDetails = details;
        request.timestampsToReturn = 2;
        request.releaseContinuationPoints = true;
        request.nodesToRead = {{NodeId::String(1, "Base1.Point7.Pressure Line 2.VAL"), "", {}, "cp"},
                               {NodeId::Numeric(1, 7), "1:2", {0, "Default Binary"}, ""}};
        bool ok = false;
        HistoryReadRequest back = DecodeRequest(EncodeRequest(request), &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(back.header.requestHandle, 42u);
        EXPECT_EQ(back.timestampsToReturn, 2);
        EXPECT_TRUE(back.releaseContinuationPoints);
        ASSERT_EQ(back.nodesToRead.size(), 2u);
        EXPECT_EQ(back.nodesToRead[0].nodeId, request.nodesToRead[0].nodeId);
        EXPECT_EQ(back.nodesToRead[0].continuationPoint, "cp");
        EXPECT_EQ(back.nodesToRead[1].indexRange, "1:2");
        EXPECT_EQ(back.nodesToRead[1].dataEncoding.name, "Default Binary");
        EXPECT_EQ(back.historyReadDetails, details);
    }

    HistoryReadDetails r = DecodeHistoryReadDetails(EncodeHistoryReadDetails(raw), {});
    ASSERT_EQ(r.kind, HistoryDetailsKind::Raw);
    EXPECT_EQ(r.raw.startTime, raw.startTime);
    EXPECT_EQ(r.raw.endTime, raw.endTime);
    EXPECT_EQ(r.raw.numValuesPerNode, 10u);
    EXPECT_TRUE(r.raw.returnBounds);
    HistoryReadDetails a = DecodeHistoryReadDetails(EncodeHistoryReadDetails(atTime), {});
    ASSERT_EQ(a.kind, HistoryDetailsKind::AtTime);
    EXPECT_EQ(a.atTime.reqTimes, atTime.reqTimes);
    EXPECT_TRUE(a.atTime.useSimpleBounds);
    HistoryReadDetails p = DecodeHistoryReadDetails(EncodeHistoryReadDetails(processed), {});
    ASSERT_EQ(p.kind, HistoryDetailsKind::Processed);
    EXPECT_EQ(p.processed.processingInterval, 3'600'000);
    EXPECT_EQ(p.processed.aggregateType, processed.aggregateType);
    EXPECT_FALSE(p.processed.aggregateConfiguration.useServerCapabilitiesDefaults);
    EXPECT_EQ(p.processed.aggregateConfiguration.percentDataGood, 80);
}

TEST(OpcUaHistoryCodecTest, BrokenAndForeignDetailsAreNoRead) {
    ReadAtTimeDetails atTime;
    atTime.reqTimes = {kT, kT + 1};
    const ExtensionObject whole = EncodeHistoryReadDetails(atTime);
    // Every cut of the body fails cleanly.
    for (std::size_t n = 0; n < whole.body.size(); ++n) {
        ExtensionObject cut = whole;
        cut.body.resize(n);
        EXPECT_EQ(DecodeHistoryReadDetails(cut, {}).kind, HistoryDetailsKind::Invalid) << n;
    }
    // A count of times beyond what the body could hold, or beyond the limit.
    ExtensionObject lying = whole;
    lying.body[0] = '\x40';
    lying.body[1] = '\x42';
    lying.body[2] = '\x0F';
    EXPECT_EQ(DecodeHistoryReadDetails(lying, {}).kind, HistoryDetailsKind::Invalid);
    DecodeLimits one;
    one.maxArrayLength = 1;
    EXPECT_EQ(DecodeHistoryReadDetails(whole, one).kind, HistoryDetailsKind::Invalid);

    ExtensionObject events = whole;
    events.typeId = NodeId::Numeric(0, encoding_id::ReadEventDetails);
    EXPECT_EQ(DecodeHistoryReadDetails(events, {}).kind, HistoryDetailsKind::Unsupported);
    ExtensionObject unknown = whole;
    unknown.typeId = NodeId::Numeric(0, 999);
    EXPECT_EQ(DecodeHistoryReadDetails(unknown, {}).kind, HistoryDetailsKind::Invalid);
    ExtensionObject xml = whole;
    xml.encoding = ExtensionObject::Encoding::Xml;
    EXPECT_EQ(DecodeHistoryReadDetails(xml, {}).kind, HistoryDetailsKind::Invalid);
    EXPECT_EQ(DecodeHistoryReadDetails(ExtensionObject{}, {}).kind, HistoryDetailsKind::Invalid);

    // A request cut anywhere does not decode.
    HistoryReadRequest request;
    request.historyReadDetails = whole;
    request.nodesToRead = {{NodeId::Numeric(1, 7), "", {}, "cp"}};
    const Bytes bytes = EncodeRequest(request);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        bool ok = true;
        DecodeRequest(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), &ok);
        EXPECT_FALSE(ok) << n;
    }
}

TEST(OpcUaHistoryCodecTest, HistoryDataIsWrittenValueByValue) {
    HistoryReadResponse response;
    response.timestamps = TimestampsToReturn::Source;
    HistoryReadResult good;
    good.continuationPoint = "\x01\x02";
    good.values = {HistoryValue::Double(kT, 1.5), HistoryValue::Empty(kT + 1, status::BadBoundNotFound),
                   HistoryValue::Int32(kT + 2, 60, status::kHistorianCalculated | status::kHistorianPartial)};
    HistoryReadResult bad;
    bad.statusCode = status::BadNodeIdUnknown;
    response.results = {good, bad};
    Bytes bytes;
    Encoder e(bytes);
    Encode(e, response);

    Decoder d(bytes);
    ResponseHeader header;
    Decode(d, header);
    std::vector<DecodedHistoryResult> results = DecodeHistoryReadResults(d);
    ASSERT_TRUE(d.Ok());
    EXPECT_EQ(d.Remaining(), 0u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].continuationPoint, "\x01\x02");
    EXPECT_EQ(results[0].dataType, NodeId::Numeric(0, encoding_id::HistoryData));
    ASSERT_EQ(results[0].dataValues.size(), 3u);
    const DataValue& v = results[0].dataValues[0];
    EXPECT_TRUE(v.hasValue && v.hasSourceTimestamp);
    EXPECT_FALSE(v.hasStatus || v.hasServerTimestamp);  // Good goes without a status
    EXPECT_EQ(v.value.type, BuiltinType::Double);
    EXPECT_EQ(ScalarAsDouble(v.value.scalar), 1.5);
    EXPECT_EQ(v.sourceTimestamp, kT);
    const DataValue& missing = results[0].dataValues[1];
    EXPECT_FALSE(missing.hasValue);
    EXPECT_EQ(missing.status, status::BadBoundNotFound);
    EXPECT_EQ(missing.sourceTimestamp, kT + 1);
    const DataValue& count = results[0].dataValues[2];
    EXPECT_EQ(count.value.type, BuiltinType::Int32);
    EXPECT_EQ(ScalarAsInt(count.value.scalar), 60);
    EXPECT_EQ(count.status, 0x00000405u);
    EXPECT_EQ(results[1].statusCode, status::BadNodeIdUnknown);
    EXPECT_TRUE(results[1].continuationPoint.empty());
    EXPECT_EQ(results[1].dataType, NodeId::Numeric(0, encoding_id::HistoryData));
    EXPECT_TRUE(results[1].dataValues.empty());

    // The first value's bytes: mask, Double, value, source timestamp; with
    // Both the same time is the server timestamp too.
    auto valueBytes = [&](TimestampsToReturn timestamps) {
        HistoryReadResponse one;
        one.timestamps = timestamps;
        one.results = {HistoryReadResult{status::Good, {}, {HistoryValue::Double(kT, 1.5)}}};
        Bytes out;
        Encoder x(out);
        Encode(x, one);
        return Bytes(out.end() - (timestamps == TimestampsToReturn::Both ? 26 : 18) - 4, out.end() - 4);
    };
    Bytes expected = {0x05, 0x0B};
    Encoder x(expected);
    x.Double(1.5);
    x.DateTime(kT);
    EXPECT_EQ(valueBytes(TimestampsToReturn::Source), expected);
    expected[0] = 0x0D;
    x.DateTime(kT);
    EXPECT_EQ(valueBytes(TimestampsToReturn::Both), expected);
}

// For a sample time t at a whole second, each placement stands for the UA
// condition it is made for, whatever the kit's own edges and rounding.
TEST(OpcUaHistoryCodecTest, TimesForTheKitLieBetweenWholeSeconds) {
    using namespace kit_time;
    const DateTime offsets[] = {0, 1, kMillisecond, kMillisecond + 1, kHalfSecond, kSecond - 1};
    for (DateTime base : {kT, kT + kSecond})
        for (DateTime offset : offsets) {
            const DateTime x = base + offset;
            EXPECT_NE(Before(x) % kSecond, 0);
            EXPECT_NE(After(x) % kSecond, 0);
            for (DateTime t = kT - 2 * kSecond; t <= kT + 3 * kSecond; t += kSecond) {
                SCOPED_TRACE(std::to_string(offset) + " " + std::to_string((t - kT) / kSecond));
                EXPECT_EQ(t > Before(x), t >= x);
                EXPECT_EQ(t < Before(x), t < x);
                EXPECT_EQ(t > After(x), t > x);
                EXPECT_EQ(t < After(x), t <= x);
            }
        }
    // Outside what the kit converts they stay at its edges.
    EXPECT_EQ(Before(0), kEarliest);
    EXPECT_EQ(After(std::numeric_limits<DateTime>::max()), kLatest);
}

}  // namespace
