// The services over the DA kit without a socket: requests encoded here, fed to
// a channel, answers read back. Covers the limits (sessions, subscriptions,
// monitored items, publish queue), faults, and the data-change trigger.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "kits/da/da.h"
#include "opcua/encoding/ua_services.h"
#include "opcua/server/ua_server.h"
#include "opcua/transport/ua_channel.h"
#include "platform/text.h"
#include "tests/opcua/simulated_callback.h"

namespace {

using namespace opcua;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr CLSID kDAClass = {0x3F9A2C61, 0x7B4E, 0x4d8a, {0x9E, 0x15, 0xC2, 0xB6, 0xA0, 0xD4, 0x7E, 0x3B}};

class Sink : public ByteSink {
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
    ResponseHeader header;
    Bytes rest;  // the response after its header
};

// A client on one channel: HEL, OPN, then requests; answers by request id.
class TestClient {
public:
    explicit TestClient(UaServer& server, std::uint32_t channelId = 7)
        : m_channel(std::make_shared<UaChannel>(channelId, m_sink, &server)), m_channelId(channelId) {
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

    // Sends one request; `body` writes what follows the request header.
    std::uint32_t Send(std::uint32_t typeId, const std::function<void(Encoder&)>& body) {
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
    // The answer to request `id`, waiting up to `limit` for a late one (Publish).
    std::optional<Answer> Wait(std::uint32_t id, std::chrono::milliseconds limit = 3s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(m_sink.mutex);
                for (const Bytes& f : m_sink.frames) {
                    if (f.size() < 24 || std::string(f.begin(), f.begin() + 3) != "MSG") continue;
                    Decoder d(std::span<const std::uint8_t>(f).subspan(20));
                    if (d.UInt32() != id) continue;
                    Answer a;
                    a.typeId = d.NodeId().numeric;
                    Decode(d, a.header);
                    auto rest = d.Raw(d.Remaining());
                    a.rest.assign(rest.begin(), rest.end());
                    return a;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    StatusCode Call(std::uint32_t typeId, const std::function<void(Encoder&)>& body, Answer* out = nullptr) {
        auto a = Wait(Send(typeId, body));
        if (!a) return 0xFFFFFFFF;
        if (out) *out = *a;
        return a->header.serviceResult;
    }

    StatusCode OpenSession() {
        Answer a;
        StatusCode created = Call(
            encoding_id::CreateSessionRequest,
            [this](Encoder& e) {
                Encode(e, ApplicationDescription{});
                e.String("");
                e.String("opc.tcp://localhost:4840");
                e.String("test");
                e.ByteString(std::string(32, 'n'));
                e.NullString();
                e.Double(sessionTimeoutMs);
                e.UInt32(0);
            },
            &a);
        if (created != status::Good) return created;
        Decoder d(a.rest);
        d.NodeId();
        token = d.NodeId();
        d.Double();
        EXPECT_EQ(d.ByteString().size(), 32u);  // the server nonce
        return Call(encoding_id::ActivateSessionRequest, [](Encoder& e) {
            e.NullString();
            e.NullString();
            e.Int32(0);
            e.Int32(0);
            ExtensionObject anonymous;
            anonymous.typeId = NodeId::Numeric(0, encoding_id::AnonymousIdentityToken);
            anonymous.encoding = ExtensionObject::Encoding::Binary;
            Bytes body;
            Encoder b(body);
            b.String("anonymous");
            anonymous.body.assign(body.begin(), body.end());
            e.ExtensionObject(anonymous);
            e.NullString();
            e.NullString();
        });
    }
    std::uint32_t CreateSubscription(double interval = 100, StatusCode* result = nullptr) {
        Answer a;
        StatusCode code = Call(
            encoding_id::CreateSubscriptionRequest,
            [&](Encoder& e) {
                e.Double(interval);
                e.UInt32(1000);
                e.UInt32(50);
                e.UInt32(0);
                e.Boolean(true);
                e.Byte(0);
            },
            &a);
        if (result) *result = code;
        if (code != status::Good) return 0;
        Decoder d(a.rest);
        return d.UInt32();
    }
    // CreateMonitoredItems for items by ID; returns the per-item status codes.
    std::vector<StatusCode> Monitor(std::uint32_t subscription, const std::vector<std::u16string>& ids,
                                    const ExtensionObject& filter = {}) {
        std::vector<NodeId> nodes;
        for (const auto& id : ids) nodes.push_back(NodeId::String(1, Utf16ToUtf8(id)));
        return MonitorNodes(subscription, nodes, 10, filter);
    }
    std::vector<StatusCode> MonitorNodes(std::uint32_t subscription, const std::vector<NodeId>& nodes,
                                         std::uint32_t queueSize, const ExtensionObject& filter = {}) {
        Answer a;
        Call(
            encoding_id::CreateMonitoredItemsRequest,
            [&](Encoder& e) {
                e.UInt32(subscription);
                e.Int32(2);
                e.Int32(static_cast<std::int32_t>(nodes.size()));
                std::uint32_t handle = 1;
                for (const NodeId& node : nodes) {
                    Encode(e, ReadValueId{node, 13, "", {}});
                    e.Int32(2);
                    e.UInt32(handle++);
                    e.Double(50);
                    e.ExtensionObject(filter);
                    e.UInt32(queueSize);
                    e.Boolean(true);
                }
            },
            &a);
        std::vector<StatusCode> codes;
        Decoder d(a.rest);
        std::uint32_t n = d.ArrayLength();
        for (std::uint32_t i = 0; i < n; ++i) {
            codes.push_back(d.StatusCode());
            d.UInt32();
            d.Double();
            d.UInt32();
            d.ExtensionObject();
        }
        return codes;
    }
    StatusCode DeleteSubscription(std::uint32_t subscription) {
        return Call(encoding_id::DeleteSubscriptionsRequest, [&](Encoder& e) {
            e.Int32(1);
            e.UInt32(subscription);
        });
    }
    StatusCode Republish(std::uint32_t subscription, std::uint32_t sequenceNumber) {
        return Call(encoding_id::RepublishRequest, [&](Encoder& e) {
            e.UInt32(subscription);
            e.UInt32(sequenceNumber);
        });
    }
    std::uint32_t Publish() {
        return Send(encoding_id::PublishRequest, [](Encoder& e) { e.Int32(0); });
    }
    // The sequence number and the values' status codes of one publish response.
    struct Published {
        std::uint32_t sequenceNumber = 0;
        std::vector<StatusCode> statuses;
    };
    static Published Values(const Answer& a) {
        Published out;
        Decoder d(a.rest);
        d.UInt32();
        std::uint32_t available = d.ArrayLength(4);
        for (std::uint32_t i = 0; i < available; ++i) d.UInt32();
        d.Boolean();
        out.sequenceNumber = d.UInt32();
        d.DateTime();
        std::uint32_t data = d.ArrayLength();
        for (std::uint32_t i = 0; i < data; ++i) {
            ExtensionObject x = d.ExtensionObject();
            if (x.typeId.numeric != encoding_id::DataChangeNotification) continue;
            Decoder body(std::span(reinterpret_cast<const std::uint8_t*>(x.body.data()), x.body.size()));
            std::uint32_t n = body.ArrayLength();
            for (std::uint32_t k = 0; k < n; ++k) {
                body.UInt32();
                out.statuses.push_back(body.DataValue().status);
            }
        }
        return out;
    }
    // The data-change notifications of one publish response.
    static std::size_t Notifications(const Answer& a) {
        Decoder d(a.rest);
        d.UInt32();
        std::uint32_t available = d.ArrayLength(4);
        for (std::uint32_t i = 0; i < available; ++i) d.UInt32();
        d.Boolean();
        d.UInt32();
        d.DateTime();
        std::size_t total = 0;
        std::uint32_t data = d.ArrayLength();
        for (std::uint32_t i = 0; i < data; ++i) {
            ExtensionObject x = d.ExtensionObject();
            if (x.typeId.numeric != encoding_id::DataChangeNotification) continue;
            Decoder body(std::span(reinterpret_cast<const std::uint8_t*>(x.body.data()), x.body.size()));
            total += body.ArrayLength();
        }
        return total;
    }

    NodeId token;
    double sessionTimeoutMs = 60000;

private:
    static void Patch(Bytes& frame) {
        std::uint32_t size = static_cast<std::uint32_t>(frame.size());
        for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    Sink m_sink;
    std::shared_ptr<UaChannel> m_channel;
    std::uint32_t m_channelId;
    std::uint32_t m_sequence = 1;
    std::uint32_t m_nextRequest = 1;
};

class OpcUaServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        callback = std::make_unique<opcua_test::SimulatedCallback>(1, 2, 2);
        callback->DefineAll();
        ASSERT_TRUE(StartDAServer(nullptr, &kDAClass));
        SetCallbackObject(callback.get());
    }
    void TearDown() override {
        server.reset();
        StopDAServer();
        SetCallbackObject(nullptr);
        for (const auto& id : callback->ItemIds()) DeleteDAItem(id.c_str());
        callback.reset();
    }
    UaServer& MakeServer(ServerConfig config = {}) {
        config.makeClient = [] { return std::make_unique<DAClient>(); };
        server = std::make_unique<UaServer>(std::move(config));
        return *server;
    }
    // Drives the publish engine as the endpoint's timer does.
    void TickFor(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            server->Tick();
            std::this_thread::sleep_for(10ms);
        }
    }

    // One Publish, the engine driven until it is answered.
    std::optional<Answer> PublishAndWait(TestClient& client) {
        const std::uint32_t request = client.Publish();
        std::optional<Answer> a;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(a = client.Wait(request, 0ms)) && std::chrono::steady_clock::now() < deadline) TickFor(20ms);
        return a;
    }

    std::unique_ptr<opcua_test::SimulatedCallback> callback;
    std::unique_ptr<UaServer> server;
};

TEST_F(OpcUaServicesTest, SessionsBeyondTheLimitAreRefused) {
    ServerConfig config;
    config.maxSessions = 2;
    UaServer& s = MakeServer(config);
    TestClient a(s, 1), b(s, 2), c(s, 3);
    EXPECT_EQ(a.OpenSession(), status::Good);
    EXPECT_EQ(b.OpenSession(), status::Good);
    EXPECT_EQ(c.OpenSession(), status::BadTooManySessions);
    EXPECT_EQ(s.SessionCount(), 2u);
    EXPECT_EQ(DAServerInUse(), 2u);
}

TEST_F(OpcUaServicesTest, FaultsForUnknownServicesAndMissingSessions) {
    UaServer& s = MakeServer();
    TestClient client(s);
    // Read without a session.
    EXPECT_EQ(client.Call(encoding_id::ReadRequest,
                          [](Encoder& e) {
                              e.Double(0);
                              e.Int32(0);
                              e.Int32(0);
                          }),
              status::BadSessionIdInvalid);
    ASSERT_EQ(client.OpenSession(), status::Good);
    Answer a;
    EXPECT_EQ(client.Call(
                  712 /* Call */, [](Encoder& e) { e.Int32(0); }, &a),
              status::BadServiceUnsupported);
    EXPECT_EQ(a.typeId, encoding_id::ServiceFault);
    EXPECT_EQ(client.Call(encoding_id::ReadRequest,
                          [](Encoder& e) {
                              e.Double(0);
                              e.Int32(7);  // no such TimestampsToReturn
                              e.Int32(0);
                          }),
              status::BadTimestampsToReturnInvalid);
    EXPECT_EQ(client.Call(encoding_id::PublishRequest, [](Encoder& e) { e.Int32(0); }),
              status::BadNoSubscription);
}

TEST_F(OpcUaServicesTest, SubscriptionsMonitoredItemsAndPublishRequestsAreBounded) {
    ServerConfig config;
    config.maxSubscriptionsPerSession = 2;
    config.monitoredItems.perSubscription = 3;
    config.maxPublishRequests = 3;
    UaServer& s = MakeServer(config);
    TestClient client(s);
    ASSERT_EQ(client.OpenSession(), status::Good);
    std::uint32_t first = client.CreateSubscription(60000);
    ASSERT_NE(first, 0u);
    ASSERT_NE(client.CreateSubscription(60000), 0u);
    StatusCode third = 0;
    EXPECT_EQ(client.CreateSubscription(60000, &third), 0u);
    EXPECT_EQ(third, status::BadTooManySubscriptions);

    auto ids = callback->ItemIds();
    ids.push_back(u"Sim1.Nowhere.X.VAL");
    std::vector<StatusCode> codes = client.Monitor(first, ids);
    ASSERT_EQ(codes.size(), 5u);
    EXPECT_EQ(codes[0], status::Good);
    EXPECT_EQ(codes[2], status::Good);
    EXPECT_EQ(codes[3], status::BadTooManyMonitoredItems);
    EXPECT_EQ(codes[4], status::BadNodeIdUnknown);

    // Publishing intervals of a minute: the requests stay queued.
    std::vector<std::uint32_t> publishes;
    for (int i = 0; i < 4; ++i) publishes.push_back(client.Publish());
    auto refused = client.Wait(publishes[3], 1s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->header.serviceResult, status::BadTooManyPublishRequests);
    EXPECT_FALSE(client.Wait(publishes[0], 200ms));
}

// CreateMonitoredItems on CurrentTime `n` times; how many were granted. Every
// other one must be refused for the monitored items' bounds.
std::size_t Granted(TestClient& client, std::uint32_t subscription, std::size_t n) {
    const std::vector<NodeId> nodes(n, NodeId::Numeric(0, id::CurrentTime));
    std::size_t granted = 0;
    for (StatusCode code : client.MonitorNodes(subscription, nodes, 1)) {
        if (code == status::Good)
            ++granted;
        else
            EXPECT_EQ(code, status::BadTooManyMonitoredItems);
    }
    return granted;
}

std::uint64_t Advertised(UaServer& s, std::uint32_t property) {
    const Node* node = s.Space()->Find(NodeId::Numeric(0, property));
    return node ? ScalarAsUInt(node->Details().value.scalar) : 0;
}

// A subscription takes its bound, a session half the server's, the server its
// own; what goes makes room again. ServerCapabilities tells the configured bounds.
TEST_F(OpcUaServicesTest, MonitoredItemsAreBoundedBySubscriptionSessionAndServerAsConfigured) {
    ServerConfig config;
    config.monitoredItems = {11, 4};  // a session: 5
    UaServer& s = MakeServer(config);
    EXPECT_EQ(Advertised(s, id::MaxMonitoredItems), 11u);
    EXPECT_EQ(Advertised(s, id::MaxMonitoredItemsPerSubscription), 4u);
    TestClient a(s, 1), b(s, 2), c(s, 3);
    for (TestClient* client : {&a, &b, &c}) ASSERT_EQ(client->OpenSession(), status::Good);
    const std::uint32_t a1 = a.CreateSubscription(60000), a2 = a.CreateSubscription(60000);
    const std::uint32_t b1 = b.CreateSubscription(60000), b2 = b.CreateSubscription(60000);
    const std::uint32_t c1 = c.CreateSubscription(60000);
    EXPECT_EQ(Granted(a, a1, 6), 4u);  // the subscription's bound
    EXPECT_EQ(Granted(a, a2, 6), 1u);  // the session's
    EXPECT_EQ(Granted(b, b1, 6), 4u);
    EXPECT_EQ(Granted(b, b2, 6), 1u);
    EXPECT_EQ(Granted(c, c1, 6), 1u);  // the server's
    EXPECT_EQ(s.MonitoredItemCount(), 11u);
    EXPECT_EQ(a.DeleteSubscription(a1), status::Good);
    EXPECT_EQ(Granted(c, c1, 6), 3u);
    EXPECT_EQ(s.MonitoredItemCount(), 10u);
}

// At the defaults, a plant's hundred thousand items fit one subscription of
// one session, and the server has room for another client beside it. (A
// thousand a call: this client's requests are one chunk each.)
TEST_F(OpcUaServicesTest, OneSessionMonitorsAHundredThousandItemsInOneSubscriptionByDefault) {
    UaServer& s = MakeServer();
    EXPECT_EQ(Advertised(s, id::MaxMonitoredItems), kMaxMonitoredItems);
    EXPECT_EQ(Advertised(s, id::MaxMonitoredItemsPerSubscription), kMaxMonitoredItemsPerSubscription);
    static_assert(kMaxMonitoredItemsPerSubscription >= 100'000 && kMaxMonitoredItems >= 200'000);
    TestClient plant(s, 1), other(s, 2);
    ASSERT_EQ(plant.OpenSession(), status::Good);
    ASSERT_EQ(other.OpenSession(), status::Good);
    const std::uint32_t sub = plant.CreateSubscription(60000);
    std::size_t granted = 0;
    constexpr std::uint32_t kPerCall = 1000;
    for (std::uint32_t k = 0; k < kMaxMonitoredItemsPerSubscription / kPerCall; ++k)
        granted += Granted(plant, sub, kPerCall);
    EXPECT_EQ(granted, kMaxMonitoredItemsPerSubscription);
    EXPECT_EQ(Granted(plant, sub, 1), 0u);
    EXPECT_EQ(Granted(other, other.CreateSubscription(60000), 1), 1u);
    EXPECT_EQ(s.MonitoredItemCount(), kMaxMonitoredItemsPerSubscription + 1);
}

TEST_F(OpcUaServicesTest, AddressSpaceFollowsTheKitsItemIds) {
    UaServer& s = MakeServer();
    TestClient client(s);
    ASSERT_EQ(client.OpenSession(), status::Good);
    auto space = s.Space();
    EXPECT_EQ(space->ItemCount(), callback->ItemIds().size());
    const Node* variable = space->Find(NodeId::String(1, "Sim1.Point2.Param1 Line 1.VAL"));
    ASSERT_TRUE(variable);
    EXPECT_EQ(variable->browseName.name, "Param1 Line 1");
    ASSERT_TRUE(space->Find(NodeId::String(1, "Sim1.Point2")));
    ASSERT_TRUE(space->Find(NodeId::String(1, "Sim1")));

    // A configuration load defines and withdraws items: the tree is built again.
    DefineDAItem(u"Sim7.Point1.Level.VAL");
    DeleteDAItem(callback->ItemIds()[0].c_str());
    auto rebuilt = [&] {
        auto now = s.Space();
        return now->Find(NodeId::String(1, "Sim7.Point1.Level.VAL")) &&
               !now->Find(NodeId::String(1, Utf16ToUtf8(callback->ItemIds()[0])));
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!rebuilt() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rebuilt());
    DeleteDAItem(u"Sim7.Point1.Level.VAL");
    DefineDAItem(callback->ItemIds()[0].c_str());
}

// Browse results: status, continuation point and the browse names of the targets.
struct Browsed {
    StatusCode status = 0;
    ByteString continuation;
    std::vector<std::string> names;
};

std::vector<Browsed> ReadBrowseResults(const Answer& a) {
    std::vector<Browsed> out;
    Decoder d(a.rest);
    std::uint32_t n = d.ArrayLength();
    for (std::uint32_t i = 0; i < n; ++i) {
        Browsed b;
        b.status = d.StatusCode();
        b.continuation = d.ByteString();
        std::uint32_t refs = d.ArrayLength();
        for (std::uint32_t k = 0; k < refs; ++k) {
            d.NodeId();
            d.Boolean();
            d.ExpandedNodeId();
            b.names.push_back(d.QualifiedName().name);
            d.LocalizedText();
            d.Int32();
            d.ExpandedNodeId();
        }
        out.push_back(b);
    }
    EXPECT_TRUE(d.Ok());
    return out;
}

TEST_F(OpcUaServicesTest, BrowseFollowsSubtypesAndPagesWithContinuationPoints) {
    UaServer& s = MakeServer();
    TestClient client(s);
    ASSERT_EQ(client.OpenSession(), status::Good);
    auto browse = [&](const NodeId& node, std::uint32_t refType, bool subtypes, std::uint32_t max) {
        Answer a;
        client.Call(
            encoding_id::BrowseRequest,
            [&](Encoder& e) {
                e.NodeId(NodeId{});
                e.DateTime(0);
                e.UInt32(0);
                e.UInt32(max);
                e.Int32(1);
                e.NodeId(node);
                e.Int32(0);  // forward
                e.NodeId(NodeId::Numeric(0, refType));
                e.Boolean(subtypes);
                e.UInt32(0);
                e.UInt32(0x3F);
            },
            &a);
        return ReadBrowseResults(a);
    };
    // HasComponent is a subtype of HierarchicalReferences: with subtypes the
    // point folder's variables show, without them none do.
    NodeId point = NodeId::String(1, "Sim1.Point1");
    auto with = browse(point, 33, true, 0);
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(with[0].names, (std::vector<std::string>{"Param1 Line 1", "Param2 Line 1"}));
    EXPECT_TRUE(browse(point, 33, false, 0)[0].names.empty());
    EXPECT_EQ(browse(NodeId::String(1, "nowhere"), 33, true, 0)[0].status, status::BadNodeIdUnknown);

    // One reference per page: the rest through BrowseNext, then the point is gone.
    auto first = browse(point, 47, false, 1);
    ASSERT_EQ(first[0].names.size(), 1u);
    ASSERT_FALSE(first[0].continuation.empty());
    auto next = [&](const ByteString& cp, bool release) {
        Answer a;
        client.Call(
            encoding_id::BrowseNextRequest,
            [&](Encoder& e) {
                e.Boolean(release);
                e.Int32(1);
                e.ByteString(cp);
            },
            &a);
        return ReadBrowseResults(a);
    };
    auto second = next(first[0].continuation, false);
    EXPECT_EQ(second[0].names, std::vector<std::string>{"Param2 Line 1"});
    EXPECT_TRUE(second[0].continuation.empty());
    EXPECT_EQ(next(first[0].continuation, false)[0].status, status::BadContinuationPointInvalid);

    // TranslateBrowsePathsToNodeIds from Objects down to a variable.
    Answer a;
    ASSERT_EQ(client.Call(
                  encoding_id::TranslateBrowsePathsRequest,
                  [&](Encoder& e) {
                      e.Int32(2);
                      for (const char* last : {"Param2 Line 1", "Nothing"}) {
                          e.NodeId(NodeId::Numeric(0, 85));
                          e.Int32(3);
                          for (const char* name : {"Sim1", "Point1", last}) {
                              e.NodeId(NodeId{});  // any hierarchical reference
                              e.Boolean(false);
                              e.Boolean(true);
                              e.QualifiedName(QualifiedName{1, name});
                          }
                      }
                  },
                  &a),
              status::Good);
    Decoder d(a.rest);
    ASSERT_EQ(d.ArrayLength(), 2u);
    EXPECT_EQ(d.StatusCode(), status::Good);
    ASSERT_EQ(d.ArrayLength(), 1u);
    EXPECT_EQ(d.ExpandedNodeId().nodeId, NodeId::String(1, "Sim1.Point1.Param2 Line 1.VAL"));
    d.UInt32();
    EXPECT_EQ(d.StatusCode(), status::BadNoMatch);
}

TEST_F(OpcUaServicesTest, ReadItemsLeaveTheKitAndSilentSessionsTimeOut) {
    ServerConfig config;
    config.readItemLinger = 200ms;
    config.minSessionTimeoutMs = 2000;
    UaServer& s = MakeServer(config);
    TestClient client(s);
    client.sessionTimeoutMs = 2000;
    ASSERT_EQ(client.OpenSession(), status::Good);
    // An item no group holds is read through the session's read group...
    ASSERT_EQ(
        client.Call(
            encoding_id::ReadRequest,
            [&](Encoder& e) {
                e.Double(0);
                e.Int32(2);
                e.Int32(1);
                Encode(e, ReadValueId{NodeId::String(1, Utf16ToUtf8(callback->ItemIds()[1])), 13, "", {}});
            }),
        status::Good);
    EXPECT_EQ(callback->ActiveCount(), 1u);
    // ...and leaves it once it has not been read for a while.
    std::this_thread::sleep_for(300ms);
    s.Maintain();
    EXPECT_EQ(callback->ActiveCount(), 0u);
    EXPECT_EQ(DAServerInUse(), 1u);
    // A client that goes silent loses its session, and the kit its DA client.
    std::this_thread::sleep_for(2100ms);
    s.Maintain();
    EXPECT_EQ(s.SessionCount(), 0u);
    EXPECT_EQ(DAServerInUse(), 0u);
}

TEST_F(OpcUaServicesTest, StatusTriggerReportsOnlyStatusChanges) {
    UaServer& s = MakeServer();
    TestClient client(s);
    ASSERT_EQ(client.OpenSession(), status::Good);
    callback->SetAutoUpdate(false);
    std::uint32_t sub = client.CreateSubscription(50);
    ExtensionObject filter;
    filter.typeId = NodeId::Numeric(0, encoding_id::DataChangeFilter);
    filter.encoding = ExtensionObject::Encoding::Binary;
    Bytes body;
    Encoder e(body);
    e.Int32(0);  // trigger Status
    e.UInt32(0);
    e.Double(0);
    filter.body.assign(body.begin(), body.end());
    std::u16string item = callback->ItemIds()[0];
    // A Read first, so the item holds its first polled value (not the initial
    // uncertain one) when the monitoring starts.
    Answer read;
    ASSERT_EQ(client.Call(
                  encoding_id::ReadRequest,
                  [&](Encoder& e) {
                      e.Double(0);
                      e.Int32(0);
                      e.Int32(1);
                      Encode(e, ReadValueId{NodeId::String(1, Utf16ToUtf8(item)), 13, "", {}});
                  },
                  &read),
              status::Good);
    Decoder values(read.rest);
    ASSERT_EQ(values.ArrayLength(), 1u);
    DataValue first = values.DataValue();
    EXPECT_EQ(first.status, status::Good);
    EXPECT_TRUE(first.hasSourceTimestamp);
    ASSERT_EQ(client.Monitor(sub, {item}, filter), std::vector<StatusCode>{status::Good});

    // Notifications that arrived on any publish request since the last call.
    std::vector<std::uint32_t> pending;
    auto drain = [&](std::chrono::milliseconds span) {
        while (pending.size() < 3) pending.push_back(client.Publish());
        TickFor(span);
        std::size_t total = 0;
        std::erase_if(pending, [&](std::uint32_t id) {
            auto a = client.Wait(id, 0ms);
            if (a) total += TestClient::Notifications(*a);
            return a.has_value();
        });
        return total;
    };
    EXPECT_EQ(drain(800ms), 1u);  // the first value
    callback->StepValues();       // a new value, the same status: not reported
    EXPECT_EQ(drain(800ms), 0u);
    callback->SetDatabaseUp(false);
    callback->StepValues();
    EXPECT_EQ(drain(800ms), 1u);  // Bad is
}

// Many items on the whole ServerStatus (a structure with strings) and no
// Publish: the queued values' payloads are charged to the server's queue
// budget, values past it arrive as BadOutOfMemory, and all of it goes back
// with the subscription.
TEST_F(OpcUaServicesTest, QueuedPayloadsFillTheBudgetAndAreGivenBack) {
    ServerConfig config;
    config.maxQueuedNotificationBytes = 256 * 1024;
    UaServer& s = MakeServer(config);
    TestClient client(s);
    ASSERT_EQ(client.OpenSession(), status::Good);
    const std::uint32_t sub = client.CreateSubscription(100);
    ASSERT_NE(sub, 0u);
    const std::vector<NodeId> nodes(500, NodeId::Numeric(0, id::ServerStatus));
    const std::vector<StatusCode> created = client.MonitorNodes(sub, nodes, 100);
    ASSERT_EQ(created, std::vector<StatusCode>(nodes.size(), status::Good));

    TickFor(1500ms);
    EXPECT_LE(s.QueuedBytesReserved(), config.maxQueuedNotificationBytes);
    std::size_t outOfMemory = 0, good = 0;
    for (int i = 0; i < 3; ++i) {
        auto a = PublishAndWait(client);
        ASSERT_TRUE(a);
        for (StatusCode code : TestClient::Values(*a).statuses) {
            outOfMemory += code == status::BadOutOfMemory;
            good += code == status::Good;
        }
    }
    EXPECT_GT(outOfMemory, 0u);
    EXPECT_GT(good, 0u);

    ASSERT_EQ(client.DeleteSubscription(sub), status::Good);
    EXPECT_EQ(s.QueuedBytesReserved(), 0u);
}

// Publish responses never acknowledged: the messages kept for Republish are
// charged to the same budget, the oldest are forgotten (Republish answers
// BadMessageNotAvailable) while the newest stays, and the bytes go back.
TEST_F(OpcUaServicesTest, UnacknowledgedPublishesAreKeptOnlyWithinTheBudget) {
    ServerConfig config;
    config.maxQueuedNotificationBytes = 512 * 1024;
    UaServer& s = MakeServer(config);
    TestClient client(s);
    ASSERT_EQ(client.OpenSession(), status::Good);
    const std::uint32_t sub = client.CreateSubscription(100);
    ASSERT_NE(sub, 0u);
    const std::vector<NodeId> nodes(400, NodeId::Numeric(0, id::ServerStatus));
    ASSERT_EQ(client.MonitorNodes(sub, nodes, 1), std::vector<StatusCode>(nodes.size(), status::Good));

    std::vector<std::uint32_t> sequence;
    for (int i = 0; i < 12; ++i) {
        auto a = PublishAndWait(client);
        ASSERT_TRUE(a);
        const TestClient::Published p = TestClient::Values(*a);
        if (!p.statuses.empty()) sequence.push_back(p.sequenceNumber);
        EXPECT_LE(s.QueuedBytesReserved(), config.maxQueuedNotificationBytes);
    }
    ASSERT_GE(sequence.size(), 8u);
    EXPECT_EQ(client.Republish(sub, sequence.front()), status::BadMessageNotAvailable);
    EXPECT_EQ(client.Republish(sub, sequence.back()), status::Good);

    ASSERT_EQ(client.DeleteSubscription(sub), status::Good);
    EXPECT_EQ(s.QueuedBytesReserved(), 0u);
}

}  // namespace
