#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/func.h"
#include "runtime/object.h"
#include "runtime/value.h"

// The argument and option checks of every built-in function. Messages begin with the function's
// script name and count arguments from 1; failures are script errors at the call position.
namespace tavik::stdlib {

using runtime::Args;
using runtime::Context;

// The messages of the two checks below, kept out of line: every library call makes the checks.
base::Error ArgCountFault(const Context& ctx, std::string_view name, size_t n, int min, int max);
base::Error ArgTextFault(const Context& ctx, std::string_view name, Args args, size_t i);

// The argument count lies within [min, max]; a negative max means no upper bound.
inline base::Status WantArgs(const Context& ctx, std::string_view name, Args args, int min,
                             int max) {
  const auto n = static_cast<int64_t>(args.size());
  if (n >= min && (max < 0 || n <= max)) [[likely]] return {};
  return ArgCountFault(ctx, name, args.size(), min, max);
}

// Argument `i` as a text: a Str of either kind or a Raw. The view lives as long as `args`.
inline base::Result<std::string_view> ArgText(const Context& ctx, std::string_view name,
                                              Args args, size_t i) {
  if (i < args.size() && (args[i].is(runtime::ValueKind::Str) ||
                          args[i].is(runtime::ValueKind::Raw))) [[likely]] {
    return args[i].text();
  }
  return ArgTextFault(ctx, name, args, i);
}
// Argument `i` as an integer of any integer kind (a float or a text of digits is refused).
base::Result<int64_t> ArgInt(const Context& ctx, std::string_view name, Args args, size_t i);
// Argument `i` as an object itself (not a copy); arrays, instances and null are refused.
base::Result<runtime::Object*> ArgObject(const Context& ctx, std::string_view name, Args args,
                                         size_t i);
// Argument `i` as a number: an integer (converted) or a float.
base::Result<double> ArgFloat(const Context& ctx, std::string_view name, Args args, size_t i);

// Every key of `options` is among `accepted`; otherwise the first one that is not is reported,
// with a suggestion or the list of accepted keys.
base::Status CheckKeys(const Context& ctx, std::string_view name, const runtime::Object& options,
                       std::span<const std::string_view> accepted);

// The one argument of a method taking an options object: exactly one argument, an object whose
// keys are all among `accepted`.
base::Result<runtime::Object*> OptionsArg(const Context& ctx, std::string_view name, Args args,
                                          std::span<const std::string_view> accepted);

// The option `key` as a text that is not blank; otherwise "<name>: <key> gereklidir".
base::Result<std::string_view> RequiredText(const Context& ctx, std::string_view name,
                                            const runtime::Object& options, std::string_view key);

// A text-list option: missing or null gives an empty list, otherwise an array of texts.
base::Result<std::vector<std::string>> StringList(const Context& ctx,
                                                  const runtime::Object& options,
                                                  std::string_view key);

}  // namespace tavik::stdlib
