#include "config/tag_item_batch.h"

#include <span>

#include "da/da_callback.h"
#include "hda/hda_tag_items.h"
#include "model/db_tag.h"

void TagItemBatch::Add(CDBTag& tag) {
    MakeItemID(tag, m_ids[m_count]);
    m_tags[m_count] = &tag;
    if (++m_count == kCapacity) Flush();
}

void TagItemBatch::Flush() {
    const std::span<const std::u16string> ids(m_ids.data(), m_count);
    m_da.DefineTagItems(ids);
    DefineTagHDAItems(std::span<CDBTag* const>(m_tags.data(), m_count), ids);
    m_count = 0;
}
