/*
 * Keeps what the whole kit shares and guards the started flag, start time, class ID and connection
 * list with one mutex. Start opens the kit to connections, Admit files each one and Forget takes
 * it off the list again. Calls into connections are made on a copy of the list, after the mutex is
 * released.
 */
#include "kits/da/da_kit_state.h"

DAKitState& DAKitState::Instance() {
    // Never destroyed: kit threads may still be ending while the process exits.
    static DAKitState* state = new DAKitState();
    return *state;
}

DAKitState::DAKitState() : m_startTime(), m_clsid() {
    m_addressSpace.SetChangeListener([this] { TellConnectionsAddressSpaceChanged(); });
}

BOOL DAKitState::Start(HINSTANCE, const CLSID* clsid) {
    if (clsid == nullptr) return FALSE;
    MutexLock lock(m_mutex);
    m_clsid = *clsid;
    // A second Start while running replaces the class ID but keeps the first start time; a Start
    // after Stop takes a new one.
    if (!m_started) {
        m_started = true;
        CoFileTimeNow(&m_startTime);
    }
    return TRUE;
}

void DAKitState::Stop() {
    std::vector<std::shared_ptr<KitConnection>> connections;
    {
        MutexLock lock(m_mutex);
        m_started = false;
        connections = m_connections;
    }
    // The mutex is free by now, so a teardown that reaches Forget can take it. The copied shared
    // pointers keep each connection alive through the loop.
    for (const auto& connection : connections) connection->Close(true);
}

bool DAKitState::IsStarted() const {
    MutexLock lock(m_mutex);
    return m_started;
}

FILETIME DAKitState::StartTime() const {
    MutexLock lock(m_mutex);
    return m_startTime;
}

bool DAKitState::Admit(std::shared_ptr<KitConnection> connection) {
    MutexLock lock(m_mutex);
    // Stop clears the flag and copies the list under this same lock, so a connection is either
    // refused here or included in Stop's copy.
    if (!m_started) return false;
    m_connections.push_back(std::move(connection));
    return true;
}

void DAKitState::Forget(const KitConnection* connection) {
    MutexLock lock(m_mutex);
    std::erase_if(m_connections, [connection](const auto& held) { return held.get() == connection; });
}

DWORD DAKitState::ClientCount() const {
    MutexLock lock(m_mutex);
    return static_cast<DWORD>(m_connections.size());
}

void DAKitState::TellConnectionsAddressSpaceChanged() {
    std::vector<std::shared_ptr<KitConnection>> connections;
    {
        MutexLock lock(m_mutex);
        connections = m_connections;
    }
    for (const auto& connection : connections) connection->NamesChanged();
}
