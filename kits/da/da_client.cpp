/*
 * Gives a client its connection to the kit and hands nearly all calls on to it. The connection is
 * made in the constructor and may be null when the kit refuses it, so each use tests the pointer
 * first. Address space queries are the exception: they read the kit's shared address space
 * directly, without passing through the connection's threads.
 */
#include "kits/da/da_client.h"

#include "kits/da/da_connection.h"
#include "kits/da/da_kit_state.h"

DAClient::DAClient() : m_connection(DAConnection::Connect(DAKitState::Instance())) {}

// Closes explicitly, because releasing this reference does not end the connection while another
// holder keeps one. False means that the client itself is leaving, so the shutdown sink is not
// called.
DAClient::~DAClient() {
    if (m_connection) m_connection->Close(false);
}

// Both tests are needed: the pointer is null when the kit refused the client, and the flag is
// cleared when the connection closes later.
bool DAClient::IsConnected() const {
    return m_connection && m_connection->IsConnected();
}

// A disconnected client gets an empty list, the same answer as for a filter that matches nothing;
// IsConnected tells them apart.
std::vector<std::u16string> DAClient::BrowseItemIDs(std::u16string_view filter) const {
    if (!IsConnected()) return {};
    return DAKitState::Instance().AddressSpace().Browse(filter);
}

bool DAClient::IsItemDefined(std::u16string_view itemID) const {
    return IsConnected() && DAKitState::Instance().AddressSpace().Contains(itemID);
}

// Answers without a connection too, since the counter belongs to the kit.
std::uint64_t DAClient::AddressSpaceGeneration() const {
    return DAKitState::Instance().AddressSpace().Generation();
}

// Without a connection the sink is dropped silently, as no notice could ever reach it.
void DAClient::SetAddressSpaceSink(DAAddressSpaceSink sink) {
    if (m_connection) m_connection->SetAddressSpaceSink(std::move(sink));
}

void DAClient::SetShutdownSink(DAShutdownSink sink) {
    if (m_connection) m_connection->SetShutdownSink(std::move(sink));
}

// Contains the return itself, so it has to be the last statement of a method. The arguments are
// evaluated only when there is a connection; otherwise the outputs stay as they were.
#define DA_FORWARD(call) return m_connection ? m_connection->call : RPC_E_DISCONNECTED

HRESULT DAClient::GetStatus(DAServerStatus* status) {
    DA_FORWARD(GetStatus(status));
}

HRESULT DAClient::GetVendorInfo(std::u16string* vendor) {
    DA_FORWARD(GetVendorInfo(vendor));
}

HRESULT DAClient::QueryAvailableProperties(const std::u16string& itemID,
                                           std::vector<DAPropertyInfo>* properties) {
    DA_FORWARD(QueryAvailableProperties(itemID, properties));
}

HRESULT DAClient::GetItemProperties(const std::u16string& itemID, const std::vector<DWORD>& ids,
                                    std::vector<CComVariant>* values, std::vector<HRESULT>* errors) {
    DA_FORWARD(GetItemProperties(itemID, ids, values, errors));
}

HRESULT DAClient::LookupItemIDs(const std::u16string& itemID, const std::vector<DWORD>& ids,
                                std::vector<std::u16string>* itemIDs, std::vector<HRESULT>* errors) {
    DA_FORWARD(LookupItemIDs(itemID, ids, itemIDs, errors));
}

HRESULT DAClient::AddGroup(std::u16string_view name, DWORD requestedRate, bool active, DWORD* hGroup,
                           DWORD* revisedRate) {
    DA_FORWARD(AddGroup(name, requestedRate, active, hGroup, revisedRate));
}

HRESULT DAClient::SetGroupRate(DWORD hGroup, DWORD requestedRate, DWORD* revisedRate) {
    DA_FORWARD(SetGroupRate(hGroup, requestedRate, revisedRate));
}

HRESULT DAClient::SetGroupActive(DWORD hGroup, bool active) {
    DA_FORWARD(SetGroupActive(hGroup, active));
}

HRESULT DAClient::SetGroupName(DWORD hGroup, std::u16string_view name) {
    DA_FORWARD(SetGroupName(hGroup, name));
}

HRESULT DAClient::GetGroupState(DWORD hGroup, DAGroupState* state) {
    DA_FORWARD(GetGroupState(hGroup, state));
}

HRESULT DAClient::RemoveGroup(DWORD hGroup) {
    DA_FORWARD(RemoveGroup(hGroup));
}

// The sink is moved only on the connected branch.
HRESULT DAClient::SetDataChangeSink(DWORD hGroup, DADataChangeSink sink) {
    DA_FORWARD(SetDataChangeSink(hGroup, std::move(sink)));
}

HRESULT DAClient::Refresh(DWORD hGroup) {
    DA_FORWARD(Refresh(hGroup));
}

HRESULT DAClient::AddItems(DWORD hGroup, const std::vector<DAItemDef>& items,
                           std::vector<DAItemResult>* results) {
    DA_FORWARD(AddItems(hGroup, items, results));
}

HRESULT DAClient::ValidateItems(DWORD hGroup, const std::vector<DAItemDef>& items,
                                std::vector<HRESULT>* errors) {
    DA_FORWARD(ValidateItems(hGroup, items, errors));
}

HRESULT DAClient::RemoveItems(DWORD hGroup, const std::vector<DWORD>& hItems, std::vector<HRESULT>* errors) {
    DA_FORWARD(RemoveItems(hGroup, hItems, errors));
}

HRESULT DAClient::SetItemsActive(DWORD hGroup, const std::vector<DWORD>& hItems, bool active,
                                 std::vector<HRESULT>* errors) {
    DA_FORWARD(SetItemsActive(hGroup, hItems, active, errors));
}

HRESULT DAClient::GetItemAttributes(DWORD hGroup, std::vector<DAItemAttributes>* items) {
    DA_FORWARD(GetItemAttributes(hGroup, items));
}

HRESULT DAClient::Read(DWORD hGroup, const std::vector<DWORD>& hItems, DWORD source,
                       std::vector<DAItemValue>* values) {
    DA_FORWARD(Read(hGroup, hItems, source, values));
}

// Values pair with handles by position; the connection refuses lists of different length with
// E_INVALIDARG.
HRESULT DAClient::Write(DWORD hGroup, const std::vector<DWORD>& hItems,
                        const std::vector<CComVariant>& values, std::vector<HRESULT>* errors) {
    DA_FORWARD(Write(hGroup, hItems, values, errors));
}

#undef DA_FORWARD
