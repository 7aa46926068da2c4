// What the system declares to the HDA kit: the data-type attribute, the count
// aggregate and one item per parameter tag; and the way back from an item
// handle to the tag and its database.
#include <algorithm>
#include <string>
#include <string_view>

#include "hda/hda_callback.h"
#include "hda/hda_tag_items.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

// The first node whose name occurs in the item name. Every level matches by
// containment and the first match wins, so with points T1 and T10 in that order
// a name of T10 that is no defined ID is looked for inside T1.
template <typename Node>
Node* FirstContainedIn(std::vector<Node>& nodes, const WCHAR* itemName) {
    auto found = std::find_if(nodes.begin(), nodes.end(),
                              [&](const Node& node) { return TextContains(itemName, node.name); });
    return found == nodes.end() ? nullptr : &*found;
}

CDBRuntime* FirstRuntimeContainedIn(const std::vector<CDBRuntime*>& runtimes, const WCHAR* itemName) {
    auto found = std::find_if(runtimes.begin(), runtimes.end(),
                              [&](const CDBRuntime* rt) { return TextContains(itemName, rt->name); });
    return found == runtimes.end() ? nullptr : *found;
}

// Inside the first matching point only: the first channel (unnamed, or named in
// the item) that has a matching parameter decides; that parameter's first tag
// whose value column occurs in the name is the item, else there is none.
CDBTag* FindTagInPoint(RuntimePoint& point, const WCHAR* itemName) {
    for (RuntimeChannel& channel : point.channels) {
        if (!TextContains(itemName, channel.name)) continue;  // an empty name occurs everywhere
        RuntimeParam* param = FirstContainedIn(channel.params, itemName);
        if (param == nullptr) continue;
        auto tag = std::find_if(param->tags.begin(), param->tags.end(),
                                [&](const CDBTag* t) { return TextContains(itemName, t->valueColumn); });
        return tag == param->tags.end() ? nullptr : *tag;
    }
    return nullptr;
}

// Whether the item name goes on with this name and a "." after it.
bool NextPartIs(std::u16string_view rest, const WCHAR* name) {
    const std::size_t length = TextLength(name);
    return rest.size() > length && rest.compare(0, length, name) == 0 && rest[length] == u'.';
}

// The tag defined under exactly this item name, found by its database and point
// first so that only one point's tags are compared whole.
bool FindDefinedTag(const std::vector<CDBRuntime*>& runtimes, std::u16string_view itemName, ItemRef& ref) {
    for (CDBRuntime* runtime : runtimes) {
        if (!NextPartIs(itemName, runtime->name)) continue;
        const std::u16string_view afterDB = itemName.substr(TextLength(runtime->name) + 1);
        for (RuntimePoint& point : runtime->points) {
            if (!NextPartIs(afterDB, point.name)) continue;
            for (RuntimeChannel& channel : point.channels)
                for (RuntimeParam& param : channel.params)
                    for (CDBTag* tag : param.tags)
                        if (tag != nullptr && IsDefinedItemID(*tag, itemName)) {
                            ref.runtime = runtime;
                            ref.tag = tag;
                            return true;
                        }
        }
    }
    return false;
}

}  // namespace

void CHDACallBack::DefineAttributes() {
    DefineHDAAttribute(OPCHDA_DATA_TYPE, u"Data Type", u"HDA Item Data Type", VT_I2, 0);
    DefineHDAAggregate(OPCHDA_COUNT, u"Количество", u"Количество точек архива");
}

BOOL CHDACallBack::DeleteAllItems() {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    CriticalSectionLock lock(model.m_cs);
    for (const HDAItemRecord& item : model.m_HDAItems) DeleteHDAItem(item.name);
    model.m_HDAItems.clear();
    return TRUE;
}

BOOL CHDACallBack::DefineItem(const DBRecord& record, CDBTag* tag) {
    if (tag == nullptr) return TRUE;
    return DefineItem(record, tag, MakeItemID(*tag));
}

BOOL CHDACallBack::DefineItem(const DBRecord& /*record*/, CDBTag* tag, const std::u16string& name) {
    DefineTagHDAItems({&tag, 1}, {&name, 1});
    return TRUE;
}

BOOL CHDACallBack::FindItem(DWORD hItem, ItemRef& ref) {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    // A configuration reload changes the item table and the run-time trees while
    // it holds m_cs; the lookup holds it too so that it never sees them half made.
    // Lock order: every csTree, csHistory, then m_cs; callers inside a history
    // read hold csHistory already, which comes before m_cs.
    CriticalSectionLock lock(model.m_cs);
    auto item = std::find_if(model.m_HDAItems.begin(), model.m_HDAItems.end(),
                             [&](const HDAItemRecord& record) { return record.hItem == hItem; });
    if (item == model.m_HDAItems.end()) return FALSE;
    const WCHAR* itemName = item->name;
    // The item's own tag wins; the containment rules below only decide for a
    // name that is no tag's defined ID.
    if (FindDefinedTag(model.m_Runtimes, itemName, ref)) return TRUE;
    CDBRuntime* runtime = FirstRuntimeContainedIn(model.m_Runtimes, itemName);
    if (runtime == nullptr) return FALSE;
    RuntimePoint* point = FirstContainedIn(runtime->points, itemName);
    if (point == nullptr) return FALSE;
    CDBTag* tag = FindTagInPoint(*point, itemName);
    if (tag == nullptr) return FALSE;
    ref.runtime = runtime;
    ref.tag = tag;
    return TRUE;
}
