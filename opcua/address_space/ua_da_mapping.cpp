/*
 * Translates what the DA side reports for an item into OPC UA terms. A read passes through
 * DaValueToDataValue, which widens the number to Double, has QualityToStatusCode work out the
 * status and adds the time stamps asked for, while the error of a single item goes through
 * HResultToStatusCode. The functions keep no state between calls; the quality table is constant.
 */
#include "opcua/address_space/ua_da_mapping.h"

#include "kits/common/opc_codes.h"

namespace opcua {

namespace {

struct QualityRow {
    WORD qualityAndSubstatus;  // QQSSSS00
    StatusCode code;
};

constexpr QualityRow kQualityRows[] = {
    {0xC0, status::Good},
    {0xD8, status::GoodLocalOverride},
    {0x40, status::Uncertain},
    {0x44, status::UncertainLastUsableValue},
    {0x50, status::UncertainSensorNotAccurate},
    {0x54, status::UncertainEngineeringUnitsExceeded},
    {0x58, status::UncertainSubNormal},
    {0x00, status::Bad},
    {0x04, status::BadConfigurationError},
    {0x08, status::BadNotConnected},
    {0x0C, status::BadDeviceFailure},
    {0x10, status::BadSensorFailure},
    {0x14, status::BadOutOfService},  // last known value
    {0x18, status::BadNoCommunication},
    {0x1C, status::BadOutOfService},
    {0x20, status::BadWaitingForInitialData},
};

constexpr StatusCode kLimitShift = 8;

}  // namespace

StatusCode QualityToStatusCode(WORD quality) {
    // The mask drops the limit bits and the high byte. For 0x0056 the head is 0x54, which finds
    // UncertainEngineeringUnitsExceeded, and the limit value 2 is put back at the end as 0x200.
    WORD head = quality & 0xFC;
    StatusCode code = status::Bad;
    bool found = false;
    for (const QualityRow& row : kQualityRows)
        if (row.qualityAndSubstatus == head) {
            code = row.code;
            found = true;
        }
    if (!found) {
        // An unknown sub-status keeps its major quality.
        WORD major = quality & OPC_QUALITY_MASK;
        // 0xC4 has no row, so it becomes plain Good; a major quality that is neither good nor
        // uncertain ends as Bad.
        code = major == OPC_QUALITY_GOOD        ? status::Good
               : major == OPC_QUALITY_UNCERTAIN ? status::Uncertain
                                                : status::Bad;
    }
    return code | (static_cast<StatusCode>(quality & 0x03) << kLimitShift);
}

DateTime FileTimeToDateTime(const FILETIME& ft) {
    return static_cast<DateTime>(FileTimeToTicks(ft));
}

FILETIME DateTimeToFileTime(DateTime t) {
    return TicksToFileTime(static_cast<std::uint64_t>(t));
}

DataValue DaValueToDataValue(const VARIANT& value, WORD quality, const FILETIME& timeStamp,
                             TimestampsToReturn timestamps, DateTime serverNow) {
    DataValue dv;
    dv.hasValue = true;
    switch (value.vt) {
        case VT_R8:
            dv.value = Variant::Double(value.dblVal);
            break;
        case VT_R4:
            dv.value = Variant::Double(value.fltVal);
            break;
        case VT_I4:
            dv.value = Variant::Double(value.lVal);
            break;
        case VT_I2:
            dv.value = Variant::Double(value.iVal);
            break;
        // Another type only drops the value: status and time stamps are still filled in below.
        default:
            dv.hasValue = false;  // no value of the item's type
            break;
    }
    dv.status = QualityToStatusCode(quality);
    // Limit bits alone make the status differ from Good, so 0xC3 is sent with its status.
    dv.hasStatus = dv.status != status::Good;
    // A request for neither time stamp leaves both flags false.
    if (timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both) {
        dv.hasSourceTimestamp = true;
        dv.sourceTimestamp = FileTimeToDateTime(timeStamp);
    }
    if (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both) {
        dv.hasServerTimestamp = true;
        dv.serverTimestamp = serverNow;
    }
    return dv;
}

StatusCode HResultToStatusCode(HRESULT hr) {
    // Success codes other than S_OK, such as S_FALSE, count as Good too.
    if (SUCCEEDED(hr)) return status::Good;
    if (hr == OPC_E_UNKNOWNITEMID || hr == OPC_E_INVALIDITEMID) return status::BadNodeIdUnknown;
    if (hr == OPC_E_BADRIGHTS) return status::BadNotWritable;
    if (hr == OPC_E_BADTYPE) return status::BadTypeMismatch;
    if (hr == E_OUTOFMEMORY) return status::BadOutOfMemory;
    if (hr == E_INVALIDARG) return status::BadInvalidArgument;
    return status::BadInternalError;
}

}  // namespace opcua
