#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/func.h"

// The lexical path rules of the library, written once: '/' is the separator, cleaning drops
// "." and ".." elements and doubled or trailing slashes; relative paths are taken against the
// script working directory, never the process's.
namespace tavik::stdlib {

// The non-empty elements joined with '/' and cleaned; "" when every element is empty.
std::string JoinPaths(std::span<const std::string_view> elems);

// The suffix from the final dot of the last element, dot included; "" when it has none.
std::string_view PathExt(std::string_view path);

// Absolute: `p` cleaned; relative: the working directory joined with `p`, cleaned.
std::string ResolvePath(const runtime::Context& ctx, std::string_view p);

// Absolute: `p` unchanged; relative: the working directory joined with `p` (joining cleans).
std::string JoinToCwd(const runtime::Context& ctx, std::string_view p);

// Argument `i` as a path text: a text without a NUL byte, which the system would cut silently.
base::Result<std::string_view> ArgPath(const runtime::Context& ctx, std::string_view name,
                                       runtime::Args args, size_t i);

// The refusal of a path holding a NUL byte, naming the function.
base::Error NulPathError(const runtime::Context& ctx, std::string_view name);

}  // namespace tavik::stdlib
