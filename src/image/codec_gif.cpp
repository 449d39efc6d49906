/*
 * Reads the first picture of a GIF into a raster of palette indices, and writes a raster out as a
 * single-frame GIF, both through giflib with callbacks on memory. Decoding walks the records in
 * order, carrying the transparent index from a control extension to the picture that follows.
 * Encoding fills an `Indexed` from the raster's own palette or, failing that, from a fixed colour
 * cube, then pulls one row at a time from it. Those rows must be asked for from top to bottom,
 * since the cube's dithering carries errors from each row to the next.
 */
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "image/codec_internal.h"

namespace tavik::image {

namespace {

struct Input {
  std::string_view bytes;
  // Never passes `bytes.size()`, so the subtraction in ReadMemory cannot wrap.
  size_t at = 0;
};

int ReadMemory(GifFileType* gif, GifByteType* into, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
  // At the end of the input this gives 0 bytes, and giflib takes a count shorter than it asked for
  // as a read error.
  const size_t take = std::min(static_cast<size_t>(n), in->bytes.size() - in->at);
  std::memcpy(into, in->bytes.data() + in->at, take);
  in->at += take;
  return static_cast<int>(take);
}

struct CloseDecoder {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using Decoder = std::unique_ptr<GifFileType, CloseDecoder>;

base::Error GifError(int code) {
  // giflib returns null for a code it does not know, and a std::string cannot be built from null.
  const char* text = GifErrorString(code);
  return base::Error(std::string("gif: ") + (text ? text : "bozuk dosya"));
}

}  // namespace

// Reads the records up to the first picture, then that picture only, as palette indices.
base::Result<Raster> DecodeGif(std::string_view bytes, const Limits& limits) {
  Input in{bytes};
  int err = 0;
  Decoder gif(DGifOpen(&in, ReadMemory, &err));
  if (!gif) return GifError(err);
  // The screen size is known as soon as DGifOpen returns. The product needs 64 bits: 65535 x 65535
  // does not fit an int.
  if (int64_t{gif->SWidth} * gif->SHeight > limits.max_pixels) {
    return TooLarge(gif->SWidth, gif->SHeight, limits.max_pixels);
  }
  // -1 stands for no transparent index; giflib gives the same value for a control block whose
  // transparency flag is off.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return GifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return base::Error("gif: goruntu yok");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return GifError(gif->Error);
      // `ext[0]` is the length of the block and the data starts after it. A later control block
      // before the picture replaces what an earlier one set.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      // The remaining sub-blocks must be read up to the null that ends them, or the next
      // DGifGetRecordType would start in the middle of the extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return GifError(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return GifError(gif->Error);
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) return base::Error("gif: bos cerceve");
    // The raster takes the frame's size, not the screen's, and a frame may declare more than its
    // screen, so it is checked on its own.
    if (int64_t{desc.Width} * desc.Height > limits.max_pixels) {
      return TooLarge(desc.Width, desc.Height, limits.max_pixels);
    }
    // A frame's own table wins over the screen's.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->ColorCount <= 0) return base::Error("gif: renk tablosu yok");
    // giflib keeps the screen's and the frame's colour maps and one row of codes.
    auto made = Raster::Make(desc.Width, desc.Height, Layout::kIndexed8, *limits.budget,
                             int64_t{desc.Width} * 2 + (1 << 16), limits.stop, limits.client);
    if (!made) return made.error();
    Raster& r = *made;
    auto read_row = [&](int y) { return DGifGetLine(gif.get(), r.Row(y), desc.Width); };
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      // Interlaced rows arrive in four passes. With a height of 11 they are 0 and 8, then 4, then
      // 2, 6 and 10, then 1, 3, 5, 7 and 9.
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (read_row(y) == GIF_ERROR) return GifError(gif->Error);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (read_row(y) == GIF_ERROR) return GifError(gif->Error);
      }
    }
    const int count = std::min(map->ColorCount, 256);
    for (size_t i = 0; i < r.size(); ++i) {
      const int idx = r.data()[i];
      // The transparent index may lie outside the colour table, since it needs no colour; any
      // other index there is refused.
      if (idx >= count && idx != transparent) {
        return base::Error("gif: renk tablosu disinda bir renk");
      }
    }
    // Makes room for a transparent index past the table: 4 colours and index 7 give 8 entries.
    // Entries 4 to 6 are used by no pixel, as the loop above has checked.
    r.palette.resize(static_cast<size_t>(std::max(count, transparent + 1)));
    for (int i = 0; i < count; ++i) {
      r.palette[i] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue, 255};
    }
    if (transparent >= 0) r.palette[transparent].a = 0;
    return made;
  }
}

namespace {

int WriteMemory(GifFileType* gif, const GifByteType* from, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(from), n);
  // giflib takes any count other than `n` as a failed write.
  return n;
}

// Only runs when EncodeGif leaves early; on success it closes the file itself to see the error.
struct CloseEncoder {
  void operator()(GifFileType* g) const {
    int err = 0;
    EGifCloseFile(g, &err);
  }
};

}  // namespace

namespace {

using ColourMap = std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)>;

// A picture as palette indices, one row at a time, with the palette and its transparent index.
struct Indexed {
  ColourMap map{nullptr, GifFreeMapObject};
  int transparent = -1;
  // Holds a reference to the raster, which must outlive this object.
  std::function<void(int y, GifPixelType* out)> row;
};

// A palette of the picture's own: written as it is. Entries that are fully transparent all
// become the first of them, GIF having one transparent index; other alpha is dropped.
bool OwnPalette(const Raster& r, Indexed* out) {
  const int n = static_cast<int>(r.palette.size());
  if (r.layout() != Layout::kIndexed8 || n == 0 || n > 256) return false;
  // giflib makes colour maps only of a power of two entries, so 5 colours become 8, the added ones
  // black.
  int size = 2;
  while (size < n) size *= 2;
  GifColorType colours[256] = {};
  std::array<GifPixelType, 256> remap{};
  for (int i = 0; i < n; ++i) {
    const Colour& c = r.palette[i];
    colours[i] = {c.r, c.g, c.b};
    remap[i] = static_cast<GifPixelType>(i);
    if (c.a == 0) {
      // With entries 2 and 5 transparent, `transparent` becomes 2 and pixels of index 5 are
      // written as 2.
      if (out->transparent < 0) out->transparent = i;
      remap[i] = static_cast<GifPixelType>(out->transparent);
    }
  }
  out->map.reset(GifMakeMapObject(size, colours));
  out->row = [&r, remap](int y, GifPixelType* to) {
    const uint8_t* from = r.Row(y);
    for (int x = 0; x < r.width(); ++x) to[x] = remap[from[x]];
  };
  return true;
}

// The fixed palette: a 6x6x6 colour cube, and index 216 for transparent pixels.
constexpr int kLevels = 6;
// The cube takes 6 x 6 x 6 = 216 indices, 0 to 215, so this is the first one free.
constexpr int kCubeTransparent = 216;

// Rounds to the nearest of the levels 0, 51, ... 255: 25 gives 252 / 255 = 0 and 26 gives 257 /
// 255 = 1.
int Level(int v) { return (v * (kLevels - 1) + 127) / 255; }

// Everything else: the colour cube, Floyd-Steinberg error diffusion over two rows of carried
// errors; pixels under half opacity are transparent.
void CubePalette(const Raster& r, Indexed* out) {
  GifColorType colours[256] = {};
  // The index is red x 36 + green x 6 + blue: 100 is levels 2, 4, 4, the colour 102, 204, 204.
  for (int i = 0; i < kLevels * kLevels * kLevels; ++i) {
    colours[i].Red = static_cast<GifByteType>(i / 36 * 51);
    colours[i].Green = static_cast<GifByteType>(i / 6 % 6 * 51);
    colours[i].Blue = static_cast<GifByteType>(i % 6 * 51);
  }
  out->map.reset(GifMakeMapObject(256, colours));
  const Layout l = r.layout();
  if (l != Layout::kGray8 && l != Layout::kGray16 && l != Layout::kRgb8 && l != Layout::kRgb16 &&
      l != Layout::kYCbCr8 && l != Layout::kCmyk8) {
    out->transparent = kCubeTransparent;
  }
  const size_t w = static_cast<size_t>(r.width());
  // One spare cell at each end: pixel x keeps its errors in cell x + 1, so the first and last
  // pixels can spread sideways without a bounds test.
  auto cur = std::make_shared<std::vector<int>>((w + 2) * 3);
  auto next = std::make_shared<std::vector<int>>((w + 2) * 3);
  auto line = std::make_shared<std::vector<uint8_t>>(w * 4);
  out->row = [&r, cur, next, line, colours = std::to_array(colours)](int y, GifPixelType* to) {
    std::fill(next->begin(), next->end(), 0);
    StraightRow(r, y, line->data());
    for (size_t x = 0; x < static_cast<size_t>(r.width()); ++x) {
      const uint8_t* px = line->data() + x * 4;
      // A transparent pixel drops the error that reached it and passes none on.
      if (px[3] < 128) {
        to[x] = kCubeTransparent;
        continue;
      }
      int want[3], index = 0;
      for (int c = 0; c < 3; ++c) {
        // Errors are stored in sixteenths, the weights 7, 3, 5 and 1 adding up to 16. The clamp
        // keeps Level within 0 to 5.
        want[c] = std::clamp(px[c] + (*cur)[(x + 1) * 3 + c] / 16, 0, 255);
        index = index * kLevels + Level(want[c]);
      }
      to[x] = static_cast<GifPixelType>(index);
      const int got[3] = {colours[index].Red, colours[index].Green, colours[index].Blue};
      for (int c = 0; c < 3; ++c) {
        // A wanted 100 gets 102, so e is -2: the right neighbour takes -14 and the three below -6,
        // -10 and -2, in sixteenths.
        const int e = want[c] - got[c];
        (*cur)[(x + 2) * 3 + c] += e * 7;
        (*next)[x * 3 + c] += e * 3;
        (*next)[(x + 1) * 3 + c] += e * 5;
        (*next)[(x + 2) * 3 + c] += e;
      }
    }
    std::swap(*cur, *next);
  };
}

}  // namespace

base::Result<std::string> EncodeGif(const Raster& r) {
  Indexed pic;
  if (!OwnPalette(r, &pic)) CubePalette(r, &pic);
  // Both palettes ask for a power of two, so a null map means giflib could not allocate it.
  if (!pic.map) return base::Error("gif: bellek yetmedi");
  const int w = r.width();
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  std::string bytes;
  int err = 0;
  std::unique_ptr<GifFileType, CloseEncoder> gif(EGifOpen(&bytes, WriteMemory, &err));
  if (!gif) return GifError(err);
  // Must come before the screen descriptor, which writes the version; control extensions belong to
  // GIF89a.
  EGifSetGifVersion(gif.get(), true);
  if (EGifPutScreenDesc(gif.get(), w, r.height(), 8, 0, pic.map.get()) == GIF_ERROR) {
    return GifError(gif->Error);
  }
  if (pic.transparent >= 0) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, pic.transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) {
      return GifError(gif->Error);
    }
  }
  // No table of its own, so the frame uses the screen's.
  if (EGifPutImageDesc(gif.get(), 0, 0, w, r.height(), false, nullptr) == GIF_ERROR) {
    return GifError(gif->Error);
  }
  for (int y = 0; y < r.height(); ++y) {
    pic.row(y, line.data());
    if (EGifPutLine(gif.get(), line.data(), w) == GIF_ERROR) return GifError(gif->Error);
  }
  int close_err = 0;
  // Closing writes the trailer, so its failure must fail the encode. `release` keeps the deleter
  // from closing a second time.
  if (EGifCloseFile(gif.release(), &close_err) == GIF_ERROR) return GifError(close_err);
  return bytes;
}

}  // namespace tavik::image
