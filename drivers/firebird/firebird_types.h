// Firebird's column type codes. ibase.h names them SQL_DOUBLE, SQL_TIMESTAMP,
// SQL_TYPE_DATE and so on, as ODBC's headers name different values: once both
// are read, the later definition wins. The driver spells Firebird's codes here.
#pragma once

namespace orvet::firebird::fb {

inline constexpr short kVarying = 448;
inline constexpr short kText = 452;
inline constexpr short kDouble = 480;
inline constexpr short kFloat = 482;
inline constexpr short kLong = 496;
inline constexpr short kShort = 500;
inline constexpr short kTimestamp = 510;
inline constexpr short kBlob = 520;
inline constexpr short kDFloat = 530;
inline constexpr short kArray = 540;
inline constexpr short kQuad = 550;
inline constexpr short kTime = 560;
inline constexpr short kDate = 570;
inline constexpr short kInt64 = 580;
inline constexpr short kBoolean = 32764;
inline constexpr short kNull = 32766;

}  // namespace orvet::firebird::fb
