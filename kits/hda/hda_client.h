// The HDA kit's in-process client interface: what an OPC HDA client does through
// the kit's COM objects, as one C++ class. Tests act as OPC HDA clients through
// it, and the network front serves its history clients through it.
//
// Every call that reaches the callback object runs on the connection's worker
// thread while the caller waits. Each history read of an item is one bracket
// BeginItemRead ... EndItemRead, and brackets never overlap kit-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kits/hda/hda_kit.h"

struct HDAItemHandle {
    DWORD hItem = 0;  // the kit's handle, as DefineHDAItem returned it
    HRESULT error = OPC_E_UNKNOWNITEMID;
};

struct HDAValue {
    FILETIME timeStamp;  // UTC
    CComVariant value;
    DWORD quality = OPCHDA_NODATA;  // OPCHDA_* flags with the DA quality in the low byte
    HRESULT error = S_OK;           // the callback's result for this entry
    bool isBound = false;           // a bounding value of a raw read
};

struct HDARawResult {
    // In read order (ascending when forward). With bounds, the start bound comes
    // first and the end bound last; a bound that is also a selected sample is
    // not repeated; a missing bound is an entry at the range's time with the
    // quality OPCHDA_NOBOUND. When moreData is set the end bound is left for the
    // read that reaches the end.
    std::vector<HDAValue> values;
    bool forward = true;
    // True when maxValues cut the selection: more samples lie in the range.
    bool moreData = false;
};

struct HDAAttributeInfo {
    DWORD id = 0;
    std::u16string name;
    std::u16string description;
    DWORD dataType = VT_EMPTY;
    DWORD flags = 0;
};

struct HDAAggregateInfo {
    DWORD id = 0;
    std::u16string name;
    std::u16string description;
};

// Called once the item definitions have changed and then stayed unchanged for a
// short while; handles of withdrawn items are invalid from then on.
using HDAItemsChangedSink = std::function<void(std::uint64_t generation)>;
// Called once when the kit drops the connection (RequestHDADisconnect).
using HDAShutdownSink = std::function<void()>;

class HDAConnection;

class HDAClient {
public:
    // Connects; IsConnected() tells whether the kit accepted (InitVarnHDAsvr ran).
    HDAClient();
    ~HDAClient();
    HDAClient(const HDAClient&) = delete;
    HDAClient& operator=(const HDAClient&) = delete;

    bool IsConnected() const;

    // Definitions.
    std::vector<std::u16string> BrowseItems(std::u16string_view filter = {}) const;  // '*' and '?'
    std::vector<HDAItemHandle> GetItemHandles(const std::vector<std::u16string>& names) const;
    std::vector<HDAAttributeInfo> Attributes() const;
    std::vector<HDAAggregateInfo> Aggregates() const;
    DWORD Qualifier() const;
    std::u16string VendorInfo() const;
    std::uint64_t ItemsGeneration() const;
    void SetItemsChangedSink(HDAItemsChangedSink sink);
    void SetShutdownSink(HDAShutdownSink sink);

    // Raw read of one item. start and end may each be absent (not both); without
    // an end time maxValues must not be 0. The read runs backwards when the
    // callback says so (start later than end, or no start). S_OK, OPC_S_NODATA
    // when nothing was found, OPC_E_INVALIDHANDLE, E_INVALIDARG, RPC_E_DISCONNECTED.
    HRESULT ReadRaw(DWORD hItem, const std::optional<FILETIME>& start, const std::optional<FILETIME>& end,
                    DWORD maxValues, bool bounds, HDARawResult* result);
    // One value per requested time, in request order, each exactly at its time
    // (OPC_S_NODATA with the quality OPCHDA_NODATA where no sample is).
    HRESULT ReadAtTime(DWORD hItem, const std::vector<FILETIME>& times, std::vector<HDAValue>* values);
    // The value of an item attribute; OPC_E_INVALIDATTRID from the callback.
    HRESULT ReadAttribute(DWORD hItem, DWORD attrId, CComVariant* value);
    // An aggregate over processing intervals of intervalTicks (100 ns; 0: one
    // interval for the whole range) laid out from start towards end (end before
    // start runs backwards). Only OPCHDA_COUNT is computed: one VT_I4 per interval,
    // stamped with the interval's boundary on the start side, quality
    // OPCHDA_CALCULATED | good, with OPCHDA_PARTIAL for a shorter last interval.
    HRESULT ReadProcessed(DWORD hItem, DWORD aggregateId, FILETIME start, FILETIME end,
                          std::uint64_t intervalTicks, std::vector<HDAValue>* values);

private:
    std::shared_ptr<HDAConnection> m_connection;
};
