// The configuration load: the file's databases and their catalogues become
// tags, DA items and HDA items, filed in the run-time trees.
//
// A reload runs while clients are served. It reads the file and every
// catalogue into records of its own with no lock held, so polling, DA calls
// and history reads go on through the databases' round trips; only then does
// it take every csTree, every csHistory and m_cs (the process's lock order) to
// swap the records in and file the tags. A parameter that the run-time trees
// already know keeps its tag object: m_DBs and the trees refer to the same
// tag, with its value, activation and kit references.
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "config/config_file.h"
#include "config/tag_item_batch.h"
#include "da/da_callback.h"
#include "da/tree_locks.h"
#include "db/catalogue.h"
#include "hda/hda_callback.h"
#include "model/single_vectors.h"
#include "platform/message_box.h"
#include "platform/string_table.h"

namespace {

constexpr const WCHAR* kValueColumn = u"VAL";

// Writes into `key`, whose buffer the caller reuses from tag to tag.
void MakeTagKey(std::u16string& key, const WCHAR* db, const WCHAR* point, const WCHAR* channel,
                const WCHAR* param, const WCHAR* column) {
    key.clear();
    for (const WCHAR* part : {db, point, channel, param, column}) {
        key += part;
        key += u'\n';  // no name holds a line break
    }
}

std::u16string TagKey(const WCHAR* db, const WCHAR* point, const WCHAR* channel, const WCHAR* param,
                      const WCHAR* column) {
    std::u16string key;
    MakeTagKey(key, db, point, channel, param, column);
    return key;
}

// Lets the tag keys be looked up by view, with no string made for the lookup.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
};

// The tags the run-time trees hold, to be taken over by the parameters of
// the new load, each by one parameter at most.
class TreeTags {
public:
    explicit TreeTags(const std::vector<CDBRuntime*>& runtimes) {
        for (const CDBRuntime* rt : runtimes)
            for (const RuntimePoint& point : rt->points)
                for (const RuntimeChannel& channel : point.channels)
                    for (const RuntimeParam& param : channel.params)
                        for (CDBTag* tag : param.tags) {
                            m_all.insert(tag);
                            m_unclaimed.emplace(
                                TagKey(rt->name, point.name, channel.name, param.name, tag->valueColumn),
                                tag);
                        }
    }

    CDBTag* Take(std::u16string_view key) {
        auto found = m_unclaimed.find(key);
        if (found == m_unclaimed.end()) return nullptr;
        CDBTag* tag = found->second;
        m_unclaimed.erase(found);
        return tag;
    }
    bool Empty() const { return m_unclaimed.empty(); }
    bool Holds(CDBTag* tag) const { return m_all.count(tag) != 0; }

private:
    std::unordered_map<std::u16string, CDBTag*, TextHash, std::equal_to<>> m_unclaimed;
    std::unordered_set<CDBTag*> m_all;
};

// Every lock of the process that a reload must hold, in the lock order.
class ReloadLocks {
public:
    explicit ReloadLocks(CSingleVectors& model) : m_trees(model.RuntimesSnapshot()), m_model(model.m_cs) {
        for (CDBRuntime* rt : m_trees.Runtimes()) rt->csHistory.Enter();
        m_model.Enter();
    }
    ~ReloadLocks() {
        m_model.Leave();
        for (CDBRuntime* rt : m_trees.Runtimes()) rt->csHistory.Leave();
    }
    ReloadLocks(const ReloadLocks&) = delete;
    ReloadLocks& operator=(const ReloadLocks&) = delete;

    const std::vector<CDBRuntime*>& Runtimes() const { return m_trees.Runtimes(); }

private:
    TreeLocks m_trees;
    CRITICAL_SECTION& m_model;
};

std::vector<CDBTag*> TagsOf(const std::vector<DBRecord>& dbs) {
    std::vector<CDBTag*> tags;
    for (const DBRecord& db : dbs)
        for (const PointRecord& point : db.points)
            for (const ChannelRecord& channel : point.channels)
                for (const ParamRecord& param : channel.params)
                    for (CDBTag* tag : param.tags)
                        if (tag != nullptr) tags.push_back(tag);
    return tags;
}

void FillTag(CDBTag& tag, const DBRecord& db, const PointRecord& point, const ChannelRecord& channel,
             const ParamRecord& param) {
    tag.valueColumn = kValueColumn;
    tag.info.channelId = static_cast<DWORD>(channel.id);
    tag.info.pointId = static_cast<DWORD>(channel.pointId);
    SetName(tag.info.dbName, db.name);
    SetName(tag.info.pointName, point.name);
    SetName(tag.info.channelName, channel.name);
    SetName(tag.info.paramName, param.name);
}

std::size_t TagCount(const std::vector<DBRecord>& records) {
    std::size_t count = 0;
    for (const DBRecord& db : records)
        for (const PointRecord& point : db.points)
            for (const ChannelRecord& channel : point.channels) count += channel.params.size();
    return count;
}

// Room for one item of each tag in the kits and the model before the tags
// are defined one by one.
void ReserveItems(CSingleVectors& model, std::size_t tags) {
    const DWORD count = tags > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(tags);
    ReserveDAItems(count);
    ReserveHDAItems(count);
    model.m_HDAItems.reserve(tags);
}

enum class LoadOutcome { Complete, Unreachable, OutOfMemory };

// What the file and the databases gave, read before any lock is taken.
struct ReadResult {
    std::vector<DBRecord> records;  // the databases up to the first unreachable one
    LoadOutcome outcome = LoadOutcome::Complete;
};

ReadResult ReadDatabases(ConfigFileReader& file) {
    ReadResult read;
    const DWORD count = file.ReadCount();
    for (DWORD i = 0; i < count; ++i) {
        DBRecord record;
        file.ReadRecord(record);
        if (!ReadCatalogue(record)) {
            read.outcome = LoadOutcome::Unreachable;
            break;
        }
        read.records.push_back(std::move(record));
    }
    return read;
}

// Fills a tag that may already be active: its place in the pass's list
// follows its point and channel ids, which a new catalogue may change.
void RefillTag(CSingleVectors& model, CDBTag& tag, const DBRecord& db, const PointRecord& point,
               const ChannelRecord& channel, const ParamRecord& param) {
    CDBRuntime* runtime = tag.active == 1 ? model.FindRuntime(db.name) : nullptr;
    const bool wasListed = runtime != nullptr && runtime->m_active.Remove(&tag);
    FillTag(tag, db, point, channel, param);
    if (wasListed) runtime->m_active.Add(&tag);
}

}  // namespace

BOOL CDACallback::LoadConfiguration(const WCHAR* pszPath) {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    std::optional<ConfigFileReader> file = ConfigFileReader::Open(pszPath);
    if (!file || !file->ReadHeader()) return FALSE;
    ReadResult read = ReadDatabases(*file);

    LoadOutcome outcome = read.outcome;
    {
        ReloadLocks locks(model);
        TreeTags treeTags(locks.Runtimes());
        const std::vector<CDBTag*> previousTags = TagsOf(model.m_DBs);
        // Unreadable archive rows are reported again after each load.
        for (CDBRuntime* rt : locks.Runtimes()) rt->m_unreadableReported = false;

        model.m_DBs.clear();
        m_pHDACallback->DeleteAllItems();
        ReserveItems(model, TagCount(read.records));
        std::u16string key;
        TagItemBatch items(*this);
        bool outOfMemory = false;
        for (DBRecord& record : read.records) {
            model.m_DBs.push_back(std::move(record));
            DBRecord& db = model.m_DBs.back();
            model.EnsureDBState(db.name);
            for (PointRecord& point : db.points) {
                for (ChannelRecord& channel : point.channels) {
                    for (ParamRecord& param : channel.params) {
                        // A first load has no tree tags: no key to make.
                        CDBTag* tag = nullptr;
                        if (!treeTags.Empty()) {
                            MakeTagKey(key, db.name, point.name, channel.name, param.name, kValueColumn);
                            tag = treeTags.Take(key);
                        }
                        if (tag == nullptr) tag = new (std::nothrow) CDBTag();
                        if (tag == nullptr) {
                            outOfMemory = true;
                            break;
                        }
                        RefillTag(model, *tag, db, point, channel, param);
                        SetItemAttributes(&tag->info);
                        param.tags.push_back(tag);
                        items.Add(*tag);
                    }
                    if (outOfMemory) break;
                }
                if (outOfMemory) break;
            }
            if (outOfMemory) {
                outcome = LoadOutcome::OutOfMemory;
                break;
            }
        }
        items.Flush();

        // Tags of the previous load that nothing refers to any more. A tag the
        // new load took over is one the trees hold.
        for (CDBTag* old : previousTags)
            if (!treeTags.Holds(old) && !old->InUse()) delete old;
    }
    if (outcome == LoadOutcome::Unreachable)
        MessageBoxW(nullptr, LoadResString(61204), LoadResString(61203), MB_ICONERROR);
    return outcome == LoadOutcome::Complete ? TRUE : FALSE;
}
