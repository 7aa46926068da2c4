// How the HDA kit drives the callback object through one history read of one
// item: BeginItemRead; ReadRawTimes (the count request first, which fetches the
// archive, then a selection); bound searches; value reads; EndItemRead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kits/hda/hda_client.h"
#include "kits/hda/hda_kit.h"

// BeginItemRead now, EndItemRead at the end of the scope, whatever happens between.
class ItemReadBracket {
public:
    ItemReadBracket(CVarnHDACallback& callback, DWORD hItem);
    ~ItemReadBracket();
    ItemReadBracket(const ItemReadBracket&) = delete;
    ItemReadBracket& operator=(const ItemReadBracket&) = delete;

private:
    CVarnHDACallback& m_callback;
    DWORD m_hItem;
};

// The most processing intervals one processed read may ask for.
inline constexpr std::uint64_t kMaxProcessedIntervals = 1'000'000;

HRESULT ReadRawHistory(CVarnHDACallback& callback, DWORD hItem, const std::optional<FILETIME>& start,
                       const std::optional<FILETIME>& end, DWORD maxValues, bool bounds,
                       HDARawResult* result);
HRESULT ReadHistoryAtTimes(CVarnHDACallback& callback, DWORD hItem, const std::vector<FILETIME>& times,
                           std::vector<HDAValue>* values);
HRESULT ReadHistoryCount(CVarnHDACallback& callback, DWORD hItem, FILETIME start, FILETIME end,
                         std::uint64_t intervalTicks, std::vector<HDAValue>* values);
