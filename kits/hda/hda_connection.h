// One client connection of the HDA kit: the worker thread on which its reads
// call the callback object, and the thread on which its notices are delivered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "kits/common/connection_common.h"
#include "platform/mutex.h"
#include "kits/hda/hda_client.h"
#include "kits/hda/hda_kit_state.h"
#include "kits/common/kit_worker.h"
#include "kits/common/quiet_notice.h"


class HDAConnection final : public KitConnection, public std::enable_shared_from_this<HDAConnection> {
public:
    // A new connection, opened and filed with the kit; null when the kit is not initialised.
    static std::shared_ptr<HDAConnection> Connect(HDAKitState& kit);

    explicit HDAConnection(HDAKitState& kit);
    ~HDAConnection();
    void Open();

    bool IsConnected() const { return m_connected.load(); }
    // byKit tells the client's shutdown sink first. Safe to call twice and from a sink.
    void Close(bool byKit) override;

    void SetItemsChangedSink(HDAItemsChangedSink sink);
    void SetShutdownSink(HDAShutdownSink sink);
    void NamesChanged() override;  // the kit's item list changed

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

    Mutex m_mutex;  // the sinks
    HDAItemsChangedSink m_itemsChangedSink GUARDED_BY(m_mutex);
    HDAShutdownSink m_shutdownSink GUARDED_BY(m_mutex);

    CloseOnce m_close;

    std::mutex m_deliveryMutex;  // held while a sink runs

    KitWorker m_worker;
    KitWorker m_notices;
    std::unique_ptr<QuietNotice> m_itemsNotice;
};
