#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::errcode {

// Stable codes that callers and scripts recognise.
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kSchemaExists = "schema_exists";
inline constexpr std::string_view kUniqueViolation = "unique_violation";
inline constexpr std::string_view kCheckFailed = "check_failed";
inline constexpr std::string_view kPermissionDenied = "permission_denied";

// The code carried by a coded error; the error's text stays its cause's.
struct Coded : tavik::base::ErrorDetail {
  std::string code;
};

// `cause` with `code` attached, or no error when there is no cause.
tavik::base::Error Wrap(std::string_view code, const tavik::base::Error& cause);

// The code of the first coded error along `err`'s chain of causes, or "".
std::string Of(const tavik::base::Error& err);

}  // namespace kovra::errcode
