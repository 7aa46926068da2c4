// The built-in types of OPC UA as this endpoint holds them in memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "opcua/encoding/ua_status.h"

namespace opcua {

using ByteString = std::string;  // raw bytes; an absent (null) string decodes as empty
using DateTime = std::int64_t;   // 100-ns ticks since 1601-01-01 UTC, as FILETIME

// The values are the standard's built-in type ids, so an entry must not be renumbered. A Variant
// keeps one beside its Scalar because several types share the same C++ alternative.
enum class BuiltinType : std::uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};
// Equal to the last enumerator, DiagnosticInfo; a type added after it needs this raised as well.
inline constexpr std::uint8_t kMaxBuiltinType = 25;

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

// The kind says which identifier field counts. Equality compares all the fields, so the unused
// ones must keep their defaults: a String id with a leftover numeric of 5 would not equal the same
// id made by String().
struct NodeId {
    enum class Kind : std::uint8_t { Numeric, String, Guid, Opaque };
    Kind kind = Kind::Numeric;
    std::uint16_t ns = 0;
    std::uint32_t numeric = 0;
    std::string text;  // String and Opaque identifiers
    Guid guid;

    static NodeId Numeric(std::uint16_t ns, std::uint32_t id) {
        NodeId n;
        n.ns = ns;
        n.numeric = id;
        return n;
    }
    static NodeId String(std::uint16_t ns, std::string id) {
        NodeId n;
        n.kind = Kind::String;
        n.ns = ns;
        n.text = std::move(id);
        return n;
    }
    // Only numeric id 0 in namespace 0 is null; a String id with empty text is not.
    bool IsNull() const { return kind == Kind::Numeric && ns == 0 && numeric == 0; }
    bool operator==(const NodeId&) const = default;
};

// A node of the standard's own namespace.
inline NodeId Ns0(std::uint32_t id) {
    return NodeId::Numeric(0, id);
}

// Two ids that compare equal must give the same hash, or a lookup in a hashed container misses
// them.
struct NodeIdHash {
    std::size_t operator()(const NodeId& id) const;
};

struct ExpandedNodeId {
    NodeId nodeId;
    std::string namespaceUri;  // empty: none
    std::uint32_t serverIndex = 0;
    bool operator==(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
    std::uint16_t ns = 0;
    std::string name;
    bool operator==(const QualifiedName&) const = default;
};

// The flags tell an absent part from an empty one, and equality includes them: Of("") has a text,
// so it differs from a default LocalizedText.
struct LocalizedText {
    bool hasLocale = false;
    bool hasText = false;
    std::string locale;
    std::string text;
    static LocalizedText Of(std::string value) {
        LocalizedText t;
        t.hasText = true;
        t.text = std::move(value);
        return t;
    }
    bool operator==(const LocalizedText&) const = default;
};

// The body stays encoded here; typeId and encoding say how to read it, and equality compares the
// bytes, not the decoded content.
struct ExtensionObject {
    enum class Encoding : std::uint8_t { None = 0, Binary = 1, Xml = 2 };
    NodeId typeId;  // the encoding id of the body
    Encoding encoding = Encoding::None;
    std::string body;
    bool operator==(const ExtensionObject&) const = default;
};

// Declared ahead because Scalar boxes them in shared_ptr, which accepts an incomplete type. Held
// by value, a Variant would have to contain itself.
struct DataValue;
struct Variant;
struct DiagnosticInfo;

// One value of a Variant. Integers are widened, Float is held as double,
// String, ByteString and XmlElement share std::string: the Variant's type says
// how it is encoded. Recursive types are boxed.
using Scalar =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Guid, NodeId,
                 ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject, std::shared_ptr<DataValue>,
                 std::shared_ptr<Variant>, std::shared_ptr<DiagnosticInfo>>;

// Either scalar or array is in use, as isArray says. An array without elements is still a value:
// IsEmpty looks at the type alone.
struct Variant {
    BuiltinType type = BuiltinType::Null;
    bool isArray = false;
    Scalar scalar;
    std::vector<Scalar> array;
    std::vector<std::int32_t> dimensions;  // only for multi-dimensional arrays

    bool IsEmpty() const { return type == BuiltinType::Null; }
    // Nothing checks that v fits t. The caller must pass the widened alternative, for example
    // std::int64_t for Int32 and std::string for ByteString.
    static Variant Of(BuiltinType t, Scalar v) {
        Variant r;
        r.type = t;
        r.scalar = std::move(v);
        return r;
    }
    static Variant Double(double v) { return Of(BuiltinType::Double, v); }
    static Variant Int32(std::int32_t v) { return Of(BuiltinType::Int32, std::int64_t{v}); }
    // The explicit std::uint64_t picks the alternative: a bare uint32_t fits both std::int64_t and
    // std::uint64_t without loss, so the conversion to Scalar would be ambiguous.
    static Variant UInt32(std::uint32_t v) { return Of(BuiltinType::UInt32, std::uint64_t{v}); }
    static Variant Boolean(bool v) { return Of(BuiltinType::Boolean, v); }
    static Variant String(std::string v) { return Of(BuiltinType::String, std::move(v)); }
    // Leaves dimensions empty, which means one dimension; a matrix needs them filled in
    // afterwards.
    static Variant Array(BuiltinType t, std::vector<Scalar> values) {
        Variant r;
        r.type = t;
        r.isArray = true;
        r.array = std::move(values);
        return r;
    }
};

// A field counts only when its flag is set. Without hasStatus the status reads Good, and without
// its flag a timestamp is 0, which as a DateTime would mean the start of 1601.
struct DataValue {
    bool hasValue = false;
    bool hasStatus = false;
    bool hasSourceTimestamp = false;
    bool hasServerTimestamp = false;
    bool hasSourcePicoseconds = false;
    bool hasServerPicoseconds = false;
    Variant value;
    StatusCode status = status::Good;
    DateTime sourceTimestamp = 0;
    DateTime serverTimestamp = 0;
    std::uint16_t sourcePicoseconds = 0;
    std::uint16_t serverPicoseconds = 0;

    static DataValue OfValue(Variant v) {
        DataValue d;
        d.hasValue = true;
        d.value = std::move(v);
        return d;
    }
    static DataValue OfStatus(StatusCode code) {
        DataValue d;
        d.hasStatus = true;
        d.status = code;
        return d;
    }
};

// The four integers are indexes into a string table, where 0 is a valid entry, so -1 marks one
// that is not given. Nested diagnostics hang on inner, which is null at the end of the chain.
struct DiagnosticInfo {
    std::int32_t symbolicId = -1;
    std::int32_t namespaceUri = -1;
    std::int32_t locale = -1;
    std::int32_t localizedText = -1;
    bool hasAdditionalInfo = false;
    std::string additionalInfo;
    bool hasInnerStatusCode = false;
    StatusCode innerStatusCode = 0;
    std::shared_ptr<DiagnosticInfo> inner;
};

// Scalar accessors for the widened representation (0 / empty when the kind differs).
double ScalarAsDouble(const Scalar& s);
std::int64_t ScalarAsInt(const Scalar& s);
std::uint64_t ScalarAsUInt(const Scalar& s);

}  // namespace opcua
