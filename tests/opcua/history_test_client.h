// A client of UaServer without a socket, for the history tests: it opens a
// secure channel and a session, sends requests encoded here and puts the
// chunks of each answer back together (history pages span many chunks).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "opcua/transport/ua_channel.h"
#include "opcua/encoding/ua_history_codec.h"
#include "opcua/server/ua_server.h"
#include "opcua/encoding/ua_services.h"

namespace opcua_test {

using Bytes = std::vector<std::uint8_t>;

class FrameSink : public opcua::ByteSink {
public:
    bool Write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mutex);
        frames.emplace_back(bytes.begin(), bytes.end());
        return true;
    }
    std::mutex mutex;
    std::vector<Bytes> frames;
};

struct Answer {
    std::uint32_t typeId = 0;
    opcua::ResponseHeader header;
    Bytes rest;  // the response after its header
};

class HistoryTestClient {
public:
    explicit HistoryTestClient(opcua::UaServer& server, std::uint32_t channelId = 7)
        : m_channel(std::make_shared<opcua::UaChannel>(channelId, m_sink, &server)), m_channelId(channelId) {
        using namespace opcua;
        m_channel->localHost = "127.0.0.1";
        m_channel->localPort = 4840;
        Bytes hello;
        Encoder e(hello);
        e.Raw(std::string_view("HELF\0\0\0\0", 8));
        for (std::uint32_t v : {0u, 65535u, 65535u, 0u, 0u}) e.UInt32(v);
        e.String("opc.tcp://localhost:4840");
        Patch(hello);
        m_channel->OnBytes(hello);
        Bytes open;
        Encoder o(open);
        o.Raw(std::string_view("OPNF\0\0\0\0", 8));
        o.UInt32(0);
        o.String(kSecurityPolicyNone);
        o.NullString();
        o.NullString();
        o.UInt32(m_sequence++);
        o.UInt32(m_nextRequest++);
        o.NodeId(NodeId::Numeric(0, encoding_id::OpenSecureChannelRequest));
        OpenSecureChannelRequest request;
        request.requestedLifetime = 600000;
        Encode(o, request);
        Patch(open);
        m_channel->OnBytes(open);
    }

    std::uint32_t Send(std::uint32_t typeId, const std::function<void(opcua::Encoder&)>& body) {
        using namespace opcua;
        std::uint32_t id = m_nextRequest++;
        Bytes frame;
        Encoder e(frame);
        e.Raw(std::string_view("MSGF\0\0\0\0", 8));
        e.UInt32(m_channelId);
        e.UInt32(1);
        e.UInt32(m_sequence++);
        e.UInt32(id);
        e.NodeId(NodeId::Numeric(0, typeId));
        RequestHeader header;
        header.authenticationToken = token;
        header.requestHandle = id;
        Encode(e, header);
        body(e);
        Patch(frame);
        m_channel->OnBytes(frame);
        return id;
    }

    // The answer to request `id`, its chunks put together.
    std::optional<Answer> Wait(std::uint32_t id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        using namespace opcua;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(m_sink.mutex);
                Bytes body;
                bool final = false;
                for (const Bytes& f : m_sink.frames) {
                    if (f.size() < 24 || std::string(f.begin(), f.begin() + 3) != "MSG") continue;
                    Decoder d(std::span<const std::uint8_t>(f).subspan(20));
                    if (d.UInt32() != id) continue;
                    body.insert(body.end(), f.begin() + 24, f.end());
                    if (f[3] == 'F') final = true;
                }
                if (final) {
                    m_sink.frames.erase(
                        std::remove_if(m_sink.frames.begin(), m_sink.frames.end(),
                                       [&](const Bytes& f) {
                                           if (f.size() < 24) return false;
                                           Decoder d(std::span<const std::uint8_t>(f).subspan(20));
                                           return d.UInt32() == id;
                                       }),
                        m_sink.frames.end());
                    DecodeLimits limits;
                    limits.maxArrayLength = 1u << 20;
                    limits.maxTotalElements = 1u << 22;
                    Decoder d(body, limits);
                    Answer a;
                    a.typeId = d.NodeId().numeric;
                    Decode(d, a.header);
                    auto rest = d.Raw(d.Remaining());
                    a.rest.assign(rest.begin(), rest.end());
                    return a;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    opcua::StatusCode Call(std::uint32_t typeId, const std::function<void(opcua::Encoder&)>& body,
                           Answer* out = nullptr) {
        auto a = Wait(Send(typeId, body));
        if (!a) return 0xFFFFFFFF;
        if (out) *out = *a;
        return a->header.serviceResult;
    }

    opcua::StatusCode OpenSession() {
        using namespace opcua;
        Answer a;
        StatusCode created = Call(
            encoding_id::CreateSessionRequest,
            [](Encoder& e) {
                Encode(e, ApplicationDescription{});
                e.String("");
                e.String("opc.tcp://localhost:4840");
                e.String("history test");
                e.ByteString(std::string(32, 'n'));
                e.NullString();
                e.Double(60000);
                e.UInt32(0);
            },
            &a);
        if (created != status::Good) return created;
        Decoder d(a.rest);
        d.NodeId();
        token = d.NodeId();
        return Call(encoding_id::ActivateSessionRequest, [](Encoder& e) {
            e.NullString();
            e.NullString();
            e.Int32(0);
            e.Int32(0);
            e.ExtensionObject(ExtensionObject{});
            e.NullString();
            e.NullString();
        });
    }

    opcua::StatusCode CloseSession() {
        return Call(opcua::encoding_id::CloseSessionRequest, [](opcua::Encoder& e) { e.Boolean(true); });
    }

    // One HistoryRead; the service result, and the results when it is Good.
    opcua::StatusCode HistoryRead(const opcua::HistoryReadRequest& request,
                                  std::vector<opcua::DecodedHistoryResult>* results) {
        using namespace opcua;
        Answer a;
        StatusCode code = Call(
            encoding_id::HistoryReadRequest,
            [&](Encoder& e) {
                e.ExtensionObject(request.historyReadDetails);
                e.Int32(request.timestampsToReturn);
                e.Boolean(request.releaseContinuationPoints);
                e.Array(request.nodesToRead, [](Encoder& x, const HistoryReadValueId& id) {
                    x.NodeId(id.nodeId);
                    x.String(id.indexRange);
                    x.QualifiedName(id.dataEncoding);
                    if (id.continuationPoint.empty())
                        x.NullString();
                    else
                        x.ByteString(id.continuationPoint);
                });
            },
            &a);
        if (code == status::Good && results) {
            DecodeLimits limits;
            limits.maxArrayLength = 1u << 20;
            limits.maxTotalElements = 1u << 22;
            Decoder d(a.rest, limits);
            *results = DecodeHistoryReadResults(d);
            EXPECT_TRUE(d.Ok());
        }
        return code;
    }

    // The Value attributes (or any attribute) of nodes.
    std::vector<opcua::DataValue> Read(const std::vector<opcua::ReadValueId>& nodes) {
        using namespace opcua;
        Answer a;
        Call(
            encoding_id::ReadRequest,
            [&](Encoder& e) {
                e.Double(0);
                e.Int32(0);
                e.Array(nodes, [](Encoder& x, const ReadValueId& id) { Encode(x, id); });
            },
            &a);
        Decoder d(a.rest);
        return d.Array<DataValue>([](Decoder& x) { return x.DataValue(); });
    }

    opcua::NodeId token;

private:
    static void Patch(Bytes& frame) {
        std::uint32_t size = static_cast<std::uint32_t>(frame.size());
        for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    FrameSink m_sink;
    std::shared_ptr<opcua::UaChannel> m_channel;
    std::uint32_t m_channelId;
    std::uint32_t m_sequence = 1;
    std::uint32_t m_nextRequest = 1;
};

// A server over the kits' in-process DA and HDA clients, as start-up makes it
// (or over a history client of the test's own).
inline std::unique_ptr<opcua::UaServer> KitServer(opcua::ServerConfig config) {
    config.makeClient = [] { return std::make_unique<DAClient>(); };
    if (!config.makeHistoryClient) config.makeHistoryClient = [] { return std::make_unique<HDAClient>(); };
    return std::make_unique<opcua::UaServer>(std::move(config));
}

}  // namespace opcua_test
