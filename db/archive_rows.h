// One archive row (DDATE, VAL) of OZARHIV or HARHIV, as polling and history read it.
#pragma once

#include "platform/filetime.h"

class CRecordset;
struct TIMESTAMP_STRUCT;

// DDATE as a FILETIME of local time at the whole second (the archive counts
// whole seconds); false for no valid time.
bool ArchiveTimeToFileTime(const TIMESTAMP_STRUCT& ts, FILETIME& time);

struct ArchiveRow {
    FILETIME time;  // DDATE as local time, at the whole second
    double value = 0.0;
};

enum class ArchiveRowResult {
    Ok,
    Null,     // DDATE or VAL is NULL: the row is no sample and is passed over
    BadTime,  // DDATE is no valid time
};

// Reads the current row of an open recordset; database errors throw as the
// recordset does.
class ArchiveRowReader {
public:
    explicit ArchiveRowReader(CRecordset& recordset) : m_recordset(recordset) {}
    ArchiveRowResult Read(ArchiveRow& row);

private:
    CRecordset& m_recordset;
};
