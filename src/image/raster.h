#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "image/budget.h"

namespace tavik::image {

// How one pixel is stored. A decoded picture keeps the layout of its file, so that its samples
// (16-bit ones, palette indices, grey levels, JPEG's own colour components) reach the encoders
// unchanged. 16-bit samples are big-endian; alpha is straight except in kPremultipliedRgba8.
enum class Layout : uint8_t {
  kGray8,
  kGray16,
  kGrayAlpha8,
  kGrayAlpha16,
  kRgb8,
  kRgb16,
  kRgba8,
  kRgba16,
  kPremultipliedRgba8,  // what scaling makes
  kIndexed8,            // one byte per pixel into the palette
  kYCbCr8,              // JPEG's components, full resolution
  kCmyk8,               // ink amounts: 0 is none
};

int BytesPerPixel(Layout l);

// A palette entry: 8-bit colour with straight alpha.
struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};

// A decoded picture: rows top to bottom with no padding. Its pixel memory is charged to a
// Budget for as long as it lives, and is left unwritten by Make (a decoder that fails half way
// has touched only what it wrote).
class Raster {
 public:
  Raster() = default;

  // Room for `width` x `height` pixels of `layout`, charged to `budget` with `extra` work bytes
  // on top (give those back with ReleaseExtra when the work is done).
  // `client` is the request's address whose share of the budget it counts against ("": none).
  static base::Result<Raster> Make(int width, int height, Layout layout, Budget& budget,
                                   int64_t extra = 0, std::stop_token stop = {},
                                   std::string_view client = {});

  int width() const { return width_; }
  int height() const { return height_; }
  Layout layout() const { return layout_; }
  size_t stride() const { return stride_; }
  size_t size() const { return stride_ * static_cast<size_t>(height_); }
  uint8_t* data() { return pixels_.get(); }
  const uint8_t* data() const { return pixels_.get(); }
  uint8_t* Row(int y) { return pixels_.get() + stride_ * static_cast<size_t>(y); }
  const uint8_t* Row(int y) const { return pixels_.get() + stride_ * static_cast<size_t>(y); }
  int64_t charged() const { return lease_.bytes(); }
  void ReleaseExtra() { lease_.ShrinkTo(static_cast<int64_t>(size())); }

  // kIndexed8 only: at most 256 entries; every index in the pixels is below its size.
  std::vector<Colour> palette;

 private:
  int width_ = 0;
  int height_ = 0;
  Layout layout_ = Layout::kRgba8;
  size_t stride_ = 0;
  std::unique_ptr<uint8_t[]> pixels_;
  Lease lease_;
};

// Row `y` as 8-bit red, green, blue and alpha, straight or premultiplied (`out`: 4 x width).
// 16-bit samples keep their high byte; YCbCr is turned to RGB with the JFIF equations in 16.16
// fixed point; CMYK ink to RGB as (255 - c) x (255 - k) / 255, rounded.
void StraightRow(const Raster& r, int y, uint8_t* out);
void PremultipliedRow(const Raster& r, int y, uint8_t* out);

// Nearest-neighbour scaling to kPremultipliedRgba8: target pixel (x, y) takes source pixel
// (x*sw/w, y*sh/h). `width` and `height` must be positive.
base::Result<Raster> Resize(const Raster& src, int width, int height, Budget& budget,
                            std::stop_token stop = {}, std::string_view client = {});

}  // namespace tavik::image
