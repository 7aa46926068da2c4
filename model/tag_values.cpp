#include "model/tag_values.h"

#include <atomic>

namespace {

CRITICAL_SECTION& FallbackLock() {
    static CRITICAL_SECTION lock;
    return lock;
}

std::atomic<CRITICAL_SECTION*> g_lock{nullptr};

}  // namespace

void SetTagValueLock(CRITICAL_SECTION* lock) {
    g_lock.store(lock);
}

CRITICAL_SECTION& TagValueLock() {
    CRITICAL_SECTION* lock = g_lock.load();
    return lock != nullptr ? *lock : FallbackLock();
}

namespace {

void Store(CTag& tag, double value, WORD quality, const FILETIME* timeStamp) {
    VariantClear(&tag.value);
    tag.value.vt = VT_R8;
    tag.value.dblVal = value;
    tag.quality = quality;
    if (timeStamp != nullptr) tag.timeStamp = *timeStamp;
}

}  // namespace

void StoreTagValue(CTag& tag, double value, WORD quality, const FILETIME* timeStamp) {
    CTag* stored[] = {&tag};
    StoreTagValues(stored, value, quality, timeStamp);
}

void StoreTagValues(std::span<CTag* const> tags, double value, WORD quality, const FILETIME* timeStamp) {
    {
        CriticalSectionLock lock(TagValueLock());
        for (CTag* tag : tags) Store(*tag, value, quality, timeStamp);
    }
    DATagsUpdated(static_cast<DWORD>(tags.size()), tags.data());
}
