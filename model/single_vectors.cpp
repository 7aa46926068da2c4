#include "model/single_vectors.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "model/db_tag.h"

namespace {

template <typename Node>
Node* FindByName(std::vector<Node>& nodes, const WCHAR* name) {
    auto it =
        std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return TextEquals(n.name, name); });
    return it == nodes.end() ? nullptr : &*it;
}

template <typename Node>
Node& AppendNamed(std::vector<Node>& nodes, const WCHAR* name) {
    Node& node = nodes.emplace_back();
    SetName(node.name, name);
    return node;
}

// Siblings up to this many are looked through, which costs less than a hash
// lookup; a larger list is indexed whole once it grows past it.
constexpr std::size_t kScannedSiblings = 8;

// A node's key in the index, made only when a lookup or the index needs it:
// a load files in catalogue order and mostly finds the node it wants last in
// its list, where no key is needed.
class NodeKey {
public:
    NodeKey(const NodeKey* parent, const WCHAR* name) : m_parent(parent), m_name(name) {}

    [[nodiscard]] const WCHAR* Name() const { return m_name; }
    [[nodiscard]] std::uint64_t Value() const {
        if (!m_value) m_value = RuntimeTreeIndex::Extend(ParentValue(), m_name);
        return *m_value;
    }
    [[nodiscard]] std::uint64_t ParentValue() const {
        return m_parent != nullptr ? m_parent->Value() : RuntimeTreeIndex::kRootKey;
    }

private:
    const NodeKey* m_parent;
    const WCHAR* m_name;
    mutable std::optional<std::uint64_t> m_value;
};

template <typename Node>
std::size_t FindSibling(const std::vector<Node>& nodes, const RuntimeTreeIndex& index, const NodeKey& key) {
    const auto isNode = [&](std::size_t p) {
        return p < nodes.size() && TextEquals(nodes[p].name, key.Name());
    };
    if (nodes.size() > kScannedSiblings) return index.Find(key.Value(), isNode);
    for (std::size_t p = 0; p < nodes.size(); ++p)
        if (isNode(p)) return p;
    return RuntimeTreeIndex::npos;
}

template <typename Node>
void IndexAppended(const std::vector<Node>& nodes, RuntimeTreeIndex& index, const NodeKey& key) {
    if (nodes.size() <= kScannedSiblings) return;
    if (nodes.size() > kScannedSiblings + 1) return index.Insert(key.Value(), nodes.size() - 1);
    for (std::size_t p = 0; p < nodes.size(); ++p)
        index.Insert(RuntimeTreeIndex::Extend(key.ParentValue(), nodes[p].name), p);
}

// The node named by `key` below its parent; appended (and indexed) when
// missing. Loads file in catalogue order, so the node is most often the last
// one made; names are unique among siblings.
template <typename Node>
Node& FindOrAppend(std::vector<Node>& nodes, RuntimeTreeIndex& index, const NodeKey& key) {
    if (!nodes.empty() && TextEquals(nodes.back().name, key.Name())) return nodes.back();
    const std::size_t position = FindSibling(nodes, index, key);
    if (position != RuntimeTreeIndex::npos) return nodes[position];
    Node& appended = AppendNamed(nodes, key.Name());
    IndexAppended(nodes, index, key);
    return appended;
}

// Files the tag below an existing runtime, making only the levels that are
// missing; returns the tag the tree holds under its names.
CDBTag* FileInTree(CDBRuntime& runtime, CDBTag* tag) {
    const ItemInfo& info = tag->info;
    RuntimeTreeIndex& index = runtime.m_treeIndex;
    const NodeKey pointKey(nullptr, info.pointName);
    RuntimePoint& point = FindOrAppend(runtime.points, index, pointKey);
    const NodeKey channelKey(&pointKey, info.channelName);
    RuntimeChannel& channel = FindOrAppend(point.channels, index, channelKey);
    const NodeKey paramKey(&channelKey, info.paramName);
    RuntimeParam& param = FindOrAppend(channel.params, index, paramKey);
    auto sameColumn = std::find_if(param.tags.begin(), param.tags.end(), [&](const CDBTag* filed) {
        return filed->valueColumn == tag->valueColumn;
    });
    if (sameColumn != param.tags.end()) return *sameColumn;
    param.tags.push_back(tag);
    return tag;
}

}  // namespace

CSingleVectors* CSingleVectors::GetInstance() {
    // Made on the main thread before any other thread exists; never destroyed.
    static CSingleVectors* instance = new CSingleVectors();
    return instance;
}

BOOL CSingleVectors::AddRuntimeTag(CDBTag* pTag, DWORD* pIndex, CDBTag** pFiled) {
    if (pTag == nullptr) return FALSE;
    const WCHAR* dbName = pTag->info.dbName;
    auto found = std::find_if(m_Runtimes.begin(), m_Runtimes.end(),
                              [&](const CDBRuntime* rt) { return TextEquals(rt->name, dbName); });
    if (found == m_Runtimes.end()) {
        const DBRecord* record = FindDB(dbName);
        if (record == nullptr) return FALSE;
        auto* runtime = new CDBRuntime();
        SetName(runtime->name, record->name);
        SetName(runtime->login, record->login);
        SetName(runtime->password, record->password);
        runtime->dwPeriod = kDefaultPollPeriodMs;
        CriticalSectionLock list(m_csRuntimeList);
        m_Runtimes.push_back(runtime);
        found = m_Runtimes.end() - 1;
    }
    CDBTag* filed = FileInTree(**found, pTag);
    if (pFiled != nullptr) *pFiled = filed;
    if (pIndex != nullptr) *pIndex = static_cast<DWORD>(found - m_Runtimes.begin());
    return TRUE;
}

BOOL CSingleVectors::RemoveRuntime(const WCHAR* pszDBName) {
    auto found = std::find_if(m_Runtimes.begin(), m_Runtimes.end(),
                              [&](const CDBRuntime* rt) { return TextEquals(rt->name, pszDBName); });
    if (found == m_Runtimes.end()) return FALSE;
    (*found)->points.clear();
    (*found)->m_treeIndex.Clear();
    (*found)->m_active.Clear();
    CriticalSectionLock list(m_csRuntimeList);
    m_Runtimes.erase(found);
    return TRUE;
}

DBRecord* CSingleVectors::FindDB(const WCHAR* name) {
    return FindByName(m_DBs, name);
}

int CSingleVectors::FindDBIndex(const WCHAR* name) const {
    for (std::size_t i = 0; i < m_DBs.size(); ++i)
        if (TextEquals(m_DBs[i].name, name)) return static_cast<int>(i);
    return -1;
}

DBStateRecord* CSingleVectors::FindDBState(const WCHAR* name) {
    return FindByName(m_DBStates, name);
}

CDBRuntime* CSingleVectors::FindRuntime(const WCHAR* name) {
    auto found = std::find_if(m_Runtimes.begin(), m_Runtimes.end(),
                              [&](const CDBRuntime* rt) { return TextEquals(rt->name, name); });
    return found == m_Runtimes.end() ? nullptr : *found;
}

void CSingleVectors::EnsureDBState(const WCHAR* name) {
    if (FindDBState(name) == nullptr) AppendNamed(m_DBStates, name);
}

std::vector<CDBRuntime*> CSingleVectors::RuntimesSnapshot() const {
    CriticalSectionLock list(m_csRuntimeList);
    return m_Runtimes;
}
