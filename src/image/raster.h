#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik::image {

// A decoded picture: 8-bit red, green, blue and alpha per pixel (not premultiplied), rows top
// to bottom with no padding.
struct Raster {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  uint8_t* Row(int y) { return rgba.data() + static_cast<size_t>(y) * width * 4; }
  const uint8_t* Row(int y) const { return rgba.data() + static_cast<size_t>(y) * width * 4; }
};

// Nearest-neighbour scaling: target pixel (x, y) takes source pixel (x*sw/w, y*sh/h).
// `width` and `height` must be positive.
Raster Resize(const Raster& src, int width, int height);

}  // namespace tavik::image
