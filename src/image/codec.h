#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "image/budget.h"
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
// The most scans a progressive JPEG may have: each scan walks the whole picture again, and
// encoders write about ten.
inline constexpr int kMaxJpegScans = 100;
// The most pixels a progressive JPEG's scans may walk in all (scans x pixels): ten scans of the
// largest picture. A small picture may have up to kMaxJpegScans scans, a large one fewer.
inline constexpr int64_t kMaxJpegScanPixels = 10 * kMaxPixels;

// What one decode may cost.
struct Limits {
  int64_t max_pixels = kMaxPixels;
  int max_jpeg_scans = kMaxJpegScans;
  int64_t max_jpeg_scan_pixels = kMaxJpegScanPixels;
  Budget* budget = nullptr;  // the process budget when null
  std::stop_token stop;      // ends a wait for the budget
  std::string client;        // whose share of the budget the picture counts against ("": none)
};

struct Decoded {
  Raster raster;
  Format format;
};

// Decodes a JPEG, PNG or GIF (the first frame) into the layout of the file. A header declaring
// more than `max_pixels` pixels is refused before any pixel is read; the pixels and the
// decoder's large work memory are charged to the budget first. Truncated or corrupt data fails.
//   PNG: grey, grey+alpha, RGB, RGBA at 8 or 16 bits (a tRNS colour becomes alpha; grey below 8
//        bits is scaled to 8); palettes as kIndexed8. No gamma or colour conversion.
//   JPEG: grey, YCbCr, RGB, CMYK (Adobe's inverted CMYK and YCCK turned to ink amounts).
//   GIF: kIndexed8 with the frame's palette, its transparent index at alpha 0.
base::Result<Decoded> Decode(std::string_view bytes, const Limits& limits = {});

// Encoders; `quality` is 1 to 100. Each keeps what it can of the layout: PNG writes grey, grey
// with alpha, RGB, RGBA at 8 or 16 bits and palettes as they are (other layouts as RGBA or RGB
// 8-bit); JPEG writes grey and YCbCr unconverted and everything else as RGB laid over black;
// GIF writes a palette of its own as it is and reduces everything else to a fixed palette with
// error diffusion.
base::Result<std::string> EncodeJpeg(const Raster& r, int quality);
base::Result<std::string> EncodePng(const Raster& r);
base::Result<std::string> EncodeGif(const Raster& r);

}  // namespace tavik::image
