#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"
#include "image/raster.h"

namespace tavik::image {

base::Error TooLarge(int64_t w, int64_t h, int64_t max_pixels);

namespace {

struct Input {
  std::string_view bytes;
  size_t at = 0;
};

int ReadMemory(GifFileType* gif, GifByteType* into, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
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
  const char* text = GifErrorString(code);
  return base::Error(std::string("gif: ") + (text ? text : "bozuk dosya"));
}

}  // namespace

// Reads the records up to the first picture, then that picture only.
base::Result<Raster> DecodeGif(std::string_view bytes, int64_t max_pixels) {
  Input in{bytes};
  int err = 0;
  Decoder gif(DGifOpen(&in, ReadMemory, &err));
  if (!gif) return GifError(err);
  if (static_cast<int64_t>(gif->SWidth) * gif->SHeight > max_pixels) {
    return TooLarge(gif->SWidth, gif->SHeight, max_pixels);
  }
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return GifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return base::Error("gif: goruntu yok");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return GifError(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return GifError(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return GifError(gif->Error);
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) return base::Error("gif: bos cerceve");
    if (static_cast<int64_t>(desc.Width) * desc.Height > max_pixels) {
      return TooLarge(desc.Width, desc.Height, max_pixels);
    }
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return base::Error("gif: renk tablosu yok");
    std::string indices(static_cast<size_t>(desc.Width) * desc.Height, '\0');
    auto read_row = [&](int y) {
      return DGifGetLine(
          gif.get(),
          reinterpret_cast<GifPixelType*>(indices.data()) + static_cast<size_t>(y) * desc.Width,
          desc.Width);
    };
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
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
    Raster r{desc.Width, desc.Height, std::vector<uint8_t>(indices.size() * 4)};
    for (size_t i = 0; i < indices.size(); ++i) {
      const int idx = static_cast<unsigned char>(indices[i]);
      uint8_t* px = r.rgba.data() + i * 4;
      if (idx == transparent) continue;  // stays fully transparent
      if (idx >= map->ColorCount) return base::Error("gif: renk tablosu disinda bir renk");
      px[0] = map->Colors[idx].Red;
      px[1] = map->Colors[idx].Green;
      px[2] = map->Colors[idx].Blue;
      px[3] = 255;
    }
    return r;
  }
}

namespace {

int WriteMemory(GifFileType* gif, const GifByteType* from, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(from), n);
  return n;
}

struct CloseEncoder {
  void operator()(GifFileType* g) const {
    int err = 0;
    EGifCloseFile(g, &err);
  }
};

// The fixed palette: a 6x6x6 colour cube, and index 216 for transparent pixels.
constexpr int kLevels = 6;
constexpr int kTransparent = 216;

int Level(int v) { return (v * (kLevels - 1) + 127) / 255; }

}  // namespace

base::Result<std::string> EncodeGif(const Raster& r) {
  GifColorType colours[256] = {};
  for (int i = 0; i < kLevels * kLevels * kLevels; ++i) {
    colours[i].Red = static_cast<GifByteType>(i / 36 * 51);
    colours[i].Green = static_cast<GifByteType>(i / 6 % 6 * 51);
    colours[i].Blue = static_cast<GifByteType>(i % 6 * 51);
  }
  std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(GifMakeMapObject(256, colours),
                                                                 GifFreeMapObject);
  if (!map) return base::Error("gif: bellek yetmedi");

  // Floyd-Steinberg error diffusion over two rows of carried errors.
  const int w = r.width;
  std::vector<GifPixelType> out(static_cast<size_t>(w) * r.height);
  std::vector<int> cur((w + 2) * 3), next((w + 2) * 3);
  bool any_transparent = false;
  for (int y = 0; y < r.height; ++y) {
    std::fill(next.begin(), next.end(), 0);
    const uint8_t* row = r.Row(y);
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = row + x * 4;
      if (px[3] < 128) {
        out[static_cast<size_t>(y) * w + x] = kTransparent;
        any_transparent = true;
        continue;
      }
      int want[3], index = 0;
      for (int c = 0; c < 3; ++c) {
        want[c] = std::clamp(px[c] + cur[(x + 1) * 3 + c] / 16, 0, 255);
        index = index * kLevels + Level(want[c]);
      }
      out[static_cast<size_t>(y) * w + x] = static_cast<GifPixelType>(index);
      const int got[3] = {colours[index].Red, colours[index].Green, colours[index].Blue};
      for (int c = 0; c < 3; ++c) {
        const int e = want[c] - got[c];
        cur[(x + 2) * 3 + c] += e * 7;
        next[x * 3 + c] += e * 3;
        next[(x + 1) * 3 + c] += e * 5;
        next[(x + 2) * 3 + c] += e;
      }
    }
    std::swap(cur, next);
  }

  std::string bytes;
  int err = 0;
  std::unique_ptr<GifFileType, CloseEncoder> gif(EGifOpen(&bytes, WriteMemory, &err));
  if (!gif) return GifError(err);
  EGifSetGifVersion(gif.get(), true);
  if (EGifPutScreenDesc(gif.get(), w, r.height, 8, 0, map.get()) == GIF_ERROR) {
    return GifError(gif->Error);
  }
  if (any_transparent) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, kTransparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) {
      return GifError(gif->Error);
    }
  }
  if (EGifPutImageDesc(gif.get(), 0, 0, w, r.height, false, nullptr) == GIF_ERROR) {
    return GifError(gif->Error);
  }
  for (int y = 0; y < r.height; ++y) {
    if (EGifPutLine(gif.get(), out.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) {
      return GifError(gif->Error);
    }
  }
  int close_err = 0;
  if (EGifCloseFile(gif.release(), &close_err) == GIF_ERROR) return GifError(close_err);
  return bytes;
}

}  // namespace tavik::image
