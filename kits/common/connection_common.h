// What the DA and HDA connections share: calls into the callback object that
// no exception ends, and the steps of closing.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "kits/common/kit_worker.h"
#include "platform/mutex.h"
#include "platform/types.h"

// What a kit's state holds of a client connection: it closes them when the kit
// stops and tells them when the names the kit serves change. The state never
// sees more of a connection than this.
class KitConnection {
public:
    virtual ~KitConnection() = default;
    virtual void Close(bool byKit) = 0;
    virtual void NamesChanged() = 0;
};

// An exception from the callback object must not end a kit thread: the call fails.
template <typename Callback>
HRESULT GuardedCall(const std::function<HRESULT(Callback&)>& work, Callback& callback) {
    try {
        return work(callback);
    } catch (...) {
        return E_FAIL;
    }
}

// Lets the first Close of a connection do the work; a later one waits until it
// is done, except on one of the connection's own threads, which the first one
// may be stopping.
class CloseOnce {
public:
    // True for the first caller, who calls Done once the connection is closed.
    bool Begin(bool onOwnThread) EXCLUDES(m_mutex);
    void Done() EXCLUDES(m_mutex);

private:
    Mutex m_mutex;
    std::condition_variable_any m_closedSignal;
    bool m_closing GUARDED_BY(m_mutex) = false;
    bool m_closed GUARDED_BY(m_mutex) = false;
};

// A connection's sinks run one at a time on its notice thread, each holding
// the delivery lock. On that thread the shutdown sink runs at once: the close
// then comes from inside a delivery of the same connection.
void RunShutdownSink(const std::function<void()>& sink, KitWorker& notices, std::mutex& delivery);
