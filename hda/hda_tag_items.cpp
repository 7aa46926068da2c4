#include "hda/hda_tag_items.h"

#include <vector>

#include "kits/hda/hda.h"
#include "model/single_vectors.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

constexpr DWORD kNoItemHandle = 0xFFFFFFFFu;

}  // namespace

void DefineTagHDAItems(std::span<CDBTag* const> tags, std::span<const std::u16string> names) {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    CriticalSectionLock lock(model.m_cs);
    std::vector<const WCHAR*> filed;
    filed.reserve(tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // A name that would not fit 149 characters is refused whole: cut short it
        // could be another item's name. Such a tag is not filed here either.
        if (tags[i] == nullptr || names[i].empty()) continue;
        DWORD index = 0;
        if (model.AddRuntimeTag(tags[i], &index)) filed.push_back(names[i].c_str());
    }
    std::vector<DWORD> handles(filed.size(), kNoItemHandle);
    DefineHDAItems(static_cast<DWORD>(filed.size()), filed.data(), handles.data());
    for (std::size_t i = 0; i < filed.size(); ++i) {
        if (handles[i] == kNoItemHandle) continue;
        HDAItemRecord& item = model.m_HDAItems.emplace_back();
        item.hItem = handles[i];
        CopyText(item.name, filed[i]);
    }
}
