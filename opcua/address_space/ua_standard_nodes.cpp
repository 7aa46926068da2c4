// The standard part of the address space: what a generic client browses and
// reads before it looks at the items.
#include <initializer_list>

#include "opcua/address_space/ua_address_space.h"
#include "opcua/encoding/ua_limits.h"
#include "platform/text.h"

namespace opcua {

namespace {

// Turns one call per node into a filled Node, its Add and the reference from its parent. The
// overloads taking plain numbers build nodes of namespace 0 and end in Place; those taking a
// NodeId serve other namespaces and add the node themselves. Among the numbers, 0 stands for no
// parent. The builder keeps no list of what it made, so two builders can work on the same space
// one after the other.
class StandardBuilder {
public:
    explicit StandardBuilder(AddressSpace& space) : m_space(space) {}

    // The reference runs from parent to the new node, and type is only recorded as an id, so the
    // type's own node may be added later.
    void Object(std::uint32_t nodeId, const char* name, std::uint32_t type, std::uint32_t parent,
                std::uint32_t reference) {
        Node n = Base(nodeId, NodeClass::Object, name);
        n.typeDefinition = Ns0(type);
        Place(std::move(n), parent, reference);
    }
    // A reference type always hangs under its parent by HasSubtype, which is how a client that
    // asks for a type and its subtypes finds the narrower ones.
    void ReferenceType(std::uint32_t nodeId, const char* name, std::uint32_t parent, bool isAbstract,
                       bool symmetric, const char* inverse) {
        Node n = Base(nodeId, NodeClass::ReferenceType, name);
        n.isAbstract = isAbstract;
        n.symmetric = symmetric;
        // A null inverse leaves the inverse name unset, as a symmetric type reads the same in both
        // directions.
        if (inverse) n.Details().inverseName = LocalizedText::Of(inverse);
        Place(std::move(n), parent, id::HasSubtype);
    }
    // Serves the object, variable and data types and the root of the reference types. With parent
    // 0 no reference is made, so the caller has to link such a root to its folder itself;
    // otherwise nothing would lead a browsing client to it.
    void Type(std::uint32_t nodeId, NodeClass nodeClass, const char* name, std::uint32_t parent,
              bool isAbstract = false) {
        Node n = Base(nodeId, nodeClass, name);
        n.isAbstract = isAbstract;
        // Among the types only a variable type has a data type attribute. BaseDataType is the root
        // of the data types, so the variable type puts no restriction on its variables.
        if (nodeClass == NodeClass::VariableType) n.dataType = Ns0(id::BaseDataType);
        Place(std::move(n), parent, parent == 0 ? 0 : id::HasSubtype);
    }
    // A property keeps its value in the node, unlike a status variable. The value is fixed when
    // the node is built, so a later change of the setting behind it does not show here.
    void Property(std::uint32_t nodeId, const char* name, std::uint32_t parent, Variant value,
                  std::uint32_t dataType) {
        Node n = Variable(nodeId, name, id::PropertyType, dataType);
        // Rank 1 means a one-dimensional array and -1 a scalar. It has to be read before the next
        // line moves the value away.
        n.valueRank = value.isArray ? 1 : -1;
        n.Details().value = std::move(value);
        Place(std::move(n), parent, id::HasProperty);
    }
    // Makes a variable without a stored value: source and part say which piece of the server
    // status a read has to deliver. The declared data type must therefore agree with what is
    // delivered for that part.
    void StatusVariable(std::uint32_t nodeId, const char* name, std::uint32_t parent, StatusPart part,
                        std::uint32_t type, std::uint32_t dataType) {
        Node n = Variable(nodeId, name, type, dataType);
        n.source = ValueSource::ServerStatus;
        n.statusPart = part;
        // In milliseconds: clients are told that sampling faster than once a second brings
        // nothing.
        n.minimumSamplingInterval = 1000;
        Place(std::move(n), parent, id::HasComponent);
    }
    // Adds references only. The children are nodes made before with parent 0, which this links to
    // the folder that shows them.
    void Organize(std::uint32_t parent, std::initializer_list<std::uint32_t> children) {
        for (std::uint32_t child : children)
            m_space.AddReference(Ns0(parent), Ns0(id::Organizes), Ns0(child));
    }
    // Nodes of any namespace, placed under a parent by a reference.
    void Object(const NodeId& nodeId, const QualifiedName& name, std::uint32_t type, const NodeId& parent,
                std::uint32_t reference, const std::string& description = {}) {
        Node n;
        n.nodeId = nodeId;
        n.nodeClass = NodeClass::Object;
        n.browseName = name;
        // An empty description leaves the attribute unset instead of giving the node an empty
        // text.
        if (!description.empty()) n.Details().description = LocalizedText::Of(description);
        n.typeDefinition = Ns0(type);
        m_space.Add(std::move(n));
        // A null parent gives a node that no reference leads to yet; the reference argument is
        // then ignored. The history configuration is added this way.
        if (!parent.IsNull()) m_space.AddReference(parent, Ns0(reference), nodeId);
    }
    void Property(const NodeId& nodeId, const char* name, const NodeId& parent, Variant value,
                  std::uint32_t dataType) {
        // The id 0 is a placeholder that the next line replaces before the node is added. The
        // browse name stays in namespace 0, as the names of standard properties must, even when
        // the node id is in another namespace.
        Node n = Variable(0, name, id::PropertyType, dataType);
        n.nodeId = nodeId;
        n.Details().value = std::move(value);
        m_space.Add(std::move(n));
        m_space.AddReference(parent, Ns0(id::HasProperty), nodeId);
    }

private:
    // The common start of the numeric overloads: node id and browse name both go to namespace 0.
    // Type, data type and value are left to the caller.
    static Node Base(std::uint32_t nodeId, NodeClass nodeClass, const char* name) {
        Node n;
        n.nodeId = Ns0(nodeId);
        n.nodeClass = nodeClass;
        n.browseName = QualifiedName{0, name};
        return n;
    }
    // Variables made here can be read but not written, since current read is the sole access bit
    // set. A caller that needs more has to change accessLevel before the node is added.
    static Node Variable(std::uint32_t nodeId, const char* name, std::uint32_t type, std::uint32_t dataType) {
        Node n = Base(nodeId, NodeClass::Variable, name);
        n.typeDefinition = Ns0(type);
        n.dataType = Ns0(dataType);
        n.accessLevel = kAccessCurrentRead;
        return n;
    }
    void Place(Node n, std::uint32_t parent, std::uint32_t reference) {
        // The id is saved before the move, because the reference below still needs it.
        NodeId child = n.nodeId;
        m_space.Add(std::move(n));
        // Both numbers have to be given for a link. Root passes 0 for both and so stays without a
        // parent, while Type passes reference 0 along with parent 0.
        if (parent != 0 && reference != 0) m_space.AddReference(Ns0(parent), Ns0(reference), child);
    }
    // Held by reference, so the space has to outlive the builder.
    AddressSpace& m_space;
};

// Builds the element list for a string array. Each text is copied into a std::string, so the
// values do not depend on the pointers passed in.
std::vector<Scalar> Strings(std::initializer_list<const char*> texts) {
    std::vector<Scalar> values;
    for (const char* t : texts) values.emplace_back(std::string(t));
    return values;
}

}  // namespace

// Builds the fixed tree from the top down: folders, reference types, other types, then the Server
// object with its status, diagnostics and limits. Run it before the functions that hang further
// nodes under Objects or ServerCapabilities. The monitored item limits are used for two properties
// near the end and change nothing else.
void AddStandardNodes(AddressSpace& space, const MonitoredItemLimits& monitoredItems) {
    StandardBuilder b(space);
    const auto folder = id::FolderType;
    // Root has no parent. The folders name FolderType and Organizes before those nodes exist,
    // which works because only their ids are recorded; both nodes follow further down.
    b.Object(id::RootFolder, "Root", folder, 0, 0);
    b.Object(id::ObjectsFolder, "Objects", folder, id::RootFolder, id::Organizes);
    b.Object(id::TypesFolder, "Types", folder, id::RootFolder, id::Organizes);
    b.Object(id::ViewsFolder, "Views", folder, id::RootFolder, id::Organizes);
    b.Object(id::ObjectTypesFolder, "ObjectTypes", folder, id::TypesFolder, id::Organizes);
    b.Object(id::VariableTypesFolder, "VariableTypes", folder, id::TypesFolder, id::Organizes);
    b.Object(id::DataTypesFolder, "DataTypes", folder, id::TypesFolder, id::Organizes);
    b.Object(id::ReferenceTypesFolder, "ReferenceTypes", folder, id::TypesFolder, id::Organizes);

    // Reference types.
    b.Type(id::References, NodeClass::ReferenceType, "References", 0, true);
    // References was added with parent 0, so it is linked to its folder here. The other reference
    // types need no such link, as they are reached from it by HasSubtype.
    space.AddReference(NodeId::Numeric(0, id::ReferenceTypesFolder), NodeId::Numeric(0, id::Organizes),
                       NodeId::Numeric(0, id::References));
    // The two flags are isAbstract and then symmetric. An abstract type only groups its subtypes
    // and is not meant to be used for a reference itself.
    b.ReferenceType(id::HierarchicalReferences, "HierarchicalReferences", id::References, true, false,
                    "InverseHierarchicalReferences");
    b.ReferenceType(id::NonHierarchicalReferences, "NonHierarchicalReferences", id::References, true, true,
                    nullptr);
    // The parents chosen here decide what a browse with subtypes returns. HasOrderedComponent lies
    // under HasComponent, Aggregates, HasChild and HierarchicalReferences, so a request for any of
    // these with subtypes also finds ordered components. Moving a type to another parent changes
    // the results of such requests.
    b.ReferenceType(id::HasChild, "HasChild", id::HierarchicalReferences, true, false, "ChildOf");
    b.ReferenceType(id::Organizes, "Organizes", id::HierarchicalReferences, false, false, "OrganizedBy");
    b.ReferenceType(id::HasEventSource, "HasEventSource", id::HierarchicalReferences, false, false,
                    "EventSourceOf");
    b.ReferenceType(id::HasNotifier, "HasNotifier", id::HasEventSource, false, false, "NotifierOf");
    b.ReferenceType(id::Aggregates, "Aggregates", id::HasChild, true, false, "AggregatedBy");
    b.ReferenceType(id::HasSubtype, "HasSubtype", id::HasChild, false, false, "SubtypeOf");
    b.ReferenceType(id::HasComponent, "HasComponent", id::Aggregates, false, false, "ComponentOf");
    b.ReferenceType(id::HasProperty, "HasProperty", id::Aggregates, false, false, "PropertyOf");
    b.ReferenceType(id::HasOrderedComponent, "HasOrderedComponent", id::HasComponent, false, false,
                    "OrderedComponentOf");
    b.ReferenceType(id::HasHistoricalConfiguration, "HasHistoricalConfiguration", id::Aggregates, false,
                    false, "HistoricalConfigurationOf");
    // This and the types after it are not hierarchical, so a client that builds its tree from
    // hierarchical references does not follow them.
    b.ReferenceType(id::HasTypeDefinition, "HasTypeDefinition", id::NonHierarchicalReferences, false, false,
                    "TypeDefinitionOf");
    b.ReferenceType(id::HasModellingRule, "HasModellingRule", id::NonHierarchicalReferences, false, false,
                    "ModellingRuleOf");
    b.ReferenceType(id::HasEncoding, "HasEncoding", id::NonHierarchicalReferences, false, false,
                    "EncodingOf");
    b.ReferenceType(id::HasDescription, "HasDescription", id::NonHierarchicalReferences, false, false,
                    "DescriptionOf");
    b.ReferenceType(id::GeneratesEvent, "GeneratesEvent", id::NonHierarchicalReferences, false, false,
                    "GeneratedBy");

    // Object, variable and data types that the nodes below refer to.
    b.Type(id::BaseObjectType, NodeClass::ObjectType, "BaseObjectType", 0);
    // The root of the object types has no supertype, so the folder reference is what leads to it;
    // the types below follow through HasSubtype.
    b.Organize(id::ObjectTypesFolder, {id::BaseObjectType});
    b.Type(id::FolderType, NodeClass::ObjectType, "FolderType", id::BaseObjectType);
    b.Type(id::ServerType, NodeClass::ObjectType, "ServerType", id::BaseObjectType);
    b.Type(id::ServerDiagnosticsType, NodeClass::ObjectType, "ServerDiagnosticsType", id::BaseObjectType);
    b.Type(id::ServerCapabilitiesType, NodeClass::ObjectType, "ServerCapabilitiesType", id::BaseObjectType);
    // Derived from FolderType and not directly from BaseObjectType, so a client that looks for
    // folders and their subtypes accepts the OperationLimits object too.
    b.Type(id::OperationLimitsType, NodeClass::ObjectType, "OperationLimitsType", id::FolderType);
    b.Type(id::HistoryServerCapabilitiesType, NodeClass::ObjectType, "HistoryServerCapabilitiesType",
           id::BaseObjectType);
    b.Type(id::HistoricalDataConfigurationType, NodeClass::ObjectType, "HistoricalDataConfigurationType",
           id::BaseObjectType);
    b.Type(id::AggregateConfigurationType, NodeClass::ObjectType, "AggregateConfigurationType",
           id::BaseObjectType);
    b.Type(id::AggregateFunctionType, NodeClass::ObjectType, "AggregateFunctionType", id::BaseObjectType);
    // Abstract: variables use one of its subtypes, BaseDataVariableType for data or PropertyType
    // for properties, or a type derived from these.
    b.Type(id::BaseVariableType, NodeClass::VariableType, "BaseVariableType", 0, true);
    b.Organize(id::VariableTypesFolder, {id::BaseVariableType});
    b.Type(id::BaseDataVariableType, NodeClass::VariableType, "BaseDataVariableType", id::BaseVariableType);
    b.Type(id::PropertyType, NodeClass::VariableType, "PropertyType", id::BaseVariableType);
    b.Type(id::ServerStatusType, NodeClass::VariableType, "ServerStatusType", id::BaseDataVariableType);
    b.Type(id::BuildInfoType, NodeClass::VariableType, "BuildInfoType", id::BaseDataVariableType);
    b.Type(id::ServerDiagnosticsSummaryType, NodeClass::VariableType, "ServerDiagnosticsSummaryType",
           id::BaseDataVariableType);
    b.Type(id::BaseDataType, NodeClass::DataType, "BaseDataType", 0, true);
    b.Organize(id::DataTypesFolder, {id::BaseDataType});
    // The number of a built-in type is also the id of its data type node in namespace 0. That is
    // why the enumeration value can be cast to a node id here and in the dataType arguments below.
    b.Type(static_cast<std::uint32_t>(BuiltinType::Boolean), NodeClass::DataType, "Boolean",
           id::BaseDataType);
    b.Type(id::Number, NodeClass::DataType, "Number", id::BaseDataType, true);
    b.Type(static_cast<std::uint32_t>(BuiltinType::Double), NodeClass::DataType, "Double", id::Number);
    // As a subtype of Double, a Duration travels as a plain Double, and a client that does not
    // know Duration can climb to Double to learn how to decode it. LocaleId under String and
    // UtcTime under DateTime work the same way.
    b.Type(id::Duration, NodeClass::DataType, "Duration", static_cast<std::uint32_t>(BuiltinType::Double));
    b.Type(static_cast<std::uint32_t>(BuiltinType::Float), NodeClass::DataType, "Float", id::Number);
    // Integer and UInteger are abstract groups: a real value has one of the sized types beneath
    // them.
    b.Type(id::Integer, NodeClass::DataType, "Integer", id::Number, true);
    b.Type(static_cast<std::uint32_t>(BuiltinType::Int16), NodeClass::DataType, "Int16", id::Integer);
    b.Type(static_cast<std::uint32_t>(BuiltinType::Int32), NodeClass::DataType, "Int32", id::Integer);
    b.Type(id::UInteger, NodeClass::DataType, "UInteger", id::Number, true);
    b.Type(static_cast<std::uint32_t>(BuiltinType::Byte), NodeClass::DataType, "Byte", id::UInteger);
    b.Type(static_cast<std::uint32_t>(BuiltinType::UInt16), NodeClass::DataType, "UInt16", id::UInteger);
    b.Type(static_cast<std::uint32_t>(BuiltinType::UInt32), NodeClass::DataType, "UInt32", id::UInteger);
    b.Type(static_cast<std::uint32_t>(BuiltinType::String), NodeClass::DataType, "String", id::BaseDataType);
    b.Type(id::LocaleId, NodeClass::DataType, "LocaleId", static_cast<std::uint32_t>(BuiltinType::String));
    b.Type(static_cast<std::uint32_t>(BuiltinType::DateTime), NodeClass::DataType, "DateTime",
           id::BaseDataType);
    b.Type(id::UtcTime, NodeClass::DataType, "UtcTime", static_cast<std::uint32_t>(BuiltinType::DateTime));
    b.Type(static_cast<std::uint32_t>(BuiltinType::LocalizedText), NodeClass::DataType, "LocalizedText",
           id::BaseDataType);
    b.Type(static_cast<std::uint32_t>(BuiltinType::StatusCode), NodeClass::DataType, "StatusCode",
           id::BaseDataType);
    b.Type(id::Structure, NodeClass::DataType, "Structure", id::BaseDataType, true);
    b.Type(id::ServerStatusDataType, NodeClass::DataType, "ServerStatusDataType", id::Structure);
    // The data type has the browse name BuildInfo, the same as the variable under ServerStatus;
    // their node ids keep the two apart.
    b.Type(id::BuildInfoDataType, NodeClass::DataType, "BuildInfo", id::Structure);
    b.Type(id::ServerDiagnosticsSummaryDataType, NodeClass::DataType, "ServerDiagnosticsSummaryDataType",
           id::Structure);
    b.Type(id::Enumeration, NodeClass::DataType, "Enumeration", id::BaseDataType, true);
    b.Type(id::ServerState, NodeClass::DataType, "ServerState", id::Enumeration);

    // The Server object.
    b.Object(id::Server, "Server", id::ServerType, id::ObjectsFolder, id::Organizes);
    // The sole entry is this server's own URI, which takes index 0 in the array.
    b.Property(id::ServerArray, "ServerArray", id::Server,
               Variant::Array(BuiltinType::String, Strings({kApplicationUri})),
               static_cast<std::uint32_t>(BuiltinType::String));
    // A client translates a namespace index by its position in this array, so the order is part of
    // the contract: the item namespace has index 1 and the diagnostics namespace index 2.
    // kItemNamespace and kDiagnosticsNamespace have to agree with it, and a new namespace belongs
    // at the end.
    b.Property(id::NamespaceArray, "NamespaceArray", id::Server,
               Variant::Array(BuiltinType::String, Strings({"http://opcfoundation.org/UA/", kItemNamespaceUri,
                                                            kDiagnosticsNamespaceUri})),
               static_cast<std::uint32_t>(BuiltinType::String));
    // 255 is the top of the range and reports full service. It is a stored constant, so it does
    // not fall when a database is down.
    b.Property(id::ServiceLevel, "ServiceLevel", id::Server,
               Variant::Of(BuiltinType::Byte, std::uint64_t{255}),
               static_cast<std::uint32_t>(BuiltinType::Byte));
    b.Property(id::Auditing, "Auditing", id::Server, Variant::Boolean(false),
               static_cast<std::uint32_t>(BuiltinType::Boolean));

    // The whole structure can be read from this node, and its fields one by one from the variables
    // beneath it. Both ways go through the ServerStatus source and differ in the part they ask
    // for.
    b.StatusVariable(id::ServerStatus, "ServerStatus", id::Server, StatusPart::Whole, id::ServerStatusType,
                     id::ServerStatusDataType);
    b.StatusVariable(id::StartTime, "StartTime", id::ServerStatus, StatusPart::StartTime,
                     id::BaseDataVariableType, id::UtcTime);
    b.StatusVariable(id::CurrentTime, "CurrentTime", id::ServerStatus, StatusPart::CurrentTime,
                     id::BaseDataVariableType, id::UtcTime);
    b.StatusVariable(id::State, "State", id::ServerStatus, StatusPart::State, id::BaseDataVariableType,
                     id::ServerState);
    // BuildInfo is itself a structure with variables of its own, so the following nodes name it as
    // their parent and not ServerStatus.
    b.StatusVariable(id::BuildInfo, "BuildInfo", id::ServerStatus, StatusPart::BuildInfo, id::BuildInfoType,
                     id::BuildInfoDataType);
    const auto str = static_cast<std::uint32_t>(BuiltinType::String);
    b.StatusVariable(id::ProductUri, "ProductUri", id::BuildInfo, StatusPart::ProductUri,
                     id::BaseDataVariableType, str);
    b.StatusVariable(id::ManufacturerName, "ManufacturerName", id::BuildInfo, StatusPart::ManufacturerName,
                     id::BaseDataVariableType, str);
    b.StatusVariable(id::ProductName, "ProductName", id::BuildInfo, StatusPart::ProductName,
                     id::BaseDataVariableType, str);
    b.StatusVariable(id::SoftwareVersion, "SoftwareVersion", id::BuildInfo, StatusPart::SoftwareVersion,
                     id::BaseDataVariableType, str);
    b.StatusVariable(id::BuildNumber, "BuildNumber", id::BuildInfo, StatusPart::BuildNumber,
                     id::BaseDataVariableType, str);
    b.StatusVariable(id::BuildDate, "BuildDate", id::BuildInfo, StatusPart::BuildDate,
                     id::BaseDataVariableType, id::UtcTime);
    b.StatusVariable(id::SecondsTillShutdown, "SecondsTillShutdown", id::ServerStatus,
                     StatusPart::SecondsTillShutdown, id::BaseDataVariableType,
                     static_cast<std::uint32_t>(BuiltinType::UInt32));
    b.StatusVariable(id::ShutdownReason, "ShutdownReason", id::ServerStatus, StatusPart::ShutdownReason,
                     id::BaseDataVariableType, static_cast<std::uint32_t>(BuiltinType::LocalizedText));

    // Diagnostics: the summary's counts are always kept.
    b.Object(id::ServerDiagnostics, "ServerDiagnostics", id::ServerDiagnosticsType, id::Server,
             id::HasComponent);
    b.StatusVariable(id::EnabledFlag, "EnabledFlag", id::ServerDiagnostics, StatusPart::DiagnosticsEnabled,
                     id::PropertyType, static_cast<std::uint32_t>(BuiltinType::Boolean));
    // Read as a whole, this gives all counts in one structure; the loop below adds a variable for
    // each of them.
    b.StatusVariable(id::ServerDiagnosticsSummary, "ServerDiagnosticsSummary", id::ServerDiagnostics,
                     StatusPart::DiagnosticsSummary, id::ServerDiagnosticsSummaryType,
                     id::ServerDiagnosticsSummaryDataType);
    // The position links three things: this name, the node id in kDiagnosticCountNodes and the
    // value of DiagnosticCount. Index 1, for example, has to be the current session count in all
    // of them. An entry inserted in one place alone would shift the names against the numbers, and
    // too few names would leave null pointers at the end.
    const char* const countNames[kDiagnosticCounts] = {
        "ServerViewCount",
        "CurrentSessionCount",
        "CumulatedSessionCount",
        "SecurityRejectedSessionCount",
        "RejectedSessionCount",
        "SessionTimeoutCount",
        "SessionAbortCount",
        "CurrentSubscriptionCount",
        "CumulatedSubscriptionCount",
        "PublishingIntervalCount",
        "SecurityRejectedRequestsCount",
        "RejectedRequestsCount",
    };
    for (std::size_t i = 0; i < kDiagnosticCounts; ++i)
        b.StatusVariable(id::kDiagnosticCountNodes[i], countNames[i], id::ServerDiagnosticsSummary,
                         PartOf(static_cast<DiagnosticCount>(i)), id::BaseDataVariableType,
                         static_cast<std::uint32_t>(BuiltinType::UInt32));

    // Capabilities and the operation limits that clients size their requests by.
    b.Object(id::ServerCapabilities, "ServerCapabilities", id::ServerCapabilitiesType, id::Server,
             id::HasComponent);
    b.Property(id::ServerProfileArray, "ServerProfileArray", id::ServerCapabilities,
               Variant::Array(BuiltinType::String,
                              Strings({"http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice"})),
               str);
    // The elements are strings while the declared type is LocaleId, which is allowed because
    // LocaleId was added above as a subtype of String.
    b.Property(id::LocaleIdArray, "LocaleIdArray", id::ServerCapabilities,
               Variant::Array(BuiltinType::String, Strings({"en"})), id::LocaleId);
    // The value is a Double in milliseconds, declared as Duration.
    b.Property(id::MinSupportedSampleRate, "MinSupportedSampleRate", id::ServerCapabilities,
               Variant::Double(kMinSamplingIntervalMs), id::Duration);
    // The declared type has to match the type inside the Variant, so the UInt16 values below go
    // with u16 and the UInt32 values with u32.
    const auto u16 = static_cast<std::uint32_t>(BuiltinType::UInt16);
    const auto u32 = static_cast<std::uint32_t>(BuiltinType::UInt32);
    b.Property(id::MaxBrowseContinuationPoints, "MaxBrowseContinuationPoints", id::ServerCapabilities,
               Variant::Of(BuiltinType::UInt16, std::uint64_t{kMaxBrowseContinuationPoints}), u16);
    b.Property(id::MaxQueryContinuationPoints, "MaxQueryContinuationPoints", id::ServerCapabilities,
               Variant::Of(BuiltinType::UInt16, std::uint64_t{0}), u16);
    b.Property(id::MaxHistoryContinuationPoints, "MaxHistoryContinuationPoints", id::ServerCapabilities,
               Variant::Of(BuiltinType::UInt16, std::uint64_t{kMaxHistoryContinuationPoints}), u16);
    // These two limits come from the caller, while the others are taken from named constants. They
    // are copied into the nodes, so the nodes show the limits as they were at this call.
    b.Property(id::MaxMonitoredItems, "MaxMonitoredItems", id::ServerCapabilities,
               Variant::UInt32(monitoredItems.serverWide), u32);
    b.Property(id::MaxMonitoredItemsPerSubscription, "MaxMonitoredItemsPerSubscription",
               id::ServerCapabilities, Variant::UInt32(monitoredItems.perSubscription), u32);
    // Publishing the constant itself, and not a second number, keeps what clients are told in step
    // with the limit when it is changed.
    b.Property(id::MaxArrayLength, "MaxArrayLength", id::ServerCapabilities, Variant::UInt32(kMaxArrayLength),
               u32);
    b.Property(id::MaxStringLength, "MaxStringLength", id::ServerCapabilities,
               Variant::UInt32(kMaxStringLength), u32);
    b.Object(id::OperationLimits, "OperationLimits", id::OperationLimitsType, id::ServerCapabilities,
             id::HasComponent);
    // A row for the loop below: the node id, the browse name clients see and the number published.
    struct Limit {
        std::uint32_t nodeId;
        const char* name;
        std::uint32_t value;
    };
    // The browse name is written out because it can differ from the constant's name: the translate
    // limit ends in ToNodeIds for clients. Rows with a literal 0 have no constant behind them.
    const Limit limits[] = {
        {id::MaxNodesPerRead, "MaxNodesPerRead", kMaxNodesPerRead},
        {id::MaxNodesPerWrite, "MaxNodesPerWrite", kMaxNodesPerWrite},
        {id::MaxNodesPerBrowse, "MaxNodesPerBrowse", kMaxNodesPerBrowse},
        {id::MaxNodesPerTranslateBrowsePaths, "MaxNodesPerTranslateBrowsePathsToNodeIds",
         kMaxNodesPerTranslate},
        {id::MaxMonitoredItemsPerCall, "MaxMonitoredItemsPerCall", kMaxMonitoredItemsPerCall},
        {id::MaxNodesPerMethodCall, "MaxNodesPerMethodCall", 0},
        {id::MaxNodesPerRegisterNodes, "MaxNodesPerRegisterNodes", 0},
        {id::MaxNodesPerNodeManagement, "MaxNodesPerNodeManagement", 0},
        {id::MaxNodesPerHistoryReadData, "MaxNodesPerHistoryReadData", kMaxNodesPerHistoryRead},
        {id::MaxNodesPerHistoryReadEvents, "MaxNodesPerHistoryReadEvents", 0},
    };
    for (const Limit& l : limits)
        b.Property(l.nodeId, l.name, id::OperationLimits, Variant::UInt32(l.value), u32);
}

// Adds the history part in up to three steps: the capabilities in any case, the aggregates if
// there is a catalog, and the shared configuration if some item also historizes.
// ServerCapabilities has to exist already, so this runs after AddStandardNodes. Without a catalog
// anyHistorizing has no effect.
void AddHistoryNodes(AddressSpace& space, const HistoryCatalog* history, bool anyHistorizing) {
    StandardBuilder b(space);
    const auto boolean = static_cast<std::uint32_t>(BuiltinType::Boolean);
    const auto byte = static_cast<std::uint32_t>(BuiltinType::Byte);
    const auto u32 = static_cast<std::uint32_t>(BuiltinType::UInt32);
    // A null catalog means that no history is served; the nodes below then say so instead of being
    // left out.
    const bool served = history != nullptr;

    // What history clients may ask for: raw, at-time and processed reads of data.
    b.Object(id::ServerAggregateFunctions, "AggregateFunctions", id::FolderType, id::ServerCapabilities,
             id::HasComponent);
    b.Object(id::HistoryServerCapabilities, "HistoryServerCapabilities", id::HistoryServerCapabilitiesType,
             id::ServerCapabilities, id::HasComponent);
    struct Capability {
        std::uint32_t nodeId;
        const char* name;
        bool value;
    };
    // Only the first row depends on the catalog. The others are false in either case: events,
    // annotations and changes to stored data are not offered.
    const Capability capabilities[] = {
        {id::AccessHistoryDataCapability, "AccessHistoryDataCapability", served},
        {id::AccessHistoryEventsCapability, "AccessHistoryEventsCapability", false},
        {id::InsertDataCapability, "InsertDataCapability", false},
        {id::ReplaceDataCapability, "ReplaceDataCapability", false},
        {id::UpdateDataCapability, "UpdateDataCapability", false},
        {id::DeleteRawCapability, "DeleteRawCapability", false},
        {id::DeleteAtTimeCapability, "DeleteAtTimeCapability", false},
        {id::InsertEventCapability, "InsertEventCapability", false},
        {id::ReplaceEventCapability, "ReplaceEventCapability", false},
        {id::UpdateEventCapability, "UpdateEventCapability", false},
        {id::DeleteEventCapability, "DeleteEventCapability", false},
        {id::InsertAnnotationCapability, "InsertAnnotationCapability", false},
    };
    for (const Capability& c : capabilities)
        b.Property(c.nodeId, c.name, id::HistoryServerCapabilities, Variant::Boolean(c.value), boolean);
    // Without a catalog the number is 0, in line with the access capability being false.
    b.Property(id::MaxReturnDataValues, "MaxReturnDataValues", id::HistoryServerCapabilities,
               Variant::UInt32(served ? kMaxHistoryValuesPerNode : 0), u32);
    b.Property(id::MaxReturnEventValues, "MaxReturnEventValues", id::HistoryServerCapabilities,
               Variant::UInt32(0), u32);
    // The second folder named AggregateFunctions: the first is under ServerCapabilities, this one
    // under HistoryServerCapabilities. They have different node ids, and both are to list the same
    // aggregates.
    b.Object(id::HistoryAggregateFunctions, "AggregateFunctions", id::FolderType,
             id::HistoryServerCapabilities, id::HasComponent);
    // From here on the catalog is dereferenced. Without one, both aggregate folders stay empty.
    if (!served) return;

    // The kit's aggregates that it computes (Count), each a node of its own
    // under its HDA name; the standard Count node id is taken for it as well.
    for (const HistoryCatalog::Aggregate& a : history->aggregates) {
        // Other aggregates in the catalog are passed over, so clients are not offered one that the
        // server does not compute.
        if (a.id != history_node::kHdaCountAggregate) continue;
        // The catalog id is added to a base to make the node id, so with a base of 1000 an id of 7
        // would give 1007. The resulting range must stay clear of the other numeric ids in the
        // item namespace, such as those of the configuration below.
        const NodeId node = NodeId::Numeric(kItemNamespace, history_node::kAggregateNodeBase + a.id);
        b.Object(node, QualifiedName{kItemNamespace, Utf16ToUtf8(a.name)}, id::AggregateFunctionType,
                 Ns0(id::ServerAggregateFunctions), id::Organizes, Utf16ToUtf8(a.description));
        // The same node is linked a second time, so both folders lead to one aggregate and not to
        // two copies.
        space.AddReference(Ns0(id::HistoryAggregateFunctions), Ns0(id::Organizes), node);
        // Records that this node and the standard Count node both stand for a.id, so a request may
        // name either of them.
        space.AddHistoryAggregate(node, a.id, Ns0(id::CountAggregate));
    }

    // One configuration for every historizing item (telemetry samples hold
    // until the next one), reached from the items alone.
    if (!anyHistorizing) return;
    // Shorthand for numeric ids in the item namespace, where the configuration nodes live although
    // their browse names are in namespace 0.
    auto ns1 = [](std::uint32_t n) { return NodeId::Numeric(kItemNamespace, n); };
    // The null parent means that no folder links to this node. The items have to add their own
    // reference to it, or a client cannot find it by browsing.
    b.Object(ns1(history_node::Configuration), QualifiedName{0, "HA Configuration"},
             id::HistoricalDataConfigurationType, NodeId{}, 0);
    // Tells clients not to draw a slope between samples: with 5 at 0 s and 9 at 10 s, the value at
    // 4 s is 5 and not 6.6.
    b.Property(ns1(history_node::Stepped), "Stepped", ns1(history_node::Configuration),
               Variant::Boolean(true), boolean);
    b.Object(ns1(history_node::AggregateConfiguration), QualifiedName{0, "AggregateConfiguration"},
             id::AggregateConfigurationType, ns1(history_node::Configuration), id::HasComponent);
    const NodeId aggregateConfiguration = ns1(history_node::AggregateConfiguration);
    // Uncertain samples are not counted as bad when the quality of an aggregate is worked out.
    b.Property(ns1(history_node::TreatUncertainAsBad), "TreatUncertainAsBad", aggregateConfiguration,
               Variant::Boolean(false), boolean);
    // With 100, a result is bad only if all the data of the interval is: 9 bad samples out of 10
    // make 90 percent and do not reach it.
    b.Property(ns1(history_node::PercentDataBad), "PercentDataBad", aggregateConfiguration,
               Variant::Of(BuiltinType::Byte, std::uint64_t{100}), byte);
    // The counterpart for good data: 9 good samples out of 10 are not enough for a good result. An
    // interval that reaches neither mark is uncertain.
    b.Property(ns1(history_node::PercentDataGood), "PercentDataGood", aggregateConfiguration,
               Variant::Of(BuiltinType::Byte, std::uint64_t{100}), byte);
    // Past the last sample its value is held and no slope is carried on, which fits Stepped above.
    b.Property(ns1(history_node::UseSlopedExtrapolation), "UseSlopedExtrapolation", aggregateConfiguration,
               Variant::Boolean(false), boolean);
}

}  // namespace opcua
