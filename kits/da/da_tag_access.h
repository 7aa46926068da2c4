// The kit's side of a tag: its hold count and the copy of its served fields.
#pragma once

#include "kits/da/da_kit.h"

// What the kit serves of one tag, copied in one piece under the callback lock.
struct TagSnapshot {
    CComVariant value;
    WORD quality = OPC_QUALITY_BAD;
    FILETIME timeStamp;
    VARTYPE dataType = VT_EMPTY;
    WORD rights = 0;
};

class CDAKitAccess {
public:
    // A group item takes or lets go of the tag.
    static void Hold(CTag& tag);
    static void Drop(CTag& tag);
    static ULONG Holds(const CTag& tag);
    static ULONG References(const CTag& tag);

    // The caller holds the callback lock.
    static void CopyServedFields(const CTag& tag, TagSnapshot* snapshot);

    // The group items watching the tag; the caller holds the kit's watch lock.
    static std::vector<TagWatch>& Watches(CTag& tag) { return tag.m_watches; }
};
