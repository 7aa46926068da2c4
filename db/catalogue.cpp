// The catalogue of one telemetry database: its points, their channels, and the
// parameters of each channel kind.
#include "db/catalogue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codepage.h"
#include "platform/diagnostic_line.h"
#include "platform/odbc.h"
#include "platform/odbc_statement.h"

namespace {

constexpr const WCHAR* kPointsSql = u"SELECT ID_POINT,NAME FROM POINTNAMES";
constexpr const WCHAR* kChannelsSql = u"SELECT ID_CHAN,CHANKIND,CHANNAME FROM CHANNAMES WHERE ID_POINT=?";
constexpr const WCHAR* kParamsSql = u"SELECT NAME FROM CHANKINDS WHERE ID_CHANKIDS=?";

// Rows per fetch: the point list is long, a channel's or kind's list short.
constexpr std::size_t kPointRowsPerFetch = 256;
constexpr std::size_t kCatalogueRowsPerFetch = 16;
// Room for a bound name: a record keeps kNameCapacity characters, and even at
// four bytes a character and with dots to drop this holds more.
constexpr std::size_t kNameTextUnits = 1024;

using ColumnType = COdbcStatement::ColumnType;

// An integral number within the 32-bit range, given as a double or a text.
std::optional<LONG> IntegralId(double number) {
    constexpr double kLowest = std::numeric_limits<LONG>::min(), kHighest = std::numeric_limits<LONG>::max();
    if (!(number >= kLowest && number <= kHighest) || std::trunc(number) != number) return std::nullopt;
    return static_cast<LONG>(number);
}

std::optional<LONG> IntegralId(std::string_view text) {
    LONG id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// Item names use "." as separator, so names read from a database lose every one.
void SetNameWithoutDots(std::u16string& text, NameBuffer& name) {
    std::erase(text, u'.');
    SetName(name, text.c_str());
}

// One row of a catalogue query's last block, with the query's scratch text.
class CatalogueRow {
public:
    CatalogueRow(const COdbcStatement& st, std::size_t row, std::u16string& scratch)
        : m_st(st), m_row(row), m_scratch(scratch) {}

    // An id column; nothing for NULL or a value that is no 32-bit integer. An
    // integral NUMERIC or DECIMAL column (a common type for ids) is an id too,
    // whether the driver hands it over as a double or as its digits.
    [[nodiscard]] std::optional<LONG> Id(std::size_t column) const {
        if (m_st.IsNull(column, m_row)) return std::nullopt;
        switch (m_st.NaturalTypeOf(column)) {
            case ColumnType::Long:
                return m_st.LongAt(column, m_row);
            case ColumnType::Double:
                return IntegralId(m_st.DoubleAt(column, m_row));
            case ColumnType::NarrowText:
                return IntegralId(m_st.NarrowTextAt(column, m_row));
            default:
                return std::nullopt;
        }
    }

    // A name column into a record's name; false for NULL or a failed
    // conversion, which skips the row. Narrow text is in the ANSI code page;
    // every code set it can be keeps "." as the ASCII byte, so the dots go
    // after the conversion.
    [[nodiscard]] bool Name(std::size_t column, NameBuffer& name) const {
        if (m_st.IsNull(column, m_row)) return false;
        switch (m_st.NaturalTypeOf(column)) {
            case ColumnType::NarrowText:
                if (!AnsiToUtf16(m_st.NarrowTextAt(column, m_row), m_scratch)) return false;
                break;
            case ColumnType::WideText:
                m_scratch.assign(m_st.WideTextAt(column, m_row));
                break;
            default:
                return false;
        }
        SetNameWithoutDots(m_scratch, name);
        return true;
    }

private:
    const COdbcStatement& m_st;
    std::size_t m_row;
    std::u16string& m_scratch;
};

// Every column as its natural type, once: the prepared text fixes them.
void BindNaturally(COdbcStatement& st) {
    for (std::size_t column = 0; column < st.ColumnCount(); ++column) {
        const ColumnType type = st.NaturalTypeOf(column);
        const bool text = type == ColumnType::NarrowText || type == ColumnType::WideText;
        st.BindColumn(column, type, text ? kNameTextUnits : 0);
    }
}

}  // namespace

// One catalogue query prepared on a connection and run again for every point
// or channel kind with its id bound.
class CatalogueQuery {
public:
    CatalogueQuery(CDatabase& db, const WCHAR* sql, std::size_t rowsPerFetch)
        : m_db(db), m_sql(sql), m_rowsPerFetch(rowsPerFetch) {}

    // Appends a record for every row that fillRow(CatalogueRow, record)
    // accepts, counting the others (and rows the driver could not convert) in
    // *skipped. A failing query keeps the rows read before the failure and is
    // prepared anew next time.
    template <typename Record, typename FillRow>
    void AppendRows(std::optional<LONG> id, std::vector<Record>& records, std::size_t* skipped,
                    FillRow fillRow) {
        try {
            COdbcStatement& st = Prepared();
            if (id) st.SetLong(1, *id);
            st.Execute();
            BindNaturally(st);
            for (std::size_t rows = st.Fetch(); rows != 0; rows = st.Fetch()) {
                for (std::size_t row = 0; row < rows; ++row) {
                    // Filled in place; a row that is no record is taken back.
                    Record& record = records.emplace_back();
                    if (st.StateOf(row) == COdbcStatement::RowState::Ok &&
                        fillRow(CatalogueRow(st, row, m_scratch), record))
                        continue;
                    records.pop_back();
                    if (skipped != nullptr) ++*skipped;
                }
            }
            st.CloseCursor();
        } catch (...) {
            m_statement.reset();
        }
    }

private:
    COdbcStatement& Prepared() {
        if (!m_statement) m_statement = std::make_unique<COdbcStatement>(m_db, m_sql, m_rowsPerFetch);
        return *m_statement;
    }

    CDatabase& m_db;
    const WCHAR* m_sql;
    std::size_t m_rowsPerFetch;
    std::unique_ptr<COdbcStatement> m_statement;
    std::u16string m_scratch;
};

CatalogueReader::CatalogueReader(CDatabase& db)
    : m_points(std::make_unique<CatalogueQuery>(db, kPointsSql, kPointRowsPerFetch)),
      m_channels(std::make_unique<CatalogueQuery>(db, kChannelsSql, kCatalogueRowsPerFetch)),
      m_params(std::make_unique<CatalogueQuery>(db, kParamsSql, kCatalogueRowsPerFetch)) {}

CatalogueReader::~CatalogueReader() = default;

void CatalogueReader::ReadPoints(std::vector<PointRecord>& points, std::size_t* skipped) {
    m_points->AppendRows(std::nullopt, points, skipped, [](const CatalogueRow& row, PointRecord& point) {
        const auto id = row.Id(0);
        if (!id) return false;
        point.id = *id;
        return row.Name(1, point.name);
    });
}

void CatalogueReader::ReadChannels(LONG pointId, std::vector<ChannelRecord>& channels, std::size_t* skipped) {
    m_channels->AppendRows(pointId, channels, skipped,
                           [pointId](const CatalogueRow& row, ChannelRecord& channel) {
                               const auto id = row.Id(0);
                               if (!id) return false;
                               const auto kind = row.Id(1);
                               if (!kind) return false;
                               channel.id = *id;
                               channel.kind = *kind;
                               channel.pointId = pointId;
                               return row.Name(2, channel.name);
                           });
}

void CatalogueReader::ReadParams(LONG kind, std::vector<ParamRecord>& params, std::size_t* skipped) {
    m_params->AppendRows(kind, params, skipped, [kind](const CatalogueRow& row, ParamRecord& param) {
        param.kind = kind;
        return row.Name(0, param.name);
    });
}

namespace {

// One line per database and read, not one per row.
void ReportSkippedRows(const WCHAR* database, std::size_t skipped) {
    if (skipped == 0) return;
    WriteDiagnosticLine(u"database " + std::u16string(database) + u": " +
                        Utf8ToUtf16(std::to_string(skipped)) +
                        u" catalogue rows could not be read (a NULL or non-integral id, or a NULL name) "
                        u"and were left out");
}

}  // namespace

BOOL ReadCatalogue(DBRecord& record) {
    // An empty name names no database; the driver manager would take it for its
    // default data source instead.
    if (record.name[0] == 0) return FALSE;
    try {
        CDatabase db;
        db.OpenWithCredentials(record.name, record.login, record.password, false);
        if (!db.IsOpen()) return FALSE;
        std::size_t skipped = 0;
        {
            CatalogueReader reader(db);
            reader.ReadPoints(record.points, &skipped);
            for (PointRecord& point : record.points) {
                reader.ReadChannels(point.id, point.channels, &skipped);
                for (ChannelRecord& channel : point.channels)
                    reader.ReadParams(channel.kind, channel.params, &skipped);
            }
        }
        db.Close();
        ReportSkippedRows(record.name, skipped);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

BOOL ReadPoints(CDatabase& db, std::vector<PointRecord>& points, std::size_t* skipped) {
    CatalogueReader(db).ReadPoints(points, skipped);
    return TRUE;
}

BOOL ReadChannels(CDatabase& db, LONG pointId, std::vector<ChannelRecord>& channels, std::size_t* skipped) {
    CatalogueReader(db).ReadChannels(pointId, channels, skipped);
    return TRUE;
}

BOOL ReadParams(CDatabase& db, LONG kind, std::vector<ParamRecord>& params, std::size_t* skipped) {
    CatalogueReader(db).ReadParams(kind, params, skipped);
    return TRUE;
}
