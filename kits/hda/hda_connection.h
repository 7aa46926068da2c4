// One client connection of the HDA kit: the worker thread on which its reads
// call the callback object, and the thread on which its notices are delivered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "kits/connection_common.h"
#include "kits/hda_client.h"
#include "kits/kit_worker.h"
#include "kits/quiet_notice.h"

class HDAKitState;

class HDAConnection : public std::enable_shared_from_this<HDAConnection> {
public:
    explicit HDAConnection(HDAKitState& kit);
    ~HDAConnection();
    void Open();

    bool IsConnected() const { return m_connected.load(); }
    // byKit tells the client's shutdown sink first. Safe to call twice and from a sink.
    void Close(bool byKit);

    void SetItemsChangedSink(HDAItemsChangedSink sink);
    void SetShutdownSink(HDAShutdownSink sink);
    void ItemsChanged();

    HRESULT ReadRaw(DWORD hItem, const std::optional<FILETIME>& start, const std::optional<FILETIME>& end,
                    DWORD maxValues, bool bounds, HDARawResult* result);
    HRESULT ReadAtTime(DWORD hItem, const std::vector<FILETIME>& times, std::vector<HDAValue>* values);
    HRESULT ReadAttribute(DWORD hItem, DWORD attrId, CComVariant* value);
    HRESULT ReadProcessed(DWORD hItem, DWORD aggregateId, FILETIME start, FILETIME end,
                          std::uint64_t intervalTicks, std::vector<HDAValue>* values);

private:
    // Runs a history read of a known item on the worker, alone among all reads
    // of the kit.
    HRESULT HistoryRead(DWORD hItem, const std::function<HRESULT(CVarnHDACallback&)>& read);
    HRESULT OnWorker(const std::function<HRESULT(CVarnHDACallback&)>& work);
    void DeliverItemsChanged();
    void WaitForSinks();

    HDAKitState& m_kit;
    std::atomic<bool> m_connected{true};

    std::mutex m_mutex;  // the sinks
    HDAItemsChangedSink m_itemsChangedSink;
    HDAShutdownSink m_shutdownSink;

    CloseOnce m_close;

    std::mutex m_deliveryMutex;  // held while a sink runs

    KitWorker m_worker;
    KitWorker m_notices;
    std::unique_ptr<QuietNotice> m_itemsNotice;
};
