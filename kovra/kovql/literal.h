#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::kovql {

// A signed 64-bit decimal integer: an optional sign and ASCII digits, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s);

// `s` with every '_' removed (digit separators of number literals).
std::string WithoutUnderscores(std::string_view s);

}  // namespace kovra::kovql
