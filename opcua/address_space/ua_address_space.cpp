/*
 * Turns a flat list of item IDs into a tree of nodes joined by references, and answers lookups on
 * it. Build adds the standard nodes first, then folders and variables for the items, then the
 * history and diagnostics nodes. Nodes live in a deque and are found through an index that points
 * into them. References are written only to nodes already added, so a node has to be added before
 * it is linked.
 */
#include "opcua/address_space/ua_address_space.h"

#include <unordered_set>

#include "platform/text.h"

namespace opcua {

namespace {

Node MakeFolder(NodeId nodeId, const std::string& name) {
    Node n;
    n.nodeId = std::move(nodeId);
    n.nodeClass = NodeClass::Object;
    n.browseName = QualifiedName{kItemNamespace, name};
    n.typeDefinition = Ns0(id::FolderType);
    return n;
}

}  // namespace

NodeDetails& Node::Details() {
    if (!m_details) m_details = std::make_unique<NodeDetails>();
    return *m_details;
}

// Reading a node without details yields one shared empty object and allocates nothing, unlike the
// non-const overload.
const NodeDetails& Node::Details() const {
    static const NodeDetails kNone;
    return m_details ? *m_details : kNone;
}

std::u16string Node::ItemId() const {
    return Utf8ToUtf16(nodeId.text);
}

// A node whose id is already present is left unchanged: the new one is dropped and the earlier one
// is returned.
Node& AddressSpace::Add(Node node) {
    if (Node* existing = FindNode(node.nodeId)) return *existing;
    Node& stored = m_storage.emplace_back(std::move(node));
    if (!stored.typeDefinition.IsNull())
        stored.references.push_back({id::HasTypeDefinition, true, stored.typeDefinition});
    // The key points at the id inside the stored node, not at the argument's, which dies on
    // return. Changing a node's id after this would break its lookup.
    m_nodes.emplace(IdOf{&stored.nodeId}, &stored);
    return stored;
}

Node* AddressSpace::FindNode(const NodeId& id) {
    auto found = m_nodes.find(id);
    return found == m_nodes.end() ? nullptr : found->second;
}

// Writes the forward side on the source and the inverse side on the target. An end that has no
// node is skipped silently, and repeated calls add repeated references.
void AddressSpace::AddReference(const NodeId& source, const NodeId& referenceType, const NodeId& target) {
    // Keeps the number alone, so the reference type must belong to namespace 0.
    const std::uint32_t type = referenceType.numeric;
    if (Node* from = FindNode(source)) from->references.push_back({type, true, target});
    if (Node* to = FindNode(target)) to->references.push_back({type, false, source});
}

void AddressSpace::AddForwardReference(const NodeId& source, const NodeId& referenceType,
                                       const NodeId& target) {
    if (Node* from = FindNode(source)) from->references.push_back({referenceType.numeric, true, target});
}

const Node* AddressSpace::Find(const NodeId& id) const {
    auto found = m_nodes.find(id);
    return found == m_nodes.end() ? nullptr : found->second;
}

// A type counts as its own subtype, even when it has no node here. The walk gives up with false
// after 32 nodes, which also ends it should the links form a loop.
bool AddressSpace::IsReferenceSubtype(const NodeId& type, const NodeId& base) const {
    NodeId current = type;
    // Walk up HasSubtype (inverse) links; the hierarchy is a tree of a few dozen nodes.
    for (int steps = 0; steps < 32; ++steps) {
        if (current == base) return true;
        const Node* node = Find(current);
        if (!node) return false;
        const NodeId* parent = nullptr;
        for (const Reference& r : node->references)
            if (!r.isForward && r.referenceType == id::HasSubtype) parent = &r.target;
        // The top of the hierarchy was reached without meeting base.
        if (!parent) return false;
        current = *parent;
    }
    return false;
}

// For example, "A.B.C.D.E" gives database "A", point "B", parameter "C" and rest "D.E": dots after
// the third stay in the rest. On false, parts is left untouched.
bool SplitItemId(const std::u16string& itemId, ItemIdParts& parts) {
    std::size_t first = itemId.find(u'.');
    if (first == std::u16string::npos) return false;
    std::size_t second = itemId.find(u'.', first + 1);
    if (second == std::u16string::npos) return false;
    std::size_t third = itemId.find(u'.', second + 1);
    if (third == std::u16string::npos) return false;
    parts.database = itemId.substr(0, first);
    parts.point = itemId.substr(first + 1, second - first - 1);
    parts.parameter = itemId.substr(second + 1, third - second - 1);
    parts.rest = itemId.substr(third + 1);
    return true;
}

// Scans in order of insertion and returns the first match; nullopt means the node stands for no
// known aggregate.
std::optional<std::uint32_t> AddressSpace::HistoryAggregate(const NodeId& aggregate) const {
    for (const auto& [node, hdaId] : m_aggregates)
        if (node == aggregate) return hdaId;
    return std::nullopt;
}

// With a standard node given, two ids lead to one aggregate: node 105 with hdaId 5 and standard
// 2352 makes both lookups return 5.
void AddressSpace::AddHistoryAggregate(const NodeId& node, std::uint32_t hdaId,
                                       std::optional<NodeId> standard) {
    m_aggregates.emplace_back(node, hdaId);
    if (standard) m_aggregates.emplace_back(*standard, hdaId);
}

std::shared_ptr<const AddressSpace> AddressSpace::Build(const std::vector<std::u16string>& itemIds,
                                                        std::uint64_t generation,
                                                        const MonitoredItemLimits& monitoredItems,
                                                        const HistoryCatalog* history,
                                                        const std::vector<std::u16string>& databases) {
    auto space = std::make_shared<AddressSpace>();
    space->m_generation = generation;
    // Without a catalog the history generation is 0.
    space->m_historyGeneration = history ? history->generation : 0;
    AddStandardNodes(*space, monitoredItems);
    std::vector<NodeId> historizing;

    const NodeId objects = Ns0(id::ObjectsFolder);
    std::unordered_set<std::u16string> seen;
    for (const std::u16string& itemId : itemIds) {
        // Empty IDs and repeats are dropped, so the first occurrence decides a node's place.
        if (itemId.empty() || !seen.insert(itemId).second) continue;
        std::string idUtf8 = Utf16ToUtf8(itemId);
        // An ID with fewer than three dots stays directly under Objects, with its whole text as
        // its name.
        NodeId parent = objects;
        std::string name = idUtf8;
        ItemIdParts parts;
        if (SplitItemId(itemId, parts)) {
            std::string db = Utf16ToUtf8(parts.database);
            std::string point = Utf16ToUtf8(parts.point);
            NodeId dbFolder = NodeId::String(kItemNamespace, db);
            // The database is part of the folder's id, so points of the same name in two databases
            // stay apart.
            NodeId pointFolder = NodeId::String(kItemNamespace, db + "." + point);
            if (!space->Find(dbFolder)) {
                space->Add(MakeFolder(dbFolder, db));
                space->AddReference(objects, Ns0(id::Organizes), dbFolder);
            }
            if (!space->Find(pointFolder)) {
                space->Add(MakeFolder(pointFolder, point));
                space->AddReference(dbFolder, Ns0(id::Organizes), pointFolder);
            }
            parent = pointFolder;
            name = Utf16ToUtf8(parts.parameter);
            // "DB.P.T.VAL" is shown as "T", but "DB.P.T.HI" as "T.HI". The node id keeps the full
            // text either way.
            if (parts.rest != u"VAL") name += "." + Utf16ToUtf8(parts.rest);
        }
        NodeId nodeId = NodeId::String(kItemNamespace, idUtf8);
        // Folders and items share one namespace of string ids: after "A.B.C.VAL" has made the
        // folder "A.B", an item named "A.B" gets no variable and is not counted.
        if (space->Find(nodeId)) continue;  // a folder of the same text
        Node v;
        v.nodeId = nodeId;
        v.nodeClass = NodeClass::Variable;
        v.browseName = QualifiedName{kItemNamespace, name};
        v.typeDefinition = Ns0(id::BaseDataVariableType);
        v.source = ValueSource::DaItem;
        v.dataType = Ns0(static_cast<std::uint32_t>(BuiltinType::Double));
        v.accessLevel = kAccessCurrentRead;
        // Its type, its parent and its history configuration: no regrowth, in
        // a node a catalogue tag has.
        v.references.reserve(3);
        // The catalog is matched by the exact UTF-16 item ID, not by the shortened name.
        if (history && history->items.count(itemId)) {
            v.historizing = true;
            v.accessLevel |= kAccessHistoryRead;
            historizing.push_back(nodeId);
        }
        space->Add(std::move(v));
        // The variable must already be in the space here, or neither its inverse reference would
        // be written nor the parent's link lead to a node. nodeId is a separate copy, so it is
        // still valid after the move of v.
        space->AddReference(parent, Ns0(id::HasComponent), nodeId);
        ++space->m_itemCount;
    }
    // Called even with a null catalog; the flag tells whether any variable will point at the
    // shared configuration.
    AddHistoryNodes(*space, history, !historizing.empty());
    const NodeId configuration = NodeId::Numeric(kItemNamespace, history_node::Configuration);
    // Every variable shares the one configuration: its inverse side would
    // list the whole catalogue.
    for (const NodeId& variable : historizing)
        space->AddForwardReference(variable, Ns0(id::HasHistoricalConfiguration), configuration);
    AddDatabaseDiagnosticsNodes(*space, databases);
    return space;
}

}  // namespace opcua
