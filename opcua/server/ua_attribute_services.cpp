// Read and Write. The Value of a DA item comes from the kit: the session keeps
// a read group of its own, so an item that no subscription holds is still
// polled, and a first read waits (bounded) for the item's first poll.
#include <algorithm>
#include <thread>
#include <unordered_set>

#include "kits/common/opc_codes.h"
#include "opcua/address_space/ua_da_mapping.h"
#include "opcua/server/ua_database_status.h"
#include "opcua/server/ua_server.h"
#include "opcua/server/ua_server_request.h"
#include "platform/text.h"

namespace opcua {

namespace {

constexpr std::int32_t kServerStateShutdown = 4;
constexpr DWORD kReadGroupDefaultRate = 1000;
// Ids from OPC DA's standard property set, asked of the kit when an attribute of a DA item is
// read.
constexpr DWORD kPropertyAccessRights = 5;
constexpr DWORD kPropertyScanRate = 6;
constexpr DWORD kPropertyDescription = 101;

bool ValidTimestamps(std::int32_t value) {
    return value >= 0 && value <= 3;
}

// Says which attributes exist for which node class, following UA's node model. ReadAttribute and
// Write ask it before they go further with an attribute, and a number that names none ends in
// default as not applicable.
bool AttributeApplies(NodeClass nodeClass, AttributeId attribute) {
    using A = AttributeId;
    switch (attribute) {
        case A::NodeId:
        case A::NodeClass:
        case A::BrowseName:
        case A::DisplayName:
        case A::Description:
        case A::WriteMask:
        case A::UserWriteMask:
            return true;
        case A::IsAbstract:
            return nodeClass == NodeClass::ObjectType || nodeClass == NodeClass::VariableType ||
                   nodeClass == NodeClass::DataType || nodeClass == NodeClass::ReferenceType;
        case A::Symmetric:
        case A::InverseName:
            return nodeClass == NodeClass::ReferenceType;
        case A::EventNotifier:
            return nodeClass == NodeClass::Object || nodeClass == NodeClass::View;
        case A::Value:
        case A::DataType:
        case A::ValueRank:
        case A::ArrayDimensions:
            return nodeClass == NodeClass::Variable || nodeClass == NodeClass::VariableType;
        case A::AccessLevel:
        case A::UserAccessLevel:
        case A::MinimumSamplingInterval:
        case A::Historizing:
            return nodeClass == NodeClass::Variable;
        default:
            return false;
    }
}

DataValue Value(Variant v) {
    return DataValue::OfValue(std::move(v));
}

Variant Text(const LocalizedText& t) {
    return Variant::Of(BuiltinType::LocalizedText, t);
}

// A DA property of one item, or nothing when the kit has none to give.
bool ItemProperty(DAClient* da, const std::u16string& itemId, DWORD property, CComVariant& value) {
    if (!da) return false;
    std::vector<CComVariant> values;
    std::vector<HRESULT> errors;
    HRESULT hr = da->GetItemProperties(itemId, {property}, &values, &errors);
    // S_FALSE counts as success for FAILED, so it needs its own test; the sizes are checked before
    // the first elements are used.
    if (FAILED(hr) || values.size() != 1 || errors.size() != 1 || FAILED(errors[0]) || errors[0] == S_FALSE)
        return false;
    value = values[0];
    return true;
}

// Turns the OPC rights into UA's access bits: 3, readable and writeable, sets both. A VARIANT of
// another type than the two integers counts as 0, no access.
std::uint8_t AccessLevelOf(const CComVariant& rights) {
    LONG r = rights.vt == VT_I4 ? rights.lVal : rights.vt == VT_I2 ? rights.iVal : 0;
    std::uint8_t level = 0;
    if (r & OPC_READABLE) level |= kAccessCurrentRead;
    if (r & OPC_WRITEABLE) level |= kAccessCurrentWrite;
    return level;
}

}  // namespace

Variant UaServer::DiagnosticsValue(StatusPart part) const {
    if (part == StatusPart::DiagnosticsEnabled) return Variant::Boolean(true);
    // A single counter is returned alone; what is neither the flag nor a counter gets the summary
    // structure, filled with the counters in enum order.
    if (IsDiagnosticCount(part)) return Variant::UInt32(Diagnostic(CountOf(part)));
    std::array<std::uint32_t, kDiagnosticCounts> counts{};
    for (std::size_t i = 0; i < kDiagnosticCounts; ++i)
        counts[i] = Diagnostic(static_cast<DiagnosticCount>(i));
    return Variant::Of(BuiltinType::ExtensionObject, EncodeDiagnosticsSummary(counts));
}

Variant UaServer::ServerStatusValue(StatusPart part) const {
    // Works by enum order: parts from DiagnosticsSummary on belong to DiagnosticsValue, so a new
    // status part has to be declared before it.
    if (part >= StatusPart::DiagnosticsSummary) return DiagnosticsValue(part);
    ServerStatus st;
    if (m_shuttingDown) {
        st.state = kServerStateShutdown;
        st.secondsTillShutdown = m_secondsTillShutdown;
        st.shutdownReason = LocalizedText::Of("The server is stopping");
    }
    st.startTime = m_startTime;
    st.currentTime = UaNow();
    st.buildInfo.productUri = kProductUri;
    st.buildInfo.manufacturerName = kManufacturerName;
    st.buildInfo.productName = kProductName;
    st.buildInfo.softwareVersion = kSoftwareVersion;
    st.buildInfo.buildNumber = kBuildNumber;
    st.buildInfo.buildDate = m_startTime;
    auto time = [](DateTime t) { return Variant::Of(BuiltinType::DateTime, std::int64_t{t}); };
    switch (part) {
        case StatusPart::Whole:
            return Variant::Of(BuiltinType::ExtensionObject, EncodeServerStatus(st));
        case StatusPart::StartTime:
            return time(st.startTime);
        case StatusPart::CurrentTime:
            return time(st.currentTime);
        case StatusPart::State:
            return Variant::Int32(st.state);
        case StatusPart::BuildInfo: {
            // BuildInfo is a structure, so it travels as an extension object: its binary encoding
            // becomes the body, and typeId tells the client how to decode it.
            std::vector<std::uint8_t> body;
            Encoder e(body);
            Encode(e, st.buildInfo);
            ExtensionObject x;
            x.typeId = NodeId::Numeric(0, encoding_id::BuildInfo);
            x.encoding = ExtensionObject::Encoding::Binary;
            x.body.assign(body.begin(), body.end());
            return Variant::Of(BuiltinType::ExtensionObject, x);
        }
        case StatusPart::ProductUri:
            return Variant::String(st.buildInfo.productUri);
        case StatusPart::ManufacturerName:
            return Variant::String(st.buildInfo.manufacturerName);
        case StatusPart::ProductName:
            return Variant::String(st.buildInfo.productName);
        case StatusPart::SoftwareVersion:
            return Variant::String(st.buildInfo.softwareVersion);
        case StatusPart::BuildNumber:
            return Variant::String(st.buildInfo.buildNumber);
        case StatusPart::BuildDate:
            return time(st.buildInfo.buildDate);
        case StatusPart::SecondsTillShutdown:
            return Variant::UInt32(st.secondsTillShutdown);
        case StatusPart::ShutdownReason:
            return Text(st.shutdownReason);
        default:
            break;
    }
    return {};
}

// Answers one attribute of one node. The checks go from node to attribute to range and encoding,
// and the first to fail gives the result's status. Read fetches the plain Value of DA items itself
// through ReadDaValues, so for those items this method serves the other attributes, and a Value
// asked for with a range or encoding, which ends in an error.
DataValue UaServer::ReadAttribute(Session& s, const AddressSpace& space, const ReadValueId& item,
                                  TimestampsToReturn timestamps) {
    const Node* node = space.Find(item.nodeId);
    if (!node) return DataValue::OfStatus(status::BadNodeIdUnknown);
    auto attribute = static_cast<AttributeId>(item.attributeId);
    if (!AttributeApplies(node->nodeClass, attribute))
        return DataValue::OfStatus(status::BadAttributeIdInvalid);
    // Ranges and encodings are not supported: a request that names one gets an error, not the full
    // value in its place.
    if (!item.indexRange.empty()) return DataValue::OfStatus(status::BadIndexRangeNoData);
    if (!item.dataEncoding.name.empty()) return DataValue::OfStatus(status::BadDataEncodingInvalid);

    bool daItem = node->source == ValueSource::DaItem;
    DataValue dv;
    switch (attribute) {
        case AttributeId::NodeId:
            dv = Value(Variant::Of(BuiltinType::NodeId, node->nodeId));
            break;
        case AttributeId::NodeClass:
            dv = Value(Variant::Int32(static_cast<std::int32_t>(node->nodeClass)));
            break;
        case AttributeId::BrowseName:
            dv = Value(Variant::Of(BuiltinType::QualifiedName, node->browseName));
            break;
        case AttributeId::DisplayName:
            dv = Value(Text(node->DisplayName()));
            break;
        // The kit's text wins over the node's own; if the property is missing, fails or is no
        // string, the node's description stays.
        case AttributeId::Description: {
            LocalizedText text = node->Details().description;
            CComVariant description;
            if (daItem && ItemProperty(s.da.get(), node->ItemId(), kPropertyDescription, description) &&
                description.vt == VT_BSTR)
                text = LocalizedText::Of(Utf16ToUtf8(description.bstrVal));
            dv = Value(Text(text));
            break;
        }
        case AttributeId::WriteMask:
        case AttributeId::UserWriteMask:
            dv = Value(Variant::UInt32(0));
            break;
        case AttributeId::IsAbstract:
            dv = Value(Variant::Boolean(node->isAbstract));
            break;
        case AttributeId::Symmetric:
            dv = Value(Variant::Boolean(node->symmetric));
            break;
        case AttributeId::InverseName:
            dv = Value(Text(node->Details().inverseName));
            break;
        case AttributeId::EventNotifier:
            dv = Value(Variant::Of(BuiltinType::Byte, std::uint64_t{node->eventNotifier}));
            break;
        case AttributeId::Value:
            if (node->source == ValueSource::ServerStatus) {
                dv = Value(ServerStatusValue(node->statusPart));
            } else if (node->source == ValueSource::DatabaseStatus) {
                // A Null result becomes BadNoData, so the client does not take it for a good
                // value.
                const Variant value = DatabaseStatusValue(*node);
                dv = value.type == BuiltinType::Null ? DataValue::OfStatus(status::BadNoData) : Value(value);
            } else {
                dv = Value(node->Details().value);
            }
            if (timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both) {
                // Status values are worked out during this read, so their source time is now; a
                // value stored in the node gets the server's start time.
                const bool live =
                    node->source == ValueSource::ServerStatus || node->source == ValueSource::DatabaseStatus;
                dv.hasSourceTimestamp = true;
                dv.sourceTimestamp = live ? UaNow() : m_startTime;
            }
            break;
        case AttributeId::DataType:
            dv = Value(Variant::Of(BuiltinType::NodeId, node->dataType));
            break;
        case AttributeId::ValueRank:
            dv = Value(Variant::Int32(node->valueRank));
            break;
        case AttributeId::ArrayDimensions:
            // In UA a dimension of 0 means that its length is not fixed. Nodes with a rank below 1
            // give an empty array.
            dv = node->valueRank >= 1 ? Value(Variant::Array(BuiltinType::UInt32, {std::uint64_t{0}}))
                                      : Value(Variant::Array(BuiltinType::UInt32, {}));
            break;
        case AttributeId::AccessLevel:
        case AttributeId::UserAccessLevel: {
            std::uint8_t level = node->accessLevel;
            CComVariant rights;
            // The kit's rights replace the node's level when it has them. The history bit is added
            // after that, since AccessLevelOf knows only read and write and would drop it: rights
            // of 1 on a historizing node give current read plus history read.
            if (daItem && ItemProperty(s.da.get(), node->ItemId(), kPropertyAccessRights, rights))
                level = AccessLevelOf(rights);
            if (node->historizing) level |= kAccessHistoryRead;
            dv = Value(Variant::Of(BuiltinType::Byte, std::uint64_t{level}));
            break;
        }
        case AttributeId::MinimumSamplingInterval: {
            double interval = node->minimumSamplingInterval;
            CComVariant rate;
            if (daItem && ItemProperty(s.da.get(), node->ItemId(), kPropertyScanRate, rate) &&
                rate.vt == VT_R4)
                interval = rate.fltVal;
            dv = Value(Variant::Double(interval));
            break;
        }
        case AttributeId::Historizing:
            dv = Value(Variant::Boolean(node->historizing));
            break;
        default:
            return DataValue::OfStatus(status::BadAttributeIdInvalid);
    }
    if (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both) {
        dv.hasServerTimestamp = true;
        dv.serverTimestamp = UaNow();
    }
    return dv;
}

// Reads DA items through the session's own group and returns one result for each id, in the same
// order, duplicates included. Items not yet in the group are added, the handles are read from the
// cache, and the read repeats until the new items have been polled or the deadline passes.
// readItems remembers the handles, so later calls need not add them again.
std::vector<DAItemValue> UaServer::ReadDaValues(Session& s, const std::vector<std::u16string>& itemIds,
                                                Clock::time_point deadline) {
    std::vector<DAItemValue> out(itemIds.size());
    // Every slot starts as failed, so an early return or an answer the kit leaves out shows as an
    // error and not as an empty good value. Read indexes the result by slot and needs its full
    // length.
    for (DAItemValue& v : out) v.error = E_FAIL;
    if (!s.da) return out;
    // 0 means no group yet. It is made on the first read and kept; after a failure it stays 0 and
    // the next read tries again.
    if (s.readGroup == 0) {
        // A database polls at the fastest rate of the groups that hold its
        // items: the read group slows no subscription, and speeds up no
        // database whose items are only read.
        DWORD hGroup = 0, revised = 0;
        if (FAILED(s.da->AddGroup(u"", kReadGroupDefaultRate, true, &hGroup, &revised))) return out;
        s.readGroup = hGroup;
    }

    auto now = Clock::now();
    std::vector<DAItemDef> toAdd;
    std::vector<std::size_t> addIndex;
    // An id asked for twice in one request is added once: insert reports false the second time,
    // and both slots later find the same handle in readItems.
    std::unordered_set<std::u16string> adding;
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        auto it = s.readItems.find(itemIds[i]);
        if (it != s.readItems.end()) {
            // Each use restarts the linger time that ExpireReadItems measures.
            it->second.lastUsed = now;
        } else if (adding.insert(itemIds[i]).second) {
            DAItemDef def;
            def.itemID = itemIds[i];
            toAdd.push_back(def);
            addIndex.push_back(i);
        }
    }
    std::unordered_map<std::u16string, HRESULT> addErrors;
    std::unordered_set<DWORD> fresh;
    if (!toAdd.empty()) {
        std::vector<DAItemResult> results;
        s.da->AddItems(s.readGroup, toAdd, &results);
        for (std::size_t k = 0; k < toAdd.size(); ++k) {
            HRESULT error = k < results.size() ? results[k].error : E_FAIL;
            if (SUCCEEDED(error)) {
                s.readItems[toAdd[k].itemID] = ReadItem{results[k].hItem, now};
                // Only these are waited for below. An item added by an earlier call is returned as
                // it is, even if still uncertain.
                fresh.insert(results[k].hItem);
            } else {
                addErrors[toAdd[k].itemID] = error;
            }
        }
    }

    std::vector<DWORD> handles;
    std::vector<std::size_t> handleIndex;
    // handles has no gaps, so handleIndex records which slot each handle answers. With the middle
    // one of three new ids refused, handles has 2 entries and handleIndex is {0, 2}; slot 1 gets
    // its add error.
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        auto it = s.readItems.find(itemIds[i]);
        if (it == s.readItems.end()) {
            auto e = addErrors.find(itemIds[i]);
            out[i].error = e == addErrors.end() ? E_FAIL : e->second;
            continue;
        }
        handles.push_back(it->second.hItem);
        handleIndex.push_back(i);
    }
    if (handles.empty()) return out;

    // Items just added hold no polled value yet (quality uncertain until the
    // first poll); wait for it within the deadline.
    std::vector<DAItemValue> values;
    for (;;) {
        // The read comes before the deadline test, so one is made even if the deadline has gone
        // by. The last sleep can end some 20 ms past it.
        values.clear();
        s.da->Read(s.readGroup, handles, OPC_DS_CACHE, &values);
        bool waiting = false;
        // Only an uncertain quality keeps the loop going; a new item that turned good, bad or
        // failed needs no more waiting. One that stays uncertain holds up the whole batch until
        // the deadline.
        for (std::size_t k = 0; k < values.size() && k < handles.size(); ++k)
            if (fresh.count(handles[k]) && SUCCEEDED(values[k].error) &&
                (values[k].quality & OPC_QUALITY_MASK) == OPC_QUALITY_UNCERTAIN)
                waiting = true;
        if (!waiting || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::size_t k = 0; k < values.size() && k < handleIndex.size(); ++k) out[handleIndex[k]] = values[k];
    return out;
}

// Takes out of the read group the items that no read has used for longer than readItemLinger, so
// that old reads do not keep them polled. The group itself stays, and a later read of such an item
// adds it again and waits for its first poll.
void UaServer::ExpireReadItems(Session& s) {
    if (!s.da || s.readItems.empty()) return;
    auto now = Clock::now();
    std::vector<DWORD> stale;
    for (auto it = s.readItems.begin(); it != s.readItems.end();) {
        if (now - it->second.lastUsed > m_config.readItemLinger) {
            stale.push_back(it->second.hItem);
            it = s.readItems.erase(it);
        } else {
            ++it;
        }
    }
    if (!stale.empty()) {
        std::vector<HRESULT> errors;
        s.da->RemoveItems(s.readGroup, stale, &errors);
    }
}

// Serves a batch in two passes: the first gathers the plain DA values so that ReadDaValues fetches
// them with one shared wait, the second builds the results in request order. The tests up front
// refuse the whole request; later errors touch only their own node.
void UaServer::Read(Request& r, Session& s) {
    ReadRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    // Written as a negation so that NaN is refused along with negative ages.
    if (!(request.maxAge >= 0)) return SendFault(r, status::BadMaxAgeInvalid);
    if (!ValidTimestamps(request.timestampsToReturn))
        return SendFault(r, status::BadTimestampsToReturnInvalid);
    if (request.nodesToRead.empty()) return SendFault(r, status::BadNothingToDo);
    if (request.nodesToRead.size() > kMaxNodesPerRead) return SendFault(r, status::BadTooManyOperations);
    auto timestamps = static_cast<TimestampsToReturn>(request.timestampsToReturn);
    auto space = Space();

    // The DA values of the request, fetched together.
    std::vector<std::u16string> daIds;
    // -1 marks a node for ReadAttribute, other numbers index daIds and daValues. Reading a DA
    // value, a DisplayName and another DA value gives {0, -1, 1}.
    std::vector<int> daSlot(request.nodesToRead.size(), -1);
    for (std::size_t i = 0; i < request.nodesToRead.size(); ++i) {
        const ReadValueId& item = request.nodesToRead[i];
        const Node* node = space->Find(item.nodeId);
        if (node && node->source == ValueSource::DaItem &&
            item.attributeId == static_cast<std::uint32_t>(AttributeId::Value) && item.indexRange.empty() &&
            item.dataEncoding.name.empty()) {
            daSlot[i] = static_cast<int>(daIds.size());
            daIds.push_back(node->ItemId());
        }
    }
    std::vector<DAItemValue> daValues;
    if (!daIds.empty()) {
        auto wait = m_config.firstValueWait;
        // A hint of 0 sets no limit. Otherwise at most three quarters of the client's timeout goes
        // into waiting, 3000 ms of 4000, leaving the rest for the reply to arrive in time.
        if (r.header.timeoutHint != 0)
            wait = std::min(wait, std::chrono::milliseconds(r.header.timeoutHint * 3 / 4));
        daValues = ReadDaValues(s, daIds, Clock::now() + wait);
    }

    ReadResponse response;
    response.results.reserve(request.nodesToRead.size());
    DateTime now = UaNow();
    for (std::size_t i = 0; i < request.nodesToRead.size(); ++i) {
        if (daSlot[i] < 0) {
            response.results.push_back(ReadAttribute(s, *space, request.nodesToRead[i], timestamps));
            continue;
        }
        const DAItemValue& v = daValues[static_cast<std::size_t>(daSlot[i])];
        if (FAILED(v.error)) {
            response.results.push_back(DataValue::OfStatus(HResultToStatusCode(v.error)));
            continue;
        }
        response.results.push_back(DaValueToDataValue(v.value, v.quality, v.timeStamp, timestamps, now));
    }
    Send(r, encoding_id::ReadResponse, response);
}

// Answers one status per node in request order and changes nothing. The checks run from the node
// to the attribute, so a client learns of a wrong id before it is told that writing is refused.
void UaServer::Write(Request& r, Session&) {
    WriteRequest request;
    Decode(r.body, request);
    ORVET_UA_REQUIRE_DECODED(r);
    if (request.nodesToWrite.empty()) return SendFault(r, status::BadNothingToDo);
    if (request.nodesToWrite.size() > kMaxNodesPerWrite) return SendFault(r, status::BadTooManyOperations);
    auto space = Space();
    StatusListResponse response;
    for (const WriteValue& w : request.nodesToWrite) {
        const Node* node = space->Find(w.nodeId);
        if (!node) {
            response.results.push_back(status::BadNodeIdUnknown);
        } else if (!AttributeApplies(node->nodeClass, static_cast<AttributeId>(w.attributeId))) {
            response.results.push_back(status::BadAttributeIdInvalid);
        } else {
            // No item is writable (the DA items are read-only, as WriteTag refuses
            // every write), and no attribute of the standard nodes either.
            response.results.push_back(status::BadNotWritable);
        }
    }
    Send(r, encoding_id::WriteResponse, response);
}

}  // namespace opcua
