/*
 * Moves a client's reads from the calling thread onto a worker thread, where they reach the
 * callback object, and brings notices back to the client's sinks. A read checks its arguments and
 * handle, then blocks in OnWorker until the worker has run it. Item changes travel the other way:
 * NamesChanged marks the quiet notice, which later runs DeliverItemsChanged. m_mutex guards the
 * stored sinks, while m_deliveryMutex is held during a delivery, so an items-changed sink runs
 * without m_mutex. Connect fixes the order of setup: construct, Open, then Admit.
 */
#include "kits/hda/hda_connection.h"

#include "kits/common/connection_common.h"
#include "kits/hda/hda_item_reads.h"
#include "kits/hda/hda_kit_state.h"

std::shared_ptr<HDAConnection> HDAConnection::Connect(HDAKitState& kit) {
    if (!kit.IsInitialised()) return nullptr;
    auto connection = std::make_shared<HDAConnection>(kit);
    // Open calls weak_from_this(), which yields nothing until make_shared owns the object, so this
    // cannot move into the constructor. Admit comes last so that a change told to the filed
    // connection finds m_itemsNotice in place.
    connection->Open();
    kit.Admit(connection);
    return connection;
}

HDAConnection::HDAConnection(HDAKitState& kit) : m_kit(kit) {}

HDAConnection::~HDAConnection() {
    Close(false);
}

void HDAConnection::Open() {
    // The connection owns the notice, so a strong reference in the callback would be a cycle that
    // keeps both alive.
    std::weak_ptr<HDAConnection> weak = weak_from_this();
    auto notice = std::make_unique<QuietNotice>(m_notices, kDefinitionsQuietPeriod, [weak] {
        if (auto self = weak.lock()) self->DeliverItemsChanged();
    });
    MutexLock lock(m_mutex);
    m_itemsNotice = std::move(notice);
}

void HDAConnection::Close(bool byKit) {
    // Forget drops the kit's reference, which may be the last one; self keeps the object alive
    // until Done has run. It is null when the destructor calls.
    const std::shared_ptr<HDAConnection> self = weak_from_this().lock();
    if (!m_close.Begin(m_worker.IsWorkerThread() || m_notices.IsWorkerThread())) return;
    // Cleared before the sinks are: a setter that takes m_mutex later sees false and stores
    // nothing, and one that came earlier has its sink removed below.
    m_connected.store(false);
    HDAShutdownSink shutdownSink;
    {
        MutexLock lock(m_mutex);
        if (byKit) shutdownSink = m_shutdownSink;
        m_shutdownSink = nullptr;
        m_itemsChangedSink = nullptr;
    }
    RunShutdownSink(shutdownSink, m_notices, m_deliveryMutex);
    // A read in progress finishes (its bracket closes) before the worker ends.
    m_worker.Stop();
    WaitForSinks();
    m_notices.Stop();
    m_kit.Forget(this);
    m_close.Done();
}

// Waits until no sink of this connection is running (not on the notice thread).
void HDAConnection::WaitForSinks() {
    // Here the caller is the running sink itself, so waiting for m_deliveryMutex would deadlock.
    if (m_notices.IsWorkerThread()) return;
    std::lock_guard barrier(m_deliveryMutex);
}

void HDAConnection::SetItemsChangedSink(HDAItemsChangedSink sink) {
    {
        MutexLock lock(m_mutex);
        if (!m_connected.load()) return;
        m_itemsChangedSink = std::move(sink);
    }
    // Waits for a delivery that may have copied the old sink, so what that sink captured can be
    // released once this returns.
    WaitForSinks();
}

void HDAConnection::SetShutdownSink(HDAShutdownSink sink) {
    MutexLock lock(m_mutex);
    if (m_connected.load()) m_shutdownSink = std::move(sink);
}

void HDAConnection::NamesChanged() {
    MutexLock lock(m_mutex);
    if (m_itemsNotice) m_itemsNotice->Changed();
}

void HDAConnection::DeliverItemsChanged() {
    // Taken before the sink is copied; otherwise WaitForSinks could pass between the copy and the
    // call, and a replaced sink would still run.
    std::lock_guard delivery(m_deliveryMutex);
    HDAItemsChangedSink sink;
    {
        MutexLock lock(m_mutex);
        sink = m_itemsChangedSink;
    }
    if (sink) sink(m_kit.ItemsGeneration());
}

HRESULT HDAConnection::OnWorker(const std::function<HRESULT(CVarnHDACallback&)>& work) {
    if (!m_connected.load()) return RPC_E_DISCONNECTED;
    HRESULT result = RPC_E_DISCONNECTED;
    // The job writes result by reference, which relies on Call waiting for it to finish.
    const bool ran = m_worker.Call([&] {
        CVarnHDACallback* callback = m_kit.Callback();
        result = callback != nullptr ? GuardedCall(work, *callback) : E_FAIL;
    });
    return ran ? result : RPC_E_DISCONNECTED;
}

HRESULT HDAConnection::HistoryRead(DWORD hItem, const std::function<HRESULT(CVarnHDACallback&)>& read) {
    if (!m_kit.IsItemHandle(hItem)) return m_connected.load() ? OPC_E_INVALIDHANDLE : RPC_E_DISCONNECTED;
    return OnWorker([&](CVarnHDACallback& callback) { return read(callback); });
}

HRESULT HDAConnection::ReadRaw(DWORD hItem, const std::optional<FILETIME>& start,
                               const std::optional<FILETIME>& end, DWORD maxValues, bool bounds,
                               HDARawResult* result) {
    if (result == nullptr || (!start && !end) || (!end && maxValues == 0)) return E_INVALIDARG;
    return HistoryRead(hItem, [&](CVarnHDACallback& callback) {
        return ReadRawHistory(callback, hItem, start, end, maxValues, bounds, result);
    });
}

HRESULT HDAConnection::ReadAtTime(DWORD hItem, const std::vector<FILETIME>& times,
                                  std::vector<HDAValue>* values) {
    if (values == nullptr || times.empty()) return E_INVALIDARG;
    return HistoryRead(hItem, [&](CVarnHDACallback& callback) {
        return ReadHistoryAtTimes(callback, hItem, times, values);
    });
}

HRESULT HDAConnection::ReadAttribute(DWORD hItem, DWORD attrId, CComVariant* value) {
    if (value == nullptr) return E_INVALIDARG;
    // An attribute read goes straight to OnWorker, with no BeginItemRead or EndItemRead around it.
    if (!m_kit.IsItemHandle(hItem)) return m_connected.load() ? OPC_E_INVALIDHANDLE : RPC_E_DISCONNECTED;
    return OnWorker(
        [&](CVarnHDACallback& callback) { return callback.ReadAttribute(hItem, attrId, 0, value); });
}

HRESULT HDAConnection::ReadProcessed(DWORD hItem, DWORD aggregateId, FILETIME start, FILETIME end,
                                     std::uint64_t intervalTicks, std::vector<HDAValue>* values) {
    if (values == nullptr) return E_INVALIDARG;
    // An undefined aggregate and a defined one that is not computed get different errors, both
    // before the handle is checked.
    if (!m_kit.IsAggregateDefined(aggregateId)) return OPC_E_INVALIDAGGREGATE;
    if (aggregateId != OPCHDA_COUNT) return OPC_E_NOT_AVAIL;
    return HistoryRead(hItem, [&](CVarnHDACallback& callback) {
        return ReadHistoryCount(callback, hItem, start, end, intervalTicks, values);
    });
}
