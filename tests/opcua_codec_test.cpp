// UA Binary codec: exact encodings of the built-in types, round trips, and
// decoding of truncated, oversized and hostile input.
#include <gtest/gtest.h>

#include <vector>

#include "opcua/encoding/ua_binary.h"
#include "opcua/encoding/ua_services.h"

namespace {

using namespace opcua;
using Bytes = std::vector<std::uint8_t>;

template <class F>
Bytes Encoded(F&& write) {
    Bytes out;
    Encoder e(out);
    write(e);
    return out;
}

TEST(OpcUaCodec, NodeIdsUseTheSmallestEncoding) {
    Guid g{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
    NodeId guidId;
    guidId.kind = NodeId::Kind::Guid;
    guidId.ns = 5;
    guidId.guid = g;
    NodeId opaque;
    opaque.kind = NodeId::Kind::Opaque;
    opaque.ns = 2;
    opaque.text = "\x01\x02";
    struct Case {
        NodeId id;
        Bytes bytes;
    } cases[] = {
        {NodeId::Numeric(0, 85), {0x00, 0x55}},
        {NodeId::Numeric(1, 1000), {0x01, 0x01, 0xE8, 0x03}},
        {NodeId::Numeric(300, 70000), {0x02, 0x2C, 0x01, 0x70, 0x11, 0x01, 0x00}},
        {NodeId::String(1, "ab"), {0x03, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 'a', 'b'}},
        {guidId,
         {0x04, 0x05, 0x00, 0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC,
          0x7D, 0xAF, 0x63}},
        {opaque, {0x05, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02}},
    };
    for (const Case& c : cases) {
        Bytes bytes = Encoded([&](Encoder& e) { e.NodeId(c.id); });
        EXPECT_EQ(bytes, c.bytes);
        Decoder d(bytes);
        EXPECT_EQ(d.NodeId(), c.id);
        EXPECT_TRUE(d.Ok());
        EXPECT_EQ(d.Remaining(), 0u);
    }
}

TEST(OpcUaCodec, ExpandedNodeIdCarriesUriAndServerIndex) {
    ExpandedNodeId x{NodeId::Numeric(0, 2253), "urn:a", 3};
    Bytes bytes = Encoded([&](Encoder& e) { e.ExpandedNodeId(x); });
    EXPECT_EQ(bytes[0], 0x01 | 0x80 | 0x40);
    Decoder d(bytes);
    EXPECT_EQ(d.ExpandedNodeId(), x);
    EXPECT_TRUE(d.Ok());
    // A plain NodeId must not carry the expanded flags.
    Decoder plain(bytes);
    plain.NodeId();
    EXPECT_FALSE(plain.Ok());
}

Variant RoundTrip(const Variant& v) {
    Bytes bytes = Encoded([&](Encoder& e) { e.Variant(v); });
    Decoder d(bytes);
    Variant back = d.Variant();
    EXPECT_TRUE(d.Ok());
    EXPECT_EQ(d.Remaining(), 0u);
    return back;
}

TEST(OpcUaCodec, VariantsOfEveryBuiltinTypeRoundTrip) {
    auto dv = std::make_shared<DataValue>(DataValue::OfValue(Variant::Double(2.5)));
    auto inner = std::make_shared<Variant>(Variant::String("x"));
    auto diag = std::make_shared<DiagnosticInfo>();
    diag->symbolicId = 4;
    ExtensionObject x;
    x.typeId = NodeId::Numeric(0, 864);
    x.encoding = ExtensionObject::Encoding::Binary;
    x.body = "abc";
    const std::vector<Variant> cases = {
        Variant::Boolean(true),
        Variant::Of(BuiltinType::SByte, std::int64_t{-5}),
        Variant::Of(BuiltinType::Byte, std::uint64_t{250}),
        Variant::Of(BuiltinType::Int16, std::int64_t{-30000}),
        Variant::Of(BuiltinType::UInt16, std::uint64_t{60000}),
        Variant::Int32(-7),
        Variant::UInt32(4000000000u),
        Variant::Of(BuiltinType::Int64, std::int64_t{-1} << 40),
        Variant::Of(BuiltinType::UInt64, std::uint64_t{1} << 63),
        Variant::Of(BuiltinType::Float, 1.5),
        Variant::Double(-0.125),
        Variant::String("Давление"),
        Variant::Of(BuiltinType::DateTime, std::int64_t{133000000000000000}),
        Variant::Of(BuiltinType::Guid, Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}),
        Variant::Of(BuiltinType::ByteString, std::string("\0\1", 2)),
        Variant::Of(BuiltinType::XmlElement, std::string("<a/>")),
        Variant::Of(BuiltinType::NodeId, NodeId::String(1, "Base1.P.T.VAL")),
        Variant::Of(BuiltinType::ExpandedNodeId, ExpandedNodeId{NodeId::Numeric(2, 9), "urn:x", 0}),
        Variant::Of(BuiltinType::StatusCode, std::uint64_t{0x80340000}),
        Variant::Of(BuiltinType::QualifiedName, QualifiedName{1, "Point7"}),
        Variant::Of(BuiltinType::LocalizedText, LocalizedText::Of("Value")),
        Variant::Of(BuiltinType::ExtensionObject, x),
        Variant::Of(BuiltinType::DataValue, dv),
        Variant::Of(BuiltinType::DiagnosticInfo, diag),
        Variant::Array(BuiltinType::Double, {1.0, 2.0, 3.0}),
        Variant::Array(BuiltinType::String, {std::string("a"), std::string("")}),
        Variant::Array(BuiltinType::Variant, {inner, inner}),
    };
    for (const Variant& v : cases) {
        Variant back = RoundTrip(v);
        EXPECT_EQ(back.type, v.type);
        EXPECT_EQ(back.isArray, v.isArray);
        if (!v.isArray && v.type < BuiltinType::DataValue) {
            EXPECT_EQ(back.scalar, v.scalar);
        }
        if (v.isArray && v.type != BuiltinType::Variant) {
            EXPECT_EQ(back.array, v.array);
        }
    }
    Variant nested = RoundTrip(cases.back());
    EXPECT_EQ(std::get<std::string>(std::get<std::shared_ptr<Variant>>(nested.array[1])->scalar), "x");
}

TEST(OpcUaCodec, MatrixKeepsItsDimensions) {
    Variant m = Variant::Array(BuiltinType::Int32, {std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                                    std::int64_t{4}, std::int64_t{5}, std::int64_t{6}});
    m.dimensions = {2, 3};
    EXPECT_EQ(RoundTrip(m).dimensions, (std::vector<std::int32_t>{2, 3}));
    m.dimensions = {4, 2};  // 8 elements claimed, 6 present
    Bytes bytes = Encoded([&](Encoder& e) { e.Variant(m); });
    Decoder d(bytes);
    d.Variant();
    EXPECT_FALSE(d.Ok());
}

TEST(OpcUaCodec, DataValueAndDiagnosticInfoFieldsRoundTrip) {
    DataValue v = DataValue::OfValue(Variant::Double(7));
    v.hasStatus = true;
    v.status = 0x40000000;
    v.hasSourceTimestamp = v.hasServerTimestamp = v.hasSourcePicoseconds = v.hasServerPicoseconds = true;
    v.sourceTimestamp = 1;
    v.serverTimestamp = 2;
    v.sourcePicoseconds = 3;
    v.serverPicoseconds = 4;
    Bytes bytes = Encoded([&](Encoder& e) { e.DataValue(v); });
    EXPECT_EQ(bytes[0], 0x3F);
    Decoder d(bytes);
    DataValue back = d.DataValue();
    ASSERT_TRUE(d.Ok());
    EXPECT_EQ(back.status, v.status);
    EXPECT_EQ(back.sourceTimestamp, 1);
    EXPECT_EQ(back.serverTimestamp, 2);
    EXPECT_EQ(back.sourcePicoseconds, 3);
    EXPECT_EQ(back.serverPicoseconds, 4);

    DiagnosticInfo info;
    info.symbolicId = 1;
    info.namespaceUri = 2;
    info.locale = 3;
    info.localizedText = 4;
    info.hasAdditionalInfo = true;
    info.additionalInfo = "more";
    info.hasInnerStatusCode = true;
    info.innerStatusCode = 0x80000000;
    info.inner = std::make_shared<DiagnosticInfo>();
    info.inner->symbolicId = 9;
    Bytes diag = Encoded([&](Encoder& e) { e.DiagnosticInfo(info); });
    Decoder dd(diag);
    DiagnosticInfo dback = dd.DiagnosticInfo();
    ASSERT_TRUE(dd.Ok());
    EXPECT_EQ(dback.locale, 3);
    EXPECT_EQ(dback.localizedText, 4);
    EXPECT_EQ(dback.additionalInfo, "more");
    ASSERT_TRUE(dback.inner);
    EXPECT_EQ(dback.inner->symbolicId, 9);
}

TEST(OpcUaCodec, EveryTruncationFailsCleanly) {
    ReadRequest request;
    request.header.authenticationToken = NodeId::String(0, "token");
    request.header.requestHandle = 7;
    for (int i = 0; i < 3; ++i)
        request.nodesToRead.push_back(ReadValueId{NodeId::String(1, "Base1.Point7.Flow.VAL"), 13, "", {}});
    Bytes whole = Encoded([&](Encoder& e) { Encode(e, request); });
    for (std::size_t n = 0; n < whole.size(); ++n) {
        Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        Decoder d(part);
        ReadRequest back;
        Decode(d, back);
        EXPECT_FALSE(d.Ok()) << "prefix of " << n << " bytes decoded";
    }
    Decoder d(whole);
    ReadRequest back;
    Decode(d, back);
    ASSERT_TRUE(d.Ok());
    EXPECT_EQ(back.nodesToRead.size(), 3u);
    EXPECT_EQ(back.header.requestHandle, 7u);
}

TEST(OpcUaCodec, LengthsBeyondTheBytesOrTheLimitsAreRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
        StatusCode error;
    } cases[] = {
        {"string longer than the message", {0x10, 0x00, 0x00, 0x00, 'a'}, status::BadDecodingError},
        {"string length below -1", {0xFE, 0xFF, 0xFF, 0xFF}, status::BadDecodingError},
        {"string over the limit", {0x00, 0x00, 0x20, 0x00}, status::BadEncodingLimitsExceeded},
    };
    for (const Case& c : cases) {
        Decoder d(c.bytes);
        d.String();
        EXPECT_FALSE(d.Ok()) << c.what;
        EXPECT_EQ(d.Error(), c.error) << c.what;
    }
    // A huge element count in a short message is refused before anything is reserved.
    Bytes huge = {0x8B, 0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0};  // Double array of 65535 elements
    Decoder d(huge);
    d.Variant();
    EXPECT_FALSE(d.Ok());
    Bytes over = {0x8B, 0xFF, 0xFF, 0xFF, 0x7F};
    Decoder d2(over);
    d2.Variant();
    EXPECT_EQ(d2.Error(), status::BadEncodingLimitsExceeded);
    Bytes badType = {0x1A};
    Decoder d3(badType);
    d3.Variant();
    EXPECT_FALSE(d3.Ok());
}

TEST(OpcUaCodec, NestingDepthIsBounded) {
    // Variant arrays of one Variant, 40 levels deep.
    Bytes bytes;
    for (int i = 0; i < 40; ++i) bytes.insert(bytes.end(), {0x98, 0x01, 0x00, 0x00, 0x00});
    bytes.push_back(0x00);
    Decoder d(bytes);
    d.Variant();
    EXPECT_FALSE(d.Ok());
    EXPECT_EQ(d.Error(), status::BadEncodingLimitsExceeded);

    Bytes shallow;
    for (int i = 0; i < 5; ++i) shallow.insert(shallow.end(), {0x98, 0x01, 0x00, 0x00, 0x00});
    shallow.push_back(0x00);
    Decoder ok(shallow);
    ok.Variant();
    EXPECT_TRUE(ok.Ok());
}

TEST(OpcUaCodec, TotalElementsOfAMessageAreBounded) {
    DecodeLimits limits;
    limits.maxTotalElements = 10;
    Bytes bytes = Encoded([](Encoder& e) {
        for (int k = 0; k < 3; ++k)
            e.Variant(Variant::Array(BuiltinType::Boolean, std::vector<Scalar>(4, true)));
    });
    Decoder d(bytes, limits);
    d.Variant();
    d.Variant();
    EXPECT_TRUE(d.Ok());
    d.Variant();
    EXPECT_EQ(d.Error(), status::BadEncodingLimitsExceeded);
}

TEST(OpcUaCodec, DataChangeFilterIsReadFromItsExtensionObject) {
    Bytes body = Encoded([](Encoder& e) {
        e.Int32(2);
        e.UInt32(1);
        e.Double(0.5);
    });
    ExtensionObject x;
    x.typeId = NodeId::Numeric(0, encoding_id::DataChangeFilter);
    x.encoding = ExtensionObject::Encoding::Binary;
    x.body.assign(body.begin(), body.end());
    DataChangeFilter f;
    ASSERT_TRUE(DecodeDataChangeFilter(x, f));
    EXPECT_EQ(f.trigger, DataChangeTrigger::StatusValueTimestamp);
    EXPECT_EQ(f.deadbandType, 1u);
    EXPECT_EQ(f.deadbandValue, 0.5);
    x.typeId = NodeId::Numeric(0, 727);  // an event filter
    EXPECT_FALSE(DecodeDataChangeFilter(x, f));
}

}  // namespace
