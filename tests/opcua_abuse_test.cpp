// The real server under attack by clients that use only valid requests: each
// attack runs against orvet-opcserver in main mode on loopback while two normal
// clients (one reading, one subscribed) are served throughout; the server's
// resident memory and descriptors are measured during the attack and after it.
// ORVET_TEST_SERVER_EXE runs the table against another build of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "opcua/address_space/ua_address_space.h"
#include "opcua/encoding/ua_limits.h"
#include "opcua/encoding/ua_status.h"
#include "tests/support/installed_server.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/raw_ua_client.h"
#include "tests/support/required_server.h"

using namespace std::chrono_literals;
using orvet::test::InstalledServer;
using orvet::test::PostgresServer;
using orvet::test::ProcessUsage;
using orvet::test::RawUaClient;
using orvet::test::SqliteDataSource;
using orvet::test::UsageOf;
using orvet::test::WaitUntil;
namespace status = opcua::status;

namespace {

using Clock = std::chrono::steady_clock;
const opcua::NodeId kCurrentTime = opcua::NodeId::Numeric(0, opcua::id::CurrentTime);
constexpr double kNormalPublishingMs = 250;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A client that opened a channel and an activated session, or a test failure.
std::unique_ptr<RawUaClient> NormalClient(std::uint16_t port) {
    auto c = std::make_unique<RawUaClient>();
    if (!c->Open(port) || c->CreateSession() != status::Good || c->ActivateSession() != status::Good)
        return nullptr;
    return c;
}

// The two normal clients and what they saw in the current window: the slowest
// Read, the longest gap between data-carrying publish responses, failures.
class NormalService {
public:
    explicit NormalService(std::uint16_t port) : m_port(port) {}
    ~NormalService() { Stop(); }

    bool Start() {
        m_reader = NormalClient(m_port);
        m_subscriber = NormalClient(m_port);
        std::uint32_t sub = 0;
        std::vector<opcua::StatusCode> results;
        if (!m_reader || !m_subscriber ||
            m_subscriber->CreateSubscription(kNormalPublishingMs, &sub) != status::Good ||
            m_subscriber->CreateMonitoredItems(sub, kCurrentTime, 1, 1, 100, &results) != status::Good ||
            results != std::vector<opcua::StatusCode>{status::Good})
            return false;
        m_threads.emplace_back([this] { ReadLoop(); });
        m_threads.emplace_back([this] { PublishLoop(); });
        return true;
    }
    void Stop() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
        m_threads.clear();
    }

    struct Window {
        double slowestReadMs = 0;
        double longestPublishGapMs = 0;
        int failedReads = 0;
        int reads = 0;
        int publishes = 0;
    };
    // What was seen since the last call.
    Window Take() {
        std::lock_guard lock(m_mutex);
        Window w = m_window;
        m_window = {};
        m_lastData = Clock::now();
        return w;
    }

private:
    void ReadLoop() {
        while (!m_stop) {
            const auto begin = Clock::now();
            const bool ok = m_reader->Read(kCurrentTime) == status::Good;
            const double ms = Ms(Clock::now() - begin);
            {
                std::lock_guard lock(m_mutex);
                ++m_window.reads;
                if (!ok) ++m_window.failedReads;
                m_window.slowestReadMs = std::max(m_window.slowestReadMs, ms);
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    void PublishLoop() {
        for (int i = 0; i < 3; ++i) m_subscriber->SendPublish();
        m_lastData = Clock::now();
        while (!m_stop) {
            auto r = m_subscriber->NextPublishResponse(500ms);
            if (!r) continue;
            m_subscriber->SendPublish();
            const auto now = Clock::now();
            std::lock_guard lock(m_mutex);
            ++m_window.publishes;
            m_window.longestPublishGapMs = std::max(m_window.longestPublishGapMs, Ms(now - m_lastData));
            m_lastData = now;
        }
    }

    std::uint16_t m_port;
    std::unique_ptr<RawUaClient> m_reader, m_subscriber;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    Window m_window;
    Clock::time_point m_lastData{};
};

// The server an attack is aimed at, and its archive's database server for
// the attacks on history.
struct Target {
    std::uint16_t port = 0;
    PostgresServer* pg = nullptr;
};

// What an attack holds until it ends.
struct Held {
    std::vector<std::unique_ptr<RawUaClient>> clients;
    std::thread feeder;
    std::atomic<bool> stop{false};
    std::atomic<bool> feederCut{false};  // the server ended the feeder's connection
    ~Held() {
        stop = true;
        if (feeder.joinable()) feeder.join();
    }
};

struct Attack {
    const char* name;
    // Starts the attack and checks what the server answers it.
    std::function<void(const Target& target, Held& held)> run;
    // The resident memory the attack may add while it runs.
    std::size_t maxGrowthMb;
    bool onPostgres = false;  // the server's database is a PostgreSQL archive
};

// Sessions full of subscriptions full of monitored items with long queues, and
// no Publish: the server-wide budgets refuse what is over them and revise the
// queues down.
void FloodMonitoredItems(const Target& target, Held& held) {
    const std::uint16_t port = target.port;
    // More than the server takes: four calls of 1,250 (a request of one chunk) a subscription.
    constexpr int kSessions = 4, kSubscriptions = 16, kCalls = 4;
    constexpr std::uint32_t kItems = 1250;
    static_assert(kSessions * kSubscriptions * kCalls * kItems > opcua::kMaxMonitoredItems);
    std::size_t granted = 0, refused = 0, fullQueues = 0;
    for (int s = 0; s < kSessions; ++s) {
        auto c = std::make_unique<RawUaClient>();
        ASSERT_TRUE(c->Open(port, "127.0.0.2"));
        ASSERT_EQ(c->CreateSession(), status::Good);
        ASSERT_EQ(c->ActivateSession(), status::Good);
        std::uint32_t sub = 0;
        for (int k = 0; k < kSubscriptions * kCalls; ++k) {
            if (k % kCalls == 0) {
                ASSERT_EQ(c->CreateSubscription(1000, &sub), status::Good);
            }
            std::vector<opcua::StatusCode> results;
            std::vector<std::uint32_t> queues;
            ASSERT_EQ(c->CreateMonitoredItems(sub, kCurrentTime, kItems, 100, 100, &results, &queues),
                      status::Good);
            for (std::size_t i = 0; i < results.size(); ++i) {
                if (results[i] == status::Good) {
                    ++granted;
                    fullQueues += queues[i] == 100;
                } else {
                    EXPECT_EQ(results[i], status::BadTooManyMonitoredItems);
                    ++refused;
                }
            }
        }
        held.clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(3s);  // the queues fill
    std::printf("monitored items: %zu granted (%zu with the queue asked for), %zu refused\n", granted,
                fullQueues, refused);
    EXPECT_EQ(granted, opcua::kMaxMonitoredItems - 1);  // the normal subscriber holds one
    EXPECT_GT(refused, 0u);
    EXPECT_LT(fullQueues, granted / 2);
}

// One connection asks for thirty sessions and activates none: a few are made,
// the rest refused; they go when the connection closes, and a session left
// unactivated on an open connection goes within seconds.
void HoardSessions(const Target& target, Held& held) {
    const std::uint16_t port = target.port;
    auto c = std::make_unique<RawUaClient>();
    ASSERT_TRUE(c->Open(port, "127.0.0.3"));
    int made = 0, refused = 0;
    for (int i = 0; i < 30; ++i) {
        const opcua::StatusCode code = c->CreateSession();
        if (code == status::Good)
            ++made;
        else if (code == status::BadTooManySessions)
            ++refused;
    }
    EXPECT_EQ(made, static_cast<int>(opcua::kMaxUnactivatedSessionsPerChannel));
    EXPECT_EQ(refused, 30 - made);
    c->Close();
    // At once, not after the sessions' requested timeout.
    auto fresh = std::make_unique<RawUaClient>();
    ASSERT_TRUE(fresh->Open(port, "127.0.0.3"));
    for (std::uint32_t i = 0; i < opcua::kMaxUnactivatedSessionsPerChannel; ++i)
        EXPECT_EQ(fresh->CreateSession(), status::Good) << i;
    // Left open and never activated: dropped after a few seconds.
    const auto begin = Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return fresh->CreateSession() == status::Good; }, 15s));
    std::printf("unactivated sessions dropped after %.1f s\n", Ms(Clock::now() - begin) / 1000);
    held.clients.push_back(std::move(fresh));
}

// Silent secure channels with one-hour tokens: one address gets only its
// share of the table; many addresses fill it, and a new client still gets in.
void HoldSilentChannels(const Target& target, Held& held) {
    const std::uint16_t port = target.port;
    constexpr int kFromOne = static_cast<int>(opcua::kMaxConnectionsPerAddress) + 8;
    for (int i = 0; i < kFromOne; ++i) {
        auto c = std::make_unique<RawUaClient>();
        if (c->Connect(port, "127.0.0.4")) c->OpenChannel();
        held.clients.push_back(std::move(c));
    }
    // Those beyond the address's share are closed, however late the server gets to them.
    const auto stillOpen = [&] {
        return std::count_if(held.clients.begin(), held.clients.end(),
                             [](const auto& c) { return c->IsConnected() && !c->WaitForClose(10ms); });
    };
    EXPECT_TRUE(
        WaitUntil([&] { return stillOpen() <= static_cast<long>(opcua::kMaxConnectionsPerAddress); }, 30s))
        << stillOpen() << " of " << kFromOne << " open";
    for (int i = 0; i < static_cast<int>(opcua::kMaxConnections); ++i) {
        auto c = std::make_unique<RawUaClient>();
        if (c->Connect(port, "127.0.1." + std::to_string(i + 1))) c->OpenChannel();
        held.clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(1500ms);  // old enough to give way
    const auto begin = Clock::now();
    auto newcomer = NormalClient(port);
    ASSERT_TRUE(newcomer) << "a new client found no room";
    EXPECT_EQ(newcomer->Read(kCurrentTime), status::Good);
    std::printf("a new client got in after %.0f ms with the table full\n", Ms(Clock::now() - begin));
    held.clients.push_back(std::move(newcomer));
}

// A client subscribes to many fast-changing values, keeps asking for publish
// responses and never reads its socket: the others' notifications keep their
// pace, and the server closes the connection once its queue has stayed full.
void StallPublishing(const Target& target, Held& held) {
    const std::uint16_t port = target.port;
    auto c = std::make_unique<RawUaClient>();
    ASSERT_TRUE(c->Connect(port, "127.0.0.5", 4096));
    ASSERT_TRUE(c->OpenChannel());
    ASSERT_EQ(c->CreateSession(), status::Good);
    ASSERT_EQ(c->ActivateSession(), status::Good);
    std::uint32_t sub = 0;
    ASSERT_EQ(c->CreateSubscription(50, &sub), status::Good);
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<opcua::StatusCode> results;
        ASSERT_EQ(c->CreateMonitoredItems(sub, kCurrentTime, 1000, 1, 100, &results), status::Good);
    }
    RawUaClient* stalled = c.get();
    held.clients.push_back(std::move(c));
    held.feeder = std::thread([stalled, &held] {
        while (!held.stop && stalled->SendPublish()) std::this_thread::sleep_for(20ms);
        held.feederCut = !held.stop;
    });
    // Its queue fills (8 MiB past the socket's buffers) and stays full for the
    // stall limit; the others are measured meanwhile.
    const auto begin = Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return held.feederCut.load(); }, 40s))
        << "the stalled client was never cut off";
    std::printf("the stalled client was cut off after %.1f s\n", Ms(Clock::now() - begin) / 1000);
}

// Sessions the archive's database server has seen so far (asked from another
// database, so that asking is not one of them). Its statistics come in a
// moment late: the count is taken once it has held for a second.
long Logins(const PostgresServer& pg) {
    const auto count = [&] {
        const auto value = pg.QueryValue(
            "SELECT sessions FROM pg_stat_database WHERE datname = '" + pg.Database() + "'", "postgres");
        return value ? std::stol(*value) : -1L;
    };
    long last = count();
    WaitUntil(
        [&] {
            std::this_thread::sleep_for(1s);
            const long now = count();
            return std::exchange(last, now) == now;
        },
        20s);
    return last;
}

opcua::NodeId ArchivedItem(const PostgresServer& pg) {
    return opcua::NodeId::String(1, pg.Dsn() + ".Point7.Pressure Line 2.VAL");
}

// Ten seconds around the archive's 10:00 local sample of 2024-03-15 (09:00 UTC).
constexpr opcua::DateTime kTicksPerSecond = 10'000'000;
constexpr opcua::DateTime kSampleTime =
    (std::chrono::sys_days{std::chrono::year{2024} / 3 / 15}.time_since_epoch() / 1s + 9 * 3600 +
     11'644'473'600LL) *
    kTicksPerSecond;

// What history clients got: nodes with their one sample, nodes turned away
// by the history work budget, anything else; the longest request.
struct HistoryOutcome {
    std::atomic<int> answered{0}, turnedAway{0}, wrong{0}, failedRequests{0};
    std::atomic<long long> slowestMs{0};
    void Add(opcua::StatusCode code, const std::vector<opcua::DecodedHistoryResult>& results, double ms) {
        if (code != status::Good) ++failedRequests;
        for (const auto& r : results) {
            if (r.statusCode == status::Good && r.dataValues.size() == 1u)
                ++answered;
            else if (r.statusCode == status::BadResourceUnavailable)
                ++turnedAway;
            else
                ++wrong;
        }
        long long seen = slowestMs.load();
        while (ms > seen && !slowestMs.compare_exchange_weak(seen, static_cast<long long>(ms))) {
        }
    }
};

// `readers` clients each read the history of 1,000 nodes over the ten-second
// window at once, while one more client reads the archived item's value and a
// one-node history now and then. Returns when every read is answered.
void ReadHistoryAtOnce(const Target& target, Held& held, int readers, HistoryOutcome& attack,
                       HistoryOutcome& normalHistory, NormalService::Window& valueReads) {
    const std::vector<opcua::NodeId> nodes(1000, ArchivedItem(*target.pg));
    for (int i = 0; i < readers; ++i) {
        auto c = std::make_unique<RawUaClient>();
        ASSERT_TRUE(c->Open(target.port, "127.0.2." + std::to_string(i + 1)));
        ASSERT_EQ(c->CreateSession(), status::Good);
        ASSERT_EQ(c->ActivateSession(), status::Good);
        held.clients.push_back(std::move(c));
    }
    auto normal = NormalClient(target.port);
    ASSERT_TRUE(normal);
    std::atomic<int> running{readers};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, client = held.clients[static_cast<std::size_t>(i)].get()] {
            std::vector<opcua::DecodedHistoryResult> results;
            const auto begin = Clock::now();
            const opcua::StatusCode code = client->HistoryRead(
                nodes, kSampleTime - 5 * kTicksPerSecond, kSampleTime + 5 * kTicksPerSecond, &results, 300s);
            attack.Add(code, results, Ms(Clock::now() - begin));
            --running;
        });
    }
    const std::vector<opcua::NodeId> one{ArchivedItem(*target.pg)};
    while (running.load() > 0) {
        auto begin = Clock::now();
        const bool valueOk = normal->Read(one[0]) == status::Good;
        const double valueMs = Ms(Clock::now() - begin);
        ++valueReads.reads;
        if (!valueOk) ++valueReads.failedReads;
        valueReads.slowestReadMs = std::max(valueReads.slowestReadMs, valueMs);
        std::vector<opcua::DecodedHistoryResult> results;
        begin = Clock::now();
        const opcua::StatusCode code = normal->HistoryRead(one, kSampleTime - 5 * kTicksPerSecond,
                                                           kSampleTime + 5 * kTicksPerSecond, &results);
        normalHistory.Add(code, results, Ms(Clock::now() - begin));
        std::this_thread::sleep_for(100ms);
    }
    for (std::thread& t : threads) t.join();
    held.clients.push_back(std::move(normal));
}

// The archive's value and history read once, so that what the server keeps
// for them (the history connection, polling's) counts in the usage before.
void WarmUpHistory(const Target& target) {
    auto c = NormalClient(target.port);
    ASSERT_TRUE(c);
    const std::vector<opcua::NodeId> one{ArchivedItem(*target.pg)};
    EXPECT_EQ(c->Read(one[0]), status::Good);
    std::vector<opcua::DecodedHistoryResult> results;
    EXPECT_EQ(
        c->HistoryRead(one, kSampleTime - 5 * kTicksPerSecond, kSampleTime + 5 * kTicksPerSecond, &results),
        status::Good);
    c->CloseSession();
}

void PrintHistory(const char* what, const HistoryOutcome& o) {
    std::printf("%s: %d nodes answered, %d turned away, %d wrong, %d requests failed, slowest %lld ms\n",
                what, o.answered.load(), o.turnedAway.load(), o.wrong.load(), o.failedRequests.load(),
                o.slowestMs.load());
}

// Four clients read 1,000 nodes each over a ten-second window at once: a
// database login per read at most, not one a node, and the value and history of
// another client served meanwhile.
void AmplifyHistoryReads(const Target& target, Held& held) {
    const long loginsBefore = Logins(*target.pg);
    HistoryOutcome attack, normalHistory;
    NormalService::Window values;
    const auto begin = Clock::now();
    ReadHistoryAtOnce(target, held, 4, attack, normalHistory, values);
    const long logins = Logins(*target.pg) - loginsBefore;
    std::printf(
        "history amplification: %.1f s, %ld database logins; value reads: %d (%d failed), slowest %.0f ms\n",
        Ms(Clock::now() - begin) / 1000, logins, values.reads, values.failedReads, values.slowestReadMs);
    PrintHistory("attackers", attack);
    PrintHistory("normal history client", normalHistory);
    EXPECT_EQ(attack.answered.load(), 4000);
    EXPECT_EQ(attack.wrong.load() + attack.turnedAway.load() + attack.failedRequests.load(), 0);
    // Each fetch running at once borrows a database connection and gives it
    // back for the next node: a login per fetch at once, not one a node.
    EXPECT_LE(logins, static_cast<long>(opcua::kMaxConcurrentHistoryFetches));
    EXPECT_EQ(values.failedReads, 0);
    EXPECT_LT(values.slowestReadMs, 1000);
    EXPECT_EQ(normalHistory.wrong.load() + normalHistory.failedRequests.load(), 0);
    EXPECT_LT(normalHistory.slowestMs.load(), 2000);
}

// More history readers at once than the history work budget lets run or wait:
// each node is answered or turned away with BadResourceUnavailable, never
// left empty, and values are served throughout.
void FloodHistoryReads(const Target& target, Held& held) {
    const long loginsBefore = Logins(*target.pg);
    HistoryOutcome attack, normalHistory;
    NormalService::Window values;
    ReadHistoryAtOnce(target, held, 24, attack, normalHistory, values);
    const long logins = Logins(*target.pg) - loginsBefore;
    std::printf("history flood: %ld database logins; value reads: %d (%d failed), slowest %.0f ms\n", logins,
                values.reads, values.failedReads, values.slowestReadMs);
    PrintHistory("attackers", attack);
    PrintHistory("normal history client", normalHistory);
    EXPECT_EQ(attack.wrong.load() + attack.failedRequests.load(), 0);
    EXPECT_EQ(attack.answered.load() + attack.turnedAway.load(), 24000);
    EXPECT_GT(attack.turnedAway.load(), 0) << "no history work was turned away";
    EXPECT_LE(logins, static_cast<long>(opcua::kMaxConcurrentHistoryFetches));
    EXPECT_EQ(values.failedReads, 0);
    EXPECT_LT(values.slowestReadMs, 1000);
    EXPECT_EQ(normalHistory.wrong.load() + normalHistory.failedRequests.load(), 0);
}

const Attack kAttacks[] = {
    {"FloodMonitoredItems", FloodMonitoredItems, 512},
    {"HoardSessions", HoardSessions, 64},
    {"HoldSilentChannels", HoldSilentChannels, 64},
    {"StallPublishing", StallPublishing, 128},
    {"AmplifyHistoryReads", AmplifyHistoryReads, 256, true},
    {"FloodHistoryReads", FloodHistoryReads, 512, true},
};

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

class AbuseTest : public ::testing::TestWithParam<Attack> {};

TEST_P(AbuseTest, NormalClientsAreServedDuringAndAfterAndTheServerGivesBackWhatItTook) {
    const Attack& attack = GetParam();
    std::unique_ptr<PostgresServer> pg;
    if (attack.onPostgres) {
        std::string why;
        pg = PostgresServer::Start(&why);
        if (!pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
    }
    InstalledServer server(std::string("abuse-") + attack.name);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    SqliteDataSource db;
    if (pg)
        server.Configure({{pg->Dsn(), pg->Login(), pg->Password()}});
    else
        server.Configure({{db.Dsn(), "", ""}});
    server.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const int pid = server.Process()->Pid();

    if (pg) WarmUpHistory(Target{server.Port(), pg.get()});
    NormalService normal(server.Port());
    ASSERT_TRUE(normal.Start());
    std::this_thread::sleep_for(2s);
    normal.Take();
    const ProcessUsage before = UsageOf(pid);

    NormalService::Window during;
    ProcessUsage peak;
    {
        Held held;
        attack.run(Target{server.Port(), pg.get()}, held);
        peak = UsageOf(pid);
        during = normal.Take();
    }
    // The attackers are gone (their sessions time out: 10 s); what they made
    // the server hold goes too.
    ProcessUsage after;
    WaitUntil(
        [&] {
            after = UsageOf(pid);
            return after.descriptors <= before.descriptors &&
                   after.residentKb <= before.residentKb + 16 * 1024;
        },
        40s);
    std::this_thread::sleep_for(1s);
    const NormalService::Window afterWindow = normal.Take();
    auto newcomer = NormalClient(server.Port());
    normal.Stop();

    std::printf(
        "%s: RSS %zu -> %zu -> %zu KiB, descriptors %zu -> %zu -> %zu; normal clients during: "
        "slowest read %.0f ms (%d failed of %d), longest publish gap %.0f ms; after: %.0f ms, %.0f ms\n",
        attack.name, before.residentKb, peak.residentKb, after.residentKb, before.descriptors,
        peak.descriptors, after.descriptors, during.slowestReadMs, during.failedReads, during.reads,
        during.longestPublishGapMs, afterWindow.slowestReadMs, afterWindow.longestPublishGapMs);
    RecordProperty("rss_kib_before_peak_after", std::to_string(before.residentKb) + " " +
                                                    std::to_string(peak.residentKb) + " " +
                                                    std::to_string(after.residentKb));

    EXPECT_TRUE(server.Process()->Running()) << server.Stderr();
    EXPECT_LE(peak.residentKb, before.residentKb + attack.maxGrowthMb * 1024);
    // Served throughout: every read answered promptly, notifications at their pace.
    EXPECT_EQ(during.failedReads, 0);
    EXPECT_GT(during.reads, 0);
    EXPECT_LT(during.slowestReadMs, 1000);
    EXPECT_LT(during.longestPublishGapMs, kNormalPublishingMs + 750);
    EXPECT_EQ(afterWindow.failedReads, 0);
    EXPECT_LT(afterWindow.longestPublishGapMs, kNormalPublishingMs + 750);
    EXPECT_TRUE(newcomer) << "no session for a new client after the attack";
    // The database connections of fetches that ran at once stay open for the
    // next reads (the warm-up's one is counted before).
    EXPECT_LE(after.descriptors, before.descriptors + opcua::kMaxConcurrentHistoryFetches - 1);
    EXPECT_LE(after.residentKb, before.residentKb + 16 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Attacks, AbuseTest, ::testing::ValuesIn(kAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
