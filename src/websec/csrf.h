#pragma once

#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/value.h"

namespace tavik::websec {

// The session key that holds the CSRF token.
inline constexpr std::string_view kCSRFTokenKey = "__csrf";

// `security.csrf`: tokens kept in the run's session under "__csrf", the hidden form field and
// meta element that carry them, and the check of a request against them.
runtime::Value NewCSRFObject();

// The session's token, made and stored when it has none.
base::Result<std::string> CSRFToken(const runtime::Context& ctx);

// Whether `request` carries `token` in its form field "_csrf" or an "X-CSRF-Token" header.
bool CSRFMatches(const runtime::Value& request, std::string_view token);

}  // namespace tavik::websec
