// The history benches' model: one configured database with one tag (point 90,
// channel 1 of HARHIV), defined as an HDA item.
#pragma once

#include <string>

#include "hda/hda_callback.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"

namespace orvet::bench {

inline constexpr int kHistoryPoint = 90;
inline constexpr int kHistoryChannel = 1;
// The statement FetchHistory prepares for a window open on both sides, point
// and channel bound as parameters.
inline constexpr const char* kRangeQuery = "SELECT DDATE,VAL FROM HARHIV WHERE NPOINT=? AND CHAN=?";

struct HistoryModel {
    HistoryModel(const std::u16string& name, const std::u16string& login) {
        callback.DeleteAllItems();
        CSingleVectors& model = *CSingleVectors::GetInstance();
        DBRecord& db = model.m_DBs.emplace_back();
        SetName(db.name, name.c_str());
        SetName(db.login, login.c_str());
        tag.valueColumn = u"VAL";
        tag.info.pointId = kHistoryPoint;
        tag.info.channelId = kHistoryChannel;
        SetName(tag.info.dbName, name.c_str());
        SetName(tag.info.pointName, u"Big");
        SetName(tag.info.channelName, u"Main");
        SetName(tag.info.paramName, u"Pressure");
        callback.DefineItem(db, &tag);
        runtime = model.FindRuntime(name.c_str());
        item = model.m_HDAItems.at(0).hItem;
    }

    CHDACallBack callback;
    CDBTag tag;
    CDBRuntime* runtime = nullptr;
    DWORD item = 0;
};

}  // namespace orvet::bench
