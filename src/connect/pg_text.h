#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "connect/sql.h"

// PostgreSQL's text output of a column value, read by the column's type.
namespace tavik::connect {

// Type identifiers of the built-in PostgreSQL types that get a value of their own.
namespace pgtype {
inline constexpr uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21,
                          kInt4 = 23, kText = 25, kJson = 114, kCidr = 650, kFloat4 = 700,
                          kFloat8 = 701, kUnknown = 705, kInet = 869, kBpchar = 1042,
                          kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184,
                          kNumeric = 1700, kUuid = 2950, kJsonb = 3802;
}  // namespace pgtype

// The element type of a built-in array type, or nullopt when `type` is not one.
std::optional<uint32_t> PgArrayElement(uint32_t type);

// The delivered value of `text`, the server's text output for a non-null value of `type`.
// Text that does not read as its type (never from a sound server) is kept as text; a point in
// time too far from 1970 to be held in seconds fails.
base::Result<Cell> DecodePgText(uint32_t type, std::string_view text);

// A timestamp, timestamp with zone or date in the ISO output style as a point in time shown in
// UTC (a timestamp without zone is taken as UTC); nullopt for anything else (infinity, dates
// before the common era); an error when its seconds since 1970 do not fit in 64 bits.
base::Result<std::optional<TimePoint>> ParsePgTime(std::string_view text);

}  // namespace tavik::connect
