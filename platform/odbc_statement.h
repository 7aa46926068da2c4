// A statement prepared once on an open connection and executed as often as
// wanted with new parameter values. Its result is read through bound columns,
// a block of rows per fetch (SQL_ATTR_ROW_ARRAY_SIZE): the buffers are sized when
// a column is bound, so reading rows allocates nothing.
//
// One owner: the statement belongs to the object that made it and is neither
// copied nor moved (hold it in a std::optional or unique_ptr). Closing its
// database frees its handle; every later call then throws. Errors throw
// CDBException, as the rest of the ODBC classes do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/odbc.h"

class COdbcStatement {
public:
    // The SQL of this system's queries needs few of either.
    static constexpr std::size_t kMaxParameters = 8;
    static constexpr std::size_t kMaxColumns = 8;

    enum class ColumnType : std::uint8_t {
        Long,        // SQL_C_SLONG: integer columns, and numerics the driver converts
        Double,      // SQL_C_DOUBLE
        Timestamp,   // SQL_C_TYPE_TIMESTAMP
        NarrowText,  // SQL_C_CHAR: the bytes as the driver gives them
        WideText,    // SQL_C_WCHAR: UTF-16
    };

    // State of one row of the last block.
    enum class RowState : std::uint8_t {
        Ok,
        Failed,  // the driver could not convert a field of this row; its values are unset
    };

    // Allocates the statement on db (with its query timeout) and prepares sql.
    // rowArraySize rows are fetched per call of Fetch; a driver that allows
    // fewer gives fewer. Throws when db is not open or the text does not prepare;
    // drivers that prepare on the first run (SQLite's and psqlODBC) report bad
    // SQL at Execute instead.
    COdbcStatement(CDatabase& db, const WCHAR* sql, std::size_t rowArraySize = 1);
    ~COdbcStatement();
    COdbcStatement(const COdbcStatement&) = delete;
    COdbcStatement& operator=(const COdbcStatement&) = delete;

    [[nodiscard]] bool IsOpen() const { return m_hStmt != nullptr; }
    [[nodiscard]] std::size_t RowArraySize() const { return m_rowArraySize; }

    // The value of a "?" marker, numbered from 1 as in the text. The statement
    // keeps a copy until the parameter is set again, so the argument need not
    // outlive the call. Throws for a number outside 1..kMaxParameters.
    void SetLong(std::size_t parameter, LONG value);
    void SetDouble(std::size_t parameter, double value);
    void SetTimestamp(std::size_t parameter, const TIMESTAMP_STRUCT& value);
    void SetText(std::size_t parameter, std::u16string_view value);

    // Runs the statement with the parameters as they are set, after closing the
    // result of the previous run. Throws on failure.
    void Execute();
    // Ends reading the current result early; the statement stays prepared.
    void CloseCursor();

    // The result's columns, known after the first Execute and kept: the text of a
    // prepared statement fixes them.
    [[nodiscard]] std::size_t ColumnCount() const { return m_columnNames.size(); }
    // 0-based index of the column of that name, compared without regard to case.
    // Throws for a name the result lacks. Resolve once, then use the index.
    [[nodiscard]] std::size_t FindColumn(std::u16string_view name) const;
    // The type a 0-based column reads as without loss by default, from its SQL
    // type: Long for integers up to 32 bits, Double for wider integers and
    // every numeric, Timestamp, WideText for wide character columns, NarrowText
    // for the rest. Throws for an index outside the result.
    [[nodiscard]] ColumnType NaturalTypeOf(std::size_t column) const;

    // Binds a 0-based column for every later fetch, with room for textUnits
    // units (bytes for NarrowText) of text per row; longer texts are cut and
    // show as truncated. Binding the same column again with the same type and
    // size keeps the buffers. Throws for an index outside the result or
    // kMaxColumns.
    void BindColumn(std::size_t column, ColumnType type, std::size_t textUnits = 0);

    // The next block of rows; 0 once the result is used up. Throws on failure.
    [[nodiscard]] std::size_t Fetch();

    // Values of the last block, row 0..Fetch()-1. The type asked must be the
    // bound one; a wrong type, an unbound column or a row outside the block
    // throws.
    [[nodiscard]] RowState StateOf(std::size_t row) const;
    [[nodiscard]] bool IsNull(std::size_t column, std::size_t row) const;
    [[nodiscard]] LONG LongAt(std::size_t column, std::size_t row) const;
    [[nodiscard]] double DoubleAt(std::size_t column, std::size_t row) const;
    [[nodiscard]] TIMESTAMP_STRUCT TimestampAt(std::size_t column, std::size_t row) const;
    [[nodiscard]] std::string_view NarrowTextAt(std::size_t column, std::size_t row) const;
    [[nodiscard]] std::u16string_view WideTextAt(std::size_t column, std::size_t row) const;
    // The text did not fit the bound size and was cut.
    [[nodiscard]] bool IsTruncated(std::size_t column, std::size_t row) const;

private:
    friend class CDatabase;

    enum class ParameterType : std::uint8_t { None, Long, Double, Timestamp, Text };
    struct Parameter {
        ParameterType type = ParameterType::None;
        const void* boundAt = nullptr;  // the buffer the driver was last given
        std::int64_t indicator = 0;
        LONG longValue = 0;
        double doubleValue = 0.0;
        TIMESTAMP_STRUCT timestamp{};
        std::u16string text;
    };
    struct BoundColumn {
        bool bound = false;
        ColumnType type = ColumnType::Long;
        std::size_t elementBytes = 0;
        std::vector<std::byte> values;         // rowArraySize elements
        std::vector<std::int64_t> indicators;  // one per row
    };

    Parameter& ParameterAt(std::size_t parameter);
    void BindParameter(std::size_t parameter, ParameterType type, const void* buffer);
    void DescribeColumns();
    const BoundColumn& ColumnAt(std::size_t column, ColumnType type, std::size_t row) const;
    [[noreturn]] void ThrowError(short retCode) const;
    void CheckOpen() const;
    void Release();  // frees the handle; the database calls it as it closes

    CDatabase* m_pDatabase;
    void* m_hStmt = nullptr;
    std::size_t m_rowArraySize = 1;
    std::uint64_t m_rowsFetched = 0;
    bool m_cursorOpen = false;
    std::array<Parameter, kMaxParameters> m_parameters{};
    std::array<BoundColumn, kMaxColumns> m_columns{};
    std::vector<std::uint16_t> m_rowStatus;
    std::vector<std::u16string> m_columnNames;
    std::vector<ColumnType> m_naturalTypes;
};
