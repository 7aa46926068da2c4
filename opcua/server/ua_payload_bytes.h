// The heap memory a value or a kept message holds beyond its own fixed size:
// string bodies, array elements, boxed values. What the queue budget charges
// for it, so that large strings cost what they take.
#pragma once

#include <cstddef>

#include "opcua/encoding/ua_services.h"

namespace opcua {

std::size_t PayloadBytes(const DataValue& value);
std::size_t PayloadBytes(const Variant& value);
// A notification message kept for Republish: its notifications' encoded bodies.
std::size_t KeptMessageBytes(const NotificationMessage& message);

}  // namespace opcua
