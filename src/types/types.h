#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::types {

// The language's value-type kinds; the numbering is fixed and range predicates rely on it.
enum class Kind : uint8_t {
  Invalid,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Text,
  Bool,
  Check,
  Object,
  Array,
  Null,
  Void,
  Element,
  Event,
  Any,
  Func,
  Module,
  Instance,
};

inline constexpr int kKindCount = 25;

// Name of the kind; a value outside 0-24 gives "Kind(%d)".
std::string KindString(Kind k);
std::string_view KindName(Kind k);  // empty outside the table

constexpr bool IsSigned(Kind k) { return k >= Kind::Int8 && k <= Kind::Int64; }
constexpr bool IsUnsigned(Kind k) { return k >= Kind::Uint8 && k <= Kind::Uint64; }
constexpr bool IsInteger(Kind k) { return k >= Kind::Int8 && k <= Kind::Uint64; }
constexpr bool IsFloat(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }
constexpr bool IsNumeric(Kind k) { return k >= Kind::Int8 && k <= Kind::Float64; }
constexpr bool IsString(Kind k) { return k == Kind::String || k == Kind::Text; }

// A declared value type: a kind plus whether null is also allowed ("int8?").
struct Type {
  Kind kind = Kind::Invalid;
  bool nullable = false;

  std::string String() const;
  constexpr Type AsNullable() const { return Type{kind, true}; }
  constexpr bool IsAny() const { return kind == Kind::Any; }
  constexpr bool AcceptsNull() const {
    return nullable || kind == Kind::Null || kind == Kind::Void || kind == Kind::Any ||
           kind == Kind::Check;
  }
  constexpr bool operator==(const Type&) const = default;
};

// The kind of a type name written in source: only int8 ... event (20 names), case-sensitive.
std::optional<Kind> Lookup(std::string_view name);

// Range of an integer kind; nullopt for other kinds.
struct IntRange {
  int64_t min;
  uint64_t max;
};
std::optional<IntRange> IntRangeOf(Kind k);

// The smallest signed kind holding `v`: the kind of every literal, length, position or count.
constexpr Kind SmallestIntKind(int64_t v) {
  if (v >= -128 && v <= 127) return Kind::Int8;
  if (v >= -32768 && v <= 32767) return Kind::Int16;
  if (v >= -2147483648LL && v <= 2147483647LL) return Kind::Int32;
  return Kind::Int64;
}

}  // namespace tavik::types
