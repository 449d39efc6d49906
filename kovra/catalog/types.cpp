/*
 * Holds the table of field type names and sorts them into groups by comparing text. The wider
 * groups are built from the narrower ones, so a new integer or float name added to its group
 * reaches IsNumeric as well, but it also needs a place in the table and, for an integer, a range.
 */
#include "kovra/catalog/types.h"

#include <limits>

namespace kovra::catalog {

const std::array<std::string_view, 21>& TypeNames() {
  static constexpr std::array<std::string_view, 21> kNames = {
      "int8",    "int16",   "int32",  "int64",   "uint8", "uint16",   "uint32",
      "uint64",  "float32", "float64", "decimal", "string", "text",    "bool",
      "date",    "datetime", "time",  "timestamp", "guid", "binary",  "blob"};
  return kNames;
}

std::string TypeNameList() {
  std::string out;
  for (std::string_view n : TypeNames()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Compares exactly, case included, so Int8 is unknown.
bool LookupType(std::string_view name) {
  for (std::string_view n : TypeNames()) {
    if (n == name) return true;
  }
  return false;
}

bool IsSigned(std::string_view t) {
  return t == "int8" || t == "int16" || t == "int32" || t == "int64";
}
bool IsUnsigned(std::string_view t) {
  return t == "uint8" || t == "uint16" || t == "uint32" || t == "uint64";
}
bool IsInt(std::string_view t) { return IsSigned(t) || IsUnsigned(t); }
bool IsFloat(std::string_view t) { return t == "float32" || t == "float64"; }
bool IsNumeric(std::string_view t) { return IsInt(t) || IsFloat(t) || t == "decimal"; }
bool IsText(std::string_view t) { return t == "string" || t == "text"; }
bool IsTemporal(std::string_view t) {
  return t == "date" || t == "datetime" || t == "time" || t == "timestamp";
}
bool IsBytes(std::string_view t) { return t == "binary" || t == "blob"; }

// A name without a case of its own gets the int64 range, even one that is no integer type; callers
// test IsInt first if that matters.
IntRange IntRangeOf(std::string_view t) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (t == "int8") return {-128, 127};
  if (t == "int16") return {-32768, 32767};
  if (t == "int32") return {-2147483648LL, 2147483647LL};
  if (t == "uint8") return {0, 255};
  if (t == "uint16") return {0, 65535};
  if (t == "uint32") return {0, 4294967295LL};
  // The bounds are int64_t, so the upper half of uint64 cannot be expressed.
  if (t == "uint64") return {0, kMax};
  return {std::numeric_limits<int64_t>::min(), kMax};
}

}  // namespace kovra::catalog
