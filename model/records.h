// The records of the telemetry model: configured databases with their catalogue,
// database states, defined HDA items, archive samples, and the run-time tree.
#pragma once

#include <vector>

#include "model/tag_list.h"
#include "platform/filetime.h"
#include "platform/text.h"
#include "platform/types.h"

class CDBTag;

struct ParamRecord {
    LONG kind = 0;
    NameBuffer name = {};
    TagList tags;  // own their tags
};

struct ChannelRecord {
    LONG kind = 0;
    LONG id = 0;
    LONG pointId = 0;
    NameBuffer name = {};
    std::vector<ParamRecord> params;
};

struct PointRecord {
    LONG id = 0;
    NameBuffer name = {};
    std::vector<ChannelRecord> channels;
};

// The first three fields are exactly one 900-byte record of the configuration file.
struct DBRecord {
    NameBuffer name = {};
    NameBuffer login = {};
    NameBuffer password = {};
    std::vector<PointRecord> points;
};

struct DBStateRecord {
    NameBuffer name = {};
    DWORD inUse = 0;
};

// A load makes one of these and one run-time parameter a tag, so their names
// start empty with the first unit cleared, not all 150: every reader takes
// them as terminated texts.
struct HDAItemRecord {
    HDAItemRecord() { name[0] = 0; }
    DWORD hItem = 0;
    NameBuffer name;
};

struct ArchiveSample {
    FILETIME time;  // local time, whole seconds
    double value = 0.0;
};

// The run-time tree of one database: only what has tags in it; tags not owned.
struct RuntimeParam {
    RuntimeParam() { name[0] = 0; }
    NameBuffer name;
    TagList tags;
};

struct RuntimeChannel {
    NameBuffer name = {};
    std::vector<RuntimeParam> params;
};

struct RuntimePoint {
    NameBuffer name = {};
    std::vector<RuntimeChannel> channels;
};

// Record names are bounded: longer texts are cut to 149 characters.
template <std::size_t N>
void SetName(WCHAR (&field)[N], const WCHAR* text) {
    CopyText(field, text);
}
