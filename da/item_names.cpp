#include <string>
#include <vector>

#include "da/da_callback.h"
#include "model/single_vectors.h"

namespace {

constexpr std::size_t kMaxItemIDLength = 259;

// The item ID split at its first three "." into database, point, parameter
// part and the rest (which may hold more "." and may be empty).
struct ItemIDParts {
    std::u16string database;
    std::u16string point;
    std::u16string parameterPart;
    std::u16string rest;
};

bool SplitItemID(std::u16string_view id, ItemIDParts& parts) {
    std::u16string* fields[3] = {&parts.database, &parts.point, &parts.parameterPart};
    std::size_t start = 0;
    for (std::u16string* field : fields) {
        const std::size_t dot = id.find(u'.', start);
        if (dot == std::u16string_view::npos) return false;
        *field = std::u16string(id.substr(start, dot - start));
        if (field->size() >= kNameCapacity) return false;
        start = dot + 1;
    }
    parts.rest = std::u16string(id.substr(start));
    return true;
}

// The first parameter of the channel whose name occurs in the parameter part.
const ParamRecord* FindParamIn(const ChannelRecord& channel, const std::u16string& parameterPart) {
    for (const ParamRecord& param : channel.params)
        if (TextContains(parameterPart.c_str(), param.name)) return &param;
    return nullptr;
}

// The tag defined under exactly this ID in the point, if there is one.
CDBTag* FindDefinedTagIn(const PointRecord& point, std::u16string_view id) {
    for (const ChannelRecord& channel : point.channels)
        for (const ParamRecord& param : channel.params)
            for (CDBTag* tag : param.tags)
                if (tag != nullptr && IsDefinedItemID(*tag, id)) return tag;
    return nullptr;
}

// The looser rules for an ID that names no defined item: containment for the
// parameter part, and the first channel with a matching parameter decides.
CDBTag* FindTagByContainment(const PointRecord& point, const ItemIDParts& parts) {
    for (const ChannelRecord& channel : point.channels) {
        if (channel.name[0] != 0 && !TextContains(parts.parameterPart.c_str(), channel.name)) continue;
        const ParamRecord* param = FindParamIn(channel, parts.parameterPart);
        if (param == nullptr) continue;
        for (CDBTag* tag : param->tags)
            if (tag != nullptr && tag->valueColumn == parts.rest.c_str()) return tag;
        return nullptr;
    }
    return nullptr;
}

}  // namespace

BOOL CDACallback::SetItemAttributes(ItemInfo* info) {
    info->canonicalType = VT_R8;
    info->accessRights = OPC_READABLE;
    return TRUE;
}

BOOL CDACallback::DefineTagItem(const std::u16string& itemID) {
    return DefineTagItems({&itemID, 1});
}

BOOL CDACallback::DefineTagItems(std::span<const std::u16string> itemIDs) {
    std::vector<const WCHAR*> ids;
    ids.reserve(itemIDs.size());
    for (const std::u16string& id : itemIDs)
        if (!id.empty()) ids.push_back(id.c_str());
    DefineDAItems(static_cast<DWORD>(ids.size()), ids.data());
    return TRUE;
}

BOOL CDACallback::DeleteTagItem(CDBTag* tag) {
    const std::u16string id = MakeItemID(*tag);
    if (!id.empty()) DeleteDAItem(id.c_str());
    return TRUE;
}

CDBTag* CDACallback::FindTag(const WCHAR* itemID) {
    const std::size_t length = TextLength(itemID);
    if (length == 0 || length > kMaxItemIDLength) return nullptr;
    ItemIDParts parts;
    if (!SplitItemID(std::u16string_view(itemID, length), parts)) return nullptr;

    CSingleVectors* model = CSingleVectors::GetInstance();
    const DBRecord* db = model->FindDB(parts.database.c_str());
    if (db == nullptr) return nullptr;
    const PointRecord* point = nullptr;
    for (const PointRecord& p : db->points) {
        if (TextEquals(p.name, parts.point.c_str())) {
            point = &p;
            break;
        }
    }
    if (point == nullptr) return nullptr;

    // An exact defined ID always names its own tag, even where a looser match
    // would land on an earlier channel's parameter.
    const std::u16string_view id(itemID, length);
    if (CDBTag* exact = FindDefinedTagIn(*point, id)) return exact;
    CDBTag* tag = FindTagByContainment(*point, parts);
    // A tag whose defined ID would not fit 149 characters is no item at all.
    if (tag == nullptr || MakeItemID(*tag).empty()) return nullptr;
    return tag;
}
