#pragma once

#include "base/result.h"
#include "runtime/value.h"
#include "token/token.h"

namespace tavik::members {

using runtime::Value;

// The order of array.sort without a comparator: numbers by value (any mix of Int and Float,
// NaN never less), texts by bytes (any mix of Str and Raw). Any other pair has no natural order
// and fails at `pos` with a message that suggests a comparator.
base::Result<bool> NaturalLess(const token::Position& pos, const Value& a, const Value& b);

}  // namespace tavik::members
