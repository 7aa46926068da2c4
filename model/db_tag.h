// The item object of one parameter: its names, archive queries and activation,
// on top of the DA kit's tag that carries value, quality and time stamp.
#pragma once

#include <string>
#include <string_view>

#include "kits/da/da.h"
#include "platform/text.h"
#include "platform/types.h"

struct ItemInfo {
    // The names start empty. Every reader takes them as terminated texts, so
    // nothing past the terminator is cleared: a load makes 100k of these.
    ItemInfo() { dbName[0] = pointName[0] = channelName[0] = paramName[0] = 0; }

    NameBuffer dbName;
    NameBuffer pointName;
    NameBuffer channelName;  // may be empty
    NameBuffer paramName;
    DWORD channelId = 0;
    DWORD pointId = 0;
    VARTYPE canonicalType = 0;
    WORD accessRights = 0;
};

class CDBTag : public CTag {
public:
    CDBTag();
    ~CDBTag() override = default;

    ItemInfo info;
    CString itemID;  // as the client wrote it in its last AddTag
    CString valueColumn;
    DWORD addCount = 0;
    DWORD active = 0;

    // "SELECT DDATE,VAL FROM <table> WHERE (NPOINT=<point id>) AND (CHAN=<channel
    // id>)" on OZARHIV and HARHIV, the ids signed. Made when asked: nothing on a
    // load's or a poll's path reads them, and keeping them cost every tag two
    // copies of its channel's texts.
    [[nodiscard]] CString CurrentQuery() const;
    [[nodiscard]] CString HistoryQuery() const;
};

// "<database>.<point>.<parameter part>.<value column>", where the parameter part
// is "<parameter> <channel>", or the parameter alone for an unnamed channel.
// Empty when the whole would not fit 149 characters: such a tag gets no item.
std::u16string MakeItemID(const CDBTag& tag);
// The same into `id`, whose buffer a caller making many IDs reuses.
void MakeItemID(const CDBTag& tag, std::u16string& id);

// Whether `id` is, character for character, the item ID the tag was defined
// under. A tag whose ID would not fit is no item, so it matches nothing.
bool IsDefinedItemID(const CDBTag& tag, std::u16string_view id);
