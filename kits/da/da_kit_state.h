// The DA kit's process-wide state: started or not, the callback object, the
// address space, and the connected clients.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "kits/common/connection_common.h"
#include "kits/da/da_address_space.h"
#include "kits/da/da_kit.h"
#include "kits/da/da_tag_watches.h"
#include "platform/mutex.h"

class DAKitState {
public:
    static DAKitState& Instance();

    BOOL Start(HINSTANCE instance, const CLSID* clsid);
    // Drops every connection (their groups removed through the callback).
    void Stop();
    bool IsStarted() const;
    FILETIME StartTime() const;

    void SetCallback(COPCCallback* callback) { m_callback.store(callback); }
    COPCCallback* Callback() const { return m_callback.load(); }

    DAAddressSpace& AddressSpace() { return m_addressSpace; }

    // Null when the kit is not started.
    // Files an opened connection; false when the kit is not started.
    bool Admit(std::shared_ptr<KitConnection> connection);
    // A connection's teardown is complete.
    void Forget(const KitConnection* connection);
    DWORD ClientCount() const;
    // Which group items watch which tags; new values in a tag reach them through it.
    TagWatches& Watches() { return m_watches; }
    void TagsUpdated(std::span<CTag* const> tags) { m_watches.Announce(tags); }
    void SetStoresAnnounced(bool announced) { m_storesAnnounced.store(announced); }
    // Whether every store is told of, so that groups need no periodic pass.
    bool StoresAnnounced() const { return m_storesAnnounced.load(); }

private:
    DAKitState();
    void TellConnectionsAddressSpaceChanged() EXCLUDES(m_mutex);

    mutable Mutex m_mutex;
    bool m_started GUARDED_BY(m_mutex) = false;
    FILETIME m_startTime GUARDED_BY(m_mutex);
    CLSID m_clsid GUARDED_BY(m_mutex);
    std::atomic<COPCCallback*> m_callback{nullptr};
    DAAddressSpace m_addressSpace;  // its own lock
    TagWatches m_watches;           // its own lock
    std::atomic<bool> m_storesAnnounced{false};
    std::vector<std::shared_ptr<KitConnection>> m_connections GUARDED_BY(m_mutex);
};
