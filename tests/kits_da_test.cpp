// The DA kit seen from both sides: a test callback object in place of the
// system's, and DAClient objects acting as OPC clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kits/da/da.h"
#include "platform/module_path.h"
#include "platform/registry.h"
#include "tests/support/held_notice_sink.h"
#include "tests/support/installed_server.h"
#include "tests/support/item_batch.h"
#include "tests/support/registry_file.h"

namespace {

using namespace std::chrono_literals;
using orvet::test::WaitUntil;

constexpr CLSID kDAClass = {0x3F9A2C61, 0x7B4E, 0x4d8a, {0x9E, 0x15, 0xC2, 0xB6, 0xA0, 0xD4, 0x7E, 0x3B}};

WCHAR* TaskMemCopy(const std::u16string& text) {
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = 0;
    return copy;
}

class TestTag : public CTag {
public:
    explicit TestTag(std::u16string id) : itemID(std::move(id)) {
        dataType = VT_R8;
        value.vt = VT_R8;
        value.dblVal = 0.0;
        quality = OPC_QUALITY_UNCERTAIN;
        rights = OPC_READABLE;
    }
    std::u16string itemID;
};

// One call the kit made, with what the test wants to look at afterwards.
struct Call {
    std::string name;
    std::thread::id thread;
    std::u16string group;
    std::vector<std::u16string> itemIDs;
    std::vector<std::u16string> accessPaths;
    std::vector<VARTYPE> types;
    std::vector<CTag*> tags;
    std::vector<BOOL> inUse;  // InUse() of each tag as RemoveTag found it
    DWORD number = 0;         // a rate, a source, a count
};

// Answers like the system's callback object does, from a fixed set of tags,
// and records every call.
class TestCallback : public COPCCallback {
public:
    TestCallback() {
        for (const char16_t* id : {u"Base1.Point7.Pressure.VAL", u"Base1.Point7.Flow.VAL", u"Base2.P.T.VAL"})
            tags.emplace(id, std::make_unique<TestTag>(id));
    }

    TestTag& Tag(const std::u16string& id) { return *tags.at(id); }

    // Sets a tag's served fields together, as the polling thread does.
    void Store(const std::u16string& id, double v, WORD q, std::uint64_t ticks) {
        CriticalSectionLock lock(CallbackLock());
        TestTag& tag = Tag(id);
        tag.value.vt = VT_R8;
        tag.value.dblVal = v;
        tag.quality = q;
        tag.timeStamp = TicksToFileTime(ticks);
    }

    std::vector<Call> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<Call> CallsNamed(const std::string& name) {
        std::vector<Call> named;
        for (const Call& call : Calls())
            if (call.name == name) named.push_back(call);
        return named;
    }

    HRESULT QueryPropertyCount(const WCHAR* itemID, DWORD* pCount) override {
        Note("QueryPropertyCount");
        if (!Known(itemID)) return OPC_E_UNKNOWNITEMID;
        *pCount = 2;
        return S_OK;
    }
    HRESULT QueryAvailableProperties(const WCHAR* itemID, DWORD count, DWORD* pIDs, WCHAR** pDescriptions,
                                     VARTYPE* pTypes) override {
        Note("QueryAvailableProperties");
        if (!Known(itemID)) return OPC_E_UNKNOWNITEMID;
        const DWORD ids[] = {1, 101};
        const std::u16string texts[] = {u"Item Canonical DataType", u"Item Description"};
        const VARTYPE types[] = {VT_I2, VT_BSTR};
        for (DWORD i = 0; i < count && i < 2; ++i) {
            pIDs[i] = ids[i];
            pDescriptions[i] = TaskMemCopy(texts[i]);
            pTypes[i] = types[i];
        }
        return S_OK;
    }
    HRESULT GetItemProperties(const WCHAR* itemID, DWORD count, const DWORD* pIDs, VARIANT* pData,
                              HRESULT* pErrors) override {
        Note("GetItemProperties");
        if (!Known(itemID)) return OPC_E_UNKNOWNITEMID;
        HRESULT result = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            pErrors[i] = S_OK;
            if (pIDs[i] == 1) {
                pData[i].vt = VT_I2;
                pData[i].iVal = VT_R8;
            } else if (pIDs[i] == 101) {
                pData[i].vt = VT_BSTR;
                pData[i].bstrVal = SysAllocString(u"Value");
            } else {
                pErrors[i] = OPC_E_INVALID_PID;
                result = S_FALSE;
            }
        }
        return result;
    }
    HRESULT LookupItemIDs(const WCHAR*, DWORD count, const DWORD* pIDs, WCHAR** pNewItemIDs,
                          HRESULT* pErrors) override {
        Note("LookupItemIDs");
        for (DWORD i = 0; i < count; ++i) {
            pErrors[i] = pIDs[i] == 101 ? S_OK : OPC_E_INVALID_PID;
            if (pIDs[i] == 101) pNewItemIDs[i] = TaskMemCopy(u"Item Description");
        }
        return S_OK;
    }
    HRESULT AddGroup(const WCHAR* group) override {
        Note("AddGroup", group);
        return S_OK;
    }
    HRESULT RemoveGroup(const WCHAR* group) override {
        Note("RemoveGroup", group);
        return S_OK;
    }
    HRESULT SetActiveGroup(const WCHAR* group, BOOL active) override {
        Note("SetActiveGroup", group, static_cast<DWORD>(active));
        return S_OK;
    }
    DWORD SetUpdateRateGroup(const WCHAR* group, DWORD requestedRate) override {
        Note("SetUpdateRateGroup", group, requestedRate);
        return requestedRate < minimumRate ? minimumRate : requestedRate;
    }
    HRESULT AddTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs,
                   const WCHAR* const* accessPaths, const VARTYPE* requestedTypes, CTag** pTags,
                   HRESULT* pErrors) override {
        Call call = Named("AddTag", group);
        HRESULT result = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            call.itemIDs.push_back(itemIDs[i] ? itemIDs[i] : u"");
            call.accessPaths.push_back(accessPaths[i] ? accessPaths[i] : u"");
            call.types.push_back(requestedTypes[i]);
            // As the system does: nothing is written for an empty item ID.
            if (itemIDs[i] == nullptr || *itemIDs[i] == 0) {
                result = S_FALSE;
                continue;
            }
            pTags[i] = nullptr;
            if (!Known(itemIDs[i])) {
                pErrors[i] = OPC_E_UNKNOWNITEMID;
            } else if (requestedTypes[i] != VT_EMPTY && requestedTypes[i] != VT_R8) {
                pErrors[i] = OPC_E_BADTYPE;
            } else {
                pErrors[i] = S_OK;
                pTags[i] = &Tag(itemIDs[i]);
            }
            if (pErrors[i] != S_OK) result = S_FALSE;
        }
        Record(call);
        return result;
    }
    HRESULT ValidateTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs, const WCHAR* const*,
                        const VARTYPE*, HRESULT* pErrors) override {
        Call call = Named("ValidateTag", group);
        for (DWORD i = 0; i < count; ++i) {
            call.itemIDs.push_back(itemIDs[i]);
            pErrors[i] = Known(itemIDs[i]) ? S_OK : OPC_E_UNKNOWNITEMID;
        }
        Record(call);
        return S_OK;
    }
    HRESULT RemoveTag(const WCHAR* group, DWORD count, CTag** removed) override {
        Call call = Named("RemoveTag", group);
        for (DWORD i = 0; i < count; ++i) {
            call.tags.push_back(removed[i]);
            call.inUse.push_back(removed[i]->InUse());
        }
        Record(call);
        return S_OK;
    }
    WCHAR* GetTagItemID(CTag* tag) override {
        Note("GetTagItemID");
        return TaskMemCopy(static_cast<TestTag*>(tag)->itemID);
    }
    HRESULT AcceptRequest(DWORD request, DWORD, DWORD) override {
        Note("AcceptRequest", nullptr, request);
        return S_OK;
    }
    HRESULT Scan(DWORD count, CTag**) override {
        Note("Scan", nullptr, count);
        return S_OK;
    }
    HRESULT ReadTag(DWORD count, CTag** read, DWORD source) override {
        Call call = Named("ReadTag", nullptr);
        call.tags.assign(read, read + count);
        call.number = source;
        Record(call);
        return S_OK;
    }
    HRESULT WriteTag(DWORD count, CTag**, const VARIANT*, HRESULT* pErrors) override {
        Note("WriteTag");
        for (DWORD i = 0; i < count; ++i) pErrors[i] = OPC_E_BADRIGHTS;
        return S_FALSE;
    }
    WCHAR* GetVendorInfo() override {
        Note("GetVendorInfo");
        return TaskMemCopy(u"SPC VARN");
    }

    DWORD minimumRate = 10;
    std::map<std::u16string, std::unique_ptr<TestTag>> tags;

private:
    bool Known(const WCHAR* id) const { return id != nullptr && tags.count(id) != 0; }
    static Call Named(const char* name, const WCHAR* group) {
        Call call;
        call.name = name;
        call.group = group != nullptr ? group : u"";
        return call;
    }
    void Note(const char* name, const WCHAR* group = nullptr, DWORD number = 0) {
        Call call = Named(name, group);
        call.number = number;
        Record(std::move(call));
    }
    void Record(Call call) {
        call.thread = std::this_thread::get_id();
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    std::mutex mutex;
    std::vector<Call> calls;
};

// Collects what a data-change sink receives.
struct ChangeLog {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<DAItemValue>> batches;
    std::vector<std::thread::id> threads;

    DADataChangeSink Sink() {
        return [this](DWORD, const std::vector<DAItemValue>& changes) {
            std::lock_guard lock(mutex);
            batches.push_back(changes);
            threads.push_back(std::this_thread::get_id());
            arrived.notify_all();
        };
    }
    // Waits for the batch count to reach n.
    bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 3s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return batches.size() >= n; });
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return batches.size();
    }
    std::vector<DAItemValue> Batch(std::size_t i) {
        std::lock_guard lock(mutex);
        return batches.at(i);
    }
};

class DAKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartDAServer(nullptr, &kDAClass));
        SetCallbackObject(&callback);
    }
    void TearDown() override {
        StopDAServer();
        SetCallbackObject(nullptr);
    }

    // A group with the given items added; returns the item handles.
    std::vector<DWORD> GroupWith(DAClient& client, const std::vector<std::u16string>& ids, DWORD* hGroup,
                                 DWORD rate = 20) {
        DWORD revised = 0;
        EXPECT_TRUE(SUCCEEDED(client.AddGroup(u"", rate, true, hGroup, &revised)));
        std::vector<DAItemDef> defs;
        for (const std::u16string& id : ids) defs.push_back(DAItemDef{id});
        std::vector<DAItemResult> results;
        EXPECT_EQ(client.AddItems(*hGroup, defs, &results), S_OK);
        std::vector<DWORD> handles;
        for (const DAItemResult& result : results) handles.push_back(result.hItem);
        return handles;
    }

    TestCallback callback;
};

const std::u16string kPressure = u"Base1.Point7.Pressure.VAL";
const std::u16string kFlow = u"Base1.Point7.Flow.VAL";

TEST_F(DAKitTest, EveryCallbackRunsOnAKitThreadNeverTheCallers) {
    DAClient client;
    ASSERT_TRUE(client.IsConnected());
    DWORD hGroup = 0;
    const std::vector<DWORD> handles = GroupWith(client, {kPressure}, &hGroup);
    std::vector<DAItemValue> values;
    EXPECT_EQ(client.Read(hGroup, handles, OPC_DS_DEVICE, &values), S_OK);
    std::vector<HRESULT> errors;
    client.Write(hGroup, handles, {CComVariant(1.0)}, &errors);
    client.ValidateItems(hGroup, {DAItemDef{kFlow}}, &errors);
    std::vector<DAPropertyInfo> properties;
    client.QueryAvailableProperties(kPressure, &properties);
    std::u16string vendor;
    client.GetVendorInfo(&vendor);
    ChangeLog log;
    client.SetDataChangeSink(hGroup, log.Sink());
    ASSERT_TRUE(log.WaitFor(1));
    client.RemoveItems(hGroup, handles, &errors);
    client.RemoveGroup(hGroup);

    const std::vector<Call> calls = callback.Calls();
    std::set<std::string> seen;
    for (const Call& call : calls) {
        EXPECT_NE(call.thread, std::this_thread::get_id()) << call.name;
        seen.insert(call.name);
    }
    for (const char* name : {"AddGroup", "SetUpdateRateGroup", "AddTag", "ReadTag", "WriteTag", "ValidateTag",
                             "QueryPropertyCount", "QueryAvailableProperties", "GetVendorInfo", "Scan",
                             "RemoveTag", "RemoveGroup", "AcceptRequest"})
        EXPECT_TRUE(seen.count(name)) << name;
    EXPECT_NE(log.threads.at(0), std::this_thread::get_id());
}

TEST_F(DAKitTest, AddTagAndRemoveTagGetWhatTheClientPassed) {
    DAClient client;
    DWORD hGroup = 0, revised = 0;
    ASSERT_EQ(client.AddGroup(u"Fast", 100, true, &hGroup, &revised), S_OK);

    const std::vector<DAItemDef> defs = {
        {kPressure, u"path A", VT_R8, 11}, {u"No.Such.Item.VAL", u"", VT_EMPTY, 12},
        {kFlow, u"", VT_R4, 13},           {u"", u"", VT_EMPTY, 14},
        {kFlow, u"", VT_EMPTY, 15},
    };
    std::vector<DAItemResult> results;
    EXPECT_EQ(client.AddItems(hGroup, defs, &results), S_FALSE);

    const std::vector<Call> added = callback.CallsNamed("AddTag");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].group, u"Fast");
    EXPECT_EQ(added[0].itemIDs,
              (std::vector<std::u16string>{kPressure, u"No.Such.Item.VAL", kFlow, u"", kFlow}));
    EXPECT_EQ(added[0].accessPaths[0], u"path A");
    EXPECT_EQ(added[0].types, (std::vector<VARTYPE>{VT_R8, VT_EMPTY, VT_R4, VT_EMPTY, VT_EMPTY}));

    struct Expected {
        HRESULT error;
        bool filed;
    };
    const Expected expected[] = {
        {S_OK, true},           {OPC_E_UNKNOWNITEMID, false},
        {OPC_E_BADTYPE, false}, {OPC_E_INVALIDITEMID, false},  // the callback wrote nothing for the empty ID
        {S_OK, true},
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].error, expected[i].error) << i;
        EXPECT_EQ(results[i].hItem != 0, expected[i].filed) << i;
    }
    EXPECT_EQ(results[0].canonicalType, VT_R8);
    EXPECT_EQ(results[0].accessRights, OPC_READABLE);

    std::vector<DAItemAttributes> attributes;
    ASSERT_EQ(client.GetItemAttributes(hGroup, &attributes), S_OK);
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes[0].itemID, kPressure);
    EXPECT_EQ(attributes[0].clientHandle, 11u);
    EXPECT_EQ(attributes[0].accessPath, u"path A");

    std::vector<HRESULT> errors;
    EXPECT_EQ(client.RemoveItems(hGroup, {results[4].hItem, 999}, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    const std::vector<Call> removed = callback.CallsNamed("RemoveTag");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].group, u"Fast");
    EXPECT_EQ(removed[0].tags, (std::vector<CTag*>{&callback.Tag(kFlow)}));
}

TEST_F(DAKitTest, InUseFollowsTheGroupsThatHoldTheTag) {
    CTag& pressure = callback.Tag(kPressure);
    EXPECT_FALSE(pressure.InUse());
    auto first = std::make_unique<DAClient>();
    DAClient second;
    DWORD g1 = 0, g2 = 0, g3 = 0;
    const std::vector<DWORD> h1 = GroupWith(*first, {kPressure}, &g1);
    const std::vector<DWORD> h2 = GroupWith(second, {kPressure}, &g2);
    const std::vector<DWORD> h3 = GroupWith(second, {kPressure, kFlow}, &g3);
    EXPECT_TRUE(pressure.InUse());

    // RemoveTag sees the tag still held while another group has it ...
    std::vector<HRESULT> errors;
    second.RemoveItems(g2, h2, &errors);
    EXPECT_TRUE(pressure.InUse());
    second.RemoveGroup(g3);
    EXPECT_TRUE(pressure.InUse());
    // ... and no longer held when the last one lets go: here by disconnecting.
    first.reset();
    EXPECT_FALSE(pressure.InUse());
    EXPECT_FALSE(callback.Tag(kFlow).InUse());

    std::vector<BOOL> seen;
    for (const Call& call : callback.CallsNamed("RemoveTag"))
        for (std::size_t i = 0; i < call.tags.size(); ++i)
            if (call.tags[i] == &pressure) seen.push_back(call.inUse[i]);
    EXPECT_EQ(seen, (std::vector<BOOL>{TRUE, TRUE, FALSE}));
    // The kit never deletes, and its references are all given back.
    EXPECT_EQ(pressure.AddRef(), 1u);
    EXPECT_EQ(pressure.Release(), 0u);
    EXPECT_EQ(pressure.Release(), 0u);
}

TEST_F(DAKitTest, ReadsServeTheTagFieldsCopiedUnderTheCallbackLock) {
    DAClient client;
    DWORD hGroup = 0;
    const std::vector<DWORD> handles = GroupWith(client, {kPressure, kFlow}, &hGroup);
    callback.Store(kPressure, 12.5, OPC_QUALITY_GOOD, 133'000'000'000'000'000ull);

    std::vector<DAItemValue> values;
    ASSERT_EQ(client.Read(hGroup, {handles[0], 77, handles[1]}, OPC_DS_CACHE, &values), S_FALSE);
    EXPECT_EQ(values[0].value.vt, VT_R8);
    EXPECT_EQ(values[0].value.dblVal, 12.5);
    EXPECT_EQ(values[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(FileTimeToTicks(values[0].timeStamp), 133'000'000'000'000'000ull);
    EXPECT_EQ(values[1].error, OPC_E_INVALIDHANDLE);
    EXPECT_EQ(values[2].quality, OPC_QUALITY_UNCERTAIN);
    const std::vector<Call> reads = callback.CallsNamed("ReadTag");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].number, DWORD{OPC_DS_CACHE});
    EXPECT_EQ(reads[0].tags.size(), 2u);

    // While the system holds the lock (a poll writing the three fields), a read waits.
    std::future<HRESULT> pending;
    {
        CriticalSectionLock writing(callback.CallbackLock());
        pending = std::async(std::launch::async, [&] {
            std::vector<DAItemValue> later;
            const HRESULT hr = client.Read(hGroup, {handles[0]}, OPC_DS_DEVICE, &later);
            return hr == S_OK && later[0].value.dblVal == 99.0 ? S_OK : E_FAIL;
        });
        EXPECT_EQ(pending.wait_for(150ms), std::future_status::timeout);
        TestTag& tag = callback.Tag(kPressure);
        tag.value.dblVal = 99.0;
    }
    EXPECT_EQ(pending.get(), S_OK);
}

TEST_F(DAKitTest, GroupsUseTheRevisedRate) {
    const auto from = std::chrono::steady_clock::now();
    callback.minimumRate = 200;
    DAClient client;
    DWORD hGroup = 0, revised = 0;
    EXPECT_EQ(client.AddGroup(u"G", 5, true, &hGroup, &revised), OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 200u);
    DAGroupState state;
    ASSERT_EQ(client.GetGroupState(hGroup, &state), S_OK);
    EXPECT_EQ(state.updateRate, 200u);

    std::vector<DAItemDef> defs = {{kPressure}};
    std::vector<DAItemResult> results;
    client.AddItems(hGroup, defs, &results);
    ChangeLog log;
    client.SetDataChangeSink(hGroup, log.Sink());
    // Update passes (each starts with Scan) come, and no faster than the
    // revised rate: the immediate ones, then one a period at most (not one
    // every 5 ms). A slow machine only makes them fewer.
    ASSERT_TRUE(WaitUntil([&] { return callback.CallsNamed("Scan").size() >= 5u; }, 30s));
    const std::size_t scans = callback.CallsNamed("Scan").size();
    const auto periods = (std::chrono::steady_clock::now() - from) / 200ms;
    constexpr std::size_t kImmediatePasses = 2;  // of the new items and the new sink, at most
    EXPECT_LE(scans, kImmediatePasses + static_cast<std::size_t>(periods));

    EXPECT_EQ(client.SetGroupRate(hGroup, 1000, &revised), S_OK);
    EXPECT_EQ(revised, 1000u);
    const std::vector<Call> rates = callback.CallsNamed("SetUpdateRateGroup");
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[0].number, 5u);
    EXPECT_EQ(rates[1].number, 1000u);
    EXPECT_EQ(rates[1].group, u"G");
}

TEST_F(DAKitTest, DataChangeSinkReportsWhatChanged) {
    DAClient client;
    DWORD hGroup = 0;
    const std::vector<DWORD> handles = GroupWith(client, {kPressure, kFlow}, &hGroup, 20);
    ChangeLog log;
    ASSERT_EQ(client.SetDataChangeSink(hGroup, log.Sink()), S_OK);

    // First pass: every active item.
    ASSERT_TRUE(log.WaitFor(1));
    EXPECT_EQ(log.Batch(0).size(), 2u);
    EXPECT_NE(log.threads[0], std::this_thread::get_id());

    // Nothing changes: nothing is reported.
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(log.Count(), 1u);

    // One tag changes: only it is reported, with the new fields.
    callback.Store(kFlow, 3.25, OPC_QUALITY_GOOD, 133'000'000'000'000'000ull);
    ASSERT_TRUE(log.WaitFor(2));
    std::vector<DAItemValue> change = log.Batch(1);
    ASSERT_EQ(change.size(), 1u);
    EXPECT_EQ(change[0].hItem, handles[1]);
    EXPECT_EQ(change[0].value.dblVal, 3.25);
    EXPECT_EQ(change[0].quality, OPC_QUALITY_GOOD);

    // A change of the time stamp alone counts too.
    callback.Store(kFlow, 3.25, OPC_QUALITY_GOOD, 133'000'000'010'000'000ull);
    ASSERT_TRUE(log.WaitFor(3));

    // An inactive group reports nothing; activation reports everything again.
    ASSERT_EQ(client.SetGroupActive(hGroup, false), S_OK);
    const std::size_t before = log.Count();
    callback.Store(kPressure, 7.0, OPC_QUALITY_GOOD, 133'000'000'020'000'000ull);
    // Refresh of an inactive group is refused, and delivers nothing either.
    EXPECT_EQ(client.Refresh(hGroup), E_FAIL);
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(log.Count(), before);
    ASSERT_EQ(client.SetGroupActive(hGroup, true), S_OK);
    ASSERT_TRUE(log.WaitFor(before + 1));
    EXPECT_EQ(log.Batch(before).size(), 2u);

    // Refresh delivers every item though nothing changed.
    ASSERT_EQ(client.Refresh(hGroup), S_OK);
    ASSERT_TRUE(log.WaitFor(before + 2));
    EXPECT_EQ(log.Batch(before + 1).size(), 2u);
}

TEST_F(DAKitTest, StoredValuesReachTheGroupsThatHoldTheirTagsBeforeTheirNextUpdate) {
    DAClient client;
    DWORD slow = 0, other = 0;
    GroupWith(client, {kPressure}, &slow, 60'000);  // its next update is a minute away
    GroupWith(client, {kFlow}, &other, 60'000);
    ChangeLog slowLog, otherLog;
    ASSERT_EQ(client.SetDataChangeSink(slow, slowLog.Sink()), S_OK);
    ASSERT_EQ(client.SetDataChangeSink(other, otherLog.Sink()), S_OK);
    ASSERT_TRUE(slowLog.WaitFor(1));
    ASSERT_TRUE(otherLog.WaitFor(1));

    callback.Store(kPressure, 9.5, OPC_QUALITY_GOOD, 133'000'000'030'000'000ull);
    CTag* updated[] = {&callback.Tag(kPressure)};
    DATagsUpdated(1, updated);
    ASSERT_TRUE(slowLog.WaitFor(2, 2s));
    EXPECT_EQ(slowLog.Batch(1).at(0).value.dblVal, 9.5);
    // A tag told of again without a change, or held by no group of the client: nothing reported.
    DATagsUpdated(1, updated);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(slowLog.Count(), 2u);
    EXPECT_EQ(otherLog.Count(), 1u);
}

// Sets whether every store is announced for one test.
class StoresAnnounced {
public:
    StoresAnnounced() { DAStoresAnnounced(TRUE); }
    ~StoresAnnounced() { DAStoresAnnounced(FALSE); }
    StoresAnnounced(const StoresAnnounced&) = delete;
    StoresAnnounced& operator=(const StoresAnnounced&) = delete;
};

TEST_F(DAKitTest, WhenEveryStoreIsAnnouncedAPassLooksAtTheTagsToldOfAlone) {
    StoresAnnounced announced;
    DAClient client;
    DWORD hGroup = 0;
    const std::vector<DWORD> handles = GroupWith(client, {kPressure, kFlow, u"Base2.P.T.VAL"}, &hGroup, 20);
    ChangeLog log;
    ASSERT_EQ(client.SetDataChangeSink(hGroup, log.Sink()), S_OK);
    ASSERT_TRUE(log.WaitFor(1, 30s));
    EXPECT_EQ(log.Batch(0).size(), 3u);

    // Stored untold: no pass looks for it. Told of another tag: the pass
    // looks at that tag only.
    callback.Store(kPressure, 1.5, OPC_QUALITY_GOOD, 133'000'000'040'000'000ull);
    const std::size_t scansBefore = callback.CallsNamed("Scan").size();
    callback.Store(kFlow, 2.5, OPC_QUALITY_GOOD, 133'000'000'040'000'000ull);
    CTag* flow[] = {&callback.Tag(kFlow)};
    DATagsUpdated(1, flow);
    ASSERT_TRUE(log.WaitFor(2, 30s));
    const std::vector<DAItemValue> change = log.Batch(1);
    ASSERT_EQ(change.size(), 1u);
    EXPECT_EQ(change[0].hItem, handles[1]);
    EXPECT_EQ(change[0].value.dblVal, 2.5);
    const std::vector<Call> scans = callback.CallsNamed("Scan");
    ASSERT_EQ(scans.size(), scansBefore + 1);
    EXPECT_EQ(scans.back().number, 1u);

    // Refresh still looks at every item, and finds the untold value too.
    ASSERT_EQ(client.Refresh(hGroup), S_OK);
    ASSERT_TRUE(log.WaitFor(3, 30s));
    const std::vector<DAItemValue> refreshed = log.Batch(2);
    ASSERT_EQ(refreshed.size(), 3u);
    EXPECT_EQ(refreshed[0].value.dblVal, 1.5);
}

// Stores are told of from other threads while items come and go: a store never
// reaches an item or a group after it has gone, and every tag is let go.
TEST_F(DAKitTest, StoresToldOfWhileItemsAndClientsComeAndGoReachOnlyLiveItems) {
    StoresAnnounced announced;
    std::atomic<bool> stop{false};
    std::vector<CTag*> all;
    for (auto& [id, tag] : callback.tags) all.push_back(tag.get());
    std::vector<std::thread> stores;
    for (int t = 0; t < 2; ++t)
        stores.emplace_back([&, t] {
            for (std::uint64_t n = 1; !stop.load(); ++n) {
                callback.Store(t == 0 ? kPressure : kFlow, static_cast<double>(n), OPC_QUALITY_GOOD,
                               133'000'000'000'000'000ull + n);
                DATagsUpdated(static_cast<DWORD>(all.size()), all.data());
            }
        });
    for (int round = 0; round < 50; ++round) {
        auto client = std::make_unique<DAClient>();
        DWORD kept = 0, removed = 0;
        const std::vector<DWORD> keptItems = GroupWith(*client, {kPressure, kFlow}, &kept, 10);
        GroupWith(*client, {kFlow, u"Base2.P.T.VAL"}, &removed, 10);
        ChangeLog keptLog, removedLog;
        ASSERT_EQ(client->SetDataChangeSink(kept, keptLog.Sink()), S_OK);
        ASSERT_EQ(client->SetDataChangeSink(removed, removedLog.Sink()), S_OK);
        ASSERT_TRUE(keptLog.WaitFor(1, 30s));
        ASSERT_TRUE(removedLog.WaitFor(1, 30s));
        std::vector<HRESULT> errors;
        EXPECT_EQ(client->RemoveItems(kept, {keptItems[0]}, &errors), S_OK);
        EXPECT_EQ(client->RemoveGroup(removed), S_OK);
        const std::size_t removedSeen = removedLog.Count();
        // The kept group goes on with its other item, the removed one is silent.
        const std::size_t keptSeen = keptLog.Count();
        ASSERT_TRUE(keptLog.WaitFor(keptSeen + 2, 30s));
        EXPECT_EQ(removedLog.Count(), removedSeen);
        if (round % 2 == 0)
            client.reset();  // the rest go when the connection does
        else
            EXPECT_EQ(client->RemoveGroup(kept), S_OK);
    }
    stop = true;
    for (std::thread& t : stores) t.join();
    for (CTag* tag : all) EXPECT_FALSE(tag->InUse());
}

TEST_F(DAKitTest, SinksMayRemoveTheirGroupOrDestroyTheirClient) {
    auto client = std::make_unique<DAClient>();
    DWORD hGroup = 0;
    GroupWith(*client, {kPressure}, &hGroup);
    std::promise<void> done;
    // The first delivery comes at once and may overlap SetDataChangeSink on this
    // thread; the sink destroys the client only on a change made afterwards,
    // when this thread is in no call of the client.
    std::atomic<int> deliveries{0};
    client->SetDataChangeSink(hGroup, [&](DWORD group, const std::vector<DAItemValue>&) {
        if (++deliveries == 1) return;
        EXPECT_EQ(client->RemoveGroup(group), S_OK);
        client.reset();
        done.set_value();
    });
    ASSERT_TRUE(WaitUntil([&] { return deliveries.load() >= 1; }, 30s));
    callback.Store(kPressure, 42.5, OPC_QUALITY_GOOD, 1);
    ASSERT_EQ(done.get_future().wait_for(3s), std::future_status::ready);
    EXPECT_EQ(DAServerInUse(), 0u);
    EXPECT_FALSE(callback.Tag(kPressure).InUse());

    // After RemoveGroup returns on another thread, its sink is not called again,
    // though it was inside the sink when RemoveGroup was called.
    DAClient other;
    GroupWith(other, {kPressure}, &hGroup, 10);
    std::atomic<int> after{0};
    std::atomic<bool> inside{false}, removing{false}, removed{false};
    other.SetDataChangeSink(hGroup, [&](DWORD, const std::vector<DAItemValue>&) {
        inside = true;
        WaitUntil([&] { return removing.load(); }, 30s);
        std::this_thread::sleep_for(50ms);  // for a RemoveGroup that would not wait to return
        if (removed) ++after;
    });
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 30s));
    removing = true;
    ASSERT_EQ(other.RemoveGroup(hGroup), S_OK);
    removed = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(after.load(), 0);
}

TEST_F(DAKitTest, DAServerInUseCountsConnectedClients) {
    EXPECT_EQ(DAServerInUse(), 0u);
    auto first = std::make_unique<DAClient>();
    DAClient second;
    EXPECT_EQ(DAServerInUse(), 2u);
    first.reset();
    EXPECT_EQ(DAServerInUse(), 1u);

    // Stopping the kit disconnects the rest: their groups go back through the callback.
    DWORD hGroup = 0;
    GroupWith(second, {kFlow}, &hGroup);
    std::atomic<int> shutdowns{0};
    second.SetShutdownSink([&] { ++shutdowns; });
    StopDAServer();
    EXPECT_EQ(DAServerInUse(), 0u);
    EXPECT_EQ(shutdowns.load(), 1);
    EXPECT_FALSE(second.IsConnected());
    EXPECT_FALSE(callback.Tag(kFlow).InUse());
    EXPECT_EQ(callback.CallsNamed("RemoveTag").size(), 1u);
    DWORD revised = 0;
    EXPECT_EQ(second.AddGroup(u"", 100, true, &hGroup, &revised), RPC_E_DISCONNECTED);

    // A stopped kit takes no clients; a restarted one does.
    DAClient refused;
    EXPECT_FALSE(refused.IsConnected());
    ASSERT_TRUE(StartDAServer(nullptr, &kDAClass));
    DAClient accepted;
    EXPECT_TRUE(accepted.IsConnected());
    EXPECT_EQ(DAServerInUse(), 1u);
}

TEST_F(DAKitTest, DefinedItemIDsAreBrowsedOnceEachUntilWithdrawn) {
    orvet::test::HeldNoticeSink sink;
    DAClient client;
    client.SetAddressSpaceSink([&](std::uint64_t generation) { sink.Notice(generation); });
    // Its notice holds the notice thread through the burst below.
    EXPECT_TRUE(DefineDAItem(u"Held.P.A.VAL"));
    ASSERT_TRUE(sink.WaitForNotices(1));

    EXPECT_TRUE(DefineDAItem(u"Browse.P1.A.VAL"));
    EXPECT_TRUE(DefineDAItem(u"Browse.P1.B.VAL"));
    EXPECT_TRUE(DefineDAItem(u"Browse.P1.A.VAL"));
    EXPECT_TRUE(DefineDAItem(u"Browse.P2.A.VAL"));
    EXPECT_FALSE(DefineDAItem(u""));
    EXPECT_FALSE(DefineDAItem(nullptr));
    EXPECT_EQ(client.BrowseItemIDs(u"Browse.*"),
              (std::vector<std::u16string>{u"Browse.P1.A.VAL", u"Browse.P1.B.VAL", u"Browse.P2.A.VAL"}));
    EXPECT_EQ(client.BrowseItemIDs(u"Browse.P?.A.*"),
              (std::vector<std::u16string>{u"Browse.P1.A.VAL", u"Browse.P2.A.VAL"}));

    EXPECT_TRUE(DeleteDAItem(u"Browse.P1.A.VAL"));
    EXPECT_FALSE(DeleteDAItem(u"Browse.P1.A.VAL"));
    EXPECT_FALSE(client.IsItemDefined(u"Browse.P1.A.VAL"));
    EXPECT_EQ(client.BrowseItemIDs(u"Browse.*"),
              (std::vector<std::u16string>{u"Browse.P1.B.VAL", u"Browse.P2.A.VAL"}));

    // The burst above becomes one notice once the address space is quiet...
    sink.Release();
    ASSERT_TRUE(sink.WaitForNotices(2));
    EXPECT_EQ(sink.LastGeneration(), client.AddressSpaceGeneration());
    // ...and a change after it one more, with none between (they come in order).
    EXPECT_TRUE(DeleteDAItem(u"Held.P.A.VAL"));
    const std::uint64_t last = client.AddressSpaceGeneration();
    ASSERT_TRUE(sink.WaitForNotices(3));
    EXPECT_EQ(sink.LastGeneration(), last);
    EXPECT_EQ(sink.Notices(), 3);
    DeleteDAItem(u"Browse.P1.B.VAL");
    DeleteDAItem(u"Browse.P2.A.VAL");
}

TEST_F(DAKitTest, ABatchDefinesAsOneByOneDoesAcrossItsLookupRuns) {
    DAClient client;
    const orvet::test::ItemBatch items;
    ASSERT_TRUE(DefineDAItem(items.kDefinedBefore));
    DefineDAItems(static_cast<DWORD>(items.batch.size()), items.batch.data());

    std::vector<std::u16string> expected{items.kDefinedBefore};
    expected.insert(expected.end(), items.names.begin(), items.names.end());
    EXPECT_EQ(client.BrowseItemIDs(u"Batch.*"), expected);
    for (const std::u16string& id : expected) DeleteDAItem(id.c_str());
}

TEST_F(DAKitTest, PropertiesWritesAndVendorPassThrough) {
    DAClient client;
    std::vector<DAPropertyInfo> properties;
    ASSERT_EQ(client.QueryAvailableProperties(kPressure, &properties), S_OK);
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties[1].id, 101u);
    EXPECT_EQ(properties[1].description, u"Item Description");
    EXPECT_EQ(properties[1].type, VT_BSTR);
    EXPECT_EQ(client.QueryAvailableProperties(u"x", &properties), OPC_E_UNKNOWNITEMID);

    std::vector<CComVariant> data;
    std::vector<HRESULT> errors;
    EXPECT_EQ(client.GetItemProperties(kPressure, {1, 7, 101}, &data, &errors), S_FALSE);
    EXPECT_EQ(data[0].vt, VT_I2);
    EXPECT_EQ(errors[1], OPC_E_INVALID_PID);
    EXPECT_EQ(std::u16string(data[2].bstrVal), u"Value");

    std::vector<std::u16string> ids;
    ASSERT_EQ(client.LookupItemIDs(kPressure, {101, 2}, &ids, &errors), S_OK);
    EXPECT_EQ(ids[0], u"Item Description");
    EXPECT_EQ(errors[1], OPC_E_INVALID_PID);

    DWORD hGroup = 0;
    const std::vector<DWORD> handles = GroupWith(client, {kPressure}, &hGroup);
    EXPECT_EQ(client.Write(hGroup, handles, {CComVariant(5.0)}, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{OPC_E_BADRIGHTS}));
    EXPECT_EQ(client.Write(hGroup, handles, {}, &errors), E_INVALIDARG);

    std::u16string vendor;
    ASSERT_EQ(client.GetVendorInfo(&vendor), S_OK);
    EXPECT_EQ(vendor, u"SPC VARN");
    DAServerStatus status;
    ASSERT_EQ(client.GetStatus(&status), S_OK);
    EXPECT_EQ(status.serverState, DWORD{OPC_STATUS_RUNNING});
    EXPECT_EQ(status.groupCount, 1u);
}

TEST_F(DAKitTest, GroupNamesAreUniquePerClient) {
    DAClient client;
    DWORD a = 0, b = 0, revised = 0;
    ASSERT_EQ(client.AddGroup(u"Same", 100, true, &a, &revised), S_OK);
    EXPECT_EQ(client.AddGroup(u"Same", 100, true, &b, &revised), OPC_E_DUPLICATENAME);
    ASSERT_EQ(client.AddGroup(u"", 100, true, &b, &revised), S_OK);
    EXPECT_EQ(client.SetGroupName(b, u"Same"), OPC_E_DUPLICATENAME);
    EXPECT_EQ(client.SetGroupName(b, u"Other"), S_OK);
    DAGroupState state;
    client.GetGroupState(b, &state);
    EXPECT_EQ(state.name, u"Other");
    EXPECT_EQ(client.RemoveGroup(a), S_OK);
    EXPECT_EQ(client.RemoveGroup(a), OPC_E_INVALIDHANDLE);
}

// The registration script goes to a registry store of the test's own.
class DARegistrationTest : public ::testing::Test {
protected:
    void TearDown() override { StopDAServer(); }
    static std::u16string DefaultValue(const std::u16string& path) {
        return orvet::test::ReadClassesValue(path);
    }
    orvet::test::ScopedRegistryFile m_registry{"kits_da_registry"};
};

TEST_F(DARegistrationTest, RegisterAppliesTheScriptAndUnregisterTakesItBack) {
    EXPECT_FALSE(RegisterServer());  // the kit learns its class from StartDAServer
    ASSERT_TRUE(StartDAServer(nullptr, &kDAClass));
    ASSERT_TRUE(RegisterServer());
    const std::u16string classKey = u"CLSID\\{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}";
    EXPECT_EQ(DefaultValue(classKey + u"\\LocalServer32"), ExecutablePath());
    EXPECT_EQ(DefaultValue(u"Varn.OPC.DA.Orvet.1\\CLSID"), u"{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}");
    EXPECT_EQ(DefaultValue(u"AppID\\{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}"), u"Varn.OPC.DA.Orvet");

    ASSERT_TRUE(UnregisterServer());
    EXPECT_EQ(DefaultValue(classKey), u"<missing>");
    EXPECT_EQ(DefaultValue(u"Varn.OPC.DA.Orvet.1"), u"<missing>");
}

}  // namespace
