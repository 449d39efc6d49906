#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/module.h"

namespace tavik::stdlib {

// The factory module `cache`: `remember`, `forget` and `has` over one process-wide memory store,
// or over Redis for the rest of the run once a redis object is assigned to `cache.redis`.
// One computation at a time per key, shared by every module value.
runtime::Ref<runtime::Module> CacheModule();

// The bounds of the process-wide memory store: entries, and bytes of keys and values.
inline constexpr size_t kMemoryCacheEntries = 10'000;
inline constexpr size_t kMemoryCacheBytes = size_t{64} << 20;

// How many entries and bytes the memory store holds now (for tests).
size_t MemoryCacheEntries();
size_t MemoryCacheBytes();

// How many callers wait for the computation of `key` now (for tests).
size_t CacheWaiters(std::string_view key);

}  // namespace tavik::stdlib
