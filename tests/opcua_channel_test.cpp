// UA TCP framing and the secure channel: negotiation, chunk assembly under the
// limits, OPN issue and renew, and bad input that must end in ERR and a closed
// channel.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "opcua/transport/ua_channel.h"
#include "opcua/encoding/ua_services.h"
#include "opcua/transport/ua_transport.h"
#include "tests/support/raw_ua_client.h"

namespace {

using namespace opcua;
using Bytes = std::vector<std::uint8_t>;

class RecordingSink : public ByteSink {
public:
    bool Write(std::span<const std::uint8_t> bytes) override {
        frames.emplace_back(bytes.begin(), bytes.end());
        return true;
    }
    std::string Type(std::size_t i) const {
        return std::string(frames.at(i).begin(), frames.at(i).begin() + 3);
    }
    char Chunk(std::size_t i) const { return static_cast<char>(frames.at(i)[3]); }
    std::vector<Bytes> frames;
};

// Answers every request with a body of the size the request asks for.
class EchoHandler : public ServiceHandler {
public:
    void HandleRequest(UaChannel& channel, std::uint32_t requestId, std::uint32_t typeId,
                       Decoder& body) override {
        lastType = typeId;
        ++requests;
        std::uint32_t size = body.UInt32();
        Bytes payload(size, 0x5A);
        channel.SendResponse(requestId, 1, typeId + 3, payload);
    }
    void ChannelClosed(UaChannel&) override { ++closed; }
    std::uint32_t lastType = 0;
    int requests = 0;
    int closed = 0;
};

Bytes Frame(const char* type, char chunk, const Bytes& body) {
    Bytes out;
    WriteFrameHeader(out,
                     type[0] == 'H'   ? MessageType::Hello
                     : type[0] == 'O' ? MessageType::Open
                     : type[0] == 'C' ? MessageType::Close
                                      : MessageType::Message,
                     chunk, static_cast<std::uint32_t>(kFrameHeaderSize + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes Hello(std::uint32_t receive, std::uint32_t send, std::uint32_t maxMessage, std::uint32_t maxChunks) {
    Bytes body;
    Encoder e(body);
    e.UInt32(0);
    e.UInt32(receive);
    e.UInt32(send);
    e.UInt32(maxMessage);
    e.UInt32(maxChunks);
    e.String("opc.tcp://127.0.0.1:4840");
    return Frame("HEL", 'F', body);
}

Bytes Open(std::uint32_t channelId, std::int32_t requestType, std::uint32_t sequence,
           const char* policy = kSecurityPolicyNone) {
    Bytes body;
    Encoder e(body);
    e.UInt32(channelId);
    e.String(policy);
    e.NullString();
    e.NullString();
    e.UInt32(sequence);
    e.UInt32(sequence);  // request id
    e.NodeId(NodeId::Numeric(0, encoding_id::OpenSecureChannelRequest));
    OpenSecureChannelRequest request;
    request.requestType = requestType;
    request.requestedLifetime = 60000;
    Encode(e, request);
    return Frame("OPN", 'F', body);
}

// One MSG chunk of a request whose body asks for `responseSize` bytes back.
Bytes Message(std::uint32_t channelId, std::uint32_t tokenId, std::uint32_t sequence, std::uint32_t requestId,
              char chunk, const Bytes& part) {
    Bytes body;
    Encoder e(body);
    e.UInt32(channelId);
    e.UInt32(tokenId);
    e.UInt32(sequence);
    e.UInt32(requestId);
    e.Raw(part);
    return Frame("MSG", chunk, body);
}

Bytes RequestBody(std::uint32_t typeId, std::uint32_t responseSize) {
    Bytes body;
    Encoder e(body);
    e.NodeId(NodeId::Numeric(0, typeId));
    e.UInt32(responseSize);
    return body;
}

struct Fixture {
    RecordingSink sink;
    EchoHandler handler;
    std::shared_ptr<UaChannel> channel;
    std::uint32_t tokenId = 0;
    std::uint32_t sequence = 1;

    explicit Fixture(ChannelSettings settings = {}) {
        channel = std::make_shared<UaChannel>(42, sink, &handler, settings);
    }
    bool Feed(const Bytes& bytes) { return channel->OnBytes(bytes); }
    void Connect(std::uint32_t receive = 8192, std::uint32_t send = 8192, std::uint32_t maxMessage = 0,
                 std::uint32_t maxChunks = 0) {
        ASSERT_TRUE(Feed(Hello(receive, send, maxMessage, maxChunks)));
        ASSERT_TRUE(Feed(Open(0, 0, sequence++)));
        ASSERT_EQ(sink.Type(1), "OPN");
        const auto reply = orvet::test::DecodeOpenReply(std::span(sink.frames[1]).subspan(kFrameHeaderSize));
        EXPECT_EQ(reply.headerChannelId, 42u);
        EXPECT_EQ(reply.channelId, 42u);
        tokenId = reply.tokenId;
        ASSERT_TRUE(reply.decoded);
    }
    StatusCode ErrorCode(std::size_t i) const {
        EXPECT_EQ(sink.Type(i), "ERR");
        Decoder d(std::span(sink.frames.at(i)).subspan(kFrameHeaderSize));
        return d.UInt32();
    }
};

TEST(OpcUaTransport, FramesAreSplitWhereverTheBytesBreak) {
    Bytes stream = Hello(8192, 8192, 0, 0);
    Bytes second = Hello(65536, 65536, 0, 0);
    stream.insert(stream.end(), second.begin(), second.end());
    for (std::size_t cut = 1; cut < stream.size(); cut += 7) {
        FrameReader reader(65536);
        Bytes frame;
        StatusCode error;
        reader.Append(std::span(stream).first(cut));
        int n = 0;
        while (reader.Next(frame, error)) ++n;
        reader.Append(std::span(stream).subspan(cut));
        while (reader.Next(frame, error)) ++n;
        EXPECT_EQ(n, 2) << "cut at " << cut;
        EXPECT_EQ(error, status::Good);
    }
    struct Bad {
        Bytes bytes;
        StatusCode error;
    } bad[] = {
        {{'X', 'Y', 'Z', 'F', 8, 0, 0, 0}, status::BadTcpMessageTypeInvalid},
        {{'M', 'S', 'G', 'F', 4, 0, 0, 0}, status::BadTcpMessageTooLarge},
        {{'M', 'S', 'G', 'F', 0, 0, 1, 0}, status::BadTcpMessageTooLarge},
    };
    for (const Bad& b : bad) {
        FrameReader reader(8192);
        Bytes frame;
        StatusCode error;
        reader.Append(b.bytes);
        EXPECT_FALSE(reader.Next(frame, error));
        EXPECT_EQ(error, b.error);
    }
}

TEST(OpcUaTransport, AssemblerHoldsToTheNegotiatedLimits) {
    NegotiatedLimits limits;
    limits.maxRequestSize = 100;
    limits.maxRequestChunks = 3;
    MessageAssembler a(&limits);
    Bytes part(30, 1);
    using R = MessageAssembler::Result;
    EXPECT_EQ(a.Add(1, 'C', part), R::Incomplete);
    EXPECT_EQ(a.Add(1, 'C', part), R::Incomplete);
    EXPECT_EQ(a.Add(1, 'F', part), R::Complete);
    EXPECT_EQ(a.Take().size(), 90u);
    EXPECT_EQ(a.Add(2, 'C', part), R::Incomplete);
    EXPECT_EQ(a.Add(3, 'F', part), R::Malformed);  // chunks of two requests interleaved
    MessageAssembler b(&limits);
    for (int i = 0; i < 3; ++i) b.Add(4, 'C', Bytes(1, 0));
    EXPECT_EQ(b.Add(4, 'F', Bytes(1, 0)), R::TooManyChunks);
    MessageAssembler c(&limits);
    EXPECT_EQ(c.Add(5, 'C', Bytes(60, 0)), R::Incomplete);
    EXPECT_EQ(c.Add(5, 'F', Bytes(60, 0)), R::TooLarge);
    MessageAssembler d(&limits);
    EXPECT_EQ(d.Add(6, 'C', part), R::Incomplete);
    EXPECT_EQ(d.Add(6, 'A', {}), R::Aborted);
    EXPECT_EQ(d.Add(7, 'F', part), R::Complete);
}

TEST(OpcUaTransport, SequenceNumbersWrapBelow1024) {
    EXPECT_TRUE(IsNextSequenceNumber(5, 6));
    EXPECT_FALSE(IsNextSequenceNumber(5, 7));
    EXPECT_TRUE(IsNextSequenceNumber(4294966271u, 4294966272u));
    EXPECT_TRUE(IsNextSequenceNumber(4294966300u, 3));
    EXPECT_FALSE(IsNextSequenceNumber(4294966300u, 2000));
    EXPECT_EQ(NextSequenceNumber(4294966271u), 1u);
}

TEST(OpcUaChannel, HelloNegotiatesTheSmallerBuffers) {
    Fixture f;
    ASSERT_TRUE(f.Feed(Hello(16384, 9000, 1 << 20, 10)));
    ASSERT_EQ(f.sink.Type(0), "ACK");
    Decoder d(std::span(f.sink.frames[0]).subspan(kFrameHeaderSize));
    d.UInt32();
    EXPECT_EQ(d.UInt32(), 9000u);   // our receive buffer: at most what the client sends
    EXPECT_EQ(d.UInt32(), 16384u);  // our send buffer: at most what the client receives
    EXPECT_EQ(d.UInt32(), TransportLimits{}.maxMessageSize);
    EXPECT_EQ(d.UInt32(), TransportLimits{}.maxChunkCount);

    Fixture tiny;
    EXPECT_FALSE(tiny.Feed(Hello(1024, 8192, 0, 0)));
    EXPECT_EQ(tiny.ErrorCode(0), status::BadTcpInternalError);
}

TEST(OpcUaChannel, RequestsAndResponsesTravelInChunks) {
    Fixture f;
    f.Connect(8192, 8192, 0, 0);
    // A request in three chunks.
    Bytes body = RequestBody(631, 20000);
    Bytes filler(9000, 0);
    body.insert(body.end(), filler.begin(), filler.end());
    std::size_t third = body.size() / 3;
    ASSERT_TRUE(
        f.Feed(Message(42, f.tokenId, f.sequence++, 9, 'C', Bytes(body.begin(), body.begin() + third))));
    ASSERT_TRUE(f.Feed(
        Message(42, f.tokenId, f.sequence++, 9, 'C', Bytes(body.begin() + third, body.begin() + 2 * third))));
    EXPECT_EQ(f.handler.requests, 0);
    ASSERT_TRUE(
        f.Feed(Message(42, f.tokenId, f.sequence++, 9, 'F', Bytes(body.begin() + 2 * third, body.end()))));
    EXPECT_EQ(f.handler.lastType, 631u);
    // The 20000-byte response goes out in chunks no larger than the client's buffer.
    std::size_t total = 0;
    std::size_t chunks = f.sink.frames.size() - 2;
    ASSERT_GE(chunks, 3u);
    for (std::size_t i = 2; i < f.sink.frames.size(); ++i) {
        EXPECT_EQ(f.sink.Type(i), "MSG");
        EXPECT_LE(f.sink.frames[i].size(), 8192u);
        EXPECT_EQ(f.sink.Chunk(i), i + 1 == f.sink.frames.size() ? 'F' : 'C');
        total += f.sink.frames[i].size() - 24;
    }
    EXPECT_EQ(total, 20000u + 4);  // the body and the response type id (a four-byte NodeId)
}

TEST(OpcUaChannel, ResponseBeyondTheClientsLimitBecomesAServiceFault) {
    Fixture f;
    f.Connect(8192, 8192, 10000, 0);
    ASSERT_TRUE(f.Feed(Message(42, f.tokenId, f.sequence++, 3, 'F', RequestBody(631, 20000))));
    ASSERT_EQ(f.sink.frames.size(), 3u);
    Decoder d(std::span(f.sink.frames[2]).subspan(24));
    EXPECT_EQ(d.NodeId(), NodeId::Numeric(0, encoding_id::ServiceFault));
    ResponseHeader header;
    Decode(d, header);
    EXPECT_EQ(header.serviceResult, status::BadResponseTooLarge);
}

TEST(OpcUaChannel, RenewIssuesANewTokenAndKeepsTheOldOneUntilUsed) {
    Fixture f;
    f.Connect();
    std::uint32_t first = f.tokenId;
    ASSERT_TRUE(f.Feed(Open(42, 1, f.sequence++)));
    ASSERT_EQ(f.sink.Type(2), "OPN");
    ASSERT_TRUE(f.Feed(Message(42, first, f.sequence++, 5, 'F', RequestBody(631, 1))));
    ASSERT_TRUE(f.Feed(Message(42, first + 1, f.sequence++, 6, 'F', RequestBody(631, 1))));
    EXPECT_EQ(f.handler.requests, 2);
    // Once the new token is in use the old one is gone.
    EXPECT_FALSE(f.Feed(Message(42, first, f.sequence++, 7, 'F', RequestBody(631, 1))));
    EXPECT_EQ(f.ErrorCode(f.sink.frames.size() - 1), status::BadSecureChannelTokenUnknown);
}

TEST(OpcUaChannel, BadInputEndsInErrAndAClosedChannel) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> act;
        StatusCode expected;
    } cases[] = {
        {"message before hello", [](Fixture& f) { f.Feed(Open(0, 0, 1)); }, status::BadTcpMessageTypeInvalid},
        {"message before open",
         [](Fixture& f) {
             f.Feed(Hello(8192, 8192, 0, 0));
             f.Feed(Message(42, 1, 1, 1, 'F', RequestBody(631, 1)));
         },
         status::BadTcpSecureChannelUnknown},
        {"security policy not offered",
         [](Fixture& f) {
             f.Feed(Hello(8192, 8192, 0, 0));
             f.Feed(Open(0, 0, 1, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"));
         },
         status::BadSecurityPolicyRejected},
        {"wrong channel id",
         [](Fixture& f) {
             f.Connect();
             f.Feed(Message(7, f.tokenId, f.sequence++, 1, 'F', RequestBody(631, 1)));
         },
         status::BadTcpSecureChannelUnknown},
        {"sequence gap",
         [](Fixture& f) {
             f.Connect();
             f.Feed(Message(42, f.tokenId, f.sequence + 5, 1, 'F', RequestBody(631, 1)));
         },
         status::BadSequenceNumberInvalid},
        {"chunk over the buffer",
         [](Fixture& f) {
             f.Connect();
             f.Feed(Message(42, f.tokenId, f.sequence++, 1, 'F', Bytes(9000, 0)));
         },
         status::BadTcpMessageTooLarge},
        {"too many chunks",
         [](Fixture& f) {
             f.Connect();
             for (std::uint32_t i = 0; i <= TransportLimits{}.maxChunkCount && f.channel->IsOpen(); ++i)
                 f.Feed(Message(42, f.tokenId, f.sequence++, 1, 'C', Bytes(10, 0)));
         },
         status::BadRequestTooLarge},
        {"truncated hello", [](Fixture& f) { f.Feed(Frame("HEL", 'F', Bytes(10, 0))); },
         status::BadDecodingError},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.act(f);
        EXPECT_FALSE(f.channel->IsOpen()) << c.what;
        ASSERT_FALSE(f.sink.frames.empty()) << c.what;
        EXPECT_EQ(f.ErrorCode(f.sink.frames.size() - 1), c.expected) << c.what;
        EXPECT_EQ(f.handler.closed, 1) << c.what;
    }
}

TEST(OpcUaChannel, CloseEndsTheChannelWithoutAnswer) {
    Fixture f;
    f.Connect();
    Bytes body;
    Encoder e(body);
    e.UInt32(42);
    e.UInt32(f.tokenId);
    e.UInt32(f.sequence++);
    e.UInt32(77);
    e.NodeId(NodeId::Numeric(0, encoding_id::CloseSecureChannelRequest));
    Encode(e, RequestHeader{});
    EXPECT_FALSE(f.Feed(Frame("CLO", 'F', body)));
    EXPECT_EQ(f.sink.frames.size(), 2u);
    EXPECT_EQ(f.handler.closed, 1);
}

TEST(OpcUaChannel, RandomBytesNeverCrashAndEndTheChannel) {
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        Fixture f;
        if (round % 2) f.Connect();
        Bytes noise(1 + random() % 3000);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        if (round % 3 == 0) std::memcpy(noise.data(), "MSGF", std::min<std::size_t>(4, noise.size()));
        f.Feed(noise);
        // Whatever the channel did, it either waits for more bytes or has closed with ERR.
        if (!f.channel->IsOpen()) {
            EXPECT_EQ(f.sink.Type(f.sink.frames.size() - 1), "ERR");
        }
    }
}

}  // namespace
