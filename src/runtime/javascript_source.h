#pragma once

#include <optional>
#include <string_view>

#include "runtime/value.h"

namespace tavik::runtime {

// The browser script of a `javascript_block` value (its `source` field, a Str or a Raw); empty
// for any other value. The page writers read a block's script through it.
std::optional<std::string_view> JavaScriptSource(const Value& value);

}  // namespace tavik::runtime
