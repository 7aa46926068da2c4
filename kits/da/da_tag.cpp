/*
 * Implements a tag's two counts and the copying of its served fields. Hold raises the reference
 * count and the hold count together, and Drop lowers both. InUse looks at holds alone, so a bare
 * AddRef does not make a tag count as in use.
 */
#include "kits/da/da_kit.h"
#include "kits/da/da_tag_access.h"

CTag::CTag() : dataType(VT_EMPTY), timeStamp(), quality(OPC_QUALITY_BAD), rights(OPC_READABLE) {
    VariantInit(&value);
}

CTag::~CTag() {
    VariantClear(&value);
}

ULONG CTag::AddRef() {
    return m_refCount.fetch_add(1) + 1;
}

ULONG CTag::Release() {
    // The model owns its tags: the count never deletes, and never goes below 0.
    ULONG current = m_refCount.load();
    // A failed exchange reloads current, so the loop retries with the latest count and gives up at
    // 0. A plain decrement at 0 would wrap to the largest ULONG.
    while (current != 0 && !m_refCount.compare_exchange_weak(current, current - 1)) {
    }
    // After a successful exchange current still holds the old count: going from 2 to 1 returns 1.
    return current == 0 ? 0 : current - 1;
}

BOOL CTag::InUse() const {
    return m_kitHolds.load() != 0 ? TRUE : FALSE;
}

void CDAKitAccess::Hold(CTag& tag) {
    tag.AddRef();
    tag.m_kitHolds.fetch_add(1);
}

void CDAKitAccess::Drop(CTag& tag) {
    ULONG current = tag.m_kitHolds.load();
    while (current != 0 && !tag.m_kitHolds.compare_exchange_weak(current, current - 1)) {
    }
    tag.Release();
}

ULONG CDAKitAccess::Holds(const CTag& tag) {
    return tag.m_kitHolds.load();
}

ULONG CDAKitAccess::References(const CTag& tag) {
    return tag.m_refCount.load();
}

void CDAKitAccess::CopyServedFields(const CTag& tag, TagSnapshot* snapshot) {
    // VariantCopy duplicates strings and arrays, so the snapshot stays valid after the lock is
    // released and the tag gets a new value.
    VariantCopy(&snapshot->value, &tag.value);
    snapshot->quality = tag.quality;
    snapshot->timeStamp = tag.timeStamp;
    snapshot->dataType = tag.dataType;
    snapshot->rights = tag.rights;
}
