#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"
#include "websec/session_state.h"

namespace tavik::websec {

// `session.config`: the session_config object that changes the settings of `state`.
runtime::Value SessionConfigObject(std::shared_ptr<SessionState> state);

// The option keys `session.config.set` accepts: six session keys, then the cookie keys.
std::span<const std::string_view> SessionOptionKeys();

// A conflict strategy name, blanks around it and letter case ignored.
base::Result<std::string> ParseStrategy(const runtime::Context& ctx, std::string_view text);

// The write settings of one call of `member`: the configuration's, changed by the optional
// options object at `args[index]` (keys retry, max_retries and force; others are ignored).
base::Result<WriteSettings> WriteOptions(const runtime::Context& ctx, std::string_view member,
                                         runtime::Args args, size_t index,
                                         const SessionConfig& config);

}  // namespace tavik::websec
