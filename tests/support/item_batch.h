// A batch of item names for the kits' batch definitions: longer than one run
// of lookups, with a name defined before, one repeated within the batch on
// both sides of a run boundary, and null and empty ones.
#pragma once

#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/types.h"

namespace orvet::test {

struct ItemBatch {
    static constexpr const WCHAR* kDefinedBefore = u"Batch.P0.VAL";
    static constexpr std::size_t kDefinedBeforeAt = 3, kNullAt = 5, kEmptyAt = 7;

    std::vector<std::u16string> names;  // Batch.P1.VAL .. Batch.P40.VAL
    // The names in order with the three others put in; names[2] again last.
    std::vector<const WCHAR*> batch;

    ItemBatch() {
        for (int i = 1; i <= 40; ++i) names.push_back(u"Batch.P" + Utf8ToUtf16(std::to_string(i)) + u".VAL");
        for (const std::u16string& name : names) batch.push_back(name.c_str());
        batch.insert(batch.begin() + kDefinedBeforeAt, kDefinedBefore);
        batch.insert(batch.begin() + kNullAt, nullptr);
        batch.insert(batch.begin() + kEmptyAt, u"");
        batch.push_back(names[2].c_str());
    }
};

}  // namespace orvet::test
