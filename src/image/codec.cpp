/*
 * Recognises a picture by its leading bytes and passes it to the matching decoder. Decode trusts
 * the signature alone, fills in a default budget, and returns the raster together with the format
 * found; a decoder's error goes back to the caller unchanged.
 */
#include "image/codec.h"

#include "base/format.h"
#include "image/codec_internal.h"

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
  // The size check comes first because substr clamps to what is there.
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return Format::kPng;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    return Format::kGif;
  }
  return std::nullopt;
}

base::Error TooLarge(int64_t w, int64_t h, int64_t max_pixels) {
  return base::Errorf("%d x %d piksel, en fazla %d piksel okunur", w, h, max_pixels);
}

base::Result<Decoded> Decode(std::string_view bytes, const Limits& limits) {
  const std::optional<Format> format = FormatOf(bytes);
  if (!format) return base::Error("bilinmeyen goruntu bicimi");
  Limits l = limits;
  // Set on the local copy, so the decoders get a non-null budget and the caller's limits stay
  // untouched.
  if (l.budget == nullptr) l.budget = &ProcessBudget();
  base::Result<Raster> r = *format == Format::kJpeg  ? DecodeJpeg(bytes, l)
                           : *format == Format::kPng ? DecodePng(bytes, l)
                                                     : DecodeGif(bytes, l);
  if (!r) return r.error();
  r->ReleaseExtra();
  return Decoded{std::move(r).value(), *format};
}

}  // namespace tavik::image
