#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/value.h"
#include "token/token.h"
#include "types/types.h"

namespace tavik::runtime {

// The one rule for turning a value into a declared type: declarations, assignments, fields,
// parameters, returns and (with `explicit_conversion`) the `as` expression, which also allows
// text to number, boolean to integer and anything to bool. Failures are positioned at `pos`.
base::Result<Value> Coerce(const Value& v, types::Type target, const token::Position& pos,
                           bool explicit_conversion = false);

// "<description> degeri <type> tipine atanamaz".
base::Error TypeError(const token::Position& pos, const Value& v, types::Type target);

// "null" for an absent handle, else "<type> (<display cut to 40 bytes>)".
std::string DescribeType(const Value& v);

// `text` with newlines written as \n, cut to `limit` bytes (never inside a UTF-8 character)
// followed by "..." when longer.
std::string Truncate(std::string_view text, size_t limit);

}  // namespace tavik::runtime
