// Every write of a tag's value, quality and time stamp goes through here, so the
// three change together under the callback lock that the DA kit reads them under
// (a client never sees a half-written value), and the kit is told of each.
#pragma once

#include <span>

#include "kits/da/da.h"

// The lock of the callback object that serves the tags; until one is set, a
// lock of this file's own stands in.
void SetTagValueLock(CRITICAL_SECTION* lock);
CRITICAL_SECTION& TagValueLock();

// Stores a double with its quality; a null time stamp keeps the tag's own.
void StoreTagValue(CTag& tag, double value, WORD quality, const FILETIME* timeStamp);
// The same value into each of the tags, under one hold of the lock.
void StoreTagValues(std::span<CTag* const> tags, double value, WORD quality, const FILETIME* timeStamp);
