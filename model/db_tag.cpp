#include "model/db_tag.h"

#include "platform/filetime.h"
#include "platform/variant.h"

namespace {

void Append(std::u16string& id, const WCHAR* name) {
    id.append(name, TextLength(name));
}

// Nothing of a name goes into the query: only the catalogue's numbers.
CString ChannelQuery(const WCHAR* table, const ItemInfo& info) {
    WCHAR query[96];
    FormatText(query, u"SELECT DDATE,VAL FROM %s WHERE (NPOINT=%d) AND (CHAN=%d)", table,
               static_cast<LONG>(info.pointId), static_cast<LONG>(info.channelId));
    return CString(query);
}

}  // namespace

CDBTag::CDBTag() {
    dataType = VT_R8;
    VariantClear(&value);
    value.vt = VT_R8;
    value.dblVal = 0.0;
    CoFileTimeNow(&timeStamp);
    quality = 0x40;
    rights = 1;
}

std::u16string MakeItemID(const CDBTag& tag) {
    std::u16string id;
    id.reserve(kNameCapacity * 2);
    MakeItemID(tag, id);
    return id;
}

CString CDBTag::CurrentQuery() const {
    return ChannelQuery(u"OZARHIV", info);
}

CString CDBTag::HistoryQuery() const {
    return ChannelQuery(u"HARHIV", info);
}

void MakeItemID(const CDBTag& tag, std::u16string& id) {
    id.clear();
    Append(id, tag.info.dbName);
    id += u'.';
    Append(id, tag.info.pointName);
    id += u'.';
    Append(id, tag.info.paramName);
    if (tag.info.channelName[0] != 0) {
        id += u' ';
        Append(id, tag.info.channelName);
    }
    id += u'.';
    id += tag.valueColumn.str();
    if (id.size() >= kNameCapacity) id.clear();
}

bool IsDefinedItemID(const CDBTag& tag, std::u16string_view id) {
    const std::u16string defined = MakeItemID(tag);
    return !defined.empty() && defined == id;
}
