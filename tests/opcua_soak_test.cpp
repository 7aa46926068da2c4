// Ten minutes of ordinary trouble against the real server on PostgreSQL:
// clients connect, subscribe, read values and history and vanish at random,
// rows are appended to the current-value archive, and the database server is
// stopped and started again twice. Nothing is lost (a subscriber sees every
// appended row), memory and descriptors stay flat, and the server reports no
// sanitizer finding. Long mode only (label "soak"); ORVET_SOAK_SECONDS
// shortens it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "opcua/address_space/ua_address_space.h"
#include "opcua/encoding/ua_binary.h"
#include "opcua/encoding/ua_status.h"
#include "tests/support/installed_server.h"
#include "tests/support/postgres_server.h"
#include "tests/support/raw_ua_client.h"
#include "tests/support/required_server.h"

using namespace std::chrono_literals;
using orvet::test::InstalledServer;
using orvet::test::PostgresServer;
using orvet::test::ProcessUsage;
using orvet::test::RawUaClient;
using orvet::test::UsageOf;
using orvet::test::WaitUntil;
namespace status = opcua::status;

namespace {

using Clock = std::chrono::steady_clock;
constexpr opcua::DateTime kTicksPerSecond = 10'000'000;
// 2024-03-15 07:00 and 11:00 UTC: the fixture's three samples of Point7/Line 2.
constexpr opcua::DateTime kUnixEpochTicks = 11'644'473'600LL * kTicksPerSecond;
constexpr opcua::DateTime kMarch15 =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 15}.time_since_epoch() / 1s * kTicksPerSecond +
    kUnixEpochTicks;
constexpr opcua::DateTime kWindowStart = kMarch15 + 7 * 3600 * kTicksPerSecond;
constexpr opcua::DateTime kWindowEnd = kMarch15 + 11 * 3600 * kTicksPerSecond;

// How much the resident size may still rise after the first third. A sanitizer
// build's allocator holds freed memory in its quarantine (256 MiB by default)
// and its resident size rises in steps long after the heap in use has stopped
// growing: it is judged loosely, and its leak check judges the heap.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kLateGrowthKb = 96 * 1024;
#else
constexpr std::size_t kLateGrowthKb = 32 * 1024;
#endif

std::chrono::seconds SoakLength() {
    const char* text = std::getenv("ORVET_SOAK_SECONDS");
    return std::chrono::seconds(text && *text ? std::atoi(text) : 600);
}

std::unique_ptr<RawUaClient> SessionClient(std::uint16_t port) {
    auto c = std::make_unique<RawUaClient>();
    if (!c->Open(port) || c->CreateSession() != status::Good || c->ActivateSession() != status::Good)
        return nullptr;
    return c;
}

// The double values of the data changes in a publish response.
std::vector<double> PublishedNumbers(const RawUaClient::Response& r) {
    std::vector<double> numbers;
    opcua::Decoder d(r.body);
    d.UInt32();  // subscription
    const std::uint32_t available = d.ArrayLength(4);
    for (std::uint32_t i = 0; i < available; ++i) d.UInt32();
    d.Boolean();
    d.UInt32();
    d.DateTime();
    const std::uint32_t data = d.ArrayLength();
    for (std::uint32_t i = 0; i < data && d.Ok(); ++i) {
        const opcua::ExtensionObject x = d.ExtensionObject();
        if (x.typeId.numeric != opcua::encoding_id::DataChangeNotification) continue;
        opcua::Decoder body(std::span(reinterpret_cast<const std::uint8_t*>(x.body.data()), x.body.size()));
        const std::uint32_t n = body.ArrayLength();
        for (std::uint32_t k = 0; k < n && body.Ok(); ++k) {
            body.UInt32();
            const opcua::DataValue v = body.DataValue();
            if (const double* number = std::get_if<double>(&v.value.scalar)) numbers.push_back(*number);
        }
    }
    return numbers;
}

// Appends rows with values 1000, 1001, ... to the current-value archive, each
// once the subscriber has seen the one before or a minute has passed (a row
// not seen by then is lost); a row the stopped database refused is appended
// again once it is back.
class Appender {
public:
    explicit Appender(PostgresServer& pg) : m_pg(pg) {}

    void Run(const std::atomic<bool>& stop) {
        while (!stop) {
            const int k = m_appended;
            const std::string sql =
                "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (7, 1, TIMESTAMP '2030-01-01 "
                "00:00:00' + "
                "INTERVAL '" +
                std::to_string(k) + " seconds', " + std::to_string(1000 + k) + ")";
            if (!m_pg.RunSql(sql).empty()) {
                std::this_thread::sleep_for(500ms);
                continue;
            }
            ++m_appended;
            WaitUntil([&] { return stop || Seen(1000 + k); }, 60s);
            std::this_thread::sleep_for(300ms);
        }
    }
    void Saw(double value) {
        std::lock_guard lock(m_mutex);
        m_seen.insert(value);
    }
    bool Seen(double value) {
        std::lock_guard lock(m_mutex);
        return m_seen.count(value) != 0;
    }
    int Appended() const { return m_appended; }
    std::vector<int> LostRows() {
        std::vector<int> lost;
        for (int k = 0; k < m_appended; ++k)
            if (!Seen(1000 + k)) lost.push_back(k);
        return lost;
    }
    int Lost() { return static_cast<int>(LostRows().size()); }

private:
    PostgresServer& m_pg;
    std::atomic<int> m_appended{0};
    std::mutex m_mutex;
    std::set<double> m_seen;
};

// What the coming and going clients got wrong: a history node that is empty
// yet Good, or any status other than its values, a stopped database's or a
// busy server's.
struct Trouble {
    std::atomic<int> cycles{0}, historyNodes{0}, wrongHistory{0}, refusedSessions{0};
};

void HistoryCycle(RawUaClient& c, const opcua::NodeId& node, std::mt19937& random, Trouble& trouble) {
    const std::vector<opcua::NodeId> nodes(1 + random() % 200, node);
    std::vector<opcua::DecodedHistoryResult> results;
    if (c.HistoryRead(nodes, kWindowStart, kWindowEnd, &results) != status::Good) return;
    for (const auto& r : results) {
        ++trouble.historyNodes;
        const bool ok = (r.statusCode == status::Good && r.dataValues.size() == 3u) ||
                        r.statusCode == status::BadNoCommunication ||
                        r.statusCode == status::BadResourceUnavailable;
        if (!ok) ++trouble.wrongHistory;
    }
}

// One client's life: it connects, does one thing, and goes, politely or not.
void ClientCycle(std::uint16_t port, const opcua::NodeId& node, std::mt19937& random, Trouble& trouble) {
    ++trouble.cycles;
    auto c = std::make_unique<RawUaClient>();
    if (!c->Open(port)) return;
    if (random() % 5 == 0) return;  // a channel and nothing else
    const opcua::StatusCode created = c->CreateSession();
    if (created == status::BadTooManySessions) ++trouble.refusedSessions;
    if (created != status::Good || c->ActivateSession() != status::Good) return;
    switch (random() % 3) {
        case 0: {
            std::uint32_t sub = 0;
            std::vector<opcua::StatusCode> results;
            if (c->CreateSubscription(100, &sub) == status::Good &&
                c->CreateMonitoredItems(sub, node, 1 + random() % 50, 5, 100, &results) == status::Good) {
                for (int i = 0; i < 3; ++i) c->SendPublish();
                c->NextPublishResponse(std::chrono::milliseconds(random() % 2000));
            }
            break;
        }
        case 1:
            HistoryCycle(*c, node, random, trouble);
            break;
        default:
            c->Read(node);
            break;
    }
    if (random() % 2 == 0) c->CloseSession();  // else it vanishes and its session times out
}

TEST(Soak, ClientsComeAndGoWhileTheDatabaseRestartsAndNothingIsLostOrKept) {
    std::string why;
    std::unique_ptr<PostgresServer> pg = PostgresServer::Start(&why);
    if (!pg) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", why);
    InstalledServer server("soak");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    server.Configure({{pg->Dsn(), pg->Login(), pg->Password()}});
    server.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const int pid = server.Process()->Pid();
    const opcua::NodeId node = opcua::NodeId::String(1, pg->Dsn() + ".Point7.Pressure Line 2.VAL");

    // The subscriber that must see every appended row.
    auto subscriber = SessionClient(server.Port());
    ASSERT_TRUE(subscriber);
    std::uint32_t sub = 0;
    std::vector<opcua::StatusCode> created;
    ASSERT_EQ(subscriber->CreateSubscription(100, &sub), status::Good);
    ASSERT_EQ(subscriber->CreateMonitoredItems(sub, node, 1, 10, 50, &created), status::Good);
    ASSERT_EQ(created, std::vector<opcua::StatusCode>{status::Good});

    std::atomic<bool> stop{false}, stopAppending{false};
    Appender appender(*pg);
    std::thread subscribing([&] {
        for (int i = 0; i < 5; ++i) subscriber->SendPublish();
        while (!stop) {
            auto r = subscriber->NextPublishResponse(500ms);
            if (!r) continue;
            subscriber->SendPublish();
            for (double v : PublishedNumbers(*r)) appender.Saw(v);
        }
    });
    std::thread appending([&] { appender.Run(stopAppending); });
    Trouble trouble;
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, seed = i] {
            std::mt19937 random(static_cast<std::uint32_t>(seed + 1));
            while (!stop) {
                ClientCycle(server.Port(), node, random, trouble);
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1000));
            }
        });
    }

    // The database goes down at a third and at two thirds, for ten seconds.
    const auto length = SoakLength();
    const auto begin = Clock::now();
    std::vector<ProcessUsage> usage;
    int restarts = 0;
    while (Clock::now() - begin < length) {
        std::this_thread::sleep_for(5s);
        usage.push_back(UsageOf(pid));
        const auto elapsed = Clock::now() - begin;
        if ((restarts == 0 && elapsed > length / 3) || (restarts == 1 && elapsed > 2 * length / 3)) {
            EXPECT_TRUE(pg->Stop());
            std::this_thread::sleep_for(10s);
            EXPECT_TRUE(pg->Restart());
            ++restarts;
        }
    }
    // No more rows, and the last one is given its time to be seen.
    stopAppending = true;
    appending.join();
    WaitUntil([&] { return appender.Lost() == 0; }, 60s);
    stop = true;
    for (std::thread& t : clients) t.join();
    subscribing.join();
    subscriber.reset();

    // Usage once every client has gone and the sessions they left have timed out.
    const ProcessUsage third = usage[usage.size() / 3];
    ProcessUsage settled;
    WaitUntil(
        [&] {
            settled = UsageOf(pid);
            return settled.descriptors <= usage.front().descriptors + 2;
        },
        60s);
    std::size_t peakRss = 0, peakFds = 0, lateRss = 0;
    for (std::size_t i = 0; i < usage.size(); ++i) {
        peakRss = std::max(peakRss, usage[i].residentKb);
        peakFds = std::max(peakFds, usage[i].descriptors);
        if (i >= usage.size() / 3) lateRss = std::max(lateRss, usage[i].residentKb);
    }
    std::printf(
        "soak %lld s: %d rows appended, %d lost; %d client cycles (%d refused a session), %d history nodes "
        "(%d wrong); RSS KiB first %zu, at a third %zu, peak %zu, late peak %zu, settled %zu; descriptors "
        "first %zu, peak %zu, settled %zu\n",
        static_cast<long long>(length.count()), appender.Appended(), appender.Lost(), trouble.cycles.load(),
        trouble.refusedSessions.load(), trouble.historyNodes.load(), trouble.wrongHistory.load(),
        usage.front().residentKb, third.residentKb, peakRss, lateRss, settled.residentKb,
        usage.front().descriptors, peakFds, settled.descriptors);

    EXPECT_EQ(restarts, 2);
    EXPECT_GT(appender.Appended(), 10);
    EXPECT_EQ(appender.LostRows(), std::vector<int>{}) << "rows never seen by the subscriber";
    EXPECT_EQ(trouble.wrongHistory.load(), 0);
    EXPECT_GT(trouble.historyNodes.load(), 0);
    // Flat: after the first third, nothing more than noise on top of it.
    EXPECT_LE(lateRss, third.residentKb + kLateGrowthKb);
    EXPECT_LE(settled.descriptors, usage.front().descriptors + 2);

    // An orderly end, so that a sanitizer build's leak check runs.
    ASSERT_TRUE(server.Process()->Running()) << server.Stderr();
    server.Process()->Kill(SIGTERM);
    orvet::test::ExitStatus exit;
    EXPECT_TRUE(server.Process()->WaitFor(60s, &exit));
    const std::string errors = server.Stderr();
    for (const char* finding : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(errors.find(finding), std::string::npos) << errors;
}

}  // namespace
