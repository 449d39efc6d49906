#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/kovra/db.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/value.h"

namespace tavik::kovraconn {

// One typed cell as a script value; unsigned values past the signed range become their digits.
runtime::Value CellValue(const kovra::Cell& cell);

// The row objects of a result, one per display row.
std::vector<runtime::Value> ResultRows(const kovra::Result& result);

// The result object `kovra_result`; `single` makes to_json write the first row alone.
runtime::Value NewResult(bool single, const kovra::Result& result);

// The rows as a new list, or appended to the list given as the one argument.
base::Result<runtime::Value> RowsToArray(const runtime::Context& ctx, std::string_view name,
                                         const std::vector<runtime::Value>& rows,
                                         runtime::Args args);

// JSON text as raw HTML; <, >, &, U+2028 and U+2029 are escaped so that the text can stand
// inside a script element.
base::Result<runtime::Value> JSONText(const runtime::Context& ctx, const runtime::Value& v);

}  // namespace tavik::kovraconn
