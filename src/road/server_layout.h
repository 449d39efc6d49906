#pragma once

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"

namespace tavik::road {

// http_server.layout: one path text, or an option object with file, layout_from_file or
// from_file; stores the path in the server's field `layout` and returns the server.
base::Result<runtime::Value> LayoutFn(const runtime::Context& ctx, const runtime::Value& server,
                                      runtime::Args args);

}  // namespace tavik::road
