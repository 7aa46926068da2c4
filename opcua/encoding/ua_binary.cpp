/*
 * Writes and reads OPC UA Binary: Encoder appends values to a caller's byte vector, and Decoder
 * walks a span from front to back. Compound values are built from the primitive calls, so the
 * order of statements in each method is the wire order, and the matching Encoder and Decoder
 * methods must change together. Variants, DataValues and DiagnosticInfos can nest, with
 * ScalarValue on each side dispatching on the built-in type and calling back into the compound
 * methods. Decoder methods share a position, a nesting depth, an element count and a sticky
 * failure flag; after a failure reads yield zeros, so callers check Ok() once at the end rather
 * than after each read.
 */
#include "opcua/encoding/ua_binary.h"

#include <bit>
#include <cstring>
#include <functional>

namespace opcua {

namespace {

// The low values select the layout of a NodeId body. The two high flags are ORed into the same
// byte and announce extra fields after the body, which only an ExpandedNodeId may have.
enum NodeIdEncoding : std::uint8_t {
    kTwoByte = 0,
    kFourByte = 1,
    kNumeric = 2,
    kString = 3,
    kGuid = 4,
    kByteString = 5,
    kServerIndexFlag = 0x40,
    kNamespaceUriFlag = 0x80,
};

// One byte carries all three: the low six bits hold the built-in type, the top two say whether
// array elements and dimensions follow.
enum VariantMask : std::uint8_t { kTypeMask = 0x3F, kDimensionsFlag = 0x40, kArrayFlag = 0x80 };

// Bit order is not field order here: Locale has the higher bit than LocalizedText but goes first
// on the wire.
enum DiagnosticMask : std::uint8_t {
    kDiSymbolicId = 0x01,
    kDiNamespaceUri = 0x02,
    kDiLocalizedText = 0x04,
    kDiLocale = 0x08,
    kDiAdditionalInfo = 0x10,
    kDiInnerStatusCode = 0x20,
    kDiInnerDiagnosticInfo = 0x40,
};

// Smallest encoding of one element of each built-in type, for bounding arrays.
std::size_t MinEncodedSize(BuiltinType type) {
    // Decoder::Variant passes this to ArrayLength, which refuses counts the remaining bytes can't
    // hold. Each value must be a true lower bound: one set too high would reject valid arrays, one
    // set too low only loosens the check.
    switch (type) {
        case BuiltinType::Int16:
        case BuiltinType::UInt16:
        // The shortest NodeId is the two-byte form: the encoding byte and a one-byte identifier.
        case BuiltinType::NodeId:
        case BuiltinType::ExpandedNodeId:
            return 2;
        case BuiltinType::Int32:
        case BuiltinType::UInt32:
        case BuiltinType::Float:
        // The length prefix is there even for a null or empty string.
        case BuiltinType::String:
        case BuiltinType::ByteString:
        case BuiltinType::XmlElement:
        case BuiltinType::StatusCode:
            return 4;
        case BuiltinType::Int64:
        case BuiltinType::UInt64:
        case BuiltinType::Double:
        case BuiltinType::DateTime:
            return 8;
        case BuiltinType::Guid:
            return 16;
        // A 2-byte namespace index plus the 4-byte length of an empty name.
        case BuiltinType::QualifiedName:
            return 6;
        // A two-byte NodeId plus the encoding byte, with no body.
        case BuiltinType::ExtensionObject:
            return 3;
        // Covers the one-byte scalars and the types that can shrink to a lone mask byte, such as
        // LocalizedText, DataValue, Variant and DiagnosticInfo.
        default:
            return 1;
    }
}

}  // namespace

std::size_t NodeIdHash::operator()(const NodeId& id) const {
    // Mixing in the kind separates String from Opaque ids, which both keep their identifier in
    // text and would otherwise hash alike for the same bytes.
    std::size_t h = std::hash<std::uint32_t>{}(id.ns * 31u + static_cast<std::uint32_t>(id.kind));
    switch (id.kind) {
        case NodeId::Kind::Numeric:
            return h ^ std::hash<std::uint32_t>{}(id.numeric);
        case NodeId::Kind::Guid:
            // Only the first Guid field is hashed. Guids that share data1 land on the same hash,
            // and the container's equality test tells them apart.
            return h ^ std::hash<std::uint32_t>{}(id.guid.data1);
        default:
            return h ^ std::hash<std::string>{}(id.text);
    }
}

double ScalarAsDouble(const Scalar& s) {
    if (auto* d = std::get_if<double>(&s)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&s)) return static_cast<double>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<double>(*u);
    return 0.0;
}
std::int64_t ScalarAsInt(const Scalar& s) {
    if (auto* i = std::get_if<std::int64_t>(&s)) return *i;
    // Values above the int64 maximum wrap to negative numbers. ScalarAsUInt depends on that wrap
    // to get the same 64 bits back.
    if (auto* u = std::get_if<std::uint64_t>(&s)) return static_cast<std::int64_t>(*u);
    if (auto* d = std::get_if<double>(&s)) return static_cast<std::int64_t>(*d);
    if (auto* b = std::get_if<bool>(&s)) return *b ? 1 : 0;
    return 0;
}
std::uint64_t ScalarAsUInt(const Scalar& s) {
    // Going through int64 loses nothing for stored integers: conversion is modulo 2^64, so a
    // uint64 of 2^64-1 becomes -1 and then 2^64-1 again.
    return static_cast<std::uint64_t>(ScalarAsInt(s));
}

// ---------------------------------------------------------------- Encoder

void Encoder::UInt16(std::uint16_t v) {
    // Low byte first, whatever the host's byte order: 0x1234 is appended as 34 12. The wider
    // writers follow the same rule with shifts.
    m_out.push_back(static_cast<std::uint8_t>(v));
    m_out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Encoder::UInt32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Encoder::UInt64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Encoder::Float(float v) {
    // Reuses the integer writer on the raw bit pattern, so NaN payloads and negative zero keep
    // their bits and the byte order is handled in one place.
    UInt32(std::bit_cast<std::uint32_t>(v));
}
void Encoder::Double(double v) {
    UInt64(std::bit_cast<std::uint64_t>(v));
}

void Encoder::String(std::string_view v) {
    // The prefix counts bytes, not characters. An empty view is written as length 0; a null
    // string, length -1, needs NullString().
    Int32(static_cast<std::int32_t>(v.size()));
    Raw(v);
}

void Encoder::Guid(const opcua::Guid& v) {
    // The first three fields are little-endian integers, while data4 goes out byte by byte in
    // stored order. The Guid can't be copied as one 16-byte block on each host.
    UInt32(v.data1);
    UInt16(v.data2);
    UInt16(v.data3);
    for (std::uint8_t b : v.data4) Byte(b);
}

static void EncodeNodeIdBody(Encoder& e, const NodeId& v, std::uint8_t flags) {
    // Numeric ids take the shortest form that fits. Namespace 0, id 85 gives 00 55; namespace 2,
    // id 1000 gives 01 02 E8 03; namespace 300, id 1 needs the full form, 02 2C 01 01 00 00 00.
    // The flags are ORed into the first byte, which is why they must be known before the body is
    // written.
    switch (v.kind) {
        case NodeId::Kind::Numeric:
            if (v.ns == 0 && v.numeric <= 0xFF) {
                e.Byte(kTwoByte | flags);
                e.Byte(static_cast<std::uint8_t>(v.numeric));
            } else if (v.ns <= 0xFF && v.numeric <= 0xFFFF) {
                e.Byte(kFourByte | flags);
                e.Byte(static_cast<std::uint8_t>(v.ns));
                e.UInt16(static_cast<std::uint16_t>(v.numeric));
            } else {
                e.Byte(kNumeric | flags);
                e.UInt16(v.ns);
                e.UInt32(v.numeric);
            }
            break;
        case NodeId::Kind::String:
            e.Byte(kString | flags);
            e.UInt16(v.ns);
            e.String(v.text);
            break;
        case NodeId::Kind::Guid:
            e.Byte(kGuid | flags);
            e.UInt16(v.ns);
            e.Guid(v.guid);
            break;
        case NodeId::Kind::Opaque:
            e.Byte(kByteString | flags);
            e.UInt16(v.ns);
            // Opaque identifiers share the text field with strings; only the encoding byte tells a
            // reader which one it is.
            e.ByteString(v.text);
            break;
    }
}

void Encoder::NodeId(const opcua::NodeId& v) {
    EncodeNodeIdBody(*this, v, 0);
}

void Encoder::ExpandedNodeId(const opcua::ExpandedNodeId& v) {
    // The flags announce fields that come after the NodeId body, so they are worked out first. The
    // URI precedes the server index, and Decoder::ExpandedNodeId reads them in that order.
    std::uint8_t flags = 0;
    if (!v.namespaceUri.empty()) flags |= kNamespaceUriFlag;
    if (v.serverIndex != 0) flags |= kServerIndexFlag;
    EncodeNodeIdBody(*this, v.nodeId, flags);
    if (flags & kNamespaceUriFlag) String(v.namespaceUri);
    if (flags & kServerIndexFlag) UInt32(v.serverIndex);
}

void Encoder::QualifiedName(const opcua::QualifiedName& v) {
    UInt16(v.ns);
    String(v.name);
}

void Encoder::LocalizedText(const opcua::LocalizedText& v) {
    // Bit 0 announces the locale and bit 1 the text. Presence follows the has flags, not the
    // contents, so a present but empty string is still written with length 0.
    Byte(static_cast<std::uint8_t>((v.hasLocale ? 1 : 0) | (v.hasText ? 2 : 0)));
    if (v.hasLocale) String(v.locale);
    if (v.hasText) String(v.text);
}

void Encoder::ExtensionObject(const opcua::ExtensionObject& v) {
    NodeId(v.typeId);
    Byte(static_cast<std::uint8_t>(v.encoding));
    // With encoding None not even a length is written. For the other encodings the body is
    // length-prefixed, so a reader can step over a type it doesn't know.
    if (v.encoding != ExtensionObject::Encoding::None) ByteString(v.body);
}

void Encoder::DataValue(const opcua::DataValue& v) {
    std::uint8_t mask = 0;
    if (v.hasValue) mask |= kDvValue;
    if (v.hasStatus) mask |= kDvStatus;
    if (v.hasSourceTimestamp) mask |= kDvSourceTimestamp;
    if (v.hasServerTimestamp) mask |= kDvServerTimestamp;
    if (v.hasSourcePicoseconds) mask |= kDvSourcePicoseconds;
    if (v.hasServerPicoseconds) mask |= kDvServerPicoseconds;
    // The mask has to precede the fields, as it is all a reader has to tell which ones follow.
    // Each picoseconds field is written right after its own timestamp, although the mask bits
    // group the timestamps together.
    Byte(mask);
    if (v.hasValue) Variant(v.value);
    if (v.hasStatus) StatusCode(v.status);
    if (v.hasSourceTimestamp) DateTime(v.sourceTimestamp);
    if (v.hasSourcePicoseconds) UInt16(v.sourcePicoseconds);
    if (v.hasServerTimestamp) DateTime(v.serverTimestamp);
    if (v.hasServerPicoseconds) UInt16(v.serverPicoseconds);
}

void Encoder::DiagnosticInfo(const opcua::DiagnosticInfo& v) {
    std::uint8_t mask = 0;
    // The four integer fields use a negative value for absent, so 0 is a real value and is
    // written. The other fields have a flag or a pointer to show presence.
    if (v.symbolicId >= 0) mask |= kDiSymbolicId;
    if (v.namespaceUri >= 0) mask |= kDiNamespaceUri;
    if (v.localizedText >= 0) mask |= kDiLocalizedText;
    if (v.locale >= 0) mask |= kDiLocale;
    if (v.hasAdditionalInfo) mask |= kDiAdditionalInfo;
    if (v.hasInnerStatusCode) mask |= kDiInnerStatusCode;
    if (v.inner) mask |= kDiInnerDiagnosticInfo;
    Byte(mask);
    if (mask & kDiSymbolicId) Int32(v.symbolicId);
    if (mask & kDiNamespaceUri) Int32(v.namespaceUri);
    if (mask & kDiLocale) Int32(v.locale);
    if (mask & kDiLocalizedText) Int32(v.localizedText);
    if (mask & kDiAdditionalInfo) String(v.additionalInfo);
    if (mask & kDiInnerStatusCode) StatusCode(v.innerStatusCode);
    // Recurses once per nested level; the inner info comes last, so the outer fields are complete
    // before it starts.
    if (mask & kDiInnerDiagnosticInfo) DiagnosticInfo(*v.inner);
}

void Encoder::ScalarValue(BuiltinType type, const Scalar& s) {
    // The type argument decides the layout, not the alternative the Scalar happens to hold. On a
    // mismatch a zero or default value of the requested type is written, which keeps the element
    // count and the bytes in step for whoever reads the array.
    switch (type) {
        case BuiltinType::Null:
            break;
        case BuiltinType::Boolean:
            // A Scalar without a bool is converted through ScalarAsInt, so any nonzero integer
            // becomes true.
            Boolean(std::holds_alternative<bool>(s) ? std::get<bool>(s) : ScalarAsInt(s) != 0);
            break;
        case BuiltinType::SByte:
            // Integers are held at 64 bits and narrowed here, keeping the low bits: 300 written as
            // a Byte comes out as 44.
            SByte(static_cast<std::int8_t>(ScalarAsInt(s)));
            break;
        case BuiltinType::Byte:
            Byte(static_cast<std::uint8_t>(ScalarAsUInt(s)));
            break;
        case BuiltinType::Int16:
            Int16(static_cast<std::int16_t>(ScalarAsInt(s)));
            break;
        case BuiltinType::UInt16:
            UInt16(static_cast<std::uint16_t>(ScalarAsUInt(s)));
            break;
        case BuiltinType::Int32:
            Int32(static_cast<std::int32_t>(ScalarAsInt(s)));
            break;
        case BuiltinType::UInt32:
        case BuiltinType::StatusCode:
            UInt32(static_cast<std::uint32_t>(ScalarAsUInt(s)));
            break;
        case BuiltinType::Int64:
        case BuiltinType::DateTime:
            Int64(ScalarAsInt(s));
            break;
        case BuiltinType::UInt64:
            UInt64(ScalarAsUInt(s));
            break;
        case BuiltinType::Float:
            Float(static_cast<float>(ScalarAsDouble(s)));
            break;
        case BuiltinType::Double:
            Double(ScalarAsDouble(s));
            break;
        case BuiltinType::String:
        case BuiltinType::ByteString:
        case BuiltinType::XmlElement: {
            auto* text = std::get_if<std::string>(&s);
            // The empty view makes a non-string Scalar come out as a zero-length string.
            String(text ? *text : std::string_view{});
            break;
        }
        case BuiltinType::Guid: {
            auto* g = std::get_if<opcua::Guid>(&s);
            Guid(g ? *g : opcua::Guid{});
            break;
        }
        case BuiltinType::NodeId: {
            auto* n = std::get_if<opcua::NodeId>(&s);
            NodeId(n ? *n : opcua::NodeId{});
            break;
        }
        case BuiltinType::ExpandedNodeId: {
            auto* n = std::get_if<opcua::ExpandedNodeId>(&s);
            ExpandedNodeId(n ? *n : opcua::ExpandedNodeId{});
            break;
        }
        case BuiltinType::QualifiedName: {
            auto* q = std::get_if<opcua::QualifiedName>(&s);
            QualifiedName(q ? *q : opcua::QualifiedName{});
            break;
        }
        case BuiltinType::LocalizedText: {
            auto* t = std::get_if<opcua::LocalizedText>(&s);
            LocalizedText(t ? *t : opcua::LocalizedText{});
            break;
        }
        case BuiltinType::ExtensionObject: {
            auto* x = std::get_if<opcua::ExtensionObject>(&s);
            ExtensionObject(x ? *x : opcua::ExtensionObject{});
            break;
        }
        case BuiltinType::DataValue: {
            auto* d = std::get_if<std::shared_ptr<opcua::DataValue>>(&s);
            // Recursive types are held by shared_ptr, so both a wrong alternative and a null
            // pointer must be caught before dereferencing; either one encodes a default object.
            DataValue(d && *d ? **d : opcua::DataValue{});
            break;
        }
        case BuiltinType::Variant: {
            auto* v = std::get_if<std::shared_ptr<opcua::Variant>>(&s);
            Variant(v && *v ? **v : opcua::Variant{});
            break;
        }
        case BuiltinType::DiagnosticInfo: {
            auto* d = std::get_if<std::shared_ptr<opcua::DiagnosticInfo>>(&s);
            DiagnosticInfo(d && *d ? **d : opcua::DiagnosticInfo{});
            break;
        }
    }
}

void Encoder::Variant(const opcua::Variant& v) {
    std::uint8_t mask = static_cast<std::uint8_t>(v.type) & kTypeMask;
    // Null is one zero byte, even if isArray or dimensions are set, because the decoder refuses
    // type 0 combined with any flag.
    if (v.type == BuiltinType::Null) {
        Byte(0);
        return;
    }
    if (v.isArray) {
        mask |= kArrayFlag;
        if (!v.dimensions.empty()) mask |= kDimensionsFlag;
        Byte(mask);
        // The elements are written flat, without a type byte each, since the mask already gave the
        // type. The dimensions follow them: six elements with dimensions 2 and 3 are written as 6,
        // the six values, 2, 2, 3.
        Int32(static_cast<std::int32_t>(v.array.size()));
        for (const Scalar& s : v.array) ScalarValue(v.type, s);
        if (!v.dimensions.empty()) {
            Int32(static_cast<std::int32_t>(v.dimensions.size()));
            for (std::int32_t d : v.dimensions) Int32(d);
        }
        return;
    }
    Byte(mask);
    ScalarValue(v.type, v.scalar);
}

// ---------------------------------------------------------------- Decoder

class Decoder::DepthGuard {
public:
    // Lives as a named local in each recursive decoding method, so the depth goes up on entry and
    // down on each return path. Going over the limit only marks the decoder as failed; the method
    // itself must check m_ok before it recurses further. With maxDepth 16 the seventeenth nested
    // level fails.
    explicit DepthGuard(Decoder& d) : m_d(d) {
        if (++m_d.m_depth > m_d.m_limits.maxDepth) m_d.Fail(status::BadEncodingLimitsExceeded);
    }
    ~DepthGuard() { --m_d.m_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    Decoder& m_d;
};

bool Decoder::Need(std::size_t n) {
    if (!m_ok) return false;
    // Compares by subtraction because m_pos + n could wrap for a huge n. The subtraction can't
    // underflow: m_pos moves only after this check has passed, so it stays within the span.
    if (m_bytes.size() - m_pos < n) {
        Fail();
        return false;
    }
    return true;
}

std::uint8_t Decoder::Byte() {
    // Every primitive read goes through Need first and leaves the position alone on failure,
    // returning zero.
    if (!Need(1)) return 0;
    return m_bytes[m_pos++];
}

std::uint16_t Decoder::UInt16() {
    if (!Need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(m_bytes[m_pos] | (m_bytes[m_pos + 1] << 8));
    m_pos += 2;
    return v;
}

std::uint32_t Decoder::UInt32() {
    if (!Need(4)) return 0;
    std::uint32_t v = 0;
    // Starts at the highest byte and shifts it up: 78 56 34 12 becomes 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | m_bytes[m_pos + i];
    m_pos += 4;
    return v;
}

std::uint64_t Decoder::UInt64() {
    if (!Need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | m_bytes[m_pos + i];
    m_pos += 8;
    return v;
}

float Decoder::Float() {
    return std::bit_cast<float>(UInt32());
}
double Decoder::Double() {
    return std::bit_cast<double>(UInt64());
}

std::span<const std::uint8_t> Decoder::Raw(std::size_t n) {
    // The result is a view into the input, not a copy, and is valid only as long as the caller's
    // bytes are. On failure it is empty, whatever n was.
    if (!Need(n)) return {};
    auto part = m_bytes.subspan(m_pos, n);
    m_pos += n;
    return part;
}

std::string Decoder::String() {
    std::int32_t length = Int32();
    // A failed read gives length 0 and leaves the first error in place. Of the negative lengths
    // only -1, null, is accepted.
    if (!m_ok || length <= 0) {
        if (length < -1) Fail();
        return {};
    }
    // Checked before any bytes are taken, so an oversized length is reported as a limit error even
    // when the input is also too short.
    if (static_cast<std::uint32_t>(length) > m_limits.maxStringLength) {
        Fail(status::BadEncodingLimitsExceeded);
        return {};
    }
    auto bytes = Raw(static_cast<std::size_t>(length));
    return std::string(bytes.begin(), bytes.end());
}

std::uint32_t Decoder::ArrayLength(std::size_t minElementSize) {
    std::int32_t length = Int32();
    if (!m_ok || length == -1 || length == 0) return 0;
    if (length < -1) {
        Fail();
        return 0;
    }
    std::uint32_t n = static_cast<std::uint32_t>(length);
    // The total is compared as a remaining budget, avoiding overflow in a sum. m_elements never
    // exceeds maxTotalElements because it grows only after this test.
    if (n > m_limits.maxArrayLength || n > m_limits.maxTotalElements - m_elements) {
        Fail(status::BadEncodingLimitsExceeded);
        return 0;
    }
    // Dividing avoids overflow in n * minElementSize. With 40 bytes left and 8 per element, 5
    // passes and 6 fails.
    if (minElementSize != 0 && n > Remaining() / minElementSize) {
        Fail();
        return 0;
    }
    // Counts are added for the decoder's whole life and not given back when an array ends, so
    // nested and successive arrays, and dimension lists, draw on one budget.
    m_elements += n;
    return n;
}

opcua::Guid Decoder::Guid() {
    opcua::Guid g;
    g.data1 = UInt32();
    g.data2 = UInt16();
    g.data3 = UInt16();
    auto bytes = Raw(8);
    // Raw returns an empty span on failure, so copying 8 bytes without this check would read from
    // nothing.
    if (m_ok) std::memcpy(g.data4.data(), bytes.data(), 8);
    return g;
}

// Decodes the NodeId part and hands back the flag bits of the first byte.
static opcua::NodeId DecodeNodeIdBody(Decoder& d, std::uint8_t& flags) {
    std::uint8_t first = d.Byte();
    // Hands the flags to the caller instead of acting on them, since only ExpandedNodeId knows how
    // to read the fields they announce.
    flags = first & (kNamespaceUriFlag | kServerIndexFlag);
    opcua::NodeId n;
    switch (first & 0x3F) {
        case kTwoByte:
            n.numeric = d.Byte();
            break;
        case kFourByte:
            n.ns = d.Byte();
            n.numeric = d.UInt16();
            break;
        case kNumeric:
            n.ns = d.UInt16();
            n.numeric = d.UInt32();
            break;
        case kString:
            n.kind = NodeId::Kind::String;
            n.ns = d.UInt16();
            n.text = d.String();
            break;
        case kGuid:
            n.kind = NodeId::Kind::Guid;
            n.ns = d.UInt16();
            n.guid = d.Guid();
            break;
        case kByteString:
            n.kind = NodeId::Kind::Opaque;
            n.ns = d.UInt16();
            n.text = d.ByteString();
            break;
        default:
            d.Fail();
            break;
    }
    return n;
}

opcua::NodeId Decoder::NodeId() {
    std::uint8_t flags = 0;
    opcua::NodeId n = DecodeNodeIdBody(*this, flags);
    // A plain NodeId may not carry the URI or server index flag. Accepting one would leave the
    // announced fields unread and shift everything after it.
    if (flags != 0) Fail();
    return n;
}

opcua::ExpandedNodeId Decoder::ExpandedNodeId() {
    opcua::ExpandedNodeId x;
    std::uint8_t flags = 0;
    x.nodeId = DecodeNodeIdBody(*this, flags);
    if (flags & kNamespaceUriFlag) x.namespaceUri = String();
    if (flags & kServerIndexFlag) x.serverIndex = UInt32();
    return x;
}

opcua::QualifiedName Decoder::QualifiedName() {
    opcua::QualifiedName q;
    q.ns = UInt16();
    q.name = String();
    return q;
}

opcua::LocalizedText Decoder::LocalizedText() {
    opcua::LocalizedText t;
    std::uint8_t mask = Byte();
    // Unknown bits could announce fields this method can't read, so they fail instead of being
    // ignored.
    if (mask & ~0x03) Fail();
    t.hasLocale = mask & 0x01;
    t.hasText = mask & 0x02;
    if (t.hasLocale) t.locale = String();
    if (t.hasText) t.text = String();
    return t;
}

opcua::ExtensionObject Decoder::ExtensionObject() {
    opcua::ExtensionObject x;
    x.typeId = NodeId();
    std::uint8_t encoding = Byte();
    // Tested before the cast, so x.encoding only ever gets 0, 1 or 2 from the input.
    if (encoding > 2) {
        Fail();
        return x;
    }
    x.encoding = static_cast<ExtensionObject::Encoding>(encoding);
    if (x.encoding != ExtensionObject::Encoding::None) x.body = ByteString();
    return x;
}

opcua::DataValue Decoder::DataValue() {
    DepthGuard depth(*this);
    opcua::DataValue v;
    std::uint8_t mask = Byte();
    // The six known mask bits fill 0x3F; either of the other two is an error. The m_ok test that
    // follows also stops here when the depth guard has failed.
    if (mask & 0xC0) Fail();
    if (!m_ok) return v;
    v.hasValue = mask & kDvValue;
    v.hasStatus = mask & kDvStatus;
    v.hasSourceTimestamp = mask & kDvSourceTimestamp;
    v.hasServerTimestamp = mask & kDvServerTimestamp;
    v.hasSourcePicoseconds = mask & kDvSourcePicoseconds;
    v.hasServerPicoseconds = mask & kDvServerPicoseconds;
    // The has flags are set from the mask before the fields are read, so after a failure they can
    // be true next to zero values. Check Ok() before using the result.
    if (v.hasValue) v.value = Variant();
    if (v.hasStatus) v.status = StatusCode();
    if (v.hasSourceTimestamp) v.sourceTimestamp = DateTime();
    if (v.hasSourcePicoseconds) v.sourcePicoseconds = UInt16();
    if (v.hasServerTimestamp) v.serverTimestamp = DateTime();
    if (v.hasServerPicoseconds) v.serverPicoseconds = UInt16();
    return v;
}

opcua::DiagnosticInfo Decoder::DiagnosticInfo() {
    DepthGuard depth(*this);
    opcua::DiagnosticInfo v;
    std::uint8_t mask = Byte();
    // Bit 0x80 is the only one without a field.
    if (mask & 0x80) Fail();
    if (!m_ok) return v;
    if (mask & kDiSymbolicId) v.symbolicId = Int32();
    if (mask & kDiNamespaceUri) v.namespaceUri = Int32();
    if (mask & kDiLocale) v.locale = Int32();
    if (mask & kDiLocalizedText) v.localizedText = Int32();
    if (mask & kDiAdditionalInfo) {
        v.hasAdditionalInfo = true;
        v.additionalInfo = String();
    }
    if (mask & kDiInnerStatusCode) {
        v.hasInnerStatusCode = true;
        v.innerStatusCode = StatusCode();
    }
    // The m_ok test stops the recursion once a field has failed, so no empty inner object is
    // attached to a broken one.
    if ((mask & kDiInnerDiagnosticInfo) && m_ok)
        v.inner = std::make_shared<opcua::DiagnosticInfo>(DiagnosticInfo());
    return v;
}

Scalar Decoder::ScalarValue(BuiltinType type) {
    // Narrow types are widened to a few alternatives: signed integers to int64, unsigned ones and
    // StatusCode to uint64, Float to double. Code that inspects a Scalar must look for those, not
    // for the wire type, and needs the Variant's type to tell an Int16 from an Int64.
    switch (type) {
        case BuiltinType::Null:
            return std::monostate{};
        case BuiltinType::Boolean:
            return Boolean();
        case BuiltinType::SByte:
            return std::int64_t{SByte()};
        case BuiltinType::Byte:
            return std::uint64_t{Byte()};
        case BuiltinType::Int16:
            return std::int64_t{Int16()};
        case BuiltinType::UInt16:
            return std::uint64_t{UInt16()};
        case BuiltinType::Int32:
            return std::int64_t{Int32()};
        case BuiltinType::UInt32:
        case BuiltinType::StatusCode:
            return std::uint64_t{UInt32()};
        case BuiltinType::Int64:
        case BuiltinType::DateTime:
            return Int64();
        case BuiltinType::UInt64:
            return UInt64();
        case BuiltinType::Float:
            return static_cast<double>(Float());
        case BuiltinType::Double:
            return Double();
        case BuiltinType::String:
        case BuiltinType::ByteString:
        case BuiltinType::XmlElement:
            return String();
        case BuiltinType::Guid:
            return Guid();
        case BuiltinType::NodeId:
            return NodeId();
        case BuiltinType::ExpandedNodeId:
            return ExpandedNodeId();
        case BuiltinType::QualifiedName:
            return QualifiedName();
        case BuiltinType::LocalizedText:
            return LocalizedText();
        case BuiltinType::ExtensionObject:
            return ExtensionObject();
        case BuiltinType::DataValue:
            // Boxed in a shared_ptr because a Scalar can't contain by value a type that itself
            // contains Scalars.
            return std::make_shared<opcua::DataValue>(DataValue());
        case BuiltinType::Variant:
            return std::make_shared<opcua::Variant>(Variant());
        case BuiltinType::DiagnosticInfo:
            return std::make_shared<opcua::DiagnosticInfo>(DiagnosticInfo());
    }
    return std::monostate{};
}

opcua::Variant Decoder::Variant() {
    DepthGuard depth(*this);
    opcua::Variant v;
    std::uint8_t mask = Byte();
    if (!m_ok) return v;
    std::uint8_t type = mask & kTypeMask;
    // Checked before the cast to BuiltinType. Type 0 is valid only as a bare zero byte, so a Null
    // array, whose elements would take no bytes at all, never reaches the loop.
    if (type > kMaxBuiltinType || (type == 0 && mask != 0)) {
        Fail();
        return v;
    }
    v.type = static_cast<BuiltinType>(type);
    if (!(mask & kArrayFlag)) {
        if ((mask & kDimensionsFlag) || v.type == BuiltinType::Variant) {
            Fail();  // a scalar Variant can hold neither dimensions nor another Variant
            return v;
        }
        v.scalar = ScalarValue(v.type);
        return v;
    }
    v.isArray = true;
    // Gives 0 on failure, so the reserve below is bounded by both the limits and the input size.
    // Arrays of Variants are allowed, and each element re-enters this method one level deeper.
    std::uint32_t n = ArrayLength(MinEncodedSize(v.type));
    v.array.reserve(n);
    for (std::uint32_t i = 0; i < n && m_ok; ++i) v.array.push_back(ScalarValue(v.type));
    if (mask & kDimensionsFlag) {
        std::uint32_t dims = ArrayLength(4);
        std::uint64_t product = 1;
        for (std::uint32_t i = 0; i < dims && m_ok; ++i) {
            std::int32_t d = Int32();
            if (d < 0) Fail();
            product *= static_cast<std::uint64_t>(d < 0 ? 0 : d);
            // Clamping to one more than the array size keeps the product from overflowing, however
            // many dimensions follow, and still marks it as too big. Six elements with dimensions
            // 4 and 3 give 12, clamped to 7, which fails below; 2 and 3 give 6 and pass. A later 0
            // still brings the product to 0, which matches an empty array.
            if (product > v.array.size()) product = v.array.size() + 1;
            v.dimensions.push_back(d);
        }
        // The dims == 0 test is needed for a one-element array, where the starting product of 1
        // would match with no dimensions given.
        if (m_ok && (dims == 0 || product != v.array.size())) Fail();
    }
    return v;
}

}  // namespace opcua
