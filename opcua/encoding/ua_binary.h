// Layer opcua/encoding: the binary codec, built-in types, status codes and the service structures.
//
// UA Binary encoding of the built-in types. The decoder never trusts a length:
// each one is checked against the bytes left and against the limits before
// anything is allocated, and nesting of recursive types is bounded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/encoding/ua_types.h"

namespace opcua {

// Which fields follow a DataValue's encoding mask.
enum DataValueMask : std::uint8_t {
    kDvValue = 0x01,
    kDvStatus = 0x02,
    kDvSourceTimestamp = 0x04,
    kDvServerTimestamp = 0x08,
    kDvSourcePicoseconds = 0x10,
    kDvServerPicoseconds = 0x20,
};

struct DecodeLimits {
    std::uint32_t maxStringLength = 1u << 20;  // bytes of a String, ByteString or XmlElement
    std::uint32_t maxArrayLength = 1u << 16;   // elements of any array
    std::uint32_t maxDepth = 16;               // nesting of Variant/DataValue/DiagnosticInfo/...
    // All array elements of one message together: bounds the memory a small
    // message of nested arrays can make us allocate.
    std::uint32_t maxTotalElements = 200'000;
};

class Encoder {
public:
    explicit Encoder(std::vector<std::uint8_t>& out) : m_out(out) {}

    void Boolean(bool v) { Byte(v ? 1 : 0); }
    void SByte(std::int8_t v) { Byte(static_cast<std::uint8_t>(v)); }
    void Byte(std::uint8_t v) { m_out.push_back(v); }
    void Int16(std::int16_t v) { UInt16(static_cast<std::uint16_t>(v)); }
    void UInt16(std::uint16_t v);
    void Int32(std::int32_t v) { UInt32(static_cast<std::uint32_t>(v)); }
    void UInt32(std::uint32_t v);
    void Int64(std::int64_t v) { UInt64(static_cast<std::uint64_t>(v)); }
    void UInt64(std::uint64_t v);
    void Float(float v);
    void Double(double v);
    void String(std::string_view v);
    void NullString() { Int32(-1); }
    void ByteString(std::string_view v) { String(v); }
    void DateTime(opcua::DateTime v) { Int64(v); }
    void Guid(const opcua::Guid& v);
    void NodeId(const opcua::NodeId& v);
    void ExpandedNodeId(const opcua::ExpandedNodeId& v);
    void StatusCode(opcua::StatusCode v) { UInt32(v); }
    void QualifiedName(const opcua::QualifiedName& v);
    void LocalizedText(const opcua::LocalizedText& v);
    void ExtensionObject(const opcua::ExtensionObject& v);
    void DataValue(const opcua::DataValue& v);
    void Variant(const opcua::Variant& v);
    void DiagnosticInfo(const opcua::DiagnosticInfo& v);
    void Raw(std::span<const std::uint8_t> bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }
    void Raw(std::string_view bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }

    // Arrays: length (-1 never used: empty arrays encode as 0) then elements.
    template <class T, class F>
    void Array(const std::vector<T>& values, F&& each) {
        Int32(static_cast<std::int32_t>(values.size()));
        for (const T& v : values) each(*this, v);
    }

    std::size_t Size() const { return m_out.size(); }
    std::vector<std::uint8_t>& Buffer() { return m_out; }

private:
    void ScalarValue(BuiltinType type, const Scalar& value);
    std::vector<std::uint8_t>& m_out;
};

class Decoder {
public:
    Decoder(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {})
        : m_bytes(bytes), m_limits(limits) {}

    bool Ok() const { return m_ok; }
    // The first failure sticks; later reads return zero values.
    void Fail(opcua::StatusCode why = status::BadDecodingError) {
        if (m_ok) m_error = why;
        m_ok = false;
    }
    opcua::StatusCode Error() const { return m_ok ? status::Good : m_error; }
    std::size_t Remaining() const { return m_ok ? m_bytes.size() - m_pos : 0; }
    std::size_t Position() const { return m_pos; }

    bool Boolean() { return Byte() != 0; }
    std::int8_t SByte() { return static_cast<std::int8_t>(Byte()); }
    std::uint8_t Byte();
    std::int16_t Int16() { return static_cast<std::int16_t>(UInt16()); }
    std::uint16_t UInt16();
    std::int32_t Int32() { return static_cast<std::int32_t>(UInt32()); }
    std::uint32_t UInt32();
    std::int64_t Int64() { return static_cast<std::int64_t>(UInt64()); }
    std::uint64_t UInt64();
    float Float();
    double Double();
    std::string String();  // null and empty both give ""
    std::string ByteString() { return String(); }
    opcua::DateTime DateTime() { return Int64(); }
    opcua::Guid Guid();
    opcua::NodeId NodeId();
    opcua::ExpandedNodeId ExpandedNodeId();
    opcua::StatusCode StatusCode() { return UInt32(); }
    opcua::QualifiedName QualifiedName();
    opcua::LocalizedText LocalizedText();
    opcua::ExtensionObject ExtensionObject();
    opcua::DataValue DataValue();
    opcua::Variant Variant();
    opcua::DiagnosticInfo DiagnosticInfo();
    std::span<const std::uint8_t> Raw(std::size_t n);

    // Reads an array length: -1 (null) gives 0; a length beyond the limit or
    // beyond what the remaining bytes could hold (each element needs at least
    // minElementSize bytes) fails the decoder and gives 0.
    std::uint32_t ArrayLength(std::size_t minElementSize = 1);

    template <class T, class F>
    std::vector<T> Array(F&& each, std::size_t minElementSize = 1) {
        std::vector<T> values;
        std::uint32_t n = ArrayLength(minElementSize);
        values.reserve(n);
        for (std::uint32_t i = 0; i < n && m_ok; ++i) values.push_back(each(*this));
        return values;
    }

    const DecodeLimits& Limits() const { return m_limits; }

private:
    class DepthGuard;
    bool Need(std::size_t n);
    Scalar ScalarValue(BuiltinType type);
    std::span<const std::uint8_t> m_bytes;
    DecodeLimits m_limits;
    std::size_t m_pos = 0;
    std::uint32_t m_depth = 0;
    std::uint32_t m_elements = 0;
    bool m_ok = true;
    opcua::StatusCode m_error = status::Good;
};

}  // namespace opcua
