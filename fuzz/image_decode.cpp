// Pictures come from uploads: decoding any bytes must end in a picture of the size its header
// gave, or an error, never a crash, an allocation past the pixel cap or memory beyond what the
// budget was charged. A decoded picture must encode again, and come back from PNG sample for
// sample when PNG holds its layout.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "image/codec.h"

namespace {

namespace im = tavik::image;

void Check(bool ok) {
  if (!ok) std::abort();
}

// What every decoded picture must satisfy.
void CheckPicture(const im::Decoded& decoded, const im::Limits& limits) {
  const int64_t kPixels = limits.max_pixels;
  const im::Raster& r = decoded.raster;
  Check(r.width() > 0 && r.height() > 0 && int64_t{r.width()} * r.height() <= kPixels);
  Check(r.size() == static_cast<size_t>(r.width()) * r.height() * im::BytesPerPixel(r.layout()));
  Check(r.charged() == static_cast<int64_t>(r.size()));
  if (r.layout() == im::Layout::kIndexed8) {
    Check(!r.palette.empty() && r.palette.size() <= 256);
    for (size_t i = 0; i < r.size(); ++i) Check(r.data()[i] < r.palette.size());
  }
  if (int64_t{r.width()} * r.height() <= 1 << 16) {
    auto png = im::EncodePng(r);
    Check(png.ok());
    auto back = im::Decode(*png, limits);
    Check(back.ok());
    const im::Layout l = r.layout();
    if (l != im::Layout::kYCbCr8 && l != im::Layout::kCmyk8) {
      Check(back->raster.layout() == r.layout() && back->raster.size() == r.size() &&
            std::memcmp(back->raster.data(), r.data(), r.size()) == 0 &&
            back->raster.palette == r.palette);
    }
    Check(im::EncodeJpeg(r, 75).ok());
    Check(im::EncodeGif(r).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small cap and budget keep each run fast; the checks are the same at any size.
  static im::Budget budget(64 << 20, std::chrono::milliseconds(0));
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  im::Limits limits;
  limits.max_pixels = 1 << 20;
  limits.budget = &budget;
  {
    auto decoded = im::Decode(in, limits);
    if (decoded.ok()) CheckPicture(*decoded, limits);
  }
  // Every byte charged is given back once the pictures are gone, failed decodes included.
  Check(budget.InUse() == 0);
  return 0;
}
