// Layer opcua/address_space: nodes, the standard nodes and the DA-to-UA mapping.
//
// The nodes the endpoint serves: the standard part a client reads (Root,
// Objects, Types with the reference-type hierarchy, the Server object) and one
// folder per database, one per point and one Double variable per DA item.
// An AddressSpace is built whole and never changed afterwards, so readers share
// it without locks; a configuration load makes a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "opcua/encoding/ua_limits.h"
#include "opcua/encoding/ua_types.h"

namespace opcua {

enum class NodeClass : std::int32_t {
    Unspecified = 0,
    Object = 1,
    Variable = 2,
    Method = 4,
    ObjectType = 8,
    VariableType = 16,
    ReferenceType = 32,
    DataType = 64,
    View = 128,
};

enum class AttributeId : std::uint32_t {
    NodeId = 1,
    NodeClass = 2,
    BrowseName = 3,
    DisplayName = 4,
    Description = 5,
    WriteMask = 6,
    UserWriteMask = 7,
    IsAbstract = 8,
    Symmetric = 9,
    InverseName = 10,
    ContainsNoLoops = 11,
    EventNotifier = 12,
    Value = 13,
    DataType = 14,
    ValueRank = 15,
    ArrayDimensions = 16,
    AccessLevel = 17,
    UserAccessLevel = 18,
    MinimumSamplingInterval = 19,
    Historizing = 20,
    Executable = 21,
    UserExecutable = 22,
};

namespace id {  // namespace 0 node ids used by name
inline constexpr std::uint32_t References = 31, NonHierarchicalReferences = 32, HierarchicalReferences = 33,
                               HasChild = 34, Organizes = 35, HasEventSource = 36, HasModellingRule = 37,
                               HasEncoding = 38, HasDescription = 39, HasTypeDefinition = 40,
                               GeneratesEvent = 41, Aggregates = 44, HasSubtype = 45, HasProperty = 46,
                               HasComponent = 47, HasNotifier = 48, HasOrderedComponent = 49,
                               HasHistoricalConfiguration = 56;
inline constexpr std::uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62,
                               BaseDataVariableType = 63, PropertyType = 68, ServerType = 2004,
                               ServerCapabilitiesType = 2013, ServerStatusType = 2138, BuildInfoType = 3051,
                               OperationLimitsType = 11564, HistoricalDataConfigurationType = 2318,
                               HistoryServerCapabilitiesType = 2330, AggregateFunctionType = 2340,
                               AggregateConfigurationType = 11187;
inline constexpr std::uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87,
                               ObjectTypesFolder = 88, VariableTypesFolder = 89, DataTypesFolder = 90,
                               ReferenceTypesFolder = 91;
inline constexpr std::uint32_t Server = 2253, ServerArray = 2254, NamespaceArray = 2255, ServerStatus = 2256,
                               StartTime = 2257, CurrentTime = 2258, State = 2259, BuildInfo = 2260,
                               ProductName = 2261, ProductUri = 2262, ManufacturerName = 2263,
                               SoftwareVersion = 2264, BuildNumber = 2265, BuildDate = 2266,
                               ServiceLevel = 2267, ServerCapabilities = 2268, ServerProfileArray = 2269,
                               LocaleIdArray = 2271, MinSupportedSampleRate = 2272,
                               MaxBrowseContinuationPoints = 2735, MaxQueryContinuationPoints = 2736,
                               MaxHistoryContinuationPoints = 2737, SecondsTillShutdown = 2992,
                               ShutdownReason = 2993, Auditing = 2994, OperationLimits = 11704,
                               MaxNodesPerRead = 11705, MaxNodesPerWrite = 11707,
                               MaxNodesPerMethodCall = 11709, MaxNodesPerBrowse = 11710,
                               MaxNodesPerRegisterNodes = 11711, MaxNodesPerTranslateBrowsePaths = 11712,
                               MaxNodesPerNodeManagement = 11713, MaxMonitoredItemsPerCall = 11714,
                               MaxArrayLength = 11702, MaxStringLength = 11703,
                               MaxNodesPerHistoryReadData = 12165, MaxNodesPerHistoryReadEvents = 12166,
                               ServerAggregateFunctions = 2997, HistoryServerCapabilities = 11192,
                               AccessHistoryDataCapability = 11193, InsertDataCapability = 11196,
                               ReplaceDataCapability = 11197, UpdateDataCapability = 11198,
                               DeleteRawCapability = 11199, DeleteAtTimeCapability = 11200,
                               HistoryAggregateFunctions = 11201, AccessHistoryEventsCapability = 11242,
                               MaxReturnDataValues = 11273, MaxReturnEventValues = 11274,
                               InsertAnnotationCapability = 11275, InsertEventCapability = 11281,
                               ReplaceEventCapability = 11282, UpdateEventCapability = 11283,
                               DeleteEventCapability = 11502, MaxMonitoredItems = 24097,
                               MaxMonitoredItemsPerSubscription = 24104;
inline constexpr std::uint32_t ServerDiagnosticsType = 2020, ServerDiagnosticsSummaryType = 2150,
                               ServerDiagnosticsSummaryDataType = 859, ServerDiagnostics = 2274,
                               ServerDiagnosticsSummary = 2275, EnabledFlag = 2294;
// The summary's counts, in DiagnosticCount's order.
inline constexpr std::uint32_t kDiagnosticCountNodes[] = {2276, 2277, 2278, 2279, 3705, 2281,
                                                          2282, 2285, 2286, 2284, 2287, 2288};
// The standard Count aggregate: the one the HDA kit's "Количество" computes.
inline constexpr std::uint32_t CountAggregate = 2352;
inline constexpr std::uint32_t BaseDataType = 24, Structure = 22, Number = 26, Integer = 27, UInteger = 28,
                               Enumeration = 29, ServerStatusDataType = 862, BuildInfoDataType = 338,
                               ServerState = 852, UtcTime = 294, LocaleId = 295, Duration = 290;
}  // namespace id

inline constexpr std::uint16_t kItemNamespace = 1;
inline constexpr const char* kItemNamespaceUri = "urn:orvet:opcserver:items";
// The server's own diagnostics: string ids "Diagnostics", "Diagnostics/Databases"
// and "Diagnostics/Databases/<database>[/<variable>]", apart from the items so
// that no database name can collide with them.
inline constexpr std::uint16_t kDiagnosticsNamespace = 2;
inline constexpr const char* kDiagnosticsNamespaceUri = "urn:orvet:opcserver:diagnostics";

// Numeric ids of namespace 1 (the items have string ids): the one historical
// configuration every historizing variable shares, its parts, and the HDA
// kit's aggregates at kAggregateNodeBase + their HDA id.
namespace history_node {
inline constexpr std::uint32_t Configuration = 1, Stepped = 2, AggregateConfiguration = 3,
                               TreatUncertainAsBad = 4, PercentDataBad = 5, PercentDataGood = 6,
                               UseSlopedExtrapolation = 7;
inline constexpr std::uint32_t kAggregateNodeBase = 100;
inline constexpr std::uint32_t kHdaCountAggregate = 5;  // OPCHDA_COUNT, the one the kit computes
}  // namespace history_node

// AccessLevel bits.
inline constexpr std::uint8_t kAccessCurrentRead = 0x01;
inline constexpr std::uint8_t kAccessCurrentWrite = 0x02;
inline constexpr std::uint8_t kAccessHistoryRead = 0x04;

// Every reference type is a node of namespace 0: a reference keeps its number,
// not a whole node id, in a space that holds several references a tag.
struct Reference {
    std::uint32_t referenceType = 0;
    bool isForward = true;
    NodeId target;

    NodeId ReferenceTypeId() const { return NodeId::Numeric(0, referenceType); }
};

// Where a variable's value comes from when it is read.
enum class ValueSource : std::uint8_t {
    Static,          // `value` below
    DaItem,          // the DA item `itemId`
    ServerStatus,    // the structure, or one of its parts by `statusPart`
    DatabaseStatus,  // one of `databasePart` of the database `database`
};

// The variables of one database's diagnostics object.
enum class DatabasePart : std::uint8_t {
    ConnectionState,     // String: "Connected", "Down" or "NotPolled"
    LastSuccessfulPoll,  // UtcTime: the end of the last pass that read every active channel
    PassDuration,        // Duration (ms) of the last whole pass
    OverrunCount,        // UInt32: passes that took their whole period or longer
};

enum class StatusPart : std::uint8_t {
    Whole,
    StartTime,
    CurrentTime,
    State,
    BuildInfo,
    ProductUri,
    ManufacturerName,
    ProductName,
    SoftwareVersion,
    BuildNumber,
    BuildDate,
    SecondsTillShutdown,
    ShutdownReason,
    // Server diagnostics: the summary structure, its enabled flag, and its
    // counts in the structure's order (DiagnosticCount).
    DiagnosticsSummary,
    DiagnosticsEnabled,
    FirstDiagnosticCount,
};

// The counts of the diagnostics summary, in the order of its encoding.
enum class DiagnosticCount : std::uint8_t {
    ServerView,
    CurrentSession,
    CumulatedSession,
    SecurityRejectedSession,
    RejectedSession,
    SessionTimeout,
    SessionAbort,
    CurrentSubscription,
    CumulatedSubscription,
    PublishingInterval,
    SecurityRejectedRequests,
    RejectedRequests,
};
inline constexpr std::size_t kDiagnosticCounts = 12;

constexpr StatusPart PartOf(DiagnosticCount c) {
    return static_cast<StatusPart>(static_cast<std::uint8_t>(StatusPart::FirstDiagnosticCount) +
                                   static_cast<std::uint8_t>(c));
}
constexpr bool IsDiagnosticCount(StatusPart p) {
    return p >= StatusPart::FirstDiagnosticCount &&
           p < PartOf(static_cast<DiagnosticCount>(kDiagnosticCounts));
}
constexpr DiagnosticCount CountOf(StatusPart p) {
    return static_cast<DiagnosticCount>(static_cast<std::uint8_t>(p) -
                                        static_cast<std::uint8_t>(StatusPart::FirstDiagnosticCount));
}

// What few nodes carry: a value of their own, a description, a reference
// type's inverse name, the database a diagnostic reads. Kept apart, so that
// the node of every catalogue tag does not carry their room.
struct NodeDetails {
    LocalizedText description;
    Variant value;
    std::u16string database;  // database diagnostics
    DatabasePart databasePart = DatabasePart::ConnectionState;
    LocalizedText inverseName;
};

struct Node {
    NodeId nodeId;
    NodeClass nodeClass = NodeClass::Object;
    QualifiedName browseName;
    std::vector<Reference> references;
    NodeId typeDefinition;  // objects and variables

    // Made on first use; read, an empty one where none was made.
    NodeDetails& Details();
    const NodeDetails& Details() const;

    // Variables and variable types.
    ValueSource source = ValueSource::Static;
    StatusPart statusPart = StatusPart::Whole;
    // A DA item's ID: its node id's text, which is made of it.
    std::u16string ItemId() const;
    // Every node shows the text of its browse name.
    LocalizedText DisplayName() const { return LocalizedText::Of(browseName.name); }
    NodeId dataType;
    std::int32_t valueRank = -1;
    std::uint8_t accessLevel = kAccessCurrentRead;
    double minimumSamplingInterval = 0;
    bool historizing = false;  // a DA item that is also an HDA item of the same name

    // Types.
    bool isAbstract = false;
    bool symmetric = false;
    std::uint8_t eventNotifier = 0;

private:
    std::unique_ptr<NodeDetails> m_details;
};

// What the HDA kit serves, for the address space: its item names and the
// aggregates it computes.
struct HistoryCatalog {
    struct Aggregate {
        std::uint32_t id = 0;  // the HDA aggregate id
        std::u16string name;
        std::u16string description;
    };
    std::unordered_set<std::u16string> items;
    std::vector<Aggregate> aggregates;
    std::uint64_t generation = 0;
};

class AddressSpace {
public:
    AddressSpace() = default;
    // Its index points into its own nodes.
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // The standard nodes and, under Objects, the nodes of these DA item IDs;
    // with a history catalog, the items it names are historizing and the
    // history capabilities and aggregates are there.
    // Under Objects/Diagnostics/Databases, one object per name of `databases`.
    // ServerCapabilities tells the monitored items the server takes.
    static std::shared_ptr<const AddressSpace> Build(const std::vector<std::u16string>& itemIds,
                                                     std::uint64_t generation,
                                                     const MonitoredItemLimits& monitoredItems,
                                                     const HistoryCatalog* history = nullptr,
                                                     const std::vector<std::u16string>& databases = {});

    const Node* Find(const NodeId& id) const;
    // True when `type` is `base` or (with subtypes) reaches it through HasSubtype.
    bool IsReferenceSubtype(const NodeId& type, const NodeId& base) const;
    std::uint64_t Generation() const { return m_generation; }
    std::uint64_t HistoryGeneration() const { return m_historyGeneration; }
    // The HDA aggregate id a client's aggregate node stands for: one of the
    // aggregate nodes, or the standard aggregate it computes (Count).
    std::optional<std::uint32_t> HistoryAggregate(const NodeId& aggregate) const;
    void AddHistoryAggregate(const NodeId& node, std::uint32_t hdaId, std::optional<NodeId> standard);
    std::size_t ItemCount() const { return m_itemCount; }
    std::size_t NodeCount() const { return m_nodes.size(); }

    Node& Add(Node node);
    void AddReference(const NodeId& source, const NodeId& referenceType, const NodeId& target);
    // The forward side alone, for a non-hierarchical reference whose inverse
    // nobody browses (the standard asks both sides of hierarchical ones only).
    void AddForwardReference(const NodeId& source, const NodeId& referenceType, const NodeId& target);

private:
    // The index looks nodes up by the node id each node holds, so that a
    // catalogue tag's id is not held a second time as the key.
    struct IdOf {
        const NodeId* id;
    };
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(const IdOf& key) const { return NodeIdHash{}(*key.id); }
        std::size_t operator()(const NodeId& id) const { return NodeIdHash{}(id); }
    };
    struct IdEqual {
        using is_transparent = void;
        static const NodeId& Of(const IdOf& key) { return *key.id; }
        static const NodeId& Of(const NodeId& id) { return id; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return Of(a) == Of(b);
        }
    };
    Node* FindNode(const NodeId& id);

    std::deque<Node> m_storage;  // never moves a node
    std::unordered_map<IdOf, Node*, IdHash, IdEqual> m_nodes;
    std::uint64_t m_generation = 0;
    std::uint64_t m_historyGeneration = 0;
    std::size_t m_itemCount = 0;
    std::vector<std::pair<NodeId, std::uint32_t>> m_aggregates;
};

// The parts of a DA item ID that name its folders and variable: database, point,
// parameter part and the rest, split at the first three dots. False for an ID
// with fewer than three.
struct ItemIdParts {
    std::u16string database;
    std::u16string point;
    std::u16string parameter;
    std::u16string rest;
};
bool SplitItemId(const std::u16string& itemId, ItemIdParts& parts);

void AddStandardNodes(AddressSpace& space, const MonitoredItemLimits& monitoredItems);
// HistoryServerCapabilities, the aggregate folders and, when some item is
// historizing, the shared historical configuration.
void AddHistoryNodes(AddressSpace& space, const HistoryCatalog* history, bool anyHistorizing);
// Objects/Diagnostics/Databases with one object of four variables per database.
void AddDatabaseDiagnosticsNodes(AddressSpace& space, const std::vector<std::u16string>& databases);

}  // namespace opcua
