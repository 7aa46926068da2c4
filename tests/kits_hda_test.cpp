// The HDA kit seen from both sides: a test callback object that answers from a
// small archive the way the system's does, and HDAClient objects as clients.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kits/hda/hda.h"
#include "platform/registry.h"
#include "tests/support/held_notice_sink.h"
#include "tests/support/item_batch.h"
#include "tests/support/registry_file.h"

namespace {

using namespace std::chrono_literals;

constexpr CLSID kHDAClass = {0x8D41E7B2, 0x05C9, 0x4F63, {0xA7, 0xD8, 0x1B, 0x3E, 0x9F, 0x62, 0xC0, 0xA4}};
constexpr std::uint64_t kMinute = 60 * kFileTimeTicksPerSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// 2024-01-15 00:00:00 UTC.
constexpr std::uint64_t kDay = 133'497'504'000'000'000ull;

FILETIME At(int hour, int minute = 0) {
    return TicksToFileTime(kDay + hour * kHour + minute * kMinute);
}
std::uint64_t Ticks(const FILETIME& time) {
    return FileTimeToTicks(time);
}

struct Call {
    std::string name;
    std::thread::id thread;
    DWORD mode = 0;
    std::uint64_t time = 0;
};

// Keeps a sample cache filled by the first ReadRawTimes of a read and emptied by
// EndItemRead, as the system does: value reads and bound searches find nothing
// unless the read fetched first.
class TestHDACallback : public CVarnHDACallback {
public:
    std::map<DWORD, std::vector<std::pair<std::uint64_t, double>>> archive;  // ascending per item
    std::atomic<bool> throwOnValue{false};
    std::atomic<int> activeReads{0};
    std::atomic<int> mostActiveReads{0};
    // Each read waits in BeginItemRead until this many are active (or a
    // generous limit passes): how a test sees that reads may overlap.
    std::atomic<int> awaitActiveReads{0};

    std::vector<Call> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const Call& call : Calls()) names.push_back(call.name);
        return names;
    }
    void Forget() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

    DWORD ReadRawTimes(DWORD hItem, FILETIME* start, FILETIME* end, DWORD maxValues, FILETIME* out,
                       BOOL* forward) override {
        const bool countRequest = out == nullptr && maxValues == 0;
        Record(countRequest ? "Count" : "Select");
        if (!m_cached) m_cache = archive[hItem];
        m_cached = true;
        if (countRequest) return static_cast<DWORD>(m_cache.size());

        std::vector<std::uint64_t> picked;
        const bool backwards = start == nullptr || (end != nullptr && Ticks(*start) > Ticks(*end));
        if (end == nullptr) {
            *forward = TRUE;
            for (const auto& [t, v] : m_cache)
                if (t > Ticks(*start) && picked.size() < maxValues) picked.push_back(t);
        } else if (!backwards) {
            *forward = TRUE;
            for (const auto& [t, v] : m_cache)
                if (t >= Ticks(*start) && t < Ticks(*end)) picked.push_back(t);
        } else {
            *forward = FALSE;
            const std::uint64_t upper = start != nullptr ? Ticks(*start) : ~0ull;
            for (const auto& [t, v] : m_cache)
                if (t >= Ticks(*end) && t < upper) picked.insert(picked.begin(), t);
        }
        DWORD written = 0;
        for (std::uint64_t t : picked) {
            if (maxValues != 0 && written >= maxValues) break;
            out[written++] = TicksToFileTime(t);
        }
        return written;
    }
    HRESULT FindStartBound(DWORD, FILETIME time, FILETIME* bound, DWORD mode) override {
        Record("FindStartBound", mode, Ticks(time));
        std::optional<std::uint64_t> found;
        if (mode == 0)
            for (const auto& [t, v] : m_cache)
                if (t <= Ticks(time)) found = t;
        return Bound(time, found, bound);
    }
    HRESULT FindEndBound(DWORD, FILETIME time, FILETIME* bound, DWORD mode) override {
        Record("FindEndBound", mode, Ticks(time));
        std::optional<std::uint64_t> found;
        if (mode == 1)
            for (auto it = m_cache.rbegin(); it != m_cache.rend(); ++it)
                if (it->first >= Ticks(time)) found = it->first;
        return Bound(time, found, bound);
    }
    HRESULT ReadValueAtTime(DWORD, FILETIME time, VARIANT* value, DWORD* quality, DWORD) override {
        Record("ReadValueAtTime", 0, Ticks(time));
        if (throwOnValue) throw std::runtime_error("archive gone");
        *quality = 0x40041002;
        for (const auto& [t, v] : m_cache)
            if (t == Ticks(time)) {
                value->vt = VT_R8;
                value->dblVal = v;
                *quality = 0x000400C0;
                return S_OK;
            }
        return OPC_S_NODATA;
    }
    void BeginItemRead(DWORD) override {
        Record("Begin");
        const int now = ++activeReads;
        int most = mostActiveReads.load();
        while (now > most && !mostActiveReads.compare_exchange_weak(most, now)) {
        }
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (mostActiveReads.load() < awaitActiveReads.load()) {
            if (std::chrono::steady_clock::now() > limit) awaitActiveReads = 0;  // once is enough to fail
            std::this_thread::yield();
        }
    }
    void EndItemRead(DWORD, DWORD) override {
        Record("End");
        m_cache.clear();
        m_cached = false;
        --activeReads;
    }
    HRESULT ReadAttribute(DWORD, DWORD attrId, DWORD, VARIANT* value) override {
        Record("ReadAttribute");
        if (attrId != OPCHDA_DATA_TYPE) return OPC_E_INVALIDATTRID;
        value->vt = VT_I2;
        value->iVal = VT_R8;
        return S_OK;
    }

private:
    static HRESULT Bound(FILETIME time, std::optional<std::uint64_t> found, FILETIME* bound) {
        *bound = found ? TicksToFileTime(*found) : time;
        return found ? S_OK : MakeHResult(OPCHDA_NOBOUND);
    }
    void Record(const char* name, DWORD mode = 0, std::uint64_t time = 0) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(Call{name, std::this_thread::get_id(), mode, time});
    }

    std::mutex m_mutex;
    std::vector<Call> m_calls;
    // Each read's own, as the system's callback keeps them.
    static inline thread_local std::vector<std::pair<std::uint64_t, double>> m_cache;
    static inline thread_local bool m_cached = false;
};

class HDAKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitVarnHDAsvr(kHDAClass, 1000));
        SetHDAServerCallback(&callback);
        SetVarnHDAsvrQualifier(u'.');
        SetHDAVendorInfo(u"SPC VARN");
        DefineHDAAttribute(OPCHDA_DATA_TYPE, u"Data Type", u"HDA Item Data Type", VT_I2, 0);
        DefineHDAAggregate(OPCHDA_COUNT, u"Количество", u"Количество точек архива");
        line = DefineHDAItem(u"Base1.Point7.Pressure Line 2.VAL");
        counted = DefineHDAItem(u"Base1.Point7.Flow.VAL");
        callback.archive[line] = {{Ticks(At(10, 0)), 1.0},
                                  {Ticks(At(10, 30)), 2.0},
                                  {Ticks(At(11, 0)), 3.0},
                                  {Ticks(At(11, 30)), 4.0}};
        callback.archive[counted] = {{Ticks(At(10, 0)), 1},
                                     {Ticks(At(10, 10)), 1},
                                     {Ticks(At(10, 20)), 1},
                                     {Ticks(At(11, 5)), 1},
                                     {Ticks(At(12, 30)), 1}};
    }
    void TearDown() override {
        RequestHDADisconnect();
        DeleteHDAItem(u"Base1.Point7.Pressure Line 2.VAL");
        DeleteHDAItem(u"Base1.Point7.Flow.VAL");
        SetHDAServerCallback(nullptr);
    }

    static std::vector<std::uint64_t> TimesOf(const std::vector<HDAValue>& values) {
        std::vector<std::uint64_t> times;
        for (const HDAValue& value : values) times.push_back(Ticks(value.timeStamp));
        return times;
    }

    TestHDACallback callback;
    DWORD line = 0;
    DWORD counted = 0;
};

TEST_F(HDAKitTest, RawReadBracketsTheCallbacksInTheOrderTheSystemRelies) {
    HDAClient client;
    ASSERT_TRUE(client.IsConnected());
    HDARawResult result;
    ASSERT_EQ(client.ReadRaw(line, At(10, 15), At(11, 15), 0, true, &result), S_OK);

    EXPECT_EQ(callback.Names(),
              (std::vector<std::string>{"Begin", "Count", "Select", "FindStartBound", "FindEndBound",
                                        "ReadValueAtTime", "ReadValueAtTime", "ReadValueAtTime",
                                        "ReadValueAtTime", "End"}));
    const std::vector<Call> calls = callback.Calls();
    EXPECT_EQ(calls[3].mode, 0u);
    EXPECT_EQ(calls[3].time, Ticks(At(10, 15)));
    EXPECT_EQ(calls[4].mode, 1u);
    EXPECT_EQ(calls[4].time, Ticks(At(11, 15)));
    for (const Call& call : calls) EXPECT_NE(call.thread, std::this_thread::get_id()) << call.name;

    EXPECT_TRUE(result.forward);
    EXPECT_FALSE(result.moreData);
    EXPECT_EQ(TimesOf(result.values), (std::vector<std::uint64_t>{Ticks(At(10, 0)), Ticks(At(10, 30)),
                                                                  Ticks(At(11, 0)), Ticks(At(11, 30))}));
    EXPECT_TRUE(result.values.front().isBound);
    EXPECT_TRUE(result.values.back().isBound);
    EXPECT_FALSE(result.values[1].isBound);
    EXPECT_EQ(result.values[1].value.vt, VT_R8);
    EXPECT_EQ(result.values[1].value.dblVal, 2.0);
    EXPECT_EQ(result.values[1].quality, 0x000400C0u);
}

TEST_F(HDAKitTest, RawReadsForwardsBackwardsAndCut) {
    struct Case {
        const char* name;
        std::optional<FILETIME> start, end;
        DWORD maxValues;
        bool bounds;
        HRESULT expected;
        std::vector<FILETIME> times;
        bool forward, moreData;
    };
    const Case cases[] = {
        {"forward", At(10), At(11, 30), 0, false, S_OK, {At(10), At(10, 30), At(11)}, true, false},
        {"cut by maxValues", At(10), At(12), 2, false, OPC_S_MOREDATA, {At(10), At(10, 30)}, true, true},
        {"maxValues not reached",
         At(10),
         At(12),
         4,
         false,
         S_OK,
         {At(10), At(10, 30), At(11), At(11, 30)},
         true,
         false},
        {"backwards", At(11, 30), At(10), 0, false, S_OK, {At(11), At(10, 30), At(10)}, false, false},
        {"no end time", At(10), std::nullopt, 2, false, OPC_S_MOREDATA, {At(10, 30), At(11)}, true, true},
        {"nothing in range", At(8), At(9), 0, false, OPC_S_NODATA, {}, true, false},
        // The start-side bound of a backward read lies at or after its start.
        {"backwards with bounds",
         At(11, 15),
         At(10, 15),
         0,
         true,
         S_OK,
         {At(11, 30), At(11), At(10, 30), At(10)},
         false,
         false},
        // A missing bound stands at the asked time; a cut read leaves the end bound out.
        {"missing start bound", At(9), At(9, 30), 0, true, OPC_S_NODATA, {At(9), At(10)}, true, false},
        {"cut with bounds", At(10, 15), At(12), 1, true, OPC_S_MOREDATA, {At(10), At(10, 30)}, true, true},
    };
    HDAClient client;
    for (const Case& c : cases) {
        HDARawResult result;
        EXPECT_EQ(client.ReadRaw(line, c.start, c.end, c.maxValues, c.bounds, &result), c.expected) << c.name;
        std::vector<std::uint64_t> expected;
        for (const FILETIME& time : c.times) expected.push_back(Ticks(time));
        EXPECT_EQ(TimesOf(result.values), expected) << c.name;
        EXPECT_EQ(result.forward, c.forward) << c.name;
        EXPECT_EQ(result.moreData, c.moreData) << c.name;
    }

    HDARawResult missing;
    client.ReadRaw(line, At(9), At(9, 30), 0, true, &missing);
    EXPECT_EQ(missing.values[0].quality, DWORD{OPCHDA_NOBOUND});
    EXPECT_EQ(missing.values[0].value.vt, VT_EMPTY);

    // Reads the kit refuses never reach the callback.
    callback.Forget();
    HDARawResult refused;
    EXPECT_EQ(client.ReadRaw(line, std::nullopt, std::nullopt, 5, false, &refused), E_INVALIDARG);
    EXPECT_EQ(client.ReadRaw(line, At(10), std::nullopt, 0, false, &refused), E_INVALIDARG);
    EXPECT_EQ(client.ReadRaw(4242, At(10), At(11), 0, false, &refused), OPC_E_INVALIDHANDLE);
    EXPECT_TRUE(callback.Calls().empty());
}

TEST_F(HDAKitTest, EndItemReadFollowsBeginItemReadEvenWhenTheReadFails) {
    HDAClient client;
    callback.throwOnValue = true;
    HDARawResult result;
    EXPECT_EQ(client.ReadRaw(line, At(10), At(11), 0, false, &result), E_FAIL);
    std::vector<std::string> names = callback.Names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Begin");
    EXPECT_EQ(names.back(), "End");

    // The kit goes on serving after the failure.
    callback.throwOnValue = false;
    callback.Forget();
    EXPECT_EQ(client.ReadRaw(line, At(10), At(11), 0, false, &result), S_OK);
    EXPECT_EQ(result.values.size(), 2u);
    EXPECT_EQ(callback.activeReads.load(), 0);
}

TEST_F(HDAKitTest, AtTimeReadsFetchFirstAndGiveOneValuePerTime) {
    HDAClient client;
    std::vector<HDAValue> values;
    EXPECT_EQ(client.ReadAtTime(line, {At(11), At(10, 31), At(10, 30)}, &values), S_FALSE);
    EXPECT_EQ(callback.Names(), (std::vector<std::string>{"Begin", "Count", "ReadValueAtTime",
                                                          "ReadValueAtTime", "ReadValueAtTime", "End"}));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].value.dblVal, 3.0);
    EXPECT_EQ(values[0].quality, 0x000400C0u);
    EXPECT_EQ(values[1].error, OPC_S_NODATA);
    EXPECT_EQ(values[1].quality, DWORD{OPCHDA_NODATA});
    EXPECT_EQ(values[1].value.vt, VT_EMPTY);
    EXPECT_EQ(Ticks(values[2].timeStamp), Ticks(At(10, 30)));
    EXPECT_EQ(values[2].value.dblVal, 2.0);
}

TEST_F(HDAKitTest, CountAggregateIsComputedPerIntervalFromTheRawTimes) {
    struct Case {
        const char* name;
        FILETIME start, end;
        std::uint64_t interval;
        std::vector<LONG> counts;
        std::vector<FILETIME> stamps;
        bool lastPartial;
    };
    const Case cases[] = {
        {"hourly", At(10), At(13), kHour, {3, 1, 1}, {At(10), At(11), At(12)}, false},
        {"short last interval", At(10), At(12, 45), kHour, {3, 1, 1}, {At(10), At(11), At(12)}, true},
        {"one interval", At(10), At(13), 0, {5}, {At(10)}, false},
        {"backwards", At(13), At(10), kHour, {1, 1, 3}, {At(13), At(12), At(11)}, false},
        {"upper end excluded", At(10, 10), At(11, 5), 30 * kMinute, {2, 0}, {At(10, 10), At(10, 40)}, true},
    };
    HDAClient client;
    for (const Case& c : cases) {
        std::vector<HDAValue> values;
        ASSERT_EQ(client.ReadProcessed(counted, OPCHDA_COUNT, c.start, c.end, c.interval, &values), S_OK)
            << c.name;
        ASSERT_EQ(values.size(), c.counts.size()) << c.name;
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].value.vt, VT_I4) << c.name;
            EXPECT_EQ(values[i].value.lVal, c.counts[i]) << c.name << " " << i;
            EXPECT_EQ(Ticks(values[i].timeStamp), Ticks(c.stamps[i])) << c.name << " " << i;
            const bool partial = (values[i].quality & OPCHDA_PARTIAL) != 0;
            EXPECT_EQ(partial, c.lastPartial && i + 1 == values.size()) << c.name << " " << i;
            EXPECT_EQ(values[i].quality & ~DWORD{OPCHDA_PARTIAL},
                      DWORD{OPCHDA_CALCULATED} | OPC_QUALITY_GOOD);
        }
    }
    // The count runs inside one bracket and reads no values.
    callback.Forget();
    std::vector<HDAValue> values;
    client.ReadProcessed(counted, OPCHDA_COUNT, At(10), At(13), kHour, &values);
    EXPECT_EQ(callback.Names(), (std::vector<std::string>{"Begin", "Count", "Select", "End"}));

    EXPECT_EQ(client.ReadProcessed(counted, 2, At(10), At(13), kHour, &values), OPC_E_INVALIDAGGREGATE);
    DefineHDAAggregate(7, u"Maximum", u"");
    EXPECT_EQ(client.ReadProcessed(counted, 7, At(10), At(13), kHour, &values), OPC_E_NOT_AVAIL);
    EXPECT_EQ(client.ReadProcessed(counted, OPCHDA_COUNT, At(10), At(10), kHour, &values), E_INVALIDARG);
    EXPECT_EQ(client.ReadProcessed(counted, OPCHDA_COUNT, At(0), At(23), 1, &values), OPC_E_MAXEXCEEDED);
}

TEST_F(HDAKitTest, ItemHandlesFollowDefinitions) {
    orvet::test::HeldNoticeSink sink;
    HDAClient client;
    client.SetItemsChangedSink([&](std::uint64_t generation) { sink.Notice(generation); });
    // Its notice holds the notice thread through the burst below.
    ASSERT_NE(DefineHDAItem(u"Held.P.A.VAL"), static_cast<DWORD>(-1));
    ASSERT_TRUE(sink.WaitForNotices(1));

    EXPECT_EQ(DefineHDAItem(u"Base1.Point7.Flow.VAL"), counted);
    EXPECT_EQ(DefineHDAItem(u""), static_cast<DWORD>(-1));
    EXPECT_EQ(DefineHDAItem(nullptr), static_cast<DWORD>(-1));
    std::vector<HDAItemHandle> handles = client.GetItemHandles({u"Base1.Point7.Flow.VAL", u"No.Such.VAL"});
    EXPECT_EQ(handles[0].hItem, counted);
    EXPECT_EQ(handles[0].error, S_OK);
    EXPECT_EQ(handles[1].error, OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(client.BrowseItems(u"*Line*"),
              (std::vector<std::u16string>{u"Base1.Point7.Pressure Line 2.VAL"}));

    DeleteHDAItem(u"Base1.Point7.Flow.VAL");
    EXPECT_EQ(client.GetItemHandles({u"Base1.Point7.Flow.VAL"})[0].error, OPC_E_UNKNOWNITEMID);
    HDARawResult result;
    EXPECT_EQ(client.ReadRaw(counted, At(10), At(11), 0, false, &result), OPC_E_INVALIDHANDLE);
    const DWORD again = DefineHDAItem(u"Base1.Point7.Flow.VAL");
    EXPECT_NE(again, counted);  // a withdrawn handle is never handed out again
    EXPECT_NE(again, static_cast<DWORD>(-1));

    // The burst becomes one notice, and a change after it one more, with none
    // between (they come in order).
    sink.Release();
    ASSERT_TRUE(sink.WaitForNotices(2));
    DeleteHDAItem(u"Held.P.A.VAL");
    const std::uint64_t last = client.ItemsGeneration();
    ASSERT_TRUE(sink.WaitForNotices(3));
    EXPECT_EQ(sink.LastGeneration(), last);
    EXPECT_EQ(sink.Notices(), 3);
}

TEST_F(HDAKitTest, ABatchGetsTheHandlesOneByOneDefinitionsWould) {
    const orvet::test::ItemBatch items;
    const DWORD before = DefineHDAItem(items.kDefinedBefore);
    std::vector<DWORD> handles(items.batch.size(), 0);
    DefineHDAItems(static_cast<DWORD>(items.batch.size()), items.batch.data(), handles.data());

    EXPECT_EQ(handles[items.kDefinedBeforeAt], before);
    EXPECT_EQ(handles[items.kNullAt], static_cast<DWORD>(-1));
    EXPECT_EQ(handles[items.kEmptyAt], static_cast<DWORD>(-1));
    EXPECT_EQ(handles.back(), DefineHDAItem(items.names[2].c_str()));
    DWORD previous = before;
    for (std::size_t i = 0; i < items.names.size(); ++i) {
        const DWORD handle = DefineHDAItem(items.names[i].c_str());  // defined already: its handle again
        EXPECT_GT(handle, previous) << i;                            // handed out in the batch's order
        previous = handle;
        DeleteHDAItem(items.names[i].c_str());
    }
    DeleteHDAItem(items.kDefinedBefore);
}

TEST_F(HDAKitTest, ConnectionsAreCountedAndDisconnectedOnRequest) {
    EXPECT_EQ(NumbrHDAClientConnections(), 0u);
    auto first = std::make_unique<HDAClient>();
    HDAClient second;
    EXPECT_EQ(NumbrHDAClientConnections(), 2u);
    first.reset();
    EXPECT_EQ(NumbrHDAClientConnections(), 1u);

    std::atomic<int> shutdowns{0};
    second.SetShutdownSink([&] { ++shutdowns; });
    RequestHDADisconnect();
    EXPECT_EQ(NumbrHDAClientConnections(), 0u);
    EXPECT_EQ(shutdowns.load(), 1);
    HDARawResult result;
    EXPECT_EQ(second.ReadRaw(line, At(10), At(11), 0, false, &result), RPC_E_DISCONNECTED);
    HDAClient later;
    EXPECT_TRUE(later.IsConnected());
    EXPECT_EQ(NumbrHDAClientConnections(), 1u);
}

TEST_F(HDAKitTest, HistoryReadsOfManyClientsRunSideBySideEachWithItsOwnAnswer) {
    HDAClient alone;
    HDARawResult lineAlone, countedAlone;
    ASSERT_EQ(alone.ReadRaw(line, At(10), At(12), 0, true, &lineAlone), S_OK);
    ASSERT_EQ(alone.ReadRaw(counted, At(10), At(12), 0, true, &countedAlone), S_OK);
    auto valuesOf = [](const HDARawResult& result) {
        std::vector<double> values;
        for (const HDAValue& v : result.values) values.push_back(v.value.dblVal);
        return values;
    };
    ASSERT_NE(valuesOf(lineAlone), valuesOf(countedAlone));

    callback.awaitActiveReads = 4;
    std::vector<std::thread> readers;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            HDAClient client;
            for (int k = 0; k < 10; ++k) {
                const bool isLine = (i + k) % 2 != 0;
                HDARawResult result;
                if (client.ReadRaw(isLine ? line : counted, At(10), At(12), 0, true, &result) == S_OK &&
                    valuesOf(result) == valuesOf(isLine ? lineAlone : countedAlone))
                    ++good;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(good.load(), 40);
    EXPECT_EQ(callback.mostActiveReads.load(), 4);
}

TEST_F(HDAKitTest, DefinitionsAndAttributes) {
    HDAClient client;
    const std::vector<HDAAttributeInfo> attributes = client.Attributes();
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].name, u"Data Type");
    EXPECT_EQ(attributes[0].dataType, DWORD{VT_I2});
    const std::vector<HDAAggregateInfo> aggregates = client.Aggregates();
    ASSERT_FALSE(aggregates.empty());
    EXPECT_EQ(aggregates[0].id, DWORD{OPCHDA_COUNT});
    EXPECT_EQ(aggregates[0].name, u"Количество");
    EXPECT_EQ(client.Qualifier(), DWORD{u'.'});
    EXPECT_EQ(client.VendorInfo(), u"SPC VARN");

    CComVariant value;
    ASSERT_EQ(client.ReadAttribute(line, OPCHDA_DATA_TYPE, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, VT_R8);
    EXPECT_EQ(client.ReadAttribute(line, 2, &value), OPC_E_INVALIDATTRID);
    EXPECT_NE(callback.Calls().back().thread, std::this_thread::get_id());
}

class HDARegistrationTest : public ::testing::Test {
protected:
    static std::u16string Read(const std::u16string& path, const WCHAR* name = nullptr) {
        return orvet::test::ReadClassesValue(path, name);
    }
    static void Write(const std::u16string& path, const std::u16string& text) {
        orvet::test::WriteClassesValue(path, text);
    }
    orvet::test::ScopedRegistryFile m_registry{"kits_hda_registry"};
};

TEST_F(HDARegistrationTest, RegistrationWritesTheClassKeysAndUnregistrationRemovesOnlyThem) {
    const std::u16string classKey = u"CLSID\\{8D41E7B2-05C9-4F63-A7D8-1B3E9F62C0A4}";
    Write(u"CLSID\\{00000000-0000-0000-0000-000000000001}", u"another class");
    Write(u"Other.ProgID\\CLSID", u"{00000000-0000-0000-0000-000000000001}");

    ASSERT_TRUE(
        HDAUpdateRegistry(kHDAClass, u"Varn.OPC.HDA.Orvet", u"Varn.OPC.HDA.Orvet", u"/opt/orvet/bin/server"));
    EXPECT_EQ(Read(classKey + u"\\LocalServer32"), u"/opt/orvet/bin/server");
    EXPECT_EQ(Read(classKey + u"\\ProgID"), u"Varn.OPC.HDA.Orvet");
    EXPECT_EQ(Read(classKey + u"\\VersionIndependentProgID"), u"Varn.OPC.HDA.Orvet");
    EXPECT_EQ(Read(classKey + u"\\Implemented Categories\\{7DE5B060-E089-11d2-A5E6-000086339399}"),
              u"<no value>");
    EXPECT_EQ(Read(u"Varn.OPC.HDA.Orvet\\CLSID"), u"{8D41E7B2-05C9-4F63-A7D8-1B3E9F62C0A4}");

    // A second ProgID with a separate version-independent one, and refusals.
    ASSERT_TRUE(HDAUpdateRegistry(kHDAClass, u"Varn.OPC.HDA.Orvet.2", u"Varn.OPC.HDA.Orvet", u"/x"));
    EXPECT_EQ(Read(u"Varn.OPC.HDA.Orvet\\CurVer"), u"Varn.OPC.HDA.Orvet.2");
    EXPECT_FALSE(
        HDAUpdateRegistry(kHDAClass, u"CLSID\\{00000000-0000-0000-0000-000000000001}", nullptr, u"/x"));
    EXPECT_FALSE(HDAUpdateRegistry(kHDAClass, u"Varn.OPC.HDA.Orvet", nullptr, u""));
    EXPECT_EQ(Read(u"CLSID\\{00000000-0000-0000-0000-000000000001}"), u"another class");

    ASSERT_TRUE(UnregisterHDAServer(kHDAClass, u"Varn.OPC.HDA.Orvet.2"));
    EXPECT_EQ(Read(classKey), u"<missing>");
    EXPECT_EQ(Read(u"Varn.OPC.HDA.Orvet.2"), u"<missing>");
    EXPECT_EQ(Read(u"Varn.OPC.HDA.Orvet"), u"<missing>");
    EXPECT_EQ(Read(u"CLSID\\{00000000-0000-0000-0000-000000000001}"), u"another class");
    EXPECT_EQ(Read(u"Other.ProgID\\CLSID"), u"{00000000-0000-0000-0000-000000000001}");
    // A ProgID that names another class is not ours to remove.
    EXPECT_TRUE(UnregisterHDAServer(kHDAClass, u"Other.ProgID"));
    EXPECT_EQ(Read(u"Other.ProgID\\CLSID"), u"{00000000-0000-0000-0000-000000000001}");
}

}  // namespace
