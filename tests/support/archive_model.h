// The model of a history test: databases in m_DBs with their catalogue, one tag
// per parameter over the channel's HARHIV rows, each defined as an HDA item in
// the order added, as the configuration load files them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/db_tag.h"
#include "hda/hda_callback.h"
#include "tests/support/server_fixture.h"

namespace orvet::test {

// One parameter of an archive channel.
struct ArchiveParam {
    LONG pointId;
    std::u16string point;
    LONG channelId;
    std::u16string channel;
    std::u16string param = u"Pressure";
};

// The tag of the parameter, its history query reading the channel's rows.
std::unique_ptr<CDBTag> MakeArchiveTag(const std::u16string& dbName, const ArchiveParam& plan);

// Everything it filed goes again at the end, run-time objects included.
class ArchiveModel {
public:
    explicit ArchiveModel(CHDACallBack& callback);
    ~ArchiveModel();
    ArchiveModel(const ArchiveModel&) = delete;
    ArchiveModel& operator=(const ArchiveModel&) = delete;

    // The database's record, filed without a catalogue on first use.
    DBRecord& Database(const ConfiguredDatabase& source);
    // Files a new point, channel and parameter in the database's catalogue and
    // defines the parameter's tag.
    CDBTag* Add(const ConfiguredDatabase& source, const ArchiveParam& plan);

private:
    CHDACallBack& m_callback;
    std::vector<std::unique_ptr<CDBTag>> m_tags;
};

}  // namespace orvet::test
