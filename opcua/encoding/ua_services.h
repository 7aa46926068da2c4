// The service requests and responses that this endpoint speaks, with their
// UA Binary forms: requests are decoded, responses encoded (the tests' own
// client side encodes requests and decodes responses too).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "opcua/encoding/ua_binary.h"
#include "opcua/encoding/ua_types.h"

namespace opcua {

// Numeric ids (namespace 0) of the DefaultBinary encodings.
namespace encoding_id {
// These are the ids of the binary encodings, not of the data types themselves: ReadRequest the
// data type is node 629, its binary form is 631. The numbers are fixed by the standard and go on
// the wire, so changing one breaks every peer.
inline constexpr std::uint32_t AnonymousIdentityToken = 321;
inline constexpr std::uint32_t UserNameIdentityToken = 324;
inline constexpr std::uint32_t BuildInfo = 340;
// A fault's body is nothing but a response header, so ResponseHeader already holds all of it.
inline constexpr std::uint32_t ServiceFault = 397;
inline constexpr std::uint32_t FindServersRequest = 422;
inline constexpr std::uint32_t FindServersResponse = 425;
inline constexpr std::uint32_t GetEndpointsRequest = 428;
inline constexpr std::uint32_t GetEndpointsResponse = 431;
inline constexpr std::uint32_t OpenSecureChannelRequest = 446;
inline constexpr std::uint32_t OpenSecureChannelResponse = 449;
inline constexpr std::uint32_t CloseSecureChannelRequest = 452;
inline constexpr std::uint32_t CloseSecureChannelResponse = 455;
inline constexpr std::uint32_t CreateSessionRequest = 461;
inline constexpr std::uint32_t CreateSessionResponse = 464;
inline constexpr std::uint32_t ActivateSessionRequest = 467;
inline constexpr std::uint32_t ActivateSessionResponse = 470;
inline constexpr std::uint32_t CloseSessionRequest = 473;
inline constexpr std::uint32_t CloseSessionResponse = 476;
inline constexpr std::uint32_t BrowseRequest = 527;
inline constexpr std::uint32_t BrowseResponse = 530;
inline constexpr std::uint32_t BrowseNextRequest = 533;
// BrowseNext answers with the same struct as Browse but under its own id. BrowseResponse has no
// field that tells the two apart, so the id must follow from the request being answered.
inline constexpr std::uint32_t BrowseNextResponse = 536;
inline constexpr std::uint32_t TranslateBrowsePathsRequest = 554;
inline constexpr std::uint32_t TranslateBrowsePathsResponse = 557;
inline constexpr std::uint32_t ReadRequest = 631;
inline constexpr std::uint32_t ReadResponse = 634;
inline constexpr std::uint32_t HistoryReadRequest = 664;
inline constexpr std::uint32_t HistoryReadResponse = 667;
inline constexpr std::uint32_t WriteRequest = 673;
inline constexpr std::uint32_t WriteResponse = 676;
inline constexpr std::uint32_t DataChangeFilter = 724;
inline constexpr std::uint32_t CreateMonitoredItemsRequest = 751;
inline constexpr std::uint32_t CreateMonitoredItemsResponse = 754;
inline constexpr std::uint32_t ModifyMonitoredItemsRequest = 763;
inline constexpr std::uint32_t ModifyMonitoredItemsResponse = 766;
inline constexpr std::uint32_t SetMonitoringModeRequest = 769;
inline constexpr std::uint32_t SetMonitoringModeResponse = 772;
inline constexpr std::uint32_t DeleteMonitoredItemsRequest = 781;
inline constexpr std::uint32_t DeleteMonitoredItemsResponse = 784;
inline constexpr std::uint32_t CreateSubscriptionRequest = 787;
inline constexpr std::uint32_t CreateSubscriptionResponse = 790;
inline constexpr std::uint32_t ModifySubscriptionRequest = 793;
inline constexpr std::uint32_t ModifySubscriptionResponse = 796;
inline constexpr std::uint32_t SetPublishingModeRequest = 799;
inline constexpr std::uint32_t SetPublishingModeResponse = 802;
inline constexpr std::uint32_t DataChangeNotification = 811;
inline constexpr std::uint32_t StatusChangeNotification = 820;
inline constexpr std::uint32_t PublishRequest = 826;
inline constexpr std::uint32_t PublishResponse = 829;
inline constexpr std::uint32_t RepublishRequest = 832;
inline constexpr std::uint32_t RepublishResponse = 835;
inline constexpr std::uint32_t DeleteSubscriptionsRequest = 847;
inline constexpr std::uint32_t DeleteSubscriptionsResponse = 850;
inline constexpr std::uint32_t ServerStatusDataType = 864;
inline constexpr std::uint32_t ServerDiagnosticsSummaryDataType = 861;
}  // namespace encoding_id

// The enumerators are wire values, and UA Binary carries an enumeration as an Int32, hence the
// fixed underlying type on these enums. Such an enum can hold any 32-bit number: a 7 cast to this
// type is legal C++ yet matches no enumerator, so a switch needs a default branch.
enum class TimestampsToReturn : std::int32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };
enum class MonitoringMode : std::int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };
enum class BrowseDirection : std::int32_t { Forward = 0, Inverse = 1, Both = 2 };
enum class DataChangeTrigger : std::int32_t { Status = 0, StatusValue = 1, StatusValueTimestamp = 2 };
// Invalid is 0, so zeroed memory does not read as None. The structs below start from None instead.
enum class MessageSecurityMode : std::int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

struct RequestHeader {
    // The secret token that CreateSessionResponse hands out, not the public sessionId. It is what
    // ties a request to its session.
    NodeId authenticationToken;
    DateTime timestamp = 0;
    // Chosen by the client and echoed in the response header, so that the client can match the
    // two.
    std::uint32_t requestHandle = 0;
    // A bit mask of the diagnostics that the client wants back; 0 asks for none.
    std::uint32_t returnDiagnostics = 0;
    std::string auditEntryId;
    // In milliseconds; 0 means that the client sets no timeout.
    std::uint32_t timeoutHint = 0;
    ExtensionObject additionalHeader;
};

struct ResponseHeader {
    DateTime timestamp = 0;
    std::uint32_t requestHandle = 0;
    // The outcome of the call as a whole. With Good here, single operations may still have failed,
    // and their codes stand in the results list of the response.
    StatusCode serviceResult = status::Good;
    DiagnosticInfo serviceDiagnostics;
    // DiagnosticInfo refers to its texts by index into this table, so entries must not be
    // reordered once an index has been given out.
    std::vector<std::string> stringTable;
    ExtensionObject additionalHeader;
};

// This type travels both ways: decoded as the client's description in CreateSession, encoded
// inside endpoint and server lists. Its Decode and Encode must therefore agree on the field order.
struct ApplicationDescription {
    std::string applicationUri;
    std::string productUri;
    LocalizedText applicationName;
    std::int32_t applicationType = 0;  // Server
    std::string gatewayServerUri;
    std::string discoveryProfileUri;
    std::vector<std::string> discoveryUrls;
};

struct UserTokenPolicy {
    // The client repeats this id in its identity token to say which policy the token follows, so
    // the ids must be distinct within one endpoint.
    std::string policyId;
    std::int32_t tokenType = 0;  // Anonymous
    std::string issuedTokenType;
    std::string issuerEndpointUrl;
    std::string securityPolicyUri;
};

struct EndpointDescription {
    std::string endpointUrl;
    ApplicationDescription server;
    ByteString serverCertificate;
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::string securityPolicyUri;
    std::vector<UserTokenPolicy> userIdentityTokens;
    std::string transportProfileUri;
    // A rank relative to the other endpoints of the same server; a higher number is a stronger
    // recommendation.
    std::uint8_t securityLevel = 0;
};

// Used for the server's signature, the client's signature and the signature over a user token. The
// algorithm is named by a URI and the signature is raw bytes.
struct SignatureData {
    std::string algorithm;
    ByteString signature;
};

// ---- secure channel
struct OpenSecureChannelRequest {
    RequestHeader header;
    std::uint32_t clientProtocolVersion = 0;
    // Kept as a plain integer, so a value other than 0 and 1 survives decoding and can be answered
    // with BadRequestTypeInvalid.
    std::int32_t requestType = 0;  // 0 issue, 1 renew
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    ByteString clientNonce;
    // A whole number of milliseconds, unlike the session timeout and the publishing interval,
    // which are doubles in milliseconds.
    std::uint32_t requestedLifetime = 0;
};
// A renewal keeps channelId and brings a new tokenId, so the pair, not channelId alone, picks the
// keys of a message.
struct ChannelSecurityToken {
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    DateTime createdAt = 0;
    // The lifetime granted, in milliseconds, which may differ from the one requested. The client
    // has to renew by this value.
    std::uint32_t revisedLifetime = 0;
};
struct OpenSecureChannelResponse {
    ResponseHeader header;
    std::uint32_t serverProtocolVersion = 0;
    ChannelSecurityToken securityToken;
    ByteString serverNonce;
};

// ---- discovery
struct GetEndpointsRequest {
    RequestHeader header;
    std::string endpointUrl;
    std::vector<std::string> localeIds;
    std::vector<std::string> profileUris;
};
struct GetEndpointsResponse {
    ResponseHeader header;
    std::vector<EndpointDescription> endpoints;
};
struct FindServersRequest {
    RequestHeader header;
    std::string endpointUrl;
    std::vector<std::string> localeIds;
    std::vector<std::string> serverUris;
};
struct FindServersResponse {
    ResponseHeader header;
    std::vector<ApplicationDescription> servers;
};

// ---- session
struct CreateSessionRequest {
    RequestHeader header;
    ApplicationDescription clientDescription;
    std::string serverUri;
    std::string endpointUrl;
    std::string sessionName;
    ByteString clientNonce;
    ByteString clientCertificate;
    // In milliseconds as a double. The answer is revisedSessionTimeout, and that is the figure
    // which binds both sides.
    double requestedSessionTimeout = 0;
    std::uint32_t maxResponseMessageSize = 0;
};
struct CreateSessionResponse {
    ResponseHeader header;
    NodeId sessionId;
    // Must be hard to guess, since whoever presents it in a request header speaks for the session.
    // The sessionId above it may be shown to others.
    NodeId authenticationToken;
    double revisedSessionTimeout = 0;
    ByteString serverNonce;
    ByteString serverCertificate;
    std::vector<EndpointDescription> serverEndpoints;
    SignatureData serverSignature;
    std::uint32_t maxRequestMessageSize = 0;
};
struct ActivateSessionRequest {
    RequestHeader header;
    SignatureData clientSignature;
    std::vector<std::string> localeIds;
    // The id inside the extension object tells the kind of token: 321 is anonymous, 324 is user
    // name and password. The object has to be opened by that id before its fields mean anything.
    ExtensionObject userIdentityToken;
    SignatureData userTokenSignature;
};
struct ActivateSessionResponse {
    ResponseHeader header;
    // A fresh nonce for the next activation; the client signs over the latest one it received, so
    // the server has to remember it.
    ByteString serverNonce;
    std::vector<StatusCode> results;
};
struct CloseSessionRequest {
    RequestHeader header;
    // When false, the subscriptions outlive the session until their own lifetime runs out.
    bool deleteSubscriptions = true;
};

// ---- view
struct BrowseDescription {
    NodeId nodeId;
    BrowseDirection browseDirection = BrowseDirection::Forward;
    NodeId referenceTypeId;
    bool includeSubtypes = false;
    // A bit mask of node classes; 0 sets no filter and lets all classes through.
    std::uint32_t nodeClassMask = 0;
    // A bit mask that picks which fields of ReferenceDescription are to be filled in.
    std::uint32_t resultMask = 0;
};
struct BrowseRequest {
    RequestHeader header;
    // On the wire a view is an id, a timestamp and a version. Only the id has a place here, but
    // the other two still take up bytes between it and the next field.
    NodeId viewId;
    // 0 means that the client sets no limit. When a limit cuts a result short, the rest is fetched
    // with the continuation point in BrowseResult.
    std::uint32_t requestedMaxReferencesPerNode = 0;
    std::vector<BrowseDescription> nodesToBrowse;
};
struct ReferenceDescription {
    NodeId referenceTypeId;
    bool isForward = true;
    ExpandedNodeId nodeId;
    QualifiedName browseName;
    LocalizedText displayName;
    std::int32_t nodeClass = 0;
    ExpandedNodeId typeDefinition;
};
struct BrowseResult {
    StatusCode statusCode = status::Good;
    // Empty when the result is complete. Otherwise the client hands these bytes back unchanged in
    // BrowseNextRequest, or releases them.
    ByteString continuationPoint;
    std::vector<ReferenceDescription> references;
};
struct BrowseResponse {  // also the BrowseNext response
    ResponseHeader header;
    // One entry per node or continuation point of the request, in the same order, because an entry
    // does not name what it answers.
    std::vector<BrowseResult> results;
};
struct BrowseNextRequest {
    RequestHeader header;
    // True frees the listed points without returning more references; false continues each browse.
    bool releaseContinuationPoints = false;
    std::vector<ByteString> continuationPoints;
};
struct RelativePathElement {
    NodeId referenceTypeId;
    bool isInverse = false;
    bool includeSubtypes = false;
    QualifiedName targetName;
};
struct BrowsePath {
    NodeId startingNode;
    // The wire wraps these in a RelativePath structure, which adds no bytes of its own, so the
    // list can sit here directly.
    std::vector<RelativePathElement> elements;
};
struct TranslateBrowsePathsRequest {
    RequestHeader header;
    std::vector<BrowsePath> browsePaths;
};
struct BrowsePathTarget {
    ExpandedNodeId targetId;
    // All ones means that the path was followed to its end. Another value is the index of the
    // first element not yet followed: with a path of three elements, 2 says that the last one must
    // be resolved on another server, starting at targetId.
    std::uint32_t remainingPathIndex = 0xFFFFFFFFu;
};
struct BrowsePathResult {
    StatusCode statusCode = status::Good;
    std::vector<BrowsePathTarget> targets;
};
struct TranslateBrowsePathsResponse {
    ResponseHeader header;
    std::vector<BrowsePathResult> results;
};

// ---- attribute
struct ReadValueId {
    NodeId nodeId;
    // Valid attribute ids start at 1, so the default of 0 cannot pass for a real attribute.
    std::uint32_t attributeId = 0;
    // A range in text form, such as 1:3 for elements 1 to 3 counted from zero; empty means the
    // whole value.
    std::string indexRange;
    QualifiedName dataEncoding;
};
struct ReadRequest {
    RequestHeader header;
    // In milliseconds; 0 asks for a fresh value rather than a cached one.
    double maxAge = 0;
    // Held as a raw integer, not as TimestampsToReturn, so a number outside 0 to 3 can be kept and
    // refused with BadTimestampsToReturnInvalid.
    std::int32_t timestampsToReturn = 0;
    std::vector<ReadValueId> nodesToRead;
};
struct ReadResponse {
    ResponseHeader header;
    std::vector<DataValue> results;
};
struct WriteValue {
    NodeId nodeId;
    std::uint32_t attributeId = 0;
    std::string indexRange;
    // A whole DataValue, so a client may send a status and timestamps along with the value.
    // BadWriteNotSupported is the code for a combination that cannot be written.
    DataValue value;
};
struct WriteRequest {
    RequestHeader header;
    std::vector<WriteValue> nodesToWrite;
};

// A response that is a header and a list of status codes: Write, SetPublishingMode,
// SetMonitoringMode, DeleteMonitoredItems, DeleteSubscriptions.
struct StatusListResponse {
    // The services that share this struct still answer under different ids: 676, 802, 772, 784 and
    // 850 in the order named above. Nothing in the struct says which one applies.
    ResponseHeader header;
    std::vector<StatusCode> results;
};

// ---- subscription
struct CreateSubscriptionRequest {
    RequestHeader header;
    double requestedPublishingInterval = 0;
    // Both counts are in publishing intervals. With an interval of 1000 ms, a keep-alive count of
    // 10 and a lifetime count of 30, a quiet subscription sends a keep-alive after 10 s and
    // expires after 30 s without a Publish request. The lifetime must be at least three times the
    // keep-alive count.
    std::uint32_t requestedLifetimeCount = 0;
    std::uint32_t requestedMaxKeepAliveCount = 0;
    // 0 means no limit.
    std::uint32_t maxNotificationsPerPublish = 0;
    bool publishingEnabled = true;
    std::uint8_t priority = 0;
};
struct CreateSubscriptionResponse {
    ResponseHeader header;
    std::uint32_t subscriptionId = 0;
    double revisedPublishingInterval = 0;
    std::uint32_t revisedLifetimeCount = 0;
    std::uint32_t revisedMaxKeepAliveCount = 0;
};
// There is no publishingEnabled here: turning publishing on or off goes through
// SetPublishingModeRequest.
struct ModifySubscriptionRequest {
    RequestHeader header;
    std::uint32_t subscriptionId = 0;
    double requestedPublishingInterval = 0;
    std::uint32_t requestedLifetimeCount = 0;
    std::uint32_t requestedMaxKeepAliveCount = 0;
    std::uint32_t maxNotificationsPerPublish = 0;
    std::uint8_t priority = 0;
};
struct ModifySubscriptionResponse {
    ResponseHeader header;
    double revisedPublishingInterval = 0;
    std::uint32_t revisedLifetimeCount = 0;
    std::uint32_t revisedMaxKeepAliveCount = 0;
};
struct SetPublishingModeRequest {
    RequestHeader header;
    bool publishingEnabled = true;
    std::vector<std::uint32_t> subscriptionIds;
};
struct DataChangeFilter {
    DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
    // 0 is no deadband, 1 an absolute one in the units of the value, 2 a percentage of the item's
    // engineering range. deadbandValue is read according to this.
    std::uint32_t deadbandType = 0;
    double deadbandValue = 0;
};
struct MonitoringParameters {
    // Picked by the client and sent back in MonitoredItemNotification in place of the node id. It
    // is not the monitoredItemId, which the server assigns.
    std::uint32_t clientHandle = 0;
    // In milliseconds; 0 asks for the fastest rate, and a negative value for the publishing
    // interval of the subscription.
    double samplingInterval = 0;
    // Still packed after the request is decoded; DecodeDataChangeFilter opens it.
    ExtensionObject filter;
    std::uint32_t queueSize = 0;
    // Decides which value gives way when the queue is full: the oldest if true, otherwise the
    // newest one already queued.
    bool discardOldest = true;
};
struct MonitoredItemCreateRequest {
    ReadValueId itemToMonitor;
    MonitoringMode monitoringMode = MonitoringMode::Reporting;
    MonitoringParameters requestedParameters;
};
struct CreateMonitoredItemsRequest {
    RequestHeader header;
    std::uint32_t subscriptionId = 0;
    std::int32_t timestampsToReturn = 0;
    std::vector<MonitoredItemCreateRequest> itemsToCreate;
};
// A result with nothing but statusCode set goes out with item id 0 and zero revisions, which suits
// a refused item.
struct MonitoredItemCreateResult {
    StatusCode statusCode = status::Good;
    std::uint32_t monitoredItemId = 0;
    double revisedSamplingInterval = 0;
    std::uint32_t revisedQueueSize = 0;
    ExtensionObject filterResult;
};
struct CreateMonitoredItemsResponse {
    ResponseHeader header;
    std::vector<MonitoredItemCreateResult> results;
};
struct MonitoredItemModifyRequest {
    std::uint32_t monitoredItemId = 0;
    MonitoringParameters requestedParameters;
};
struct ModifyMonitoredItemsRequest {
    RequestHeader header;
    std::uint32_t subscriptionId = 0;
    std::int32_t timestampsToReturn = 0;
    std::vector<MonitoredItemModifyRequest> itemsToModify;
};
struct MonitoredItemModifyResult {
    StatusCode statusCode = status::Good;
    double revisedSamplingInterval = 0;
    std::uint32_t revisedQueueSize = 0;
    ExtensionObject filterResult;
};
struct ModifyMonitoredItemsResponse {
    ResponseHeader header;
    std::vector<MonitoredItemModifyResult> results;
};
struct SetMonitoringModeRequest {
    RequestHeader header;
    std::uint32_t subscriptionId = 0;
    MonitoringMode monitoringMode = MonitoringMode::Reporting;
    std::vector<std::uint32_t> monitoredItemIds;
};
struct DeleteMonitoredItemsRequest {
    RequestHeader header;
    std::uint32_t subscriptionId = 0;
    std::vector<std::uint32_t> monitoredItemIds;
};
struct DeleteSubscriptionsRequest {
    RequestHeader header;
    std::vector<std::uint32_t> subscriptionIds;
};
// Sequence numbers count per subscription, so an acknowledgement needs both fields to name one
// message.
struct SubscriptionAcknowledgement {
    std::uint32_t subscriptionId = 0;
    std::uint32_t sequenceNumber = 0;
};
// Names no subscription to publish for: the server chooses which one answers. The acknowledgements
// may belong to several subscriptions.
struct PublishRequest {
    RequestHeader header;
    std::vector<SubscriptionAcknowledgement> acknowledgements;
};
struct MonitoredItemNotification {
    std::uint32_t clientHandle = 0;
    DataValue value;
};
struct NotificationMessage {
    // A keep-alive has an empty notificationData and carries the number that the next real message
    // will use, without consuming it.
    std::uint32_t sequenceNumber = 0;
    DateTime publishTime = 0;
    // The elements are extension objects such as those made by EncodeDataChangeNotification (id
    // 811) and EncodeStatusChangeNotification (id 820).
    std::vector<ExtensionObject> notificationData;
};
struct PublishResponse {
    ResponseHeader header;
    std::uint32_t subscriptionId = 0;
    // The messages still held for Republish. A number leaves this list once it is acknowledged or
    // its message is dropped.
    std::vector<std::uint32_t> availableSequenceNumbers;
    // True when the notifications did not all fit into this response and more are ready to send.
    bool moreNotifications = false;
    NotificationMessage notificationMessage;
    // One code per acknowledgement in the PublishRequest, in the same order; they say nothing
    // about the notification message beside them.
    std::vector<StatusCode> results;
};
struct RepublishRequest {
    RequestHeader header;
    std::uint32_t subscriptionId = 0;
    std::uint32_t retransmitSequenceNumber = 0;
};
struct RepublishResponse {
    ResponseHeader header;
    // The message as first sent, under its old sequence number, so that the client can fill the
    // gap.
    NotificationMessage notificationMessage;
};

struct BuildInfo {
    std::string productUri;
    std::string manufacturerName;
    std::string productName;
    std::string softwareVersion;
    std::string buildNumber;
    DateTime buildDate = 0;
};
struct ServerStatus {
    DateTime startTime = 0;
    DateTime currentTime = 0;
    std::int32_t state = 0;  // Running
    BuildInfo buildInfo;
    std::uint32_t secondsTillShutdown = 0;
    LocalizedText shutdownReason;
};

// ---- decoding (server side)
void Decode(Decoder& d, RequestHeader& v);
// These overloads return void, so a normal return does not by itself prove that v is complete. UA
// Binary has no field names or tags: fields must be read in the exact order and width of the
// standard, and one slip shifts everything after it.
void Decode(Decoder& d, ApplicationDescription& v);
void Decode(Decoder& d, OpenSecureChannelRequest& v);
void Decode(Decoder& d, GetEndpointsRequest& v);
void Decode(Decoder& d, FindServersRequest& v);
void Decode(Decoder& d, CreateSessionRequest& v);
void Decode(Decoder& d, ActivateSessionRequest& v);
void Decode(Decoder& d, CloseSessionRequest& v);
void Decode(Decoder& d, BrowseRequest& v);
void Decode(Decoder& d, BrowseNextRequest& v);
void Decode(Decoder& d, TranslateBrowsePathsRequest& v);
void Decode(Decoder& d, ReadValueId& v);
void Decode(Decoder& d, ReadRequest& v);
void Decode(Decoder& d, WriteRequest& v);
void Decode(Decoder& d, CreateSubscriptionRequest& v);
void Decode(Decoder& d, ModifySubscriptionRequest& v);
void Decode(Decoder& d, SetPublishingModeRequest& v);
// Called for create and modify requests alike. The filter inside stays an extension object.
void Decode(Decoder& d, MonitoringParameters& v);
void Decode(Decoder& d, CreateMonitoredItemsRequest& v);
void Decode(Decoder& d, ModifyMonitoredItemsRequest& v);
void Decode(Decoder& d, SetMonitoringModeRequest& v);
void Decode(Decoder& d, DeleteMonitoredItemsRequest& v);
void Decode(Decoder& d, DeleteSubscriptionsRequest& v);
void Decode(Decoder& d, PublishRequest& v);
void Decode(Decoder& d, RepublishRequest& v);
// The body of a DataChangeFilter extension object; false when it is not one.
bool DecodeDataChangeFilter(const ExtensionObject& x, DataChangeFilter& out);

// ---- encoding (server side)
void Encode(Encoder& e, const ResponseHeader& v);
void Encode(Encoder& e, const ApplicationDescription& v);
void Encode(Encoder& e, const EndpointDescription& v);
void Encode(Encoder& e, const OpenSecureChannelResponse& v);
void Encode(Encoder& e, const GetEndpointsResponse& v);
void Encode(Encoder& e, const FindServersResponse& v);
void Encode(Encoder& e, const CreateSessionResponse& v);
void Encode(Encoder& e, const ActivateSessionResponse& v);
// Serves both Browse and BrowseNext.
void Encode(Encoder& e, const BrowseResponse& v);
void Encode(Encoder& e, const TranslateBrowsePathsResponse& v);
void Encode(Encoder& e, const ReadResponse& v);
void Encode(Encoder& e, const StatusListResponse& v);
void Encode(Encoder& e, const CreateSubscriptionResponse& v);
void Encode(Encoder& e, const ModifySubscriptionResponse& v);
void Encode(Encoder& e, const CreateMonitoredItemsResponse& v);
void Encode(Encoder& e, const ModifyMonitoredItemsResponse& v);
void Encode(Encoder& e, const NotificationMessage& v);
void Encode(Encoder& e, const PublishResponse& v);
void Encode(Encoder& e, const RepublishResponse& v);
void Encode(Encoder& e, const ServerStatus& v);
void Encode(Encoder& e, const BuildInfo& v);
// Packs all items into one extension object, ready to be put into
// NotificationMessage::notificationData.
ExtensionObject EncodeDataChangeNotification(const std::vector<MonitoredItemNotification>& items);
ExtensionObject EncodeStatusChangeNotification(StatusCode code);
// Wraps the status as an extension object, the form in which a structure can be the value of a
// variable; Encode for ServerStatus writes the bare fields.
ExtensionObject EncodeServerStatus(const ServerStatus& v);
// ServerDiagnosticsSummaryDataType: its twelve counts in their order.
ExtensionObject EncodeDiagnosticsSummary(std::span<const std::uint32_t> counts);

// ---- the client side, for the tests and the fuzz corpus
void Encode(Encoder& e, const RequestHeader& v);
// The mirror of the server-side Decode. A field changed in one must change in the other, or a
// request no longer survives the round trip.
void Encode(Encoder& e, const ReadValueId& v);
void Encode(Encoder& e, const ReadRequest& v);
void Encode(Encoder& e, const BrowseRequest& v);
void Encode(Encoder& e, const OpenSecureChannelRequest& v);
void Decode(Decoder& d, ResponseHeader& v);
// Reads back what Encode writes for ReadResponse, so the two must keep the same order.
void Decode(Decoder& d, ReadResponse& v);

}  // namespace opcua
