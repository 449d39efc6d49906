// Pictures come from uploads: decoding any bytes must end in a picture of the size its header
// gave, or an error, never a crash or an allocation past the pixel cap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "image/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace im = tavik::image;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // A small cap keeps each run fast; the check is the same at any cap.
  auto decoded = im::Decode(in, 1 << 20);
  if (decoded.ok()) {
    const im::Raster& r = decoded->raster;
    if (r.width <= 0 || r.height <= 0 || int64_t{r.width} * r.height > (1 << 20) ||
        r.rgba.size() != static_cast<size_t>(r.width) * r.height * 4) {
      std::abort();
    }
  }
  return 0;
}
