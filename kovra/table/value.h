#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kovra/catalog/temporal.h"

namespace kovra::table {

// The bytes of a binary or blob field, kept apart from text so both keep their own kind.
struct Binary {
  std::vector<uint8_t> bytes;
  bool operator==(const Binary&) const = default;
};

// A field that an insert or update does not give: insert fills it, update leaves it alone.
struct Missing {
  bool operator==(const Missing&) const = default;
};

// One value given to or read from a table. Stored values are null, int64, uint64, double,
// text, bool or Binary; an Instant is only ever an input, Missing only a write argument.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string, bool, Binary,
                           catalog::Instant, Missing>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }
inline bool IsMissing(const Value& v) { return std::holds_alternative<Missing>(v); }

}  // namespace kovra::table
