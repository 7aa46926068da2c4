/*
 * Writes value, quality and time stamp into tags under one shared lock, then reports those tags
 * through DATagsUpdated. A single store takes the same path as a store to many. If the calling
 * thread has a batch open, the report waits there until the batch ends.
 */
#include "model/tag_values.h"

#include <atomic>
#include <utility>

namespace {

CRITICAL_SECTION& FallbackLock() {
    static CRITICAL_SECTION lock;
    return lock;
}

std::atomic<CRITICAL_SECTION*> g_lock{nullptr};

thread_local StoreNoticeBatch* t_batch = nullptr;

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
    // Frees what the old VARIANT owned, such as a string, before vt is overwritten.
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
    // Runs after the lock's scope has closed, so the notice is not sent under this hold.
    if (t_batch != nullptr)
        t_batch->Add(tags);
    else
        DATagsUpdated(static_cast<DWORD>(tags.size()), tags.data());
}

StoreNoticeBatch::StoreNoticeBatch() : m_outer(std::exchange(t_batch, this)) {}

StoreNoticeBatch::~StoreNoticeBatch() {
    // An inner batch reports its own tags and reinstates the outer one, so batches must end in
    // reverse order of creation.
    t_batch = m_outer;
    if (!m_stored.empty()) DATagsUpdated(static_cast<DWORD>(m_stored.size()), m_stored.data());
}

void StoreNoticeBatch::Add(std::span<CTag* const> tags) {
    m_stored.insert(m_stored.end(), tags.begin(), tags.end());
}
