#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Guessing what a file is from its first bytes, as browsers do; never from its name.
namespace tavik::http {

// The WHATWG "identify unknown type" answer over at most the first 512 bytes, with its
// parameters ("text/plain; charset=utf-8"); "application/octet-stream" when nothing matches.
std::string_view SniffContentType(std::string_view bytes);

// A JPEG, PNG or GIF picture's type ("jpeg", "png", "gif") and size, from its header alone.
struct PictureHeader {
  std::string_view type;
  int64_t width = 0;
  int64_t height = 0;
};
std::optional<PictureHeader> ReadPictureHeader(std::string_view bytes);

}  // namespace tavik::http
