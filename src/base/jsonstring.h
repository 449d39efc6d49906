#pragma once

#include <string>
#include <string_view>

namespace tavik::base {

// Appends `s` as one JSON string that is also safe inside an HTML script element: quotes,
// backslashes and control characters escaped, "<", ">" and "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, and every invalid UTF-8 byte as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

}  // namespace tavik::base
