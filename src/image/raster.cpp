/*
 * Allocates pixel memory against a budget, turns stored rows of the various layouts into 8-bit
 * RGBA, and scales pictures by nearest neighbour. Resize gets its target from Raster::Make and its
 * source rows from PremultipliedRow, which handles some layouts itself and sends the rest through
 * StraightRow before multiplying in the alpha. Both row converters write into the caller's buffer
 * and check neither the row number nor the buffer's size.
 */
#include "image/raster.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace tavik::image {

int BytesPerPixel(Layout l) {
  switch (l) {
    case Layout::kGray8:
    case Layout::kIndexed8:
      return 1;
    case Layout::kGray16:
    case Layout::kGrayAlpha8:
      return 2;
    case Layout::kRgb8:
    case Layout::kYCbCr8:
      return 3;
    case Layout::kGrayAlpha16:
    case Layout::kRgba8:
    case Layout::kPremultipliedRgba8:
    case Layout::kCmyk8:
      return 4;
    case Layout::kRgb16:
      return 6;
    case Layout::kRgba16:
      return 8;
  }
  // Reached only by a value that is none of the enumerators.
  return 4;
}

base::Result<Raster> Raster::Make(int width, int height, Layout layout, Budget& budget,
                                  int64_t extra, std::stop_token stop, std::string_view client) {
  if (width <= 0 || height <= 0) return base::Error("bos goruntu");
  // Both sides fit in int, so the product of the three fits in int64.
  const int64_t bytes = int64_t{width} * height * BytesPerPixel(layout);
  // Tested by subtraction, because adding first could overflow a signed integer before the check.
  if (extra < 0 || extra > std::numeric_limits<int64_t>::max() - bytes) {
    return base::Error("goruntu bellegi hesaplanamadi");
  }
  // The charge comes before the allocation, so a refused request never touches the heap.
  auto lease = budget.Acquire(bytes + extra, std::move(stop), client);
  if (!lease) return lease.error();
  Raster r;
  r.width_ = width;
  r.height_ = height;
  r.layout_ = layout;
  r.stride_ = static_cast<size_t>(width) * BytesPerPixel(layout);
  r.pixels_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bytes));
  r.lease_ = std::move(lease).value();
  return r;
}

namespace {

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// JFIF's YCbCr to RGB, in 16.16 fixed point rounded to nearest.
constexpr int kHalf = 1 << 15;
// Adding 0.5 rounds to nearest only for non-negative x, since the cast truncates towards zero;
// hence callers negate the result, not the argument. Fix(1.40200) is 91881.
constexpr int Fix(double x) { return static_cast<int>(x * 65536.0 + 0.5); }

void YCbCrToRgb(const uint8_t* in, uint8_t* out) {
  const int y = in[0], cb = in[1] - 128, cr = in[2] - 128;
  // The shift rounds down, so adding kHalf first rounds to nearest for negative products too. With
  // y = 200 and cr = 127 the red term is 178, and the sum 378 is clamped to 255.
  out[0] = Clamp(y + ((Fix(1.40200) * cr + kHalf) >> 16));
  out[1] = Clamp(y + ((-Fix(0.34414) * cb - Fix(0.71414) * cr + kHalf) >> 16));
  out[2] = Clamp(y + ((Fix(1.77200) * cb + kHalf) >> 16));
}

// Adding 127 rounds the division: c = 100, k = 55 gives 31127 / 255 = 122. The result cannot pass
// 255, so no clamp is needed.
uint8_t Ink(int c, int k) { return static_cast<uint8_t>(((255 - c) * (255 - k) + 127) / 255); }

}  // namespace

void StraightRow(const Raster& r, int y, uint8_t* out) {
  const uint8_t* in = r.Row(y);
  const int w = r.width();
  switch (r.layout()) {
    case Layout::kGray8:
      for (int x = 0; x < w; ++x, out += 4) out[0] = out[1] = out[2] = in[x], out[3] = 255;
      return;
    case Layout::kGray16:
      // Samples are big-endian, so the byte at the even offset is the high one.
      for (int x = 0; x < w; ++x, out += 4) out[0] = out[1] = out[2] = in[x * 2], out[3] = 255;
      return;
    case Layout::kGrayAlpha8:
      for (int x = 0; x < w; ++x, out += 4) {
        out[0] = out[1] = out[2] = in[x * 2];
        out[3] = in[x * 2 + 1];
      }
      return;
    case Layout::kGrayAlpha16:
      for (int x = 0; x < w; ++x, out += 4) {
        out[0] = out[1] = out[2] = in[x * 4];
        out[3] = in[x * 4 + 2];
      }
      return;
    case Layout::kRgb8:
      for (int x = 0; x < w; ++x, out += 4) {
        std::memcpy(out, in + x * 3, 3);
        out[3] = 255;
      }
      return;
    case Layout::kRgb16:
      for (int x = 0; x < w; ++x, out += 4) {
        for (int c = 0; c < 3; ++c) out[c] = in[x * 6 + c * 2];
        out[3] = 255;
      }
      return;
    case Layout::kRgba8:
      std::memcpy(out, in, static_cast<size_t>(w) * 4);
      return;
    case Layout::kRgba16:
      for (int x = 0; x < w; ++x, out += 4) {
        for (int c = 0; c < 4; ++c) out[c] = in[x * 8 + c * 2];
      }
      return;
    case Layout::kPremultipliedRgba8:
      for (int x = 0; x < w; ++x, out += 4) {
        const int a = in[x * 4 + 3];
        for (int c = 0; c < 3; ++c) {
          // Divides the alpha back out, with a / 2 for rounding: colour 64 at alpha 128 gives 128.
          // Zero alpha would divide by zero, and a colour above its alpha would pass 255 without
          // the clamp.
          out[c] = a == 0 ? 0 : Clamp((in[x * 4 + c] * 255 + a / 2) / a);
        }
        out[3] = static_cast<uint8_t>(a);
      }
      return;
    case Layout::kIndexed8:
      for (int x = 0; x < w; ++x, out += 4) {
        // An index past the palette's end becomes transparent black instead of reading outside the
        // vector.
        const Colour c = in[x] < r.palette.size() ? r.palette[in[x]] : Colour{0, 0, 0, 0};
        out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = c.a;
      }
      return;
    case Layout::kYCbCr8:
      for (int x = 0; x < w; ++x, out += 4) {
        YCbCrToRgb(in + x * 3, out);
        out[3] = 255;
      }
      return;
    case Layout::kCmyk8:
      for (int x = 0; x < w; ++x, out += 4) {
        const uint8_t* p = in + x * 4;
        out[0] = Ink(p[0], p[3]), out[1] = Ink(p[1], p[3]), out[2] = Ink(p[2], p[3]);
        out[3] = 255;
      }
      return;
  }
}

void PremultipliedRow(const Raster& r, int y, uint8_t* out) {
  const int w = r.width();
  const uint8_t* in = r.Row(y);
  // Straight 16-bit colour c and alpha a premultiply to c x a / 65535, of which the high byte
  // is kept; fully opaque pixels keep their high bytes.
  auto premultiply = [](unsigned c16, unsigned a16) {
    // The operands must stay unsigned: 65535 x 65535 fits in 32 unsigned bits but not in a signed
    // int. For example, 32768 by 32768 gives 16384, whose high byte is 64.
    return static_cast<uint8_t>((c16 * a16 / 65535) >> 8);
  };
  switch (r.layout()) {
    case Layout::kPremultipliedRgba8:
      std::memcpy(out, in, static_cast<size_t>(w) * 4);
      return;
    case Layout::kGrayAlpha16:
      for (int x = 0; x < w; ++x, out += 4) {
        const unsigned v = in[x * 4] << 8 | in[x * 4 + 1], a = in[x * 4 + 2] << 8 | in[x * 4 + 3];
        out[0] = out[1] = out[2] = premultiply(v, a);
        out[3] = static_cast<uint8_t>(a >> 8);
      }
      return;
    case Layout::kRgba16:
      for (int x = 0; x < w; ++x, out += 4) {
        const uint8_t* p = in + x * 8;
        const unsigned a = p[6] << 8 | p[7];
        for (int c = 0; c < 3; ++c) out[c] = premultiply(p[c * 2] << 8 | p[c * 2 + 1], a);
        out[3] = static_cast<uint8_t>(a >> 8);
      }
      return;
    default:
      // Of the layouts left here, the 16-bit ones have no alpha, so losing their low bytes first
      // changes nothing. The loop then works in place on `out`.
      StraightRow(r, y, out);
      for (int x = 0; x < w; ++x, out += 4) {
        const unsigned a = out[3];
        if (a == 255) continue;
        // Multiplying by 257 stretches 0..255 exactly onto 0..65535. Colour 200 at alpha 128
        // becomes 25800, then 100.
        for (int c = 0; c < 3; ++c) out[c] = premultiply(out[c] * 257u, a * 257u);
      }
      return;
  }
}

base::Result<Raster> Resize(const Raster& src, int width, int height, Budget& budget,
                            std::stop_token stop, std::string_view client) {
  // The column table and one converted source row are charged while the work lasts.
  const int64_t work = int64_t{width} * sizeof(int) + int64_t{src.width()} * 4;
  auto made = Raster::Make(width, height, Layout::kPremultipliedRgba8, budget, work,
                           std::move(stop), client);
  // Make also refuses a non-positive width or height, so this return must stay ahead of the vector
  // sized by `width` and the divisions below.
  if (!made) return made.error();
  Raster& out = *made;
  std::vector<int> columns(width);
  for (int x = 0; x < width; ++x) {
    // Widened to 64 bits so the product cannot overflow; x < width keeps the result below the
    // source width. Shrinking 10 columns to 4 picks 0, 2, 5 and 7.
    columns[x] = static_cast<int>(int64_t{x} * src.width() / width);
  }
  // One source row in the target layout, made again only when the source row changes.
  std::vector<uint8_t> line(static_cast<size_t>(src.width()) * 4);
  // Matches no source row, so the first pass always converts one.
  int line_y = -1;
  for (int y = 0; y < height; ++y) {
    const int sy = static_cast<int>(int64_t{y} * src.height() / height);
    // `sy` never decreases as y grows, so remembering a single row is enough to convert each
    // source row at most once.
    if (sy != line_y) {
      PremultipliedRow(src, sy, line.data());
      line_y = sy;
    }
    uint8_t* to = out.Row(y);
    for (int x = 0; x < width; ++x) std::memcpy(to + x * 4, line.data() + columns[x] * 4, 4);
  }
  // Without this the returned raster would keep the work bytes charged for as long as it lives.
  out.ReleaseExtra();
  return made;
}

}  // namespace tavik::image
