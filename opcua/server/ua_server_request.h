// One request as the service functions of UaServer see it.
#pragma once

#include "opcua/server/ua_server.h"

namespace opcua {

// Lives for one HandleRequest call: channel and body are references to the caller's objects and
// must not be kept beyond it. The header is already decoded, but body still stands before it, so a
// service decodes its whole request from there.
struct UaServer::Request {
    UaChannel& channel;
    std::uint32_t requestId;
    std::uint32_t typeId;
    Decoder& body;
    RequestHeader header;
};

// Fills in the time and the echoed request handle, so a service sets only its result and its own
// fields. Response needs a header member and an Encode overload.
template <class Response>
void UaServer::Send(Request& r, std::uint32_t typeId, Response& response) {
    response.header.timestamp = UaNow();
    response.header.requestHandle = r.header.requestHandle;
    std::vector<std::uint8_t> body;
    Encoder e(body);
    Encode(e, response);
    r.channel.SendResponse(r.requestId, r.header.requestHandle, typeId, body);
}

// Answers a request whose body did not decode: the channel closes.
#define ORVET_UA_REQUIRE_DECODED(r)                                                       \
    do {                                                                                  \
        if (!(r).body.Ok()) {                                                             \
            (r).channel.SendErrorAndClose(status::BadDecodingError, "malformed request"); \
            return;                                                                       \
        }                                                                                 \
    } while (0)

}  // namespace opcua
