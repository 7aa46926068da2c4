// How a DA item's value, quality and time stamp appear to an OPC UA client.
#pragma once

#include "opcua/encoding/ua_services.h"
#include "platform/filetime.h"
#include "platform/types.h"
#include "platform/variant.h"

namespace opcua {

// The standard mapping of an OPC DA quality (QQSSSSLL) to a StatusCode: major
// quality to severity, sub-status to the sub-code, limit bits to the limit bits.
StatusCode QualityToStatusCode(WORD quality);

DateTime FileTimeToDateTime(const FILETIME& ft);
FILETIME DateTimeToFileTime(DateTime t);

// The Value attribute of a DA item as a DataValue, timestamps as asked.
DataValue DaValueToDataValue(const VARIANT& value, WORD quality, const FILETIME& timeStamp,
                             TimestampsToReturn timestamps, DateTime serverNow);

// A DA error of one item (an HRESULT) as the StatusCode a client gets for it.
StatusCode HResultToStatusCode(HRESULT hr);

}  // namespace opcua
