// Every write of a tag's value, quality and time stamp goes through here, so the
// three change together under the callback lock that the DA kit reads them under
// (a client never sees a half-written value), and the kit is told of each.
#pragma once

#include <span>
#include <vector>

#include "kits/da/da.h"

// The lock of the callback object that serves the tags; until one is set, a
// lock of this file's own stands in.
void SetTagValueLock(CRITICAL_SECTION* lock);
CRITICAL_SECTION& TagValueLock();

// Stores a double with its quality; a null time stamp keeps the tag's own.
void StoreTagValue(CTag& tag, double value, WORD quality, const FILETIME* timeStamp);
// The same value into each of the tags, under one hold of the lock.
void StoreTagValues(std::span<CTag* const> tags, double value, WORD quality, const FILETIME* timeStamp);

// While one lives on a thread, the stores of that thread are told to the kit
// together when it ends rather than one by one: a polling pass hands its
// values on as one batch, which its clients receive in one message.
class StoreNoticeBatch {
public:
    StoreNoticeBatch();
    ~StoreNoticeBatch();
    StoreNoticeBatch(const StoreNoticeBatch&) = delete;
    StoreNoticeBatch& operator=(const StoreNoticeBatch&) = delete;

    void Add(std::span<CTag* const> tags);

private:
    std::vector<CTag*> m_stored;
    StoreNoticeBatch* m_outer;
};
