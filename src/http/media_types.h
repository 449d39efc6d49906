#pragma once

#include <string_view>

namespace tavik::http {

// The media type of a file by its extension (any case), from the built-in table only, so every
// machine answers alike; "application/octet-stream" for an unknown or missing extension.
std::string_view ContentTypeOf(std::string_view path);

}  // namespace tavik::http
