// What the channel fuzz targets share: a sink that keeps what the server sends,
// a handler that decodes each complete request with the request decoders and
// answers it (so responses are chunked and protected too), and the cutting of
// an input into reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "opcua/encoding/ua_services.h"
#include "opcua/transport/ua_channel.h"

namespace opcua_fuzz {

using namespace opcua;

class KeepingSink : public ByteSink {
public:
    bool Write(std::span<const std::uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
        return true;
    }
    std::vector<std::uint8_t> written;
};

template <class T>
void DecodeAs(Decoder& d) {
    T value;
    Decode(d, value);
}

class DecodingHandler : public ServiceHandler {
public:
    void HandleRequest(UaChannel& channel, std::uint32_t requestId, std::uint32_t typeId,
                       Decoder& d) override {
        switch (typeId) {
            case encoding_id::GetEndpointsRequest:
                DecodeAs<GetEndpointsRequest>(d);
                break;
            case encoding_id::CreateSessionRequest:
                DecodeAs<CreateSessionRequest>(d);
                break;
            case encoding_id::ActivateSessionRequest:
                DecodeAs<ActivateSessionRequest>(d);
                break;
            case encoding_id::BrowseRequest:
                DecodeAs<BrowseRequest>(d);
                break;
            case encoding_id::ReadRequest:
                DecodeAs<ReadRequest>(d);
                break;
            case encoding_id::CreateMonitoredItemsRequest:
                DecodeAs<CreateMonitoredItemsRequest>(d);
                break;
            case encoding_id::PublishRequest:
                DecodeAs<PublishRequest>(d);
                break;
            default:
                DecodeAs<RequestHeader>(d);
                break;
        }
        if (!d.Ok()) {
            channel.SendErrorAndClose(status::BadDecodingError, "malformed request");
            return;
        }
        std::vector<std::uint8_t> body(d.Remaining() * 3 + 16, 0x11);
        channel.SendResponse(requestId, 0, typeId + 3, body);
    }
    void ChannelClosed(UaChannel&) override {}
};

// Calls `each` with the parts of the input between 0xFF 0xFE markers, while it returns true.
inline void ForEachPart(std::span<const std::uint8_t> data,
                        const std::function<bool(std::span<const std::uint8_t>)>& each) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= data.size(); ++i) {
        if (i < data.size() && !(data[i] == 0xFF && i + 1 < data.size() && data[i + 1] == 0xFE)) continue;
        if (!each(data.subspan(start, i - start))) return;
        start = i + 2;
        ++i;
    }
}

}  // namespace opcua_fuzz
