/*
 * Gives in-process code its client view of the HDA kit. The constructor asks for a connection and
 * the destructor closes it; reads and sinks go through that connection, while names, handles and
 * catalogues come straight from the kit's shared state. The connection pointer may be null, and
 * calls that need it then answer as disconnected or do nothing.
 */
#include "kits/hda/hda_client.h"

#include "kits/hda/hda_connection.h"
#include "kits/hda/hda_kit_state.h"

HDAClient::HDAClient() : m_connection(HDAConnection::Connect(HDAKitState::Instance())) {}

HDAClient::~HDAClient() {
    if (m_connection) m_connection->Close(false);
}

bool HDAClient::IsConnected() const {
    // False both when no connection was obtained and when the one held is no longer connected.
    return m_connection && m_connection->IsConnected();
}

std::vector<std::u16string> HDAClient::BrowseItems(std::u16string_view filter) const {
    // A disconnected client gets the same empty list as a filter that matches nothing; IsConnected
    // tells the two apart.
    if (!IsConnected()) return {};
    return HDAKitState::Instance().BrowseItems(filter);
}

std::vector<HDAItemHandle> HDAClient::GetItemHandles(const std::vector<std::u16string>& names) const {
    // Keeps one entry per name so that callers can match results by index: three names give three
    // entries, each with handle 0 and the disconnect error.
    if (!IsConnected()) return std::vector<HDAItemHandle>(names.size(), HDAItemHandle{0, RPC_E_DISCONNECTED});
    return HDAKitState::Instance().ItemHandles(names);
}

std::vector<HDAAttributeInfo> HDAClient::Attributes() const {
    // Asks the kit state without testing the connection, as do the aggregates, qualifier, vendor
    // and generation queries below, so a disconnected client can still call them.
    return HDAKitState::Instance().Attributes();
}

std::vector<HDAAggregateInfo> HDAClient::Aggregates() const {
    return HDAKitState::Instance().Aggregates();
}

DWORD HDAClient::Qualifier() const {
    return HDAKitState::Instance().Qualifier();
}

std::u16string HDAClient::VendorInfo() const {
    return HDAKitState::Instance().Vendor();
}

std::uint64_t HDAClient::ItemsGeneration() const {
    return HDAKitState::Instance().ItemsGeneration();
}

void HDAClient::SetItemsChangedSink(HDAItemsChangedSink sink) {
    // Without a connection the sink is simply dropped; it is not kept for later.
    if (m_connection) m_connection->SetItemsChangedSink(std::move(sink));
}

void HDAClient::SetShutdownSink(HDAShutdownSink sink) {
    if (m_connection) m_connection->SetShutdownSink(std::move(sink));
}

HRESULT HDAClient::ReadRaw(DWORD hItem, const std::optional<FILETIME>& start,
                           const std::optional<FILETIME>& end, DWORD maxValues, bool bounds,
                           HDARawResult* result) {
    // Only a null pointer is answered here, and the result is then left untouched. A connection
    // that exists but has been closed gives its own answer, and the same holds for the other
    // reads.
    return m_connection ? m_connection->ReadRaw(hItem, start, end, maxValues, bounds, result)
                        : RPC_E_DISCONNECTED;
}

HRESULT HDAClient::ReadAtTime(DWORD hItem, const std::vector<FILETIME>& times,
                              std::vector<HDAValue>* values) {
    return m_connection ? m_connection->ReadAtTime(hItem, times, values) : RPC_E_DISCONNECTED;
}

HRESULT HDAClient::ReadAttribute(DWORD hItem, DWORD attrId, CComVariant* value) {
    return m_connection ? m_connection->ReadAttribute(hItem, attrId, value) : RPC_E_DISCONNECTED;
}

HRESULT HDAClient::ReadProcessed(DWORD hItem, DWORD aggregateId, FILETIME start, FILETIME end,
                                 std::uint64_t intervalTicks, std::vector<HDAValue>* values) {
    return m_connection ? m_connection->ReadProcessed(hItem, aggregateId, start, end, intervalTicks, values)
                        : RPC_E_DISCONNECTED;
}
