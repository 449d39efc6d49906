#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/module.h"

namespace tavik::stdlib {

// The factory module `cache`: `remember`, `forget` and `has` over one process-wide memory store,
// or over Redis for the rest of the run once a redis object is assigned to `cache.redis`.
// One computation at a time per key, shared by every module value.
runtime::Ref<runtime::Module> CacheModule();

// How many callers wait for the computation of `key` now (for tests).
size_t CacheWaiters(std::string_view key);

}  // namespace tavik::stdlib
