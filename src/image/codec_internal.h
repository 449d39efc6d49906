#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "image/codec.h"

// What the format files share behind Decode; `limits.budget` is never null here.
namespace tavik::image {

base::Error TooLarge(int64_t w, int64_t h, int64_t max_pixels);

base::Result<Raster> DecodeJpeg(std::string_view bytes, const Limits& limits);
base::Result<Raster> DecodePng(std::string_view bytes, const Limits& limits);
base::Result<Raster> DecodeGif(std::string_view bytes, const Limits& limits);

}  // namespace tavik::image
