/*
 * Estimates heap use by walking a value: PayloadBytes counts a Variant's arrays, then asks
 * ScalarBytes about each scalar, which calls PayloadBytes again for a boxed value. Capacities are
 * counted rather than sizes, because that is what was allocated. A value and its copy can
 * therefore differ, so a caller has to charge and give back by the same stored object.
 */
#include "opcua/server/ua_payload_bytes.h"

#include <type_traits>

namespace opcua {

namespace {

// A string's own buffer, when it is not kept inside the object.
std::size_t StringBytes(const std::string& s) {
    // An empty string's capacity is the room inside the object, so only a larger one means a
    // separate buffer; the 1 is for the terminator. Where the inside room is 15, a capacity of 15
    // costs 0 and one of 31 costs 32.
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

std::size_t NodeIdBytes(const NodeId& id) {
    return StringBytes(id.text);
}

std::size_t ScalarBytes(const Scalar& scalar) {
    return std::visit(
        [](const auto& v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return StringBytes(v);
            } else if constexpr (std::is_same_v<T, NodeId>) {
                return NodeIdBytes(v);
            } else if constexpr (std::is_same_v<T, ExpandedNodeId>) {
                return NodeIdBytes(v.nodeId) + StringBytes(v.namespaceUri);
            } else if constexpr (std::is_same_v<T, QualifiedName>) {
                return StringBytes(v.name);
            } else if constexpr (std::is_same_v<T, LocalizedText>) {
                return StringBytes(v.locale) + StringBytes(v.text);
            } else if constexpr (std::is_same_v<T, ExtensionObject>) {
                return NodeIdBytes(v.typeId) + StringBytes(v.body);
            } else if constexpr (std::is_same_v<T, std::shared_ptr<DataValue>>) {
                // The box itself is on the heap too, so its size is added to what it holds; an
                // empty pointer costs nothing.
                return v ? sizeof(DataValue) + PayloadBytes(*v) : 0;
            } else if constexpr (std::is_same_v<T, std::shared_ptr<Variant>>) {
                return v ? sizeof(Variant) + PayloadBytes(*v) : 0;
            } else if constexpr (std::is_same_v<T, std::shared_ptr<DiagnosticInfo>>) {
                return v ? sizeof(DiagnosticInfo) + StringBytes(v->additionalInfo) : 0;
            } else {
                return 0;
            }
        },
        scalar);
}

}  // namespace

std::size_t PayloadBytes(const Variant& value) {
    std::size_t bytes = ScalarBytes(value.scalar) + value.array.capacity() * sizeof(Scalar) +
                        value.dimensions.capacity() * sizeof(std::int32_t);
    // The slots were counted above by capacity; this adds what the elements own outside them.
    for (const Scalar& element : value.array) bytes += ScalarBytes(element);
    return bytes;
}

std::size_t PayloadBytes(const DataValue& value) {
    return PayloadBytes(value.value);
}

std::size_t KeptMessageBytes(const NotificationMessage& message) {
    std::size_t bytes =
        sizeof(NotificationMessage) + message.notificationData.capacity() * sizeof(ExtensionObject);
    for (const ExtensionObject& data : message.notificationData) bytes += StringBytes(data.body);
    return bytes;
}

}  // namespace opcua
