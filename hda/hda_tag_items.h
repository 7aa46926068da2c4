// The HDA items of parameter tags: each tag filed in its database's run-time
// tree, then named to the kit and recorded with its handle.
#pragma once

#include <span>
#include <string>

class CDBTag;

// What CHDACallBack::DefineItem does for one tag, for each tag in turn, the
// kit's handles asked for all at once. names[i] is the item ID of tags[i] as
// MakeItemID made it; an empty one (too long to be an item) defines nothing.
void DefineTagHDAItems(std::span<CDBTag* const> tags, std::span<const std::u16string> names);
