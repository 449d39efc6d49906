#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovql/ast.h"

namespace kovra::kovql {

// Parses a script into its statements in source order, or the first positioned error.
// A script without statements (empty, comments, ';') gives an empty list.
tavik::base::Result<std::vector<Statement>> Parse(std::string_view text);

// Each value of a statement's lazy list in turn, read from the statement's source; the values
// were checked when the statement was parsed.
tavik::base::Status ForEachValue(std::string_view source, const LazyList& list,
                                 const std::function<tavik::base::Status(Value&)>& fn);

}  // namespace kovra::kovql
