#include "image/raster.h"

#include <cstring>

namespace tavik::image {

Raster Resize(const Raster& src, int width, int height) {
  Raster out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  std::vector<int> columns(width);
  for (int x = 0; x < width; ++x) {
    columns[x] = static_cast<int>(static_cast<int64_t>(x) * src.width / width);
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* from = src.Row(static_cast<int>(static_cast<int64_t>(y) * src.height / height));
    uint8_t* to = out.Row(y);
    for (int x = 0; x < width; ++x) std::memcpy(to + x * 4, from + columns[x] * 4, 4);
  }
  return out;
}

}  // namespace tavik::image
