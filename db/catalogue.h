// The catalogue read of one telemetry database: points, their channels and the
// parameters of each channel kind, into the database's record.
#pragma once

#include <memory>
#include <vector>

#include "model/records.h"
#include "platform/odbc.h"

// Opens the record's data source and fills its points; FALSE when it cannot be
// opened.
// Rows that cannot be read are left out and reported in one line on standard
// error per call.
BOOL ReadCatalogue(DBRecord& record);

class CatalogueQuery;

// The catalogue's queries on one open connection, each prepared once and run
// again for every point and channel kind. Each read adds the rows it could not
// read (and left out) to *skipped when given.
class CatalogueReader {
public:
    explicit CatalogueReader(CDatabase& db);
    ~CatalogueReader();
    CatalogueReader(const CatalogueReader&) = delete;
    CatalogueReader& operator=(const CatalogueReader&) = delete;

    void ReadPoints(std::vector<PointRecord>& points, std::size_t* skipped = nullptr);
    void ReadChannels(LONG pointId, std::vector<ChannelRecord>& channels, std::size_t* skipped = nullptr);
    void ReadParams(LONG kind, std::vector<ParamRecord>& params, std::size_t* skipped = nullptr);

private:
    std::unique_ptr<CatalogueQuery> m_points, m_channels, m_params;
};

// One-off reads, each on a statement of its own.
BOOL ReadPoints(CDatabase& db, std::vector<PointRecord>& points, std::size_t* skipped = nullptr);
BOOL ReadChannels(CDatabase& db, LONG pointId, std::vector<ChannelRecord>& channels,
                  std::size_t* skipped = nullptr);
BOOL ReadParams(CDatabase& db, LONG kind, std::vector<ParamRecord>& params, std::size_t* skipped = nullptr);
