#pragma once

#include <string>
#include <string_view>

namespace tavik::httpserver {

// The gzip stream of `data` at the default compression level (header, deflate data, trailer).
std::string GzipCompress(std::string_view data);

}  // namespace tavik::httpserver
