#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "image/raster.h"

// Reading and writing the three picture formats scripts handle.
namespace tavik::image {

enum class Format { kJpeg, kPng, kGif };

// "jpeg", "png" or "gif".
std::string_view FormatName(Format f);

// The format announced by the leading bytes, if any of the three.
std::optional<Format> FormatOf(std::string_view bytes);

// The most pixels a picture may declare before it is decoded: a few bytes of header can
// otherwise ask for gigabytes.
inline constexpr int64_t kMaxPixels = 100'000'000;

struct Decoded {
  Raster raster;
  Format format;
};

// Decodes a JPEG, PNG or GIF (the first frame). A header declaring more than `max_pixels`
// pixels is refused before any pixel is read.
base::Result<Decoded> Decode(std::string_view bytes, int64_t max_pixels = kMaxPixels);

// Encoders; `quality` is 1 to 100. GIF reduces the colours to a fixed palette with error
// diffusion.
base::Result<std::string> EncodeJpeg(const Raster& r, int quality);
base::Result<std::string> EncodePng(const Raster& r);
base::Result<std::string> EncodeGif(const Raster& r);

}  // namespace tavik::image
