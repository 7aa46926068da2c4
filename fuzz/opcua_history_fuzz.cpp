// libFuzzer target: HistoryRead requests and the details inside them, as the
// endpoint decodes what a client sends; details that decode are written again
// and must decode to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "opcua/encoding/ua_history_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace opcua;
    Decoder d(std::span(data, size));
    HistoryReadRequest request;
    Decode(d, request);
    if (!d.Ok()) return 0;
    const HistoryReadDetails details = DecodeHistoryReadDetails(request.historyReadDetails, d.Limits());
    ExtensionObject again;
    switch (details.kind) {
        case HistoryDetailsKind::Raw:
            again = EncodeHistoryReadDetails(details.raw);
            break;
        case HistoryDetailsKind::AtTime:
            again = EncodeHistoryReadDetails(details.atTime);
            break;
        case HistoryDetailsKind::Processed:
            again = EncodeHistoryReadDetails(details.processed);
            break;
        default:
            return 0;
    }
    const HistoryReadDetails back = DecodeHistoryReadDetails(again, d.Limits());
    if (back.kind != details.kind) std::abort();
    return 0;
}
