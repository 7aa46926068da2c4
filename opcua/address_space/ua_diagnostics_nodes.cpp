// The server's diagnostics of its databases: Objects/Diagnostics/Databases/<name>
// with the connection state, the last successful poll, the pass duration and
// the overrun count of each, read from the DA side when a client reads them.
#include <array>

#include "opcua/address_space/ua_address_space.h"
#include "platform/text.h"

namespace opcua {

namespace {

// The id is the path below Objects as text: for a database named Plant the pass duration is at
// Diagnostics/Databases/Plant/PassDuration.
NodeId DiagnosticsId(const std::string& path) {
    return NodeId::String(kDiagnosticsNamespace, path);
}

// Moves the node into the space first and then links it from its parent. The caller's nodeId stays
// usable after the move because n holds a copy.
void AddObject(AddressSpace& space, const NodeId& nodeId, const std::string& name, std::uint32_t type,
               const NodeId& parent, std::uint32_t reference) {
    Node n;
    n.nodeId = nodeId;
    n.nodeClass = NodeClass::Object;
    n.browseName = QualifiedName{kDiagnosticsNamespace, name};
    n.typeDefinition = Ns0(type);
    space.Add(std::move(n));
    space.AddReference(parent, Ns0(reference), nodeId);
}

// One variable under a database. The name serves both as browse name and as last step of the node
// id, so changing it changes the id clients use.
struct PartNode {
    DatabasePart part;
    const char* name;
    std::uint32_t dataType;
    const char* description;
};

constexpr std::array<PartNode, 4> kParts = {{
    {DatabasePart::ConnectionState, "ConnectionState", static_cast<std::uint32_t>(BuiltinType::String),
     "Connected, Down (the last connection or query failed) or NotPolled (no client keeps an item active)"},
    {DatabasePart::LastSuccessfulPoll, "LastSuccessfulPoll", id::UtcTime,
     "End of the last polling pass that read every active channel"},
    {DatabasePart::PassDuration, "PassDuration", id::Duration,
     "Milliseconds the last whole polling pass took"},
    {DatabasePart::OverrunCount, "OverrunCount", static_cast<std::uint32_t>(BuiltinType::UInt32),
     "Polling passes that took their whole period or longer"},
}};

}  // namespace

void AddDatabaseDiagnosticsNodes(AddressSpace& space, const std::vector<std::u16string>& databases) {
    const NodeId diagnostics = DiagnosticsId("Diagnostics");
    const NodeId folder = DiagnosticsId("Diagnostics/Databases");
    // Parents are added before their children, so that a reference starts at a node already there.
    // The Objects folder itself comes from AddStandardNodes, which has to run first.
    AddObject(space, diagnostics, "Diagnostics", id::FolderType, Ns0(id::ObjectsFolder), id::Organizes);
    AddObject(space, folder, "Databases", id::FolderType, diagnostics, id::Organizes);
    for (const std::u16string& database : databases) {
        const std::string name = Utf16ToUtf8(database);
        const std::string path = "Diagnostics/Databases/" + name;
        const NodeId object = DiagnosticsId(path);
        // A name listed twice, or one whose UTF-8 form equals an earlier one, is skipped together
        // with its variables, so the first entry keeps the ids.
        if (space.Find(object) != nullptr) continue;
        AddObject(space, object, name, id::BaseObjectType, folder, id::Organizes);
        for (const PartNode& part : kParts) {
            Node v;
            v.nodeId = DiagnosticsId(path + "/" + part.name);
            v.nodeClass = NodeClass::Variable;
            v.browseName = QualifiedName{kDiagnosticsNamespace, part.name};
            v.Details().description = LocalizedText::Of(part.description);
            v.typeDefinition = Ns0(id::BaseDataVariableType);
            // No value is stored here: source, database and part tell a later read which figure to
            // fetch.
            v.source = ValueSource::DatabaseStatus;
            v.Details().database = database;
            v.Details().databasePart = part.part;
            v.dataType = Ns0(part.dataType);
            v.accessLevel = kAccessCurrentRead;
            v.minimumSamplingInterval = 1000;
            // The id is copied out first because v must not be relied on after the move.
            const NodeId id = v.nodeId;
            space.Add(std::move(v));
            space.AddReference(object, Ns0(id::HasComponent), id);
        }
    }
}

}  // namespace opcua
