/*
 * Maps value kinds to their names and back, and gives the limits of the integer kinds. One table,
 * indexed by the kind's number, serves both directions, so its order must follow the enum.
 * Printing a type builds on the kind's text.
 */
#include "types/types.h"

#include <array>
#include <limits>

#include "base/format.h"

namespace tavik::types {

namespace {
constexpr std::array<std::string_view, kKindCount> kNames = {
    "invalid", "int8",    "int16",  "int32", "int64", "uint8",  "uint16",   "uint32", "uint64",
    "float32", "float64", "string", "text",  "bool",  "check",  "object",   "array",  "null",
    "void",    "element", "event",  "any",   "func",  "module", "instance",
};
}  // namespace

std::string_view KindName(Kind k) {
  auto i = static_cast<size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

std::string KindString(Kind k) {
  auto i = static_cast<size_t>(k);
  if (i < kNames.size()) return std::string(kNames[i]);
  return base::Sprintf("Kind(%d)", static_cast<int>(i));
}

// The mark follows whatever text the kind gives, even the numbered fallback.
std::string Type::String() const {
  std::string s = KindString(kind);
  if (nullable) s.push_back('?');
  return s;
}

std::optional<Kind> Lookup(std::string_view name) {
  // Covers numbers 1 to 20, so "invalid", "any", "func", "module" and "instance" do not resolve
  // although the table has them.
  for (int i = static_cast<int>(Kind::Int8); i <= static_cast<int>(Kind::Event); ++i) {
    if (kNames[static_cast<size_t>(i)] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::optional<IntRange> IntRangeOf(Kind k) {
  switch (k) {
    case Kind::Int8:
      return IntRange{-128, 127};
    case Kind::Int16:
      return IntRange{-32768, 32767};
    case Kind::Int32:
      return IntRange{-2147483648LL, 2147483647ULL};
    case Kind::Int64:
      // The minimum is signed and the maximum unsigned so that one struct fits both this minimum
      // and the Uint64 maximum.
      return IntRange{std::numeric_limits<int64_t>::min(),
                      static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    case Kind::Uint8:
      return IntRange{0, 255};
    case Kind::Uint16:
      return IntRange{0, 65535};
    case Kind::Uint32:
      return IntRange{0, 4294967295ULL};
    case Kind::Uint64:
      return IntRange{0, std::numeric_limits<uint64_t>::max()};
    default:
      return std::nullopt;
  }
}

}  // namespace tavik::types
