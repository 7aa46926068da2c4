// The DA kit's process-wide state: started or not, the callback object, the
// address space, and the connected clients.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kits/da_address_space.h"
#include "kits/da_kit.h"

class DAConnection;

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
    std::shared_ptr<DAConnection> Connect();
    // A connection's teardown is complete.
    void Forget(const DAConnection* connection);
    DWORD ClientCount() const;

private:
    DAKitState();
    void TellConnectionsAddressSpaceChanged();

    mutable std::mutex m_mutex;
    bool m_started = false;
    FILETIME m_startTime;
    CLSID m_clsid;
    std::atomic<COPCCallback*> m_callback{nullptr};
    DAAddressSpace m_addressSpace;
    std::vector<std::shared_ptr<DAConnection>> m_connections;
};
