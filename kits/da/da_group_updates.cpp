#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "kits/da/da_connection.h"
#include "kits/da/da_connection_internal.h"
#include "kits/da/da_kit_state.h"

namespace {

// The update timer's floor, for a callback object that revises a rate to 0.
constexpr DWORD kMinUpdatePeriodMs = 10;

bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_I2:
            return a.iVal == b.iVal;
        case VT_I4:
            return a.lVal == b.lVal;
        case VT_R4:
            return a.fltVal == b.fltVal || (std::isnan(a.fltVal) && std::isnan(b.fltVal));
        case VT_BSTR:
            return std::u16string_view(a.bstrVal ? a.bstrVal : u"") ==
                   std::u16string_view(b.bstrVal ? b.bstrVal : u"");
        default:  // VT_R8, VT_DATE and the rest: the same bits (a NaN stays a NaN)
            return a.llVal == b.llVal;
    }
}

bool SameServedFields(const TagSnapshot& a, const TagSnapshot& b) {
    return a.quality == b.quality && a.timeStamp == b.timeStamp && SameValue(a.value, b.value);
}

}  // namespace

// ---- update passes ----

// Periodic passes only find values stored untold; when every store is told
// of, the feed alone drives the passes.
void DAConnection::SchedulePass(Group& group) {
    ++group.schedule;
    if (m_kit.StoresAnnounced()) return;
    const DWORD period = group.revisedRate < kMinUpdatePeriodMs ? kMinUpdatePeriodMs : group.revisedRate;
    const std::uint64_t schedule = group.schedule;
    const DWORD hGroup = group.hGroup;
    std::weak_ptr<DAConnection> weak = weak_from_this();
    m_updates.PostAt(KitWorker::Clock::now() + std::chrono::milliseconds(period), [weak, hGroup, schedule] {
        if (auto self = weak.lock()) self->RunPass(hGroup, schedule, true);
    });
}

void DAConnection::UpdateListening(Group& group) {
    group.feed->SetListening(group.active && group.sink);
}

void DAConnection::PostWholePass(Group& group) {
    group.wholePassDue = true;
    PostPass(group.hGroup, std::chrono::milliseconds(0));
}

// The tasks hold the connection while they run: a sink may drop the last client
// reference on this very thread.
void DAConnection::PostPass(DWORD hGroup, std::chrono::milliseconds delay) {
    std::weak_ptr<DAConnection> weak = weak_from_this();
    m_updates.PostAt(KitWorker::Clock::now() + delay, [weak, hGroup] {
        if (auto self = weak.lock()) self->RunPass(hGroup, 0, false);
    });
}

std::vector<WatchedItem> DAConnection::WatchedItemsOf(const Group& group) {
    std::vector<WatchedItem> watched;
    watched.reserve(group.items.size());
    for (const auto& [hItem, item] : group.items) watched.push_back(WatchedItem{item.tag, hItem});
    return watched;
}

std::vector<CTag*> DAConnection::TagsOf(const std::vector<Sample>& samples) {
    std::vector<CTag*> tags;
    tags.reserve(samples.size());
    for (const Sample& sample : samples) tags.push_back(sample.tag);
    return tags;
}

// The stores of the polling threads wait for this lock: it is let go every
// few hundred copies, so a pass over many items never holds them up for long.
void DAConnection::Snapshot(COPCCallback& callback, std::vector<Sample>& samples) {
    constexpr std::size_t kCopiesPerHold = 256;
    for (std::size_t first = 0; first < samples.size(); first += kCopiesPerHold) {
        const std::size_t last = std::min(samples.size(), first + kCopiesPerHold);
        CriticalSectionLock lock(callback.CallbackLock());
        for (std::size_t i = first; i < last; ++i)
            CDAKitAccess::CopyServedFields(*samples[i].tag, &samples[i].snapshot);
    }
}

void DAConnection::CollectSamples(Group& group, bool whole, std::vector<Sample>& samples) {
    const std::uint64_t pass = ++group.passes;
    auto take = [&](Item& item) {
        if (!item.active || item.lastPass == pass) return;
        item.lastPass = pass;
        samples.push_back(Sample{item.hItem, item.tag, {}});
    };
    if (whole) {
        samples.reserve(group.items.size());
        for (auto& [hItem, item] : group.items) take(item);
        // In the order the items were added, as a client lists them.
        std::sort(samples.begin(), samples.end(),
                  [](const Sample& a, const Sample& b) { return a.hItem < b.hItem; });
        return;
    }
    for (DWORD hItem : m_marked) {
        auto found = group.items.find(hItem);
        if (found != group.items.end()) take(found->second);
    }
}

// One pass over a group: periodic passes keep the group's schedule going and
// look at every item; an immediate pass looks at the items marked in the feed,
// or at every item after new items, an activation, a refresh or a new sink.
void DAConnection::RunPass(DWORD hGroup, std::uint64_t schedule, bool periodic) {
    std::vector<Sample> samples;
    {
        MutexLock lock(m_mutex);
        Group* group = FindGroup(hGroup);
        if (group == nullptr) return;
        if (periodic) {
            if (group->schedule != schedule) return;
            SchedulePass(*group);
        }
        group->feed->Take(m_marked);
        const bool whole = periodic || std::exchange(group->wholePassDue, false);
        if (!group->active || !group->sink) return;
        CollectSamples(*group, whole, samples);
    }
    COPCCallback* callback = m_kit.Callback();
    if (callback == nullptr || samples.empty()) return;

    std::vector<CTag*> tags = TagsOf(samples);
    callback->Scan(static_cast<DWORD>(tags.size()), tags.data());
    Snapshot(*callback, samples);

    std::vector<DAItemValue> changes;
    {
        MutexLock lock(m_mutex);
        Group* group = FindGroup(hGroup);
        if (group == nullptr || !group->active) return;
        const bool everything = group->refresh;
        group->refresh = false;
        for (Sample& sample : samples) {
            auto found = group->items.find(sample.hItem);
            if (found == group->items.end() || !found->second.active) continue;
            Item& item = found->second;
            if (!everything && item.reported && SameServedFields(item.last, sample.snapshot)) continue;
            item.reported = true;
            DAItemValue& change = changes.emplace_back();
            change.hItem = item.hItem;
            change.clientHandle = item.clientHandle;
            change.value = sample.snapshot.value;
            change.quality = sample.snapshot.quality;
            change.timeStamp = sample.snapshot.timeStamp;
            item.last = std::move(sample.snapshot);
        }
    }
    if (!changes.empty()) Deliver(hGroup, changes);
}

void DAConnection::Deliver(DWORD hGroup, const std::vector<DAItemValue>& changes) {
    std::lock_guard delivery(m_deliveryMutex);
    DADataChangeSink sink;
    {
        MutexLock lock(m_mutex);
        Group* group = FindGroup(hGroup);
        if (group == nullptr) return;
        sink = group->sink;
        m_lastUpdate = Now();
    }
    if (sink) sink(hGroup, changes);
}

HRESULT DAConnection::Refresh(DWORD hGroup) {
    MutexLock lock(m_mutex);
    Group* group = FindGroup(hGroup);
    if (group == nullptr) return m_tornDown ? RPC_E_DISCONNECTED : OPC_E_INVALIDHANDLE;
    if (!group->active) return E_FAIL;
    group->refresh = true;
    PostWholePass(*group);
    return S_OK;
}
