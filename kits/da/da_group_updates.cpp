#include <algorithm>
#include <chrono>
#include <cmath>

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

void DAConnection::SchedulePass(Group& group) {
    const DWORD period = group.revisedRate < kMinUpdatePeriodMs ? kMinUpdatePeriodMs : group.revisedRate;
    const std::uint64_t schedule = ++group.schedule;
    const DWORD hGroup = group.hGroup;
    std::weak_ptr<DAConnection> weak = weak_from_this();
    m_updates.PostAt(KitWorker::Clock::now() + std::chrono::milliseconds(period), [weak, hGroup, schedule] {
        if (auto self = weak.lock()) self->RunPass(hGroup, schedule, true);
    });
}

void DAConnection::TagsUpdated(std::span<CTag* const> tags) {
    std::vector<DWORD> due;
    {
        MutexLock lock(m_mutex);
        for (auto& [hGroup, group] : m_groups) {
            if (!group->active || !group->sink || group->passDue) continue;
            const bool holds = std::any_of(group->items.begin(), group->items.end(), [&](const auto& entry) {
                return entry.second.active &&
                       std::find(tags.begin(), tags.end(), entry.second.tag) != tags.end();
            });
            if (!holds) continue;
            group->passDue = true;
            due.push_back(hGroup);
        }
    }
    for (DWORD hGroup : due) PostImmediatePass(hGroup);
}

// The tasks hold the connection while they run: a sink may drop the last client
// reference on this very thread.
void DAConnection::PostImmediatePass(DWORD hGroup) {
    std::weak_ptr<DAConnection> weak = weak_from_this();
    m_updates.Post([weak, hGroup] {
        if (auto self = weak.lock()) self->RunPass(hGroup, 0, false);
    });
}

std::vector<CTag*> DAConnection::TagsOf(const Group& group) {
    std::vector<CTag*> tags;
    tags.reserve(group.items.size());
    for (const auto& [hItem, item] : group.items) tags.push_back(item.tag);
    return tags;
}

std::vector<CTag*> DAConnection::TagsOf(const std::vector<Sample>& samples) {
    std::vector<CTag*> tags;
    tags.reserve(samples.size());
    for (const Sample& sample : samples) tags.push_back(sample.tag);
    return tags;
}

void DAConnection::Snapshot(COPCCallback& callback, std::vector<Sample>& samples) {
    CriticalSectionLock lock(callback.CallbackLock());
    for (Sample& sample : samples) CDAKitAccess::CopyServedFields(*sample.tag, &sample.snapshot);
}

// One pass over a group: periodic passes keep the group's schedule going; an
// immediate pass (new items, activation, refresh, new sink) runs once.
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
        // Any pass looks at the tags as they are now.
        group->passDue = false;
        if (!group->active || !group->sink) return;
        for (auto& [hItem, item] : group->items)
            if (item.active) samples.push_back(Sample{hItem, item.tag, {}});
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
            item.last = sample.snapshot;
            item.reported = true;
            DAItemValue change;
            change.hItem = item.hItem;
            change.clientHandle = item.clientHandle;
            change.value = sample.snapshot.value;
            change.quality = sample.snapshot.quality;
            change.timeStamp = sample.snapshot.timeStamp;
            changes.push_back(change);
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
    PostImmediatePass(hGroup);
    return S_OK;
}
