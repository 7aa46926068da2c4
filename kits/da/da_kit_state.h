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
#include "platform/mutex.h"

// What the DA kit's state asks of its connections beyond what every kit's does.
class DAKitConnection : public KitConnection {
public:
    // New values in these tags: the groups that hold one look at them now.
    virtual void TagsUpdated(std::span<CTag* const> tags) = 0;
};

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
    bool Admit(std::shared_ptr<DAKitConnection> connection);
    // A connection's teardown is complete.
    void Forget(const KitConnection* connection);
    DWORD ClientCount() const;
    // New values in these tags: the connections' groups that hold them look now.
    void TagsUpdated(std::span<CTag* const> tags);

private:
    DAKitState();
    void TellConnectionsAddressSpaceChanged() EXCLUDES(m_mutex);

    mutable Mutex m_mutex;
    bool m_started GUARDED_BY(m_mutex) = false;
    FILETIME m_startTime GUARDED_BY(m_mutex);
    CLSID m_clsid GUARDED_BY(m_mutex);
    std::atomic<COPCCallback*> m_callback{nullptr};
    DAAddressSpace m_addressSpace;  // its own lock
    std::vector<std::shared_ptr<DAKitConnection>> m_connections GUARDED_BY(m_mutex);
};
