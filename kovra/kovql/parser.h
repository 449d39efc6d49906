#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovql/ast.h"

namespace kovra::kovql {

// Parses a script into its statements in source order, or the first positioned error.
// A script without statements (empty, comments, ';') gives an empty list.
tavik::base::Result<std::vector<Statement>> Parse(std::string_view text);

}  // namespace kovra::kovql
