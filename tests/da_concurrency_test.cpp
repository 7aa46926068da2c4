// Several DA clients add, read and remove items of several databases on their
// own threads while polling runs and the configuration is loaded again; and
// clients that only read while polling writes the same tags. Run under
// ThreadSanitizer by the test command. Each on SQLite and on Firebird through
// the private server: the embedded engine's own shared-memory locks, in this
// process, trip ThreadSanitizer's deadlock detector inside the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "kits/da/da.h"
#include "model/single_vectors.h"
#include "platform/filetime.h"
#include "tests/support/odbc_env.h"
#include "tests/support/required_server.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_archive.h"

using namespace orvet::test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::u16string> kItems = {
    u"Point7.Pressure Line 2.VAL", u"Т1.Температура Ввод1.VAL", u"Point7.Расход Line 3.VAL",
    u"T10.Pressure Line 2.VAL",    u"Склад.Pressure.VAL",       u"НасоснаяЮг.Уровень Резерв.VAL",
};

// Point 7 channel 1's row `minute` minutes after 2024-03-16 00:00 with `value`.
void InsertCurrentValue(const TestArchive& db, int minute, int value) {
    char sql[200];
    std::snprintf(sql, sizeof sql,
                  db.IsFirebird() ? "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) "
                                    "VALUES (7, 1, DATEADD(%d MINUTE TO TIMESTAMP '2024-03-16 00:00:00'), %d)"
                                  : "INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) "
                                    "VALUES (7, 1, datetime('2024-03-16 00:00:00', '+%d minutes'), %d)",
                  minute, value);
    db.Execute(sql);
}

ConfiguredDatabase Configured(const TestArchive& db) {
    return {db.DsnW(), db.LoginW(), Widen(db.Password())};
}

class DAConcurrency : public ::testing::TestWithParam<ArchiveDriver> {};

// One client's work: random adds and removals across both databases, with reads.
void ClientLoop(const std::vector<std::u16string>& databases, unsigned seed,
                std::chrono::steady_clock::time_point end, std::atomic<int>& failures) {
    DAClient client;
    DWORD group = 0, revised = 0;
    if (FAILED(client.AddGroup(u"", 10 + seed % 50, true, &group, &revised))) {
        ++failures;
        return;
    }
    std::mt19937 random(seed);
    std::vector<DWORD> held;
    while (std::chrono::steady_clock::now() < end) {
        const bool add = held.empty() || random() % 3 != 0;
        if (add) {
            const std::u16string id =
                databases[random() % databases.size()] + u"." + kItems[random() % kItems.size()];
            std::vector<DAItemResult> results;
            client.AddItems(group, {DAItemDef{id}}, &results);
            if (results.size() != 1 || FAILED(results[0].error)) {
                ++failures;
                continue;
            }
            held.push_back(results[0].hItem);
        } else {
            const std::size_t at = random() % held.size();
            std::vector<HRESULT> errors;
            client.RemoveItems(group, {held[at]}, &errors);
            held.erase(held.begin() + static_cast<long>(at));
        }
        if (!held.empty()) {
            std::vector<DAItemValue> values;
            client.Read(group, held, OPC_DS_CACHE, &values);
            if (values.size() != held.size()) ++failures;
        }
        if (random() % 20 == 0) client.SetGroupRate(group, 10 + random() % 200, &revised);
    }
}

TEST_P(DAConcurrency, ClientsPollingAndReloadsEndConsistent) {
    const TestArchive a(GetParam()), b(GetParam());
    if (!a.Problem().empty()) ORVET_SKIP_WITHOUT_SERVER("database", a.Problem());
    const std::vector<std::u16string> databases = {a.DsnW(), b.DsnW()};
    InProcessServer server({Configured(a), Configured(b)});
    ASSERT_TRUE(server.LoadResult());

    std::atomic<int> failures{0};
    const auto end = std::chrono::steady_clock::now() + 4s;
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < 4; ++i)
        clients.emplace_back(ClientLoop, databases, 1000 + i, end, std::ref(failures));
    int reloads = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(700ms);
        EXPECT_TRUE(server.Reload());
        ++reloads;
    }
    for (std::thread& t : clients) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(reloads, 3);
    EXPECT_EQ(DAServerInUse(), 0u);
    CSingleVectors& model = *CSingleVectors::GetInstance();
    for (const DBRecord& db : model.m_DBs)
        for (const PointRecord& p : db.points)
            for (const ChannelRecord& c : p.channels)
                for (const ParamRecord& param : c.params)
                    for (const CDBTag* tag : param.tags) {
                        EXPECT_EQ(tag->addCount, 0u) << Utf16ToUtf8(MakeItemID(*tag));
                        EXPECT_EQ(tag->active, 0u) << Utf16ToUtf8(MakeItemID(*tag));
                        EXPECT_FALSE(tag->InUse());
                    }
    for (CDBRuntime* rt : model.RuntimesSnapshot()) EXPECT_EQ(rt->hThread, nullptr) << Utf16ToUtf8(rt->name);
    for (const DBStateRecord& state : model.m_DBStates) EXPECT_EQ(state.inUse, 0u) << Utf16ToUtf8(state.name);
}

// Clients that hold their items and only read them, so that nothing but the
// callback lock orders the kit's reads after polling's writes: an unguarded
// write is a race for ThreadSanitizer, and in any build a read must never pair
// one row's value with another row's time. Row i is at 00:00 plus i minutes and
// holds 1000 + i, so time minus value minutes is the same for every row.
TEST_P(DAConcurrency, KitReadsWhilePollingWritesSeeValueAndTimeOfOneRow) {
    const TestArchive db(GetParam());
    if (!db.Problem().empty()) ORVET_SKIP_WITHOUT_SERVER("database", db.Problem());
    InProcessServer server({Configured(db)});
    ASSERT_TRUE(server.LoadResult());
    const std::u16string id = db.DsnW() + u".Point7.Pressure Line 2.VAL";

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, reads{0}, mismatches{0};
    auto reader = [&] {
        DAClient client;
        DWORD group = 0, revised = 0;
        std::vector<DAItemResult> added;
        if (FAILED(client.AddGroup(u"", 10, true, &group, &revised)) ||
            FAILED(client.AddItems(group, {DAItemDef{id}}, &added)) || FAILED(added.at(0).error)) {
            ++failures;
            return;
        }
        std::optional<long long> offset;
        while (!stop) {
            std::vector<DAItemValue> values;
            client.Read(group, {added[0].hItem}, OPC_DS_CACHE, &values);
            if (values.size() != 1) {
                ++failures;
                continue;
            }
            ++reads;
            const DAItemValue& v = values[0];
            if (v.quality != 0xC0 || v.value.dblVal < 1000) continue;  // not yet one of the rows below
            const long long minutes = static_cast<long long>(FileTimeToTicks(v.timeStamp) / 600'000'000ull);
            const long long rowOffset = minutes - static_cast<long long>(v.value.dblVal);
            if (!offset) offset = rowOffset;
            if (rowOffset != *offset) ++mismatches;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
    const auto end = std::chrono::steady_clock::now() + 3s;
    // A write the polling read holds off is simply the next one.
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) InsertCurrentValue(db, i, 1000 + i);
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(mismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, DAConcurrency,
                         ::testing::Values(ArchiveDriver::Sqlite, ArchiveDriver::FirebirdServer),
                         ArchiveDriverName);

}  // namespace
