#include "platform/odbc_statement.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/odbc_api.h"
#include "platform/odbc_diagnostics.h"

static_assert(sizeof(SQLLEN) == sizeof(std::int64_t), "indicators are kept as 64-bit integers");
static_assert(sizeof(TIMESTAMP_STRUCT) == sizeof(SQL_TIMESTAMP_STRUCT), "the ODBC timestamp layout");
static_assert(sizeof(SQLUSMALLINT) == sizeof(std::uint16_t), "row states are 16-bit");

namespace {

// ODBC passes an integer attribute in the SQLPOINTER argument itself.
SQLPOINTER AttributeValue(SQLULEN value) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<SQLPOINTER>(value);
}

SQLLEN* Indicator(std::int64_t* indicator) {
    return reinterpret_cast<SQLLEN*>(indicator);
}

struct ColumnLayout {
    SQLSMALLINT cType;
    std::size_t unitBytes;  // of one element, or of one text unit
};

ColumnLayout LayoutOf(COdbcStatement::ColumnType type) {
    switch (type) {
        case COdbcStatement::ColumnType::Long:
            return {SQL_C_SLONG, sizeof(SQLINTEGER)};
        case COdbcStatement::ColumnType::Double:
            return {SQL_C_DOUBLE, sizeof(SQLDOUBLE)};
        case COdbcStatement::ColumnType::Timestamp:
            return {SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)};
        case COdbcStatement::ColumnType::NarrowText:
            return {SQL_C_CHAR, sizeof(char)};
        case COdbcStatement::ColumnType::WideText:
            return {SQL_C_WCHAR, sizeof(SQLWCHAR)};
    }
    return {SQL_C_CHAR, sizeof(char)};
}

bool IsText(COdbcStatement::ColumnType type) {
    return type == COdbcStatement::ColumnType::NarrowText || type == COdbcStatement::ColumnType::WideText;
}

}  // namespace

COdbcStatement::COdbcStatement(CDatabase& db, const WCHAR* sql, std::size_t rowArraySize)
    : m_pDatabase(&db), m_rowArraySize(std::max<std::size_t>(rowArraySize, 1)) {
    m_hStmt = db.AllocateStatement();
    db.Attach(this);
    try {
        SQLSetStmtAttrW(m_hStmt, SQL_ATTR_CONCURRENCY, AttributeValue(SQL_CONCUR_READ_ONLY), 0);
        SQLSetStmtAttrW(m_hStmt, SQL_ATTR_ROW_BIND_TYPE, AttributeValue(SQL_BIND_BY_COLUMN), 0);
        if (m_rowArraySize > 1) {
            SQLRETURN rc =
                SQLSetStmtAttrW(m_hStmt, SQL_ATTR_ROW_ARRAY_SIZE, AttributeValue(m_rowArraySize), 0);
            // 01S02: the driver took a size of its own; ask which.
            SQLULEN granted = 1;
            if (SQL_SUCCEEDED(rc)) SQLGetStmtAttrW(m_hStmt, SQL_ATTR_ROW_ARRAY_SIZE, &granted, 0, nullptr);
            m_rowArraySize = std::max<SQLULEN>(granted, 1);
        }
        m_rowStatus.assign(m_rowArraySize, SQL_ROW_SUCCESS);
        SQLSetStmtAttrW(m_hStmt, SQL_ATTR_ROW_STATUS_PTR, m_rowStatus.data(), 0);
        SQLSetStmtAttrW(m_hStmt, SQL_ATTR_ROWS_FETCHED_PTR, &m_rowsFetched, 0);
        SQLRETURN rc =
            SQLPrepareW(m_hStmt, reinterpret_cast<SQLWCHAR*>(const_cast<WCHAR*>(sql ? sql : u"")), SQL_NTS);
        if (!SQL_SUCCEEDED(rc)) ThrowError(rc);
    } catch (...) {
        db.Detach(this);
        Release();
        throw;
    }
}

COdbcStatement::~COdbcStatement() {
    // Once the database has closed, the handle is gone and so is the link.
    if (m_hStmt != nullptr) m_pDatabase->Detach(this);
    Release();
}

void COdbcStatement::Release() {
    if (m_hStmt == nullptr) return;
    SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
    m_hStmt = nullptr;
    m_cursorOpen = false;
    m_rowsFetched = 0;
}

void COdbcStatement::CheckOpen() const {
    if (!IsOpen()) ThrowOdbcUsage(u"The statement is closed: its database was closed");
}

void COdbcStatement::ThrowError(short retCode) const {
    throw OdbcDiagnosticException(SQL_HANDLE_STMT, m_hStmt, retCode);
}

// ---- parameters ------------------------------------------------------------

COdbcStatement::Parameter& COdbcStatement::ParameterAt(std::size_t parameter) {
    CheckOpen();
    if (parameter == 0 || parameter > kMaxParameters) ThrowOdbcUsage(u"No such statement parameter");
    return m_parameters[parameter - 1];
}

// The driver reads the buffer at each Execute; it is bound again only when its
// type or place changes.
void COdbcStatement::BindParameter(std::size_t parameter, ParameterType type, const void* buffer) {
    Parameter& p = m_parameters[parameter - 1];
    if (p.type == type && p.boundAt == buffer) return;
    SQLSMALLINT cType = SQL_C_SLONG;
    SQLSMALLINT sqlType = SQL_INTEGER;
    SQLULEN columnSize = 0;
    SQLSMALLINT digits = 0;
    SQLLEN bufferBytes = 0;
    switch (type) {
        case ParameterType::Long:
            break;
        case ParameterType::Double:
            cType = SQL_C_DOUBLE;
            sqlType = SQL_DOUBLE;
            break;
        case ParameterType::Timestamp:
            // Precision to the microsecond: what PostgreSQL keeps.
            cType = SQL_C_TYPE_TIMESTAMP;
            sqlType = SQL_TYPE_TIMESTAMP;
            columnSize = 26;
            digits = 6;
            break;
        case ParameterType::Text:
            cType = SQL_C_WCHAR;
            sqlType = SQL_WVARCHAR;
            columnSize = std::max<SQLULEN>(p.text.size(), 1);
            bufferBytes = static_cast<SQLLEN>((p.text.size() + 1) * sizeof(SQLWCHAR));
            break;
        case ParameterType::None:
            return;
    }
    SQLRETURN rc =
        SQLBindParameter(m_hStmt, static_cast<SQLUSMALLINT>(parameter), SQL_PARAM_INPUT, cType, sqlType,
                         columnSize, digits, const_cast<void*>(buffer), bufferBytes, Indicator(&p.indicator));
    if (!SQL_SUCCEEDED(rc)) {
        p.type = ParameterType::None;
        ThrowError(rc);
    }
    p.type = type;
    p.boundAt = buffer;
}

void COdbcStatement::SetLong(std::size_t parameter, LONG value) {
    Parameter& p = ParameterAt(parameter);
    p.longValue = value;
    p.indicator = 0;
    BindParameter(parameter, ParameterType::Long, &p.longValue);
}

void COdbcStatement::SetDouble(std::size_t parameter, double value) {
    Parameter& p = ParameterAt(parameter);
    p.doubleValue = value;
    p.indicator = 0;
    BindParameter(parameter, ParameterType::Double, &p.doubleValue);
}

void COdbcStatement::SetTimestamp(std::size_t parameter, const TIMESTAMP_STRUCT& value) {
    Parameter& p = ParameterAt(parameter);
    p.timestamp = value;
    p.indicator = 0;
    BindParameter(parameter, ParameterType::Timestamp, &p.timestamp);
}

void COdbcStatement::SetText(std::size_t parameter, std::u16string_view value) {
    Parameter& p = ParameterAt(parameter);
    p.text.assign(value);
    p.indicator = SQL_NTS;
    // The declared size follows the text, so a text binds again each time.
    p.boundAt = nullptr;
    BindParameter(parameter, ParameterType::Text, p.text.c_str());
}

// ---- execution -------------------------------------------------------------

void COdbcStatement::CloseCursor() {
    if (m_cursorOpen && m_hStmt) SQLFreeStmt(m_hStmt, SQL_CLOSE);
    m_cursorOpen = false;
    m_rowsFetched = 0;
}

void COdbcStatement::Execute() {
    CheckOpen();
    CloseCursor();
    SQLRETURN rc = SQLExecute(m_hStmt);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) ThrowError(rc);
    m_cursorOpen = true;
    if (m_columnNames.empty()) DescribeColumns();
}

namespace {

COdbcStatement::ColumnType NaturalType(OdbcFieldKind kind) {
    switch (kind) {
        case OdbcFieldKind::Integer:
            return COdbcStatement::ColumnType::Long;
        case OdbcFieldKind::BigInteger:  // no 64-bit buffer; a double holds every 32-bit id exactly
        case OdbcFieldKind::Double:
            return COdbcStatement::ColumnType::Double;
        case OdbcFieldKind::Timestamp:
            return COdbcStatement::ColumnType::Timestamp;
        case OdbcFieldKind::WideText:
            return COdbcStatement::ColumnType::WideText;
        case OdbcFieldKind::NarrowText:
            break;
    }
    return COdbcStatement::ColumnType::NarrowText;
}

}  // namespace

void COdbcStatement::DescribeColumns() {
    for (OdbcColumnDescription& column : DescribeResultColumns(m_hStmt)) {
        m_columnNames.push_back(std::move(column.name));
        m_naturalTypes.push_back(NaturalType(OdbcFieldKindOf(column.sqlType)));
    }
}

COdbcStatement::ColumnType COdbcStatement::NaturalTypeOf(std::size_t column) const {
    if (column >= m_naturalTypes.size()) ThrowOdbcUsage(u"No such result column");
    return m_naturalTypes[column];
}

std::size_t COdbcStatement::FindColumn(std::u16string_view name) const {
    const std::u16string wanted(name);
    for (std::size_t i = 0; i < m_columnNames.size(); ++i) {
        if (TextEqualsNoCase(m_columnNames[i].c_str(), wanted.c_str())) return i;
    }
    ThrowOdbcUsage(u"No column named " + wanted + u" in the result");
}

void COdbcStatement::BindColumn(std::size_t column, ColumnType type, std::size_t textUnits) {
    CheckOpen();
    if (column >= kMaxColumns || (!m_columnNames.empty() && column >= m_columnNames.size())) {
        ThrowOdbcUsage(u"No such result column to bind");
    }
    const ColumnLayout layout = LayoutOf(type);
    // Text gets room for its terminator.
    const std::size_t elementBytes =
        IsText(type) ? (std::max<std::size_t>(textUnits, 1) + 1) * layout.unitBytes : layout.unitBytes;
    BoundColumn& bound = m_columns[column];
    if (bound.bound && bound.type == type && bound.elementBytes == elementBytes) return;
    bound.bound = false;
    bound.type = type;
    bound.elementBytes = elementBytes;
    bound.values.assign(elementBytes * m_rowArraySize, std::byte{0});
    bound.indicators.assign(m_rowArraySize, 0);
    SQLRETURN rc =
        SQLBindCol(m_hStmt, static_cast<SQLUSMALLINT>(column + 1), layout.cType, bound.values.data(),
                   static_cast<SQLLEN>(elementBytes), Indicator(bound.indicators.data()));
    if (!SQL_SUCCEEDED(rc)) ThrowError(rc);
    bound.bound = true;
}

std::size_t COdbcStatement::Fetch() {
    CheckOpen();
    if (!m_cursorOpen) return 0;
    m_rowsFetched = 0;
    SQLRETURN rc = SQLFetch(m_hStmt);
    if (rc == SQL_NO_DATA) {
        m_rowsFetched = 0;
        return 0;
    }
    // A block where only some rows failed comes back as SQL_SUCCESS_WITH_INFO
    // or, from some drivers, as SQL_ERROR with the rows marked; a block with
    // no row read at all is a failure of the fetch.
    const auto fetched = static_cast<std::size_t>(std::min<std::uint64_t>(m_rowsFetched, m_rowArraySize));
    if (!SQL_SUCCEEDED(rc)) {
        const bool someRowRead = std::any_of(m_rowStatus.begin(), m_rowStatus.begin() + fetched,
                                             [](SQLUSMALLINT s) { return s != SQL_ROW_ERROR; });
        if (fetched == 0 || !someRowRead) {
            m_rowsFetched = 0;
            ThrowError(rc);
        }
    }
    return fetched;
}

// ---- values ----------------------------------------------------------------

const COdbcStatement::BoundColumn& COdbcStatement::ColumnAt(std::size_t column, ColumnType type,
                                                            std::size_t row) const {
    if (column >= kMaxColumns || !m_columns[column].bound) ThrowOdbcUsage(u"The column is not bound");
    const BoundColumn& bound = m_columns[column];
    if (bound.type != type) ThrowOdbcUsage(u"The column is bound as another type");
    if (row >= m_rowsFetched) ThrowOdbcUsage(u"No such row in the block");
    return bound;
}

COdbcStatement::RowState COdbcStatement::StateOf(std::size_t row) const {
    if (row >= m_rowsFetched) ThrowOdbcUsage(u"No such row in the block");
    return m_rowStatus[row] == SQL_ROW_ERROR ? RowState::Failed : RowState::Ok;
}

bool COdbcStatement::IsNull(std::size_t column, std::size_t row) const {
    if (column >= kMaxColumns || !m_columns[column].bound) ThrowOdbcUsage(u"The column is not bound");
    const BoundColumn& bound = ColumnAt(column, m_columns[column].type, row);
    return bound.indicators[row] == SQL_NULL_DATA;
}

LONG COdbcStatement::LongAt(std::size_t column, std::size_t row) const {
    const BoundColumn& bound = ColumnAt(column, ColumnType::Long, row);
    SQLINTEGER value = 0;
    std::memcpy(&value, bound.values.data() + row * bound.elementBytes, sizeof value);
    return value;
}

double COdbcStatement::DoubleAt(std::size_t column, std::size_t row) const {
    const BoundColumn& bound = ColumnAt(column, ColumnType::Double, row);
    double value = 0.0;
    std::memcpy(&value, bound.values.data() + row * bound.elementBytes, sizeof value);
    return value;
}

TIMESTAMP_STRUCT COdbcStatement::TimestampAt(std::size_t column, std::size_t row) const {
    const BoundColumn& bound = ColumnAt(column, ColumnType::Timestamp, row);
    TIMESTAMP_STRUCT value{};
    std::memcpy(&value, bound.values.data() + row * bound.elementBytes, sizeof value);
    return value;
}

namespace {

// Units of a bound text: what the indicator says, cut to the buffer (a cut
// text, or one of unknown length, fills it up to its terminator).
std::size_t TextUnits(std::int64_t indicator, std::size_t elementBytes, std::size_t unitBytes) {
    const std::size_t room = elementBytes / unitBytes - 1;
    if (indicator < 0) return indicator == SQL_NO_TOTAL ? room : 0;
    return std::min<std::size_t>(static_cast<std::size_t>(indicator) / unitBytes, room);
}

}  // namespace

std::string_view COdbcStatement::NarrowTextAt(std::size_t column, std::size_t row) const {
    const BoundColumn& bound = ColumnAt(column, ColumnType::NarrowText, row);
    const auto* text = reinterpret_cast<const char*>(bound.values.data() + row * bound.elementBytes);
    return {text, TextUnits(bound.indicators[row], bound.elementBytes, sizeof(char))};
}

std::u16string_view COdbcStatement::WideTextAt(std::size_t column, std::size_t row) const {
    const BoundColumn& bound = ColumnAt(column, ColumnType::WideText, row);
    const auto* text = reinterpret_cast<const char16_t*>(bound.values.data() + row * bound.elementBytes);
    return {text, TextUnits(bound.indicators[row], bound.elementBytes, sizeof(SQLWCHAR))};
}

bool COdbcStatement::IsTruncated(std::size_t column, std::size_t row) const {
    if (column >= kMaxColumns || !m_columns[column].bound) ThrowOdbcUsage(u"The column is not bound");
    const BoundColumn& bound = ColumnAt(column, m_columns[column].type, row);
    if (!IsText(bound.type)) return false;
    const std::int64_t indicator = bound.indicators[row];
    return indicator == SQL_NO_TOTAL ||
           (indicator >= 0 &&
            static_cast<std::size_t>(indicator) + LayoutOf(bound.type).unitBytes > bound.elementBytes);
}
