// A configuration reload while clients are served: what a database it adds
// starts with, and that polling and DA calls go on while it reads a slow
// catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kits/da/da_client.h"
#include "model/single_vectors.h"
#include "tests/support/odbc_env.h"
#include "tests/support/postgres_server.h"
#include "tests/support/required_server.h"
#include "tests/support/server_fixture.h"
#include "tests/support/slow_database.h"

using namespace orvet::test;
using namespace std::chrono_literals;

namespace {

// Checks the condition about every 10 ms and once more after the deadline, so a change during the
// last sleep still counts and a zero limit still gets one check. The limit doesn't interrupt a
// condition that is itself slow.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// The database must already be configured, because the result of FindRuntime is dereferenced
// unchecked.
std::uint64_t Passes(const std::u16string& db) {
    return CSingleVectors::GetInstance()->FindRuntime(db.c_str())->m_stats.Get().passes;
}

TEST(Reload, ADatabaseItAddsPollsAtTheRateOfTheGroupThatHoldsItsItem) {
    SqliteDataSource first, added;
    InProcessServer server({{first.DsnW(), u"", u""}});
    DAClient client;
    DWORD group = 0, revised = 0;
    // The group exists before the reload, so its 700 ms rate can reach the added database only
    // through the item added further down.
    client.AddGroup(u"g", 700, true, &group, &revised);

    server.WriteConfiguration({{first.DsnW(), u"", u""}, {added.DsnW(), u"", u""}});
    ASSERT_EQ(server.Reload(), TRUE);
    CDBRuntime* runtime = CSingleVectors::GetInstance()->FindRuntime(added.DsnW().c_str());
    ASSERT_NE(runtime, nullptr);

    std::vector<DAItemResult> results;
    client.AddItems(group, {DAItemDef{added.DsnW() + u".Point7.Pressure Line 2.VAL"}}, &results);
    ASSERT_EQ(results.at(0).error, S_OK);
    EXPECT_EQ(runtime->dwPeriod, 700u);
    // Waiting for the first pass keeps the start of polling out of the measured span.
    ASSERT_TRUE(WaitUntil([&] { return Passes(added.DsnW()) >= 1; }));
    const auto from = std::chrono::steady_clock::now();
    const std::uint64_t before = Passes(added.DsnW());
    std::this_thread::sleep_for(2100ms);  // the span counted, not a wait for an event
    // The sleep may overrun, so the bound uses the time that really passed: 2.1 s gives 2.1 / 0.7
    // + 2 = 5 passes at most. The extra 2 allows for passes that fall at the edges of the span.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // About three passes; passes back to back would be hundreds.
    EXPECT_LE(static_cast<double>(Passes(added.DsnW()) - before), seconds / 0.7 + 2);
}

TEST(Reload, PollingAndDACallsGoOnWhileItReadsASlowCatalogue) {
    std::string whyNot;
    PostgresServer* pg = PostgresServer::Shared(&whyNot);
    if (pg == nullptr) ORVET_SKIP_WITHOUT_SERVER("PostgreSQL", whyNot);
    std::string slowDsn;
    ASSERT_EQ(MakeGatedDatabase(*pg, "telemetry_slow_catalogue", "POINTNAMES", &slowDsn), "");
    const ConfiguredDatabase slow{Widen(slowDsn), Widen(pg->Login()), Widen(pg->Password())};

    SqliteDataSource fast;
    const ConfiguredDatabase served{fast.DsnW(), u"", u""};
    InProcessServer server({served});
    DAClient client;
    DWORD group = 0, revised = 0;
    // A 50 ms rate lets the three passes awaited below come quickly.
    client.AddGroup(u"g", 50, true, &group, &revised);
    std::vector<DAItemResult> results;
    client.AddItems(group, {DAItemDef{fast.DsnW() + u".Point7.Pressure Line 2.VAL"}}, &results);
    ASSERT_EQ(results.at(0).error, S_OK);

    server.WriteConfiguration({served, slow});
    std::atomic<bool> reloaded{false};
    // Reload() does not return while the gate is shut, so it runs on its own thread and reports
    // its end through the atomic flag.
    std::thread reload([&] {
        EXPECT_EQ(server.Reload(), TRUE);
        reloaded = true;
    });
    // Whatever fails below, the reload is let through and waited for.
    const std::function<void()> letThrough = [&] {
        // After the explicit call at the end of the test the thread is no longer joinable, so the
        // second call from atExit does nothing.
        if (!reload.joinable()) return;
        EXPECT_EQ(OpenGate(*pg, "telemetry_slow_catalogue"), "");
        reload.join();
    };
    // A failed ASSERT returns from the test at once, and destroying a std::thread that is still
    // joinable ends the process. Declared after reload and letThrough, this guard is destroyed
    // before them and can still use both.
    struct AtScopeExit {
        const std::function<void()>& run;
        ~AtScopeExit() { run(); }
    } const atExit{letThrough};
    // The reload is inside the slow catalogue's first query (the count leaves
    // out the query that counts).
    ASSERT_TRUE(WaitUntil([&] {
        return pg->QueryValue(
                   "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                   "'%FROM POINTNAMES%' AND pid <> pg_backend_pid()",
                   "telemetry_slow_catalogue") == std::optional<std::string>("1");
    }));

    // Taken only once the reload is known to be held up, so the three further passes counted below
    // happen during it.
    const std::uint64_t passes = Passes(fast.DsnW());
    client.AddItems(group, {DAItemDef{fast.DsnW() + u".T1.Pressure Line 2.VAL"}}, &results);
    EXPECT_EQ(results.at(0).error, S_OK);
    std::vector<DAItemValue> values;
    EXPECT_TRUE(WaitUntil([&] {
        // A cache read does not ask the device, so good quality (0xC0) for the new item shows that
        // polling has picked it up.
        client.Read(group, {results.at(0).hItem}, OPC_DS_CACHE, &values);
        return values.at(0).quality == 0xC0 && Passes(fast.DsnW()) >= passes + 3;
    }));
    // This must come before the gate is opened, since afterwards the reload may finish at any
    // moment.
    EXPECT_FALSE(reloaded.load()) << "the calls above should have run while the reload read the catalogue";
    letThrough();
    // And the slow database's items are there once it is done.
    DWORD count = 0;
    EXPECT_EQ(
        server.DA().QueryPropertyCount((Widen(slowDsn) + u".Point7.Pressure Line 2.VAL").c_str(), &count),
        S_OK);
}

}  // namespace
