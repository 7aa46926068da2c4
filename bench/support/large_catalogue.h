// The large telemetry catalogue of the benches: 2,000 points (or as many as
// asked) x 4 channels x 4 parameters, in a SQLite database made once per bench
// process and size.
#pragma once

#include <map>
#include <string>

#include "model/records.h"
#include "tests/support/odbc_env.h"

namespace orvet::bench {

inline constexpr int kPoints = 2000;
inline constexpr int kChannelsPerPoint = 4;
inline constexpr int kParamsPerKind = 4;
inline constexpr int kCatalogueQueries = 1 + kPoints + kPoints * kChannelsPerPoint;

// Kinds 1..4, one channel of each per point, four parameters per kind; the
// indexes are those a field database has on its lookup columns.
inline std::string CatalogueSql(int pointCount = kPoints) {
    const std::string points = std::to_string(pointCount), channels = std::to_string(kChannelsPerPoint),
                      params = std::to_string(kParamsPerKind);
    return "CREATE INDEX CHANNAMES_POINT ON CHANNAMES (ID_POINT);\n"
           "CREATE INDEX CHANKINDS_KIND ON CHANKINDS (ID_CHANKIDS);\n"
           "INSERT INTO POINTNAMES (ID_POINT, NAME) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
           "FROM n WHERE i < " +
           points +
           ") SELECT i, 'Точка Т.' || i FROM n;\n"
           "INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME) WITH RECURSIVE c(k) AS (SELECT 1 "
           "UNION ALL SELECT k + 1 FROM c WHERE k < " +
           channels +
           ") SELECT k, ID_POINT, k, 'Линия ' || k "
           "FROM POINTNAMES, c;\n"
           "INSERT INTO CHANKINDS (ID_CHANKIDS, NAME) WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + "
           "1 "
           "FROM c WHERE k < " +
           channels + "), p(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM p WHERE j < " + params +
           ") SELECT k, 'Параметр.' || j FROM c, p;\n";
}

inline test::SqliteDataSource& LargeCatalogue(int pointCount = kPoints) {
    static std::map<int, test::SqliteDataSource*> sources;
    test::SqliteDataSource*& source = sources[pointCount];
    if (source == nullptr) {
        test::SqliteDataSource::Options options;
        options.scripts = {test::FixturePath("telemetry_schema.sql")};
        options.extraSql = CatalogueSql(pointCount);
        source = new test::SqliteDataSource(options);
    }
    return *source;
}

inline std::size_t ParamCount(const DBRecord& record) {
    std::size_t count = 0;
    for (const PointRecord& point : record.points)
        for (const ChannelRecord& channel : point.channels) count += channel.params.size();
    return count;
}

}  // namespace orvet::bench
