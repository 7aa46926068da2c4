/*
 * Holds the definitions, item handles and client connections that the exports fill and the
 * connections query, behind one mutex. An item lives in two linked tables: m_namesByHandle owns
 * the name, and m_handlesByName finds the handle through a view of that stored name, so the order
 * of adding and erasing matters. Adding or deleting an item raises m_itemsGeneration and then
 * tells the connections. Calls out to connections are made on a copy of the list after m_mutex is
 * released, because they take locks of their own and may call back into this object.
 */
#include "kits/hda/hda_kit_state.h"

#include "kits/common/wildcard.h"

HDAKitState& HDAKitState::Instance() {
    // Never destroyed: kit threads may still be ending while the process exits.
    static HDAKitState* state = new HDAKitState();
    return *state;
}

BOOL HDAKitState::Init(CLSID clsid, DWORD period) {
    MutexLock lock(m_mutex);
    m_clsid = clsid;
    m_period = period;
    // Until this is set, HDAConnection::Connect returns null. A repeated call replaces the class
    // and the period and keeps the definitions.
    m_initialised = true;
    return TRUE;
}

bool HDAKitState::IsInitialised() const {
    MutexLock lock(m_mutex);
    return m_initialised;
}

void HDAKitState::SetQualifier(DWORD qualifier) {
    MutexLock lock(m_mutex);
    m_qualifier = qualifier;
}

DWORD HDAKitState::Qualifier() const {
    MutexLock lock(m_mutex);
    return m_qualifier;
}

void HDAKitState::SetVendor(const WCHAR* vendor) {
    MutexLock lock(m_mutex);
    m_vendor = vendor != nullptr ? vendor : u"";
}

std::u16string HDAKitState::Vendor() const {
    MutexLock lock(m_mutex);
    return m_vendor;
}

void HDAKitState::DefineAttribute(const HDAAttributeInfo& attribute) {
    MutexLock lock(m_mutex);
    m_attributes[attribute.id] = attribute;
}

std::vector<HDAAttributeInfo> HDAKitState::Attributes() const {
    MutexLock lock(m_mutex);
    std::vector<HDAAttributeInfo> attributes;
    for (const auto& [id, attribute] : m_attributes) attributes.push_back(attribute);
    return attributes;
}

void HDAKitState::DefineAggregate(const HDAAggregateInfo& aggregate) {
    MutexLock lock(m_mutex);
    m_aggregates[aggregate.id] = aggregate;
}

std::vector<HDAAggregateInfo> HDAKitState::Aggregates() const {
    MutexLock lock(m_mutex);
    std::vector<HDAAggregateInfo> aggregates;
    for (const auto& [id, aggregate] : m_aggregates) aggregates.push_back(aggregate);
    return aggregates;
}

bool HDAKitState::IsAggregateDefined(DWORD id) const {
    MutexLock lock(m_mutex);
    return m_aggregates.count(id) != 0;
}

namespace {

// The value 0xFFFFFFFF is both the "no handle" answer and the point where numbering stops.
constexpr DWORD kNoHandle = static_cast<DWORD>(-1);

}  // namespace

DWORD HDAKitState::DefineItem(std::u16string_view name) {
    DWORD handle = kNoHandle;
    // A batch of one, so single and batch definitions share the same rules and notice.
    DefineItems({&name, 1}, {&handle, 1});
    return handle;
}

void HDAKitState::DefineItems(std::span<const std::u16string_view> names, std::span<DWORD> handles) {
    bool anyAdded = false;
    {
        MutexLock lock(m_mutex);
        // handles must be at least as long as names, since each position is written. A name that
        // occurs twice gets the same handle in both places, as the second lookup finds the first
        // entry.
        m_handlesByName.ForEachLookedAhead(names, [&](std::size_t i, std::uint64_t hash) {
            m_mutex.AssertHeld();
            bool added = false;
            handles[i] = names[i].empty() ? kNoHandle : Define(names[i], hash, &added);
            anyAdded = anyAdded || added;
        });
    }
    // One notice for the whole batch, and none if the names were all known or empty. It must stay
    // outside the block above because it takes m_mutex itself.
    if (anyAdded) TellConnectionsItemsChanged();
}

// Call with m_mutex held and with the hash that belongs to this name, as both the lookup and the
// insert rely on it.
DWORD HDAKitState::Define(std::u16string_view name, std::uint64_t hash, bool* added) {
    *added = false;
    if (const DWORD* found = m_handlesByName.Find(name, hash)) return *found;
    // The counter stops here instead of wrapping, so numbers already given out do not come round
    // again; 0xFFFFFFFE is the last handle possible.
    if (m_nextHandle == kNoHandle) return kNoHandle;
    const DWORD handle = m_nextHandle++;
    // Add runs first and returns the stored name, which the index then views. Indexing the name
    // parameter instead would leave a dangling key once the caller's text is gone.
    m_handlesByName.InsertNew(m_namesByHandle.Add(handle, name), hash, handle);
    ++m_itemsGeneration;
    *added = true;
    return handle;
}

void HDAKitState::ReserveItems(std::size_t count) {
    MutexLock lock(m_mutex);
    m_handlesByName.Reserve(count);
}

void HDAKitState::DeleteItem(std::u16string_view name) {
    {
        MutexLock lock(m_mutex);
        const DWORD* found = m_handlesByName.Find(name);
        // An unknown name changes nothing: the generation stays and no connection is told.
        if (found == nullptr) return;
        // Copied out because found points into the table entry that the next line erases.
        const DWORD handle = *found;
        m_handlesByName.Erase(name);  // before the name it views
        m_namesByHandle.Erase(handle);
        ++m_itemsGeneration;
    }
    TellConnectionsItemsChanged();
}

bool HDAKitState::IsItemHandle(DWORD hItem) const {
    MutexLock lock(m_mutex);
    return m_namesByHandle.Contains(hItem);
}

std::vector<std::u16string> HDAKitState::BrowseItems(std::u16string_view filter) const {
    // Held over the whole listing, so the names all belong to one state of the definitions.
    MutexLock lock(m_mutex);
    std::vector<std::u16string> names;
    m_namesByHandle.ForEach([&](const std::u16string& name) {
        if (MatchesItemFilter(name, filter)) names.push_back(name);
    });
    return names;
}

std::vector<HDAItemHandle> HDAKitState::ItemHandles(const std::vector<std::u16string>& names) const {
    MutexLock lock(m_mutex);
    std::vector<HDAItemHandle> handles;
    for (const std::u16string& name : names) {
        HDAItemHandle handle;
        // One entry per name, in the order asked. A name that is not found leaves hItem at 0, so
        // callers must go by error and not by the handle.
        if (const DWORD* found = m_handlesByName.Find(name)) {
            handle.hItem = *found;
            handle.error = S_OK;
        } else {
            handle.error = name.empty() ? OPC_E_INVALIDITEMID : OPC_E_UNKNOWNITEMID;
        }
        handles.push_back(handle);
    }
    return handles;
}

std::uint64_t HDAKitState::ItemsGeneration() const {
    MutexLock lock(m_mutex);
    return m_itemsGeneration;
}

void HDAKitState::Admit(std::shared_ptr<KitConnection> connection) {
    MutexLock lock(m_mutex);
    // The list shares ownership, so a filed connection stays alive until Forget removes it, even
    // if its client has let go.
    m_connections.push_back(std::move(connection));
}

void HDAKitState::Forget(const KitConnection* connection) {
    MutexLock lock(m_mutex);
    // Matches by address and does nothing when the connection is not in the list, as when it was
    // never admitted.
    std::erase_if(m_connections, [connection](const auto& held) { return held.get() == connection; });
}

DWORD HDAKitState::ClientCount() const {
    MutexLock lock(m_mutex);
    return static_cast<DWORD>(m_connections.size());
}

void HDAKitState::DisconnectAll() {
    std::vector<std::shared_ptr<KitConnection>> connections;
    {
        MutexLock lock(m_mutex);
        // Close ends in Forget, which takes m_mutex and erases from m_connections; looping over
        // the member itself would break the iteration. The copy also keeps each connection alive
        // during its Close.
        connections = m_connections;
    }
    for (const auto& connection : connections) connection->Close(true);
}

void HDAKitState::TellConnectionsItemsChanged() {
    std::vector<std::shared_ptr<KitConnection>> connections;
    {
        MutexLock lock(m_mutex);
        // A connection may close while this loop runs; the copied references keep it valid for
        // NamesChanged.
        connections = m_connections;
    }
    for (const auto& connection : connections) connection->NamesChanged();
}
