#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::catalog {

// The text name of a field type: one of the 21 names of TypeNames() (or an unknown text read
// from a document).
using Type = std::string;

// The 21 field type names in the order messages list them.
const std::array<std::string_view, 21>& TypeNames();
// The names joined by ", ".
std::string TypeNameList();
// True when `name` is exactly one of the 21 names.
bool LookupType(std::string_view name);

bool IsSigned(std::string_view t);
bool IsUnsigned(std::string_view t);
bool IsInt(std::string_view t);
bool IsFloat(std::string_view t);
bool IsNumeric(std::string_view t);
bool IsText(std::string_view t);
bool IsTemporal(std::string_view t);
bool IsBytes(std::string_view t);

// The values an integer type holds (uint64 stops at the signed 64-bit maximum).
struct IntRange {
  int64_t min;
  int64_t max;
};
IntRange IntRangeOf(std::string_view t);

}  // namespace kovra::catalog
