#include "image/codec.h"

#include <png.h>

#include <cstring>

#include "base/format.h"

namespace tavik::image {

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kJpeg:
      return "jpeg";
    case Format::kPng:
      return "png";
    case Format::kGif:
      return "gif";
  }
  return "";
}

std::optional<Format> FormatOf(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Format::kJpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return Format::kPng;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    return Format::kGif;
  }
  return std::nullopt;
}

base::Error TooLarge(int64_t w, int64_t h, int64_t max_pixels) {
  return base::Errorf("%d x %d piksel, en fazla %d piksel okunur", w, h, max_pixels);
}

// Decoders and encoders that live in codec_*.cpp.
base::Result<Raster> DecodeJpeg(std::string_view bytes, int64_t max_pixels);
base::Result<Raster> DecodeGif(std::string_view bytes, int64_t max_pixels);

namespace {

base::Result<Raster> DecodePng(std::string_view bytes, int64_t max_pixels) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    return base::Error(std::string("png: ") + img.message);
  }
  if (static_cast<int64_t>(img.width) * img.height > max_pixels) {
    png_image_free(&img);
    return TooLarge(img.width, img.height, max_pixels);
  }
  img.format = PNG_FORMAT_RGBA;
  Raster r{static_cast<int>(img.width), static_cast<int>(img.height), {}};
  r.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, r.rgba.data(), 0, nullptr)) {
    std::string msg = std::string("png: ") + img.message;
    png_image_free(&img);
    return base::Error(std::move(msg));
  }
  return r;
}

}  // namespace

base::Result<Decoded> Decode(std::string_view bytes, int64_t max_pixels) {
  const std::optional<Format> format = FormatOf(bytes);
  if (!format) return base::Error("bilinmeyen goruntu bicimi");
  base::Result<Raster> r = *format == Format::kJpeg  ? DecodeJpeg(bytes, max_pixels)
                           : *format == Format::kPng ? DecodePng(bytes, max_pixels)
                                                     : DecodeGif(bytes, max_pixels);
  if (!r) return r.error();
  return Decoded{std::move(r).value(), *format};
}

base::Result<std::string> EncodePng(const Raster& r) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(r.width);
  img.height = static_cast<png_uint_32>(r.height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, r.rgba.data(), 0, nullptr)) {
    return base::Error(std::string("png: ") + img.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, r.rgba.data(), 0, nullptr)) {
    return base::Error(std::string("png: ") + img.message);
  }
  out.resize(size);
  return out;
}

}  // namespace tavik::image
