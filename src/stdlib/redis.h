#pragma once

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/value.h"

namespace tavik::stdlib {

// `new redis([options])`: an object of class "redis" that connects on its first command and
// closes its connection with the run that opened it. Its `command`, `set`, `get` and `delete`
// methods are how the library's own stores reach Redis.
base::Result<runtime::Value> NewRedis(const runtime::Context& ctx, runtime::Args args);

// The text a value is sent as: a text unchanged, an array, object or instance as its JSON
// text (its display when that fails), anything else as its display.
std::string RedisText(const runtime::Context& ctx, const runtime::Value& v);

}  // namespace tavik::stdlib
