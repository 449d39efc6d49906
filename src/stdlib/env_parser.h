#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/module.h"
#include "runtime/value.h"

namespace tavik::stdlib {

// Names to value texts of one environment file or of the process environment.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// The text of an environment file; the error text names the first bad line ("satir 3: ...").
base::Result<EnvMap> ParseEnv(std::string_view text);

// What `new env_parser([path][, options])` runs. A file is parsed again only when stat shows it
// changed (identity, size, modification or change time) or changed too recently to tell.
base::Result<runtime::Value> NewEnvParser(const runtime::Context& ctx, runtime::Args args);
// Tests move the clock that tells a recent change forward, so that fresh files count as old.
void ShiftEnvFileClockForTesting(int seconds);

// The ready module `env_parser`, whose one member `system` wraps the process environment.
runtime::Ref<runtime::Module> EnvParserModule();

}  // namespace tavik::stdlib
