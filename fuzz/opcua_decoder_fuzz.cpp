// libFuzzer target: the UA Binary decoder. The first byte picks what the rest
// is decoded as: a built-in type or one of the service requests.
#include <cstddef>
#include <cstdint>
#include <span>

#include "opcua/encoding/ua_binary.h"
#include "opcua/encoding/ua_services.h"

namespace {

using namespace opcua;

template <class T>
void DecodeAs(Decoder& d) {
    T value;
    Decode(d, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Decoder d(std::span(data + 1, size - 1));
    switch (data[0] % 24) {
        case 0:
            d.Variant();
            break;
        case 1:
            d.DataValue();
            break;
        case 2:
            d.DiagnosticInfo();
            break;
        case 3:
            d.ExpandedNodeId();
            d.NodeId();
            d.QualifiedName();
            d.LocalizedText();
            break;
        case 4:
            d.ExtensionObject();
            d.Guid();
            d.String();
            break;
        case 5:
            DecodeAs<OpenSecureChannelRequest>(d);
            break;
        case 6:
            DecodeAs<GetEndpointsRequest>(d);
            break;
        case 7:
            DecodeAs<FindServersRequest>(d);
            break;
        case 8:
            DecodeAs<CreateSessionRequest>(d);
            break;
        case 9:
            DecodeAs<ActivateSessionRequest>(d);
            break;
        case 10:
            DecodeAs<CloseSessionRequest>(d);
            break;
        case 11:
            DecodeAs<BrowseRequest>(d);
            break;
        case 12:
            DecodeAs<BrowseNextRequest>(d);
            break;
        case 13:
            DecodeAs<TranslateBrowsePathsRequest>(d);
            break;
        case 14:
            DecodeAs<ReadRequest>(d);
            break;
        case 15:
            DecodeAs<WriteRequest>(d);
            break;
        case 16:
            DecodeAs<CreateSubscriptionRequest>(d);
            break;
        case 17:
            DecodeAs<ModifySubscriptionRequest>(d);
            break;
        case 18:
            DecodeAs<SetPublishingModeRequest>(d);
            break;
        case 19:
            DecodeAs<CreateMonitoredItemsRequest>(d);
            break;
        case 20:
            DecodeAs<ModifyMonitoredItemsRequest>(d);
            break;
        case 21:
            DecodeAs<DeleteMonitoredItemsRequest>(d);
            DecodeAs<SetMonitoringModeRequest>(d);
            break;
        case 22:
            DecodeAs<PublishRequest>(d);
            DecodeAs<RepublishRequest>(d);
            break;
        case 23: {
            DecodeAs<DeleteSubscriptionsRequest>(d);
            DataChangeFilter filter;
            DecodeDataChangeFilter(d.ExtensionObject(), filter);
            break;
        }
    }
    return 0;
}
