// libjpeg reports errors by longjmp: every C++ object these functions touch lives in the
// caller's frame, so nothing is skipped when the jump lands.
#include <cstdio>  // jpeglib.h needs FILE and size_t first
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"
#include "image/raster.h"

namespace tavik::image {

base::Error TooLarge(int64_t w, int64_t h, int64_t max_pixels);

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

void Silent(j_common_ptr, int) {}

// Returns 0 on success, 1 on a libjpeg error, 2 when the picture is too large.
int DecodeInto(const std::string_view* bytes, int64_t max_pixels, Raster* out, ErrorManager* err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = OnError;
  err->pub.emit_message = Silent;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes->data()),
               static_cast<unsigned long>(bytes->size()));
  jpeg_read_header(&cinfo, TRUE);
  out->width = static_cast<int>(cinfo.image_width);
  out->height = static_cast<int>(cinfo.image_height);
  if (static_cast<int64_t>(cinfo.image_width) * cinfo.image_height > max_pixels) {
    jpeg_destroy_decompress(&cinfo);
    return 2;
  }
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out->rgba.resize(static_cast<size_t>(out->width) * out->height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->Row(static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

int EncodeInto(const Raster* r, int quality, const std::string* rgb, unsigned char** buf,
               unsigned long* size, ErrorManager* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = OnError;
  err->pub.emit_message = Silent;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(r->width);
  cinfo.image_height = static_cast<JDIMENSION>(r->height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(r->width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        reinterpret_cast<JSAMPROW>(const_cast<char*>(rgb->data())) + stride * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

}  // namespace

base::Result<Raster> DecodeJpeg(std::string_view bytes, int64_t max_pixels) {
  Raster out;
  ErrorManager err{};
  switch (DecodeInto(&bytes, max_pixels, &out, &err)) {
    case 1:
      return base::Error(std::string("jpeg: ") + err.message);
    case 2:
      return TooLarge(out.width, out.height, max_pixels);
    default:
      return out;
  }
}

base::Result<std::string> EncodeJpeg(const Raster& r, int quality) {
  // JPEG has no alpha: a transparent pixel is written as if laid over black.
  std::string rgb(static_cast<size_t>(r.width) * r.height * 3, '\0');
  for (size_t i = 0, n = static_cast<size_t>(r.width) * r.height; i < n; ++i) {
    const unsigned a = r.rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      rgb[i * 3 + c] = static_cast<char>((r.rgba[i * 4 + c] * a + 127) / 255);
    }
  }
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  ErrorManager err{};
  const int rc = EncodeInto(&r, quality, &rgb, &buf, &size, &err);
  std::string out = rc == 0 ? std::string(reinterpret_cast<char*>(buf), size) : std::string();
  std::free(buf);
  if (rc != 0) return base::Error(std::string("jpeg: ") + err.message);
  return out;
}

}  // namespace tavik::image
