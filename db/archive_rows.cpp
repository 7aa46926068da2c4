#include "db/archive_rows.h"

#include "platform/odbc.h"

bool ArchiveTimeToFileTime(const TIMESTAMP_STRUCT& ts, FILETIME& time) {
    if (ts.year < 0) return false;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(ts.year);
    st.wMonth = ts.month;
    st.wDay = ts.day;
    st.wHour = ts.hour;
    st.wMinute = ts.minute;
    st.wSecond = ts.second;
    return SystemTimeToFileTime(&st, &time) != FALSE;
}

ArchiveRowResult ArchiveRowReader::Read(ArchiveRow& row) {
    CDBVariant field;
    m_recordset.GetFieldValue(u"DDATE", field);
    if (field.m_dwType == DBVT_NULL) return ArchiveRowResult::Null;
    if (field.m_dwType != DBVT_DATE) return ArchiveRowResult::BadTime;
    if (!ArchiveTimeToFileTime(*field.m_pdate, row.time)) return ArchiveRowResult::BadTime;
    field.Clear();

    m_recordset.GetFieldValue(u"VAL", field);
    switch (field.m_dwType) {
        case DBVT_DOUBLE:
            row.value = field.m_dblVal;
            return ArchiveRowResult::Ok;
        case DBVT_LONG:
            row.value = field.m_lVal;
            return ArchiveRowResult::Ok;
        default:
            return ArchiveRowResult::Null;
    }
}
