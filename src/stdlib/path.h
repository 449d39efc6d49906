#pragma once

#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/module.h"

namespace tavik::stdlib {

// The ready module `path`: join, base, dir, ext, absolute, exists, files; getters pwd and
// separator.
runtime::Ref<runtime::Module> PathModule();

// path.exists and fs.exists under `name`: whether the system can report on the resolved path,
// links followed; only a missing or unusable argument fails.
base::Result<runtime::Value> PathExists(const runtime::Context& ctx, std::string_view name,
                                        runtime::Args args);

}  // namespace tavik::stdlib
