// OPC UA status codes that this endpoint returns or maps to.
#pragma once

#include <cstdint>

namespace opcua {

using StatusCode = std::uint32_t;

namespace status {
// The top two bits give the severity: 00 good, 01 uncertain, 10 bad. The rest of the upper half
// names the condition, and the lower 16 bits are left for flags, which is why the plain codes here
// end in 0000.
inline constexpr StatusCode Good = 0x00000000;
// A good code that is not zero, so comparing with Good is not a test for success; use IsGood.
inline constexpr StatusCode GoodLocalOverride = 0x00960000;
inline constexpr StatusCode Uncertain = 0x40000000;
inline constexpr StatusCode UncertainLastUsableValue = 0x40900000;
inline constexpr StatusCode UncertainSensorNotAccurate = 0x40930000;
inline constexpr StatusCode UncertainEngineeringUnitsExceeded = 0x40940000;
inline constexpr StatusCode UncertainSubNormal = 0x40950000;
inline constexpr StatusCode UncertainDataSubNormal = 0x40A40000;
// Good despite its name suggesting a failure: the query worked and found nothing. BadNoData has
// another severity and takes the other branch in IsBad.
inline constexpr StatusCode GoodNoData = 0x00A50000;
inline constexpr StatusCode Bad = 0x80000000;
inline constexpr StatusCode BadUnexpectedError = 0x80010000;
inline constexpr StatusCode BadInternalError = 0x80020000;
inline constexpr StatusCode BadOutOfMemory = 0x80030000;
inline constexpr StatusCode BadResourceUnavailable = 0x80040000;
inline constexpr StatusCode BadCommunicationError = 0x80050000;
inline constexpr StatusCode BadEncodingError = 0x80060000;
// For bytes that cannot be parsed, while BadEncodingLimitsExceeded is for a message that breaks a
// size limit.
inline constexpr StatusCode BadDecodingError = 0x80070000;
inline constexpr StatusCode BadEncodingLimitsExceeded = 0x80080000;
inline constexpr StatusCode BadTimeout = 0x800A0000;
inline constexpr StatusCode BadServiceUnsupported = 0x800B0000;
inline constexpr StatusCode BadShutdown = 0x800C0000;
// The answer to a request whose list of operations is empty; BadTooManyOperations is for a list
// that is too long.
inline constexpr StatusCode BadNothingToDo = 0x800F0000;
inline constexpr StatusCode BadTooManyOperations = 0x80100000;
inline constexpr StatusCode BadDataTypeIdUnknown = 0x80110000;
inline constexpr StatusCode BadSecurityChecksFailed = 0x80130000;
inline constexpr StatusCode BadCertificateInvalid = 0x80120000;
inline constexpr StatusCode BadCertificateTimeInvalid = 0x80140000;
inline constexpr StatusCode BadCertificateIssuerTimeInvalid = 0x80150000;
inline constexpr StatusCode BadCertificateHostNameInvalid = 0x80160000;
inline constexpr StatusCode BadCertificateUriInvalid = 0x80170000;
inline constexpr StatusCode BadCertificateUseNotAllowed = 0x80180000;
inline constexpr StatusCode BadCertificateIssuerUseNotAllowed = 0x80190000;
// The chain may be well formed and in date and still get this code, because no trust has been
// given to it. Revocation, time and usage have codes of their own.
inline constexpr StatusCode BadCertificateUntrusted = 0x801A0000;
inline constexpr StatusCode BadCertificateRevocationUnknown = 0x801B0000;
inline constexpr StatusCode BadCertificateIssuerRevocationUnknown = 0x801C0000;
inline constexpr StatusCode BadCertificateRevoked = 0x801D0000;
inline constexpr StatusCode BadCertificateIssuerRevoked = 0x801E0000;
inline constexpr StatusCode BadUserSignatureInvalid = 0x80570000;
inline constexpr StatusCode BadApplicationSignatureInvalid = 0x80580000;
// The numbers from 0x81000000 up have the same severity bits as 0x80, so IsBad holds for them too.
inline constexpr StatusCode BadCertificateChainIncomplete = 0x810D0000;
inline constexpr StatusCode BadCertificatePolicyCheckFailed = 0x81140000;
inline constexpr StatusCode BadUserAccessDenied = 0x801F0000;
// The token is malformed or does not fit a policy of the endpoint. BadIdentityTokenRejected is for
// one that is well formed but refused, and BadUserAccessDenied for a user without the right.
inline constexpr StatusCode BadIdentityTokenInvalid = 0x80200000;
inline constexpr StatusCode BadIdentityTokenRejected = 0x80210000;
inline constexpr StatusCode BadSecureChannelIdInvalid = 0x80220000;
inline constexpr StatusCode BadNonceInvalid = 0x80240000;
inline constexpr StatusCode BadSessionIdInvalid = 0x80250000;
inline constexpr StatusCode BadSessionClosed = 0x80260000;
// The session exists but ActivateSession has not succeeded yet, unlike BadSessionIdInvalid, where
// no such session is known.
inline constexpr StatusCode BadSessionNotActivated = 0x80270000;
inline constexpr StatusCode BadSubscriptionIdInvalid = 0x80280000;
inline constexpr StatusCode BadRequestHeaderInvalid = 0x802A0000;
inline constexpr StatusCode BadTimestampsToReturnInvalid = 0x802B0000;
inline constexpr StatusCode BadNoCommunication = 0x80310000;
inline constexpr StatusCode BadWaitingForInitialData = 0x80320000;
// Bad syntax in the id itself; BadNodeIdUnknown means a proper id that names no node in the
// address space.
inline constexpr StatusCode BadNodeIdInvalid = 0x80330000;
inline constexpr StatusCode BadNodeIdUnknown = 0x80340000;
inline constexpr StatusCode BadAttributeIdInvalid = 0x80350000;
// The range text cannot be parsed; BadIndexRangeNoData means that it is valid but selects no
// element of the value.
inline constexpr StatusCode BadIndexRangeInvalid = 0x80360000;
inline constexpr StatusCode BadIndexRangeNoData = 0x80370000;
inline constexpr StatusCode BadDataEncodingInvalid = 0x80380000;
inline constexpr StatusCode BadDataEncodingUnsupported = 0x80390000;
inline constexpr StatusCode BadNotReadable = 0x803A0000;
inline constexpr StatusCode BadNotWritable = 0x803B0000;
inline constexpr StatusCode BadNotSupported = 0x803D0000;
inline constexpr StatusCode BadMonitoringModeInvalid = 0x80410000;
inline constexpr StatusCode BadMonitoredItemIdInvalid = 0x80420000;
inline constexpr StatusCode BadMonitoredItemFilterInvalid = 0x80430000;
inline constexpr StatusCode BadMonitoredItemFilterUnsupported = 0x80440000;
inline constexpr StatusCode BadFilterNotAllowed = 0x80450000;
// The client presented a point that is unknown or no longer held. BadNoContinuationPoints is the
// reverse case: the server has none left to give out.
inline constexpr StatusCode BadContinuationPointInvalid = 0x804A0000;
inline constexpr StatusCode BadNoContinuationPoints = 0x804B0000;
inline constexpr StatusCode BadReferenceTypeIdInvalid = 0x804C0000;
inline constexpr StatusCode BadBrowseDirectionInvalid = 0x804D0000;
inline constexpr StatusCode BadRequestTypeInvalid = 0x80530000;
inline constexpr StatusCode BadSecurityModeRejected = 0x80540000;
inline constexpr StatusCode BadSecurityPolicyRejected = 0x80550000;
inline constexpr StatusCode BadTooManySessions = 0x80560000;
inline constexpr StatusCode BadBrowseNameInvalid = 0x80600000;
inline constexpr StatusCode BadViewIdUnknown = 0x806B0000;
inline constexpr StatusCode BadNoMatch = 0x806F0000;
inline constexpr StatusCode BadMaxAgeInvalid = 0x80700000;
inline constexpr StatusCode BadHistoryOperationInvalid = 0x80710000;
inline constexpr StatusCode BadHistoryOperationUnsupported = 0x80720000;
inline constexpr StatusCode BadWriteNotSupported = 0x80730000;
inline constexpr StatusCode BadTypeMismatch = 0x80740000;
inline constexpr StatusCode BadTooManySubscriptions = 0x80770000;
inline constexpr StatusCode BadTooManyPublishRequests = 0x80780000;
inline constexpr StatusCode BadNoSubscription = 0x80790000;
// Belongs to an acknowledgement in Publish, whereas BadMessageNotAvailable answers a Republish for
// a message no longer held.
inline constexpr StatusCode BadSequenceNumberUnknown = 0x807A0000;
inline constexpr StatusCode BadMessageNotAvailable = 0x807B0000;
inline constexpr StatusCode BadTcpServerTooBusy = 0x807D0000;
inline constexpr StatusCode BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr StatusCode BadTcpSecureChannelUnknown = 0x807F0000;
// The limit of the transport layer; BadRequestTooLarge and BadResponseTooLarge concern the limits
// on whole service messages.
inline constexpr StatusCode BadTcpMessageTooLarge = 0x80800000;
inline constexpr StatusCode BadTcpNotEnoughResources = 0x80810000;
inline constexpr StatusCode BadTcpInternalError = 0x80820000;
inline constexpr StatusCode BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr StatusCode BadRequestTimeout = 0x80850000;
inline constexpr StatusCode BadSecureChannelClosed = 0x80860000;
inline constexpr StatusCode BadSecureChannelTokenUnknown = 0x80870000;
// Concerns the numbering of chunks on a secure channel, not the sequence numbers of subscription
// messages.
inline constexpr StatusCode BadSequenceNumberInvalid = 0x80880000;
inline constexpr StatusCode BadConfigurationError = 0x80890000;
inline constexpr StatusCode BadNotConnected = 0x808A0000;
inline constexpr StatusCode BadDeviceFailure = 0x808B0000;
inline constexpr StatusCode BadSensorFailure = 0x808C0000;
inline constexpr StatusCode BadOutOfService = 0x808D0000;
inline constexpr StatusCode BadDeadbandFilterInvalid = 0x808E0000;
inline constexpr StatusCode BadNoData = 0x809B0000;
inline constexpr StatusCode BadInvalidArgument = 0x80AB0000;
inline constexpr StatusCode BadRequestTooLarge = 0x80B80000;
inline constexpr StatusCode BadResponseTooLarge = 0x80B90000;
inline constexpr StatusCode BadProtocolVersionUnsupported = 0x80BE0000;
inline constexpr StatusCode BadAggregateListMismatch = 0x80D40000;
inline constexpr StatusCode BadAggregateNotSupported = 0x80D50000;
inline constexpr StatusCode BadBoundNotFound = 0x80D70000;
inline constexpr StatusCode BadTooManyMonitoredItems = 0x80DB0000;

// The info bits of a history value (InfoType DataValue): how it came about.
inline constexpr StatusCode kHistorianCalculated = 0x00000401;
// Each of these constants includes 0x0400, the mark of the DataValue info type, so a nonzero
// result of code & kHistorianInterpolated proves nothing: 0x0401 & 0x0402 is 0x0400. Mask the low
// bits and compare. Calculated and interpolated are two values of one two-bit field and must not
// be combined.
inline constexpr StatusCode kHistorianInterpolated = 0x00000402;
// A separate bit that may be added to the others: 0x0401 | 0x0404 is 0x0405. These low bits leave
// the severity alone, so 0x40900000 | 0x0404 is still uncertain.
inline constexpr StatusCode kHistorianPartial = 0x00000404;
}  // namespace status

// Tests the top bit alone, so flags in the low half do not matter: 0x80340000 and 0x80340400 are
// both bad.
constexpr bool IsBad(StatusCode code) {
    return (code & 0x80000000u) != 0;
}
// Not the opposite of IsBad, since uncertain codes fail both tests. For 0x40900000 the mask here
// leaves 0x40000000, so it is not good, and the top bit is clear, so it is not bad. Callers that
// accept uncertain values have to test !IsBad.
constexpr bool IsGood(StatusCode code) {
    // Both severity bits must be clear, which lets through nonzero good codes such as 0x00960000.
    return (code & 0xC0000000u) == 0;
}

}  // namespace opcua
