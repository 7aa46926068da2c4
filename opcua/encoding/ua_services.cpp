/*
 * Translates OPC UA service messages to and from their binary form, with one Decode or Encode
 * overload per structure that handles the fields in wire order. Requests and responses begin with
 * their header, and larger structures are built by calling the overloads of their parts. The
 * server's direction comes first; the client side at the end reverses it for a few services.
 * Decode overloads return nothing: errors collect in the Decoder, so a caller must look at Ok()
 * before using the result. Payloads that travel as extension objects are first encoded into a
 * buffer of their own and then wrapped by BinaryBody.
 */
#include "opcua/encoding/ua_services.h"

namespace opcua {

namespace {

// The 4 is the length prefix, which is all that a null or empty string takes on the wire.
std::vector<std::string> DecodeStrings(Decoder& d) {
    return d.Array<std::string>([](Decoder& x) { return x.String(); }, 4);
}
std::vector<std::uint32_t> DecodeUInt32s(Decoder& d) {
    return d.Array<std::uint32_t>([](Decoder& x) { return x.UInt32(); }, 4);
}
void EncodeStrings(Encoder& e, const std::vector<std::string>& v) {
    e.Array(v, [](Encoder& x, const std::string& s) { x.String(s); });
}
void EncodeStatusCodes(Encoder& e, const std::vector<StatusCode>& v) {
    e.Array(v, [](Encoder& x, StatusCode s) { x.StatusCode(s); });
}
// Writes an array count of 0. The diagnostics array has its place in the layout even when there is
// nothing to say, and a reader would run past the end of the message if the count were left out.
void EncodeNoDiagnostics(Encoder& e) {
    e.Int32(0);
}

void Decode(Decoder& d, SignatureData& v) {
    v.algorithm = d.String();
    v.signature = d.ByteString();
}
void Encode(Encoder& e, const SignatureData& v) {
    e.String(v.algorithm);
    e.ByteString(v.signature);
}

// The token type is written as a plain Int32; the three strings after it are written even when
// empty, since the reader expects a length for each.
void Encode(Encoder& e, const UserTokenPolicy& v) {
    e.String(v.policyId);
    e.Int32(v.tokenType);
    e.String(v.issuedTokenType);
    e.String(v.issuerEndpointUrl);
    e.String(v.securityPolicyUri);
}

void Decode(Decoder& d, BrowseDescription& v) {
    v.nodeId = d.NodeId();
    // The cast checks no range, so the code that uses the direction must be ready for a number
    // outside the named enumerators.
    v.browseDirection = static_cast<BrowseDirection>(d.Int32());
    v.referenceTypeId = d.NodeId();
    v.includeSubtypes = d.Boolean();
    v.nodeClassMask = d.UInt32();
    v.resultMask = d.UInt32();
}

void Decode(Decoder& d, RelativePathElement& v) {
    v.referenceTypeId = d.NodeId();
    v.isInverse = d.Boolean();
    v.includeSubtypes = d.Boolean();
    v.targetName = d.QualifiedName();
}

void Decode(Decoder& d, BrowsePath& v) {
    v.startingNode = d.NodeId();
    // 10 is the shortest encoded element: 2 for the NodeId, 1 + 1 for the Booleans, and 6 for a
    // QualifiedName with its 2-byte index and 4-byte string length.
    v.elements = d.Array<RelativePathElement>(
        [](Decoder& x) {
            RelativePathElement el;
            Decode(x, el);
            return el;
        },
        10);
}

// The node and its type definition are written as ExpandedNodeIds, but the reference type as a
// plain NodeId. The two forms are not interchangeable for a reader, as the expanded one can carry
// a namespace URI and a server index.
void Encode(Encoder& e, const ReferenceDescription& v) {
    e.NodeId(v.referenceTypeId);
    e.Boolean(v.isForward);
    e.ExpandedNodeId(v.nodeId);
    e.QualifiedName(v.browseName);
    e.LocalizedText(v.displayName);
    e.Int32(v.nodeClass);
    e.ExpandedNodeId(v.typeDefinition);
}

void Encode(Encoder& e, const BrowseResult& v) {
    e.StatusCode(v.statusCode);
    // Null tells the client that the references are complete; anything else is a handle it can
    // pass to BrowseNext for the rest.
    if (v.continuationPoint.empty())
        e.NullString();
    else
        e.ByteString(v.continuationPoint);
    e.Array(v.references, [](Encoder& x, const ReferenceDescription& r) { Encode(x, r); });
}

void Encode(Encoder& e, const ChannelSecurityToken& v) {
    e.UInt32(v.channelId);
    e.UInt32(v.tokenId);
    e.DateTime(v.createdAt);
    e.UInt32(v.revisedLifetime);
}

void Encode(Encoder& e, const MonitoredItemCreateResult& v) {
    e.StatusCode(v.statusCode);
    e.UInt32(v.monitoredItemId);
    e.Double(v.revisedSamplingInterval);
    e.UInt32(v.revisedQueueSize);
    e.ExtensionObject(v.filterResult);
}

// Like the create result but without the item id, which the client already knows from its request.
void Encode(Encoder& e, const MonitoredItemModifyResult& v) {
    e.StatusCode(v.statusCode);
    e.Double(v.revisedSamplingInterval);
    e.UInt32(v.revisedQueueSize);
    e.ExtensionObject(v.filterResult);
}

// Wraps encoded bytes as a binary extension object. The id must be that of the binary encoding in
// namespace 0, and the body must already hold the fields in the order that id promises.
ExtensionObject BinaryBody(std::uint32_t encodingId, const std::vector<std::uint8_t>& body) {
    ExtensionObject x;
    x.typeId = NodeId::Numeric(0, encodingId);
    x.encoding = ExtensionObject::Encoding::Binary;
    x.body.assign(body.begin(), body.end());
    return x;
}

}  // namespace

// ------------------------------------------------------------------ decoding

void Decode(Decoder& d, RequestHeader& v) {
    // The token comes first and is what ties a request to its session. The client-side Encode for
    // RequestHeader writes the same seven fields and must keep this order.
    v.authenticationToken = d.NodeId();
    v.timestamp = d.DateTime();
    v.requestHandle = d.UInt32();
    v.returnDiagnostics = d.UInt32();
    v.auditEntryId = d.String();
    v.timeoutHint = d.UInt32();
    v.additionalHeader = d.ExtensionObject();
}

void Decode(Decoder& d, ApplicationDescription& v) {
    v.applicationUri = d.String();
    v.productUri = d.String();
    v.applicationName = d.LocalizedText();
    v.applicationType = d.Int32();
    v.gatewayServerUri = d.String();
    v.discoveryProfileUri = d.String();
    // An array of strings closes the description, so whatever follows it in a larger message, such
    // as serverUri in CreateSessionRequest, starts at a place that depends on these lengths.
    v.discoveryUrls = DecodeStrings(d);
}

void Decode(Decoder& d, OpenSecureChannelRequest& v) {
    Decode(d, v.header);
    v.clientProtocolVersion = d.UInt32();
    // Kept as the raw number, while the security mode below is cast to its enum without a range
    // check; neither is judged here.
    v.requestType = d.Int32();
    v.securityMode = static_cast<MessageSecurityMode>(d.Int32());
    v.clientNonce = d.ByteString();
    v.requestedLifetime = d.UInt32();
}

void Decode(Decoder& d, GetEndpointsRequest& v) {
    Decode(d, v.header);
    v.endpointUrl = d.String();
    v.localeIds = DecodeStrings(d);
    v.profileUris = DecodeStrings(d);
}

// Same layout as GetEndpointsRequest: a URL and two lists of strings. The last list names servers
// here and transport profiles there.
void Decode(Decoder& d, FindServersRequest& v) {
    Decode(d, v.header);
    v.endpointUrl = d.String();
    v.localeIds = DecodeStrings(d);
    v.serverUris = DecodeStrings(d);
}

void Decode(Decoder& d, CreateSessionRequest& v) {
    Decode(d, v.header);
    Decode(d, v.clientDescription);
    v.serverUri = d.String();
    v.endpointUrl = d.String();
    v.sessionName = d.String();
    v.clientNonce = d.ByteString();
    v.clientCertificate = d.ByteString();
    // The timeout is what the client wishes for; the one granted goes back as
    // revisedSessionTimeout in the response.
    v.requestedSessionTimeout = d.Double();
    v.maxResponseMessageSize = d.UInt32();
}

void Decode(Decoder& d, ActivateSessionRequest& v) {
    Decode(d, v.header);
    Decode(d, v.clientSignature);
    // Client software certificates: read and dropped.
    std::uint32_t n = d.ArrayLength(8);
    // The count comes from the client, so the loop also stops at the first failed read. Each
    // certificate is two byte strings, data and signature, at least 4 + 4 = 8 bytes. They must be
    // consumed to reach the locale ids behind them.
    for (std::uint32_t i = 0; i < n && d.Ok(); ++i) {
        d.ByteString();
        d.ByteString();
    }
    v.localeIds = DecodeStrings(d);
    // Left wrapped, since its type id decides how the token is to be read.
    v.userIdentityToken = d.ExtensionObject();
    Decode(d, v.userTokenSignature);
}

void Decode(Decoder& d, CloseSessionRequest& v) {
    Decode(d, v.header);
    v.deleteSubscriptions = d.Boolean();
}

void Decode(Decoder& d, BrowseRequest& v) {
    Decode(d, v.header);
    v.viewId = d.NodeId();
    // A view is an id, a timestamp and a version on the wire. The last two are consumed, 8 + 4
    // bytes, because the reference limit behind them would otherwise be read from the wrong place.
    d.DateTime();  // view timestamp
    d.UInt32();    // view version
    v.requestedMaxReferencesPerNode = d.UInt32();
    // 17 is the shortest encoded description: 2 + 4 + 2 + 1 + 4 + 4 for two NodeIds, the
    // direction, the Boolean and the two masks.
    v.nodesToBrowse = d.Array<BrowseDescription>(
        [](Decoder& x) {
            BrowseDescription b;
            Decode(x, b);
            return b;
        },
        17);
}

void Decode(Decoder& d, BrowseNextRequest& v) {
    Decode(d, v.header);
    v.releaseContinuationPoints = d.Boolean();
    // Continuation points are opaque bytes here. An empty one still has its 4-byte length, hence
    // the 4.
    v.continuationPoints = d.Array<ByteString>([](Decoder& x) { return x.ByteString(); }, 4);
}

void Decode(Decoder& d, TranslateBrowsePathsRequest& v) {
    Decode(d, v.header);
    // 6 is the shortest encoded path: 2 for the starting NodeId and 4 for the count of an empty
    // element list.
    v.browsePaths = d.Array<BrowsePath>(
        [](Decoder& x) {
            BrowsePath p;
            Decode(x, p);
            return p;
        },
        6);
}

// Used by Read and also, as itemToMonitor, by CreateMonitoredItems, so a change here alters both
// messages.
void Decode(Decoder& d, ReadValueId& v) {
    v.nodeId = d.NodeId();
    v.attributeId = d.UInt32();
    v.indexRange = d.String();
    v.dataEncoding = d.QualifiedName();
}

void Decode(Decoder& d, ReadRequest& v) {
    Decode(d, v.header);
    v.maxAge = d.Double();
    v.timestampsToReturn = d.Int32();
    // 16 is the shortest encoded element: 2 for the NodeId, 4 for the attribute, 4 for the empty
    // range and 6 for the QualifiedName.
    v.nodesToRead = d.Array<ReadValueId>(
        [](Decoder& x) {
            ReadValueId r;
            Decode(x, r);
            return r;
        },
        16);
}

void Decode(Decoder& d, WriteRequest& v) {
    Decode(d, v.header);
    v.nodesToWrite = d.Array<WriteValue>(
        [](Decoder& x) {
            WriteValue w;
            w.nodeId = x.NodeId();
            w.attributeId = x.UInt32();
            w.indexRange = x.String();
            // The wire has a whole DataValue here and not a bare Variant: its mask byte may
            // announce a status and timestamps besides the value.
            w.value = x.DataValue();
            return w;
        },
        13);
}

// The interval and the counts are requests; CreateSubscriptionResponse answers with revised ones
// for the interval, lifetime and keep-alive.
void Decode(Decoder& d, CreateSubscriptionRequest& v) {
    Decode(d, v.header);
    v.requestedPublishingInterval = d.Double();
    v.requestedLifetimeCount = d.UInt32();
    v.requestedMaxKeepAliveCount = d.UInt32();
    v.maxNotificationsPerPublish = d.UInt32();
    v.publishingEnabled = d.Boolean();
    v.priority = d.Byte();
}

// Close to the create request but not the same: the subscription id comes first, and there is no
// publishingEnabled before the priority. SetPublishingModeRequest carries that switch instead.
void Decode(Decoder& d, ModifySubscriptionRequest& v) {
    Decode(d, v.header);
    v.subscriptionId = d.UInt32();
    v.requestedPublishingInterval = d.Double();
    v.requestedLifetimeCount = d.UInt32();
    v.requestedMaxKeepAliveCount = d.UInt32();
    v.maxNotificationsPerPublish = d.UInt32();
    v.priority = d.Byte();
}

void Decode(Decoder& d, SetPublishingModeRequest& v) {
    Decode(d, v.header);
    v.publishingEnabled = d.Boolean();
    v.subscriptionIds = DecodeUInt32s(d);
}

// Shared by the create and modify requests. The shortest form is 20 bytes: 4 for the handle, 8 for
// the interval, 3 for an empty extension object, 4 for the queue size and 1 for the Boolean.
void Decode(Decoder& d, MonitoringParameters& v) {
    v.clientHandle = d.UInt32();
    v.samplingInterval = d.Double();
    // Stays wrapped, as the kind of filter depends on its type id; DecodeDataChangeFilter opens
    // the data change kind.
    v.filter = d.ExtensionObject();
    v.queueSize = d.UInt32();
    v.discardOldest = d.Boolean();
}

void Decode(Decoder& d, CreateMonitoredItemsRequest& v) {
    Decode(d, v.header);
    v.subscriptionId = d.UInt32();
    v.timestampsToReturn = d.Int32();
    v.itemsToCreate = d.Array<MonitoredItemCreateRequest>(
        [](Decoder& x) {
            MonitoredItemCreateRequest r;
            // The item, its mode and its parameters follow each other with nothing between them,
            // so these three reads cannot be reordered.
            Decode(x, r.itemToMonitor);
            r.monitoringMode = static_cast<MonitoringMode>(x.Int32());
            Decode(x, r.requestedParameters);
            return r;
        },
        41);
}

void Decode(Decoder& d, ModifyMonitoredItemsRequest& v) {
    Decode(d, v.header);
    v.subscriptionId = d.UInt32();
    v.timestampsToReturn = d.Int32();
    // 24 is the item id's 4 bytes plus the 20 of the shortest MonitoringParameters.
    v.itemsToModify = d.Array<MonitoredItemModifyRequest>(
        [](Decoder& x) {
            MonitoredItemModifyRequest r;
            r.monitoredItemId = x.UInt32();
            Decode(x, r.requestedParameters);
            return r;
        },
        24);
}

void Decode(Decoder& d, SetMonitoringModeRequest& v) {
    Decode(d, v.header);
    v.subscriptionId = d.UInt32();
    // One mode for the whole list of items, cast without a range check, unlike the create request,
    // where each item brings its own.
    v.monitoringMode = static_cast<MonitoringMode>(d.Int32());
    v.monitoredItemIds = DecodeUInt32s(d);
}

void Decode(Decoder& d, DeleteMonitoredItemsRequest& v) {
    Decode(d, v.header);
    v.subscriptionId = d.UInt32();
    v.monitoredItemIds = DecodeUInt32s(d);
}

void Decode(Decoder& d, DeleteSubscriptionsRequest& v) {
    Decode(d, v.header);
    v.subscriptionIds = DecodeUInt32s(d);
}

void Decode(Decoder& d, PublishRequest& v) {
    Decode(d, v.header);
    // An acknowledgement is exactly 8 bytes, two UInt32. An empty list is normal: the client then
    // has nothing to confirm.
    v.acknowledgements = d.Array<SubscriptionAcknowledgement>(
        [](Decoder& x) {
            SubscriptionAcknowledgement a;
            a.subscriptionId = x.UInt32();
            a.sequenceNumber = x.UInt32();
            return a;
        },
        8);
}

void Decode(Decoder& d, RepublishRequest& v) {
    Decode(d, v.header);
    v.subscriptionId = d.UInt32();
    v.retransmitSequenceNumber = d.UInt32();
}

// Returns false for another type or encoding, for a body that ends early and for an unknown
// trigger. The deadband fields of out may have been overwritten by then, so out is to be used only
// after true.
bool DecodeDataChangeFilter(const ExtensionObject& x, DataChangeFilter& out) {
    if (x.encoding != ExtensionObject::Encoding::Binary ||
        !(x.typeId == NodeId::Numeric(0, encoding_id::DataChangeFilter)))
        return false;
    Decoder d(std::span(reinterpret_cast<const std::uint8_t*>(x.body.data()), x.body.size()));
    // Held as a number until it has been checked. A trigger of 3 makes the function return false,
    // and the cast below sees only 0, 1 or 2.
    std::int32_t trigger = d.Int32();
    out.deadbandType = d.UInt32();
    out.deadbandValue = d.Double();
    if (!d.Ok() || trigger < 0 || trigger > 2) return false;
    out.trigger = static_cast<DataChangeTrigger>(trigger);
    return true;
}

// ------------------------------------------------------------------ encoding

void Encode(Encoder& e, const ResponseHeader& v) {
    // Comes before the fields of each response below. The client side has its mirror in Decode for
    // ResponseHeader, which must keep the same order.
    e.DateTime(v.timestamp);
    e.UInt32(v.requestHandle);
    e.StatusCode(v.serviceResult);
    e.DiagnosticInfo(v.serviceDiagnostics);
    EncodeStrings(e, v.stringTable);
    e.ExtensionObject(v.additionalHeader);
}

void Encode(Encoder& e, const ApplicationDescription& v) {
    e.String(v.applicationUri);
    e.String(v.productUri);
    e.LocalizedText(v.applicationName);
    e.Int32(v.applicationType);
    e.String(v.gatewayServerUri);
    e.String(v.discoveryProfileUri);
    EncodeStrings(e, v.discoveryUrls);
}

void Encode(Encoder& e, const EndpointDescription& v) {
    e.String(v.endpointUrl);
    // The server's full description is repeated inside each endpoint, so a list of endpoints grows
    // by that much per entry.
    Encode(e, v.server);
    e.ByteString(v.serverCertificate);
    e.Int32(static_cast<std::int32_t>(v.securityMode));
    e.String(v.securityPolicyUri);
    e.Array(v.userIdentityTokens, [](Encoder& x, const UserTokenPolicy& p) { Encode(x, p); });
    e.String(v.transportProfileUri);
    e.Byte(v.securityLevel);
}

void Encode(Encoder& e, const OpenSecureChannelResponse& v) {
    Encode(e, v.header);
    e.UInt32(v.serverProtocolVersion);
    // The token sits inline between the protocol version and the nonce, without a wrapper or
    // length.
    Encode(e, v.securityToken);
    e.ByteString(v.serverNonce);
}

void Encode(Encoder& e, const GetEndpointsResponse& v) {
    Encode(e, v.header);
    e.Array(v.endpoints, [](Encoder& x, const EndpointDescription& ep) { Encode(x, ep); });
}

void Encode(Encoder& e, const FindServersResponse& v) {
    Encode(e, v.header);
    e.Array(v.servers, [](Encoder& x, const ApplicationDescription& a) { Encode(x, a); });
}

void Encode(Encoder& e, const CreateSessionResponse& v) {
    Encode(e, v.header);
    e.NodeId(v.sessionId);
    e.NodeId(v.authenticationToken);
    e.Double(v.revisedSessionTimeout);
    e.ByteString(v.serverNonce);
    e.ByteString(v.serverCertificate);
    e.Array(v.serverEndpoints, [](Encoder& x, const EndpointDescription& ep) { Encode(x, ep); });
    // The count has to be there even with no certificates: the signature follows directly, and a
    // client would take its first 4 bytes for the count.
    e.Int32(0);  // no server software certificates
    Encode(e, v.serverSignature);
    e.UInt32(v.maxRequestMessageSize);
}

void Encode(Encoder& e, const ActivateSessionResponse& v) {
    Encode(e, v.header);
    e.ByteString(v.serverNonce);
    // An array of status codes and one of diagnostics follow the nonce; both are arrays and need
    // their counts even when empty.
    EncodeStatusCodes(e, v.results);
    EncodeNoDiagnostics(e);
}

void Encode(Encoder& e, const BrowseResponse& v) {
    Encode(e, v.header);
    e.Array(v.results, [](Encoder& x, const BrowseResult& r) { Encode(x, r); });
    EncodeNoDiagnostics(e);
}

void Encode(Encoder& e, const TranslateBrowsePathsResponse& v) {
    Encode(e, v.header);
    // Two arrays nest here: x writes the results and y the targets of one result. A path that led
    // nowhere still gets its status code and a target count of 0.
    e.Array(v.results, [](Encoder& x, const BrowsePathResult& r) {
        x.StatusCode(r.statusCode);
        x.Array(r.targets, [](Encoder& y, const BrowsePathTarget& t) {
            y.ExpandedNodeId(t.targetId);
            y.UInt32(t.remainingPathIndex);
        });
    });
    EncodeNoDiagnostics(e);
}

void Encode(Encoder& e, const ReadResponse& v) {
    Encode(e, v.header);
    e.Array(v.results, [](Encoder& x, const DataValue& dv) { x.DataValue(dv); });
    EncodeNoDiagnostics(e);
}

// Serves responses that consist of a header, a list of status codes and diagnostics. The codes
// carry no ids, so their order must match the operations in the request.
void Encode(Encoder& e, const StatusListResponse& v) {
    Encode(e, v.header);
    EncodeStatusCodes(e, v.results);
    EncodeNoDiagnostics(e);
}

void Encode(Encoder& e, const CreateSubscriptionResponse& v) {
    Encode(e, v.header);
    e.UInt32(v.subscriptionId);
    e.Double(v.revisedPublishingInterval);
    e.UInt32(v.revisedLifetimeCount);
    e.UInt32(v.revisedMaxKeepAliveCount);
}

// Has no subscription id, unlike the create response, because the client named it in the request.
void Encode(Encoder& e, const ModifySubscriptionResponse& v) {
    Encode(e, v.header);
    e.Double(v.revisedPublishingInterval);
    e.UInt32(v.revisedLifetimeCount);
    e.UInt32(v.revisedMaxKeepAliveCount);
}

void Encode(Encoder& e, const CreateMonitoredItemsResponse& v) {
    Encode(e, v.header);
    e.Array(v.results, [](Encoder& x, const MonitoredItemCreateResult& r) { Encode(x, r); });
    EncodeNoDiagnostics(e);
}

void Encode(Encoder& e, const ModifyMonitoredItemsResponse& v) {
    Encode(e, v.header);
    e.Array(v.results, [](Encoder& x, const MonitoredItemModifyResult& r) { Encode(x, r); });
    EncodeNoDiagnostics(e);
}

// Shared by Publish and Republish. The notifications arrive here already wrapped, for example by
// EncodeDataChangeNotification, so one message can mix several kinds.
void Encode(Encoder& e, const NotificationMessage& v) {
    e.UInt32(v.sequenceNumber);
    e.DateTime(v.publishTime);
    e.Array(v.notificationData, [](Encoder& x, const ExtensionObject& o) { x.ExtensionObject(o); });
}

void Encode(Encoder& e, const PublishResponse& v) {
    Encode(e, v.header);
    e.UInt32(v.subscriptionId);
    e.Array(v.availableSequenceNumbers, [](Encoder& x, std::uint32_t n) { x.UInt32(n); });
    e.Boolean(v.moreNotifications);
    // The message lies inline between the moreNotifications flag and the results; the results
    // answer the acknowledgements of the request, in their order.
    Encode(e, v.notificationMessage);
    EncodeStatusCodes(e, v.results);
    EncodeNoDiagnostics(e);
}

// Ends with the message: this response has neither results nor diagnostics, so no empty array may
// be added.
void Encode(Encoder& e, const RepublishResponse& v) {
    Encode(e, v.header);
    Encode(e, v.notificationMessage);
}

void Encode(Encoder& e, const BuildInfo& v) {
    e.String(v.productUri);
    e.String(v.manufacturerName);
    e.String(v.productName);
    e.String(v.softwareVersion);
    e.String(v.buildNumber);
    e.DateTime(v.buildDate);
}

void Encode(Encoder& e, const ServerStatus& v) {
    e.DateTime(v.startTime);
    e.DateTime(v.currentTime);
    e.Int32(v.state);
    // BuildInfo is a field of fixed type and goes inline; the status as a whole is wrapped in
    // EncodeServerStatus.
    Encode(e, v.buildInfo);
    e.UInt32(v.secondsTillShutdown);
    e.LocalizedText(v.shutdownReason);
}

// Builds the body in its own buffer, pairs of client handle and value, then wraps it. The handle
// is the number the client chose for the item, which is how it finds the item a value belongs to.
ExtensionObject EncodeDataChangeNotification(const std::vector<MonitoredItemNotification>& items) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.Array(items, [](Encoder& x, const MonitoredItemNotification& n) {
        x.UInt32(n.clientHandle);
        x.DataValue(n.value);
    });
    // The diagnostics array is part of the notification body itself, separate from the one that
    // ends the PublishResponse.
    EncodeNoDiagnostics(e);
    return BinaryBody(encoding_id::DataChangeNotification, body);
}

ExtensionObject EncodeStatusChangeNotification(StatusCode code) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    e.StatusCode(code);
    // An empty DiagnosticInfo fills the second field of the notification, which a reader expects
    // after the status.
    e.DiagnosticInfo(DiagnosticInfo{});
    return BinaryBody(encoding_id::StatusChangeNotification, body);
}

ExtensionObject EncodeServerStatus(const ServerStatus& v) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    Encode(e, v);
    return BinaryBody(encoding_id::ServerStatusDataType, body);
}

// The counters are consecutive fields of a structure and not an array, so no count is written. The
// caller must pass as many as the type has, in its order: 12 counters make a body of 48 bytes.
ExtensionObject EncodeDiagnosticsSummary(std::span<const std::uint32_t> counts) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    for (std::uint32_t c : counts) e.UInt32(c);
    return BinaryBody(encoding_id::ServerDiagnosticsSummaryDataType, body);
}

// ------------------------------------------------------------------ client side

void Encode(Encoder& e, const RequestHeader& v) {
    e.NodeId(v.authenticationToken);
    e.DateTime(v.timestamp);
    e.UInt32(v.requestHandle);
    e.UInt32(v.returnDiagnostics);
    e.String(v.auditEntryId);
    e.UInt32(v.timeoutHint);
    e.ExtensionObject(v.additionalHeader);
}

void Encode(Encoder& e, const ReadValueId& v) {
    e.NodeId(v.nodeId);
    e.UInt32(v.attributeId);
    e.String(v.indexRange);
    e.QualifiedName(v.dataEncoding);
}

void Encode(Encoder& e, const ReadRequest& v) {
    Encode(e, v.header);
    e.Double(v.maxAge);
    e.Int32(v.timestampsToReturn);
    e.Array(v.nodesToRead, [](Encoder& x, const ReadValueId& r) { Encode(x, r); });
}

void Encode(Encoder& e, const BrowseRequest& v) {
    Encode(e, v.header);
    e.NodeId(v.viewId);
    // Timestamp and version of the view, sent as 0 for "not given". Decode for BrowseRequest skips
    // these 12 bytes.
    e.DateTime(0);
    e.UInt32(0);
    e.UInt32(v.requestedMaxReferencesPerNode);
    // The fields are written in the order in which Decode for BrowseDescription reads them.
    e.Array(v.nodesToBrowse, [](Encoder& x, const BrowseDescription& b) {
        x.NodeId(b.nodeId);
        x.Int32(static_cast<std::int32_t>(b.browseDirection));
        x.NodeId(b.referenceTypeId);
        x.Boolean(b.includeSubtypes);
        x.UInt32(b.nodeClassMask);
        x.UInt32(b.resultMask);
    });
}

void Encode(Encoder& e, const OpenSecureChannelRequest& v) {
    Encode(e, v.header);
    e.UInt32(v.clientProtocolVersion);
    e.Int32(v.requestType);
    e.Int32(static_cast<std::int32_t>(v.securityMode));
    e.ByteString(v.clientNonce);
    e.UInt32(v.requestedLifetime);
}

// Also the first step for a HistoryRead response, whose remainder DecodeHistoryReadResults reads
// from the same decoder.
void Decode(Decoder& d, ResponseHeader& v) {
    v.timestamp = d.DateTime();
    v.requestHandle = d.UInt32();
    v.serviceResult = d.StatusCode();
    v.serviceDiagnostics = d.DiagnosticInfo();
    v.stringTable = DecodeStrings(d);
    v.additionalHeader = d.ExtensionObject();
}

void Decode(Decoder& d, ReadResponse& v) {
    Decode(d, v.header);
    v.results = d.Array<DataValue>([](Decoder& x) { return x.DataValue(); });
    std::uint32_t n = d.ArrayLength();
    // Consumed and dropped. The check of Ok() ends the loop at the first failure instead of
    // running through a count that came from the peer.
    for (std::uint32_t i = 0; i < n && d.Ok(); ++i) d.DiagnosticInfo();
}

}  // namespace opcua
