// libpng reports errors by longjmp: every C++ object these functions touch lives in the
// caller's frame, so nothing is skipped when the jump lands.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "image/codec_internal.h"

namespace tavik::image {

namespace {

// One object serves as both libpng's error pointer and its I/O pointer, for reading and for
// writing.
struct PngState {
  std::string_view bytes;
  size_t at = 0;
  std::string* out = nullptr;  // encoding
  char message[256] = {};
};

// libpng requires that an error handler does not return. The message is copied, cut to fit, before
// the jump back to the setjmp in DecodeInto or EncodeInto.
void OnError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  png_longjmp(png, 1);
}

// An empty handler instead of null, because libpng's default prints warnings to stderr.
void OnWarning(png_structp, png_const_charp) {}

void ReadMemory(png_structp png, png_bytep into, size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  // Compares with what is left, as `at + n` could overflow. png_error does not return, so the copy
  // below never runs short.
  if (n > st->bytes.size() - st->at) png_error(png, "dosya erken bitti");
  std::memcpy(into, st->bytes.data() + st->at, n);
  st->at += n;
}

void WriteMemory(png_structp png, png_bytep from, size_t n) {
  static_cast<PngState*>(png_get_io_ptr(png))->out->append(reinterpret_cast<char*>(from), n);
}

// WriteMemory holds nothing back. With null here libpng would use its stdio flush, which takes the
// I/O pointer for a FILE.
void Flush(png_structp) {}

// Takes the colour type and depth as they are after libpng's transformations, not as the file
// declares them.
std::optional<Layout> LayoutOf(int colour, int depth) {
  const bool wide = depth == 16;
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY:
      return wide ? Layout::kGray16 : Layout::kGray8;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return wide ? Layout::kGrayAlpha16 : Layout::kGrayAlpha8;
    case PNG_COLOR_TYPE_RGB:
      return wide ? Layout::kRgb16 : Layout::kRgb8;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return wide ? Layout::kRgba16 : Layout::kRgba8;
    case PNG_COLOR_TYPE_PALETTE:
      return depth == 8 ? std::optional(Layout::kIndexed8) : std::nullopt;
  }
  return std::nullopt;
}

// What went wrong outside libpng, for the caller to report.
struct Refusal {
  // Set on the failures that do not pass through OnError; DecodePng looks here before it uses
  // `st->message`.
  base::Error error;
};

// Returns false on failure (`st->message` or `refusal` says why).
bool DecodeInto(PngState* st, const Limits* limits, Raster* out, std::vector<png_bytep>* rows,
                Refusal* refusal) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, OnError, OnWarning);
  if (png == nullptr) {
    refusal->error = base::Error("png: bellek yetmedi");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    refusal->error = base::Error("png: bellek yetmedi");
    return false;
  }
  // Later libpng errors land here. `png` and `info` are not changed between this point and a jump,
  // so both can still be destroyed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, st, ReadMemory);
  // The pixel cap below decides the size; libpng's own limit on each side would refuse wide
  // strips that fit it.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Reads the chunks before the image data, so size, palette and tRNS are known before any pixel
  // is inflated.
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Each side is at most 2^31 - 1, so the product fits in 64 bits.
  if (int64_t{w} * h > limits->max_pixels) {
    png_destroy_read_struct(&png, &info, nullptr);
    refusal->error = TooLarge(w, h, limits->max_pixels);
    return false;
  }
  const int colour = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
  // Only the packing is undone: samples stay as written, with no gamma or colour conversion.
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    // Spreads packed indices to one per byte without scaling them: they are palette positions, not
    // brightness.
    if (depth < 8) png_set_packing(png);
  } else {
    // Grey is scaled as it widens: the 2-bit sample 2 becomes 170.
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // A transparent colour turns into an alpha channel, so grey becomes grey with alpha and RGB
    // becomes RGBA. Palette files keep theirs as alpha per entry, read further down.
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  }
  png_set_interlace_handling(png);
  // Must follow the transformations above and come before the queries below, which would otherwise
  // describe the file's own format.
  png_read_update_info(png, info);
  const std::optional<Layout> layout =
      LayoutOf(png_get_color_type(png, info), png_get_bit_depth(png, info));
  const size_t rowbytes = png_get_rowbytes(png, info);
  // libpng writes its rows straight into the raster, so a row must be exactly as long as the
  // layout says: 13 pixels of 16-bit RGBA are 104 bytes.
  if (!layout || rowbytes != size_t{w} * BytesPerPixel(*layout)) {
    png_destroy_read_struct(&png, &info, nullptr);
    refusal->error = base::Error("png: desteklenmeyen piksel duzeni");
    return false;
  }
  {
    // libpng keeps two rows and zlib its window while it reads.
    auto made =
        Raster::Make(static_cast<int>(w), static_cast<int>(h), *layout, *limits->budget,
                     static_cast<int64_t>(rowbytes) * 2 + (1 << 16), limits->stop, limits->client);
    // The braces end `made` before the next libpng call that can jump, since longjmp may not skip
    // a destructor.
    if (!made) {
      png_destroy_read_struct(&png, &info, nullptr);
      refusal->error = made.error();
      return false;
    }
    *out = std::move(made).value();
  }
  if (*layout == Layout::kIndexed8) {
    png_colorp plte = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &plte, &n) != PNG_INFO_PLTE || n <= 0) {
      png_error(png, "renk tablosu yok");
    }
    out->palette.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out->palette[i] = {plte[i].red, plte[i].green, plte[i].blue, 255};
    png_bytep alpha = nullptr;
    int n_alpha = 0;
    // tRNS may be shorter than the palette; entries past its end stay opaque. With 5 colours and 3
    // alphas, entries 3 and 4 keep 255.
    if (png_get_tRNS(png, info, &alpha, &n_alpha, nullptr) == PNG_INFO_tRNS && alpha != nullptr) {
      for (int i = 0; i < n_alpha && i < n; ++i) out->palette[i].a = alpha[i];
    }
  }
  rows->resize(h);
  for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = out->Row(static_cast<int>(y));
  png_read_image(png, rows->data());
  // Reads on to the end chunk, so a file cut after its pixels still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Returns false on failure, `st->message` saying why.
bool EncodeInto(PngState* st, const Raster* r, std::vector<uint8_t>* line) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, OnError, OnWarning);
  // No message may have been set yet; EncodePng puts its own in place of an empty one.
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, st, WriteMemory, Flush);
  // Indices without a palette cannot be written as a palette PNG; such a picture goes out as RGBA
  // through StraightRow.
  const bool indexed = r->layout() == Layout::kIndexed8 && !r->palette.empty();
  int colour = PNG_COLOR_TYPE_RGB_ALPHA, depth = 8;
  bool as_is = true;  // rows go out as stored
  switch (r->layout()) {
    case Layout::kGray8:
    case Layout::kGray16:
      colour = PNG_COLOR_TYPE_GRAY;
      break;
    case Layout::kGrayAlpha8:
    case Layout::kGrayAlpha16:
      colour = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case Layout::kRgb8:
    case Layout::kRgb16:
      colour = PNG_COLOR_TYPE_RGB;
      break;
    case Layout::kRgba8:
    case Layout::kRgba16:
      break;
    case Layout::kIndexed8:
      colour = indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB_ALPHA;
      as_is = indexed;
      break;
    case Layout::kYCbCr8:
    case Layout::kCmyk8:
      colour = PNG_COLOR_TYPE_RGB;
      as_is = false;
      break;
    // PNG stores straight alpha, so premultiplied rows have to be converted.
    case Layout::kPremultipliedRgba8:
      as_is = false;
      break;
  }
  switch (r->layout()) {
    case Layout::kGray16:
    case Layout::kGrayAlpha16:
    case Layout::kRgb16:
    case Layout::kRgba16:
      // Samples are already stored high byte first, which is PNG's order, so no swap is asked of
      // libpng here or in DecodeInto.
      depth = 16;
      break;
    default:
      break;
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(r->width()),
               static_cast<png_uint_32>(r->height()), depth, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (indexed) {
    png_color plte[256];
    png_byte alpha[256];
    int n_alpha = 0;
    const int n = static_cast<int>(r->palette.size());
    for (int i = 0; i < n; ++i) {
      const Colour& c = r->palette[i];
      plte[i] = {c.r, c.g, c.b};
      alpha[i] = c.a;
      // Ends up just past the last entry that is not opaque: alphas 255, 0, 255, 255 give 2.
      // Readers take the entries after that as opaque, and an all-opaque palette gets no tRNS.
      if (c.a != 255) n_alpha = i + 1;
    }
    png_set_PLTE(png, info, plte, n);
    if (n_alpha > 0) png_set_tRNS(png, info, alpha, n_alpha, nullptr);
  }
  png_write_info(png, info);
  for (int y = 0; y < r->height(); ++y) {
    if (as_is) {
      png_write_row(png, r->Row(y));
      continue;
    }
    uint8_t* l = line->data();
    StraightRow(*r, y, l);
    if (colour == PNG_COLOR_TYPE_RGB) {
      // Packs RGBA to RGB in place. Going left to right the target never passes the source, but
      // they overlap: pixel 1 moves from bytes 4-6 to 3-5, hence memmove.
      for (int x = 0; x < r->width(); ++x) std::memmove(l + x * 3, l + x * 4, 3);
    }
    png_write_row(png, l);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<Raster> DecodePng(std::string_view bytes, const Limits& limits) {
  PngState st{bytes};
  Raster out;
  std::vector<png_bytep> rows;
  Refusal refusal;
  if (!DecodeInto(&st, &limits, &out, &rows, &refusal)) {
    if (refusal.error) return refusal.error;
    return base::Error(std::string("png: ") + st.message);
  }
  if (out.layout() == Layout::kIndexed8) {
    const size_t n = out.palette.size();
    // Every index left in the raster has a palette entry: with 200 entries, index 200 fails the
    // decode.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out.data()[i] >= n) return base::Error("png: renk tablosu disinda bir renk");
    }
  }
  return out;
}

base::Result<std::string> EncodePng(const Raster& r) {
  std::string bytes;
  PngState st;
  st.out = &bytes;
  // Four bytes a pixel, because StraightRow writes RGBA even when the alpha is dropped afterwards.
  std::vector<uint8_t> line(static_cast<size_t>(r.width()) * 4);
  if (!EncodeInto(&st, &r, &line)) {
    return base::Error(std::string("png: ") + (st.message[0] ? st.message : "bellek yetmedi"));
  }
  return bytes;
}

}  // namespace tavik::image
