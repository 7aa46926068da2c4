// libFuzzer target: a whole UA TCP connection. The input is the byte stream a
// client sends (cut into reads where the stream says so); the channel frames,
// assembles and hands each complete request to a handler that decodes it with
// the request decoders and answers, so responses are chunked as well.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/channel_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace opcua_fuzz;
    KeepingSink sink;
    DecodingHandler handler;
    ChannelSettings settings;
    settings.transport.maxMessageSize = 1 << 18;
    settings.transport.maxChunkCount = 16;
    auto channel = std::make_shared<UaChannel>(1, sink, &handler, settings);
    // A 0xFF 0xFE pair marks where one read ends and the next begins.
    ForEachPart(std::span(data, size),
                [&](std::span<const std::uint8_t> part) { return channel->OnBytes(part); });
    channel->Shutdown();
    return 0;
}
