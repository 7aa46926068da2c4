#include "tests/support/archive_model.h"

#include "model/single_vectors.h"

namespace orvet::test {

std::unique_ptr<CDBTag> MakeArchiveTag(const std::u16string& dbName, const ArchiveParam& plan) {
    auto tag = std::make_unique<CDBTag>();
    tag->valueColumn = u"VAL";
    tag->info.pointId = static_cast<DWORD>(plan.pointId);
    tag->info.channelId = static_cast<DWORD>(plan.channelId);
    SetName(tag->info.dbName, dbName.c_str());
    SetName(tag->info.pointName, plan.point.c_str());
    SetName(tag->info.channelName, plan.channel.c_str());
    SetName(tag->info.paramName, plan.param.c_str());
    return tag;
}

ArchiveModel::ArchiveModel(CHDACallBack& callback) : m_callback(callback) {
    m_callback.DeleteAllItems();
}

ArchiveModel::~ArchiveModel() {
    m_callback.DeleteAllItems();
    CSingleVectors& model = *CSingleVectors::GetInstance();
    CriticalSectionLock lock(model.m_cs);
    for (const DBRecord& db : model.m_DBs) {
        // Run-time objects live on after RemoveRuntime; a test frees its own.
        CDBRuntime* runtime = model.FindRuntime(db.name);
        model.RemoveRuntime(db.name);
        delete runtime;
    }
    model.m_DBs.clear();
    m_tags.clear();
}

DBRecord& ArchiveModel::Database(const ConfiguredDatabase& source) {
    CSingleVectors& model = *CSingleVectors::GetInstance();
    if (DBRecord* db = model.FindDB(source.name.c_str())) return *db;
    DBRecord& added = model.m_DBs.emplace_back();
    SetName(added.name, source.name.c_str());
    SetName(added.login, source.login.c_str());
    SetName(added.password, source.password.c_str());
    return added;
}

CDBTag* ArchiveModel::Add(const ConfiguredDatabase& source, const ArchiveParam& plan) {
    DBRecord& db = Database(source);
    PointRecord& point = db.points.emplace_back();
    point.id = plan.pointId;
    SetName(point.name, plan.point.c_str());
    ChannelRecord& channel = point.channels.emplace_back();
    channel.id = plan.channelId;
    channel.pointId = plan.pointId;
    SetName(channel.name, plan.channel.c_str());
    ParamRecord& param = channel.params.emplace_back();
    SetName(param.name, plan.param.c_str());
    CDBTag* tag = m_tags.emplace_back(MakeArchiveTag(source.name, plan)).get();
    param.tags.push_back(tag);
    m_callback.DefineItem(db, tag);
    return tag;
}

}  // namespace orvet::test
