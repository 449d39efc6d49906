// libjpeg reports errors by longjmp: every C++ object these functions touch lives in the
// caller's frame, so nothing is skipped when the jump lands.
#include <cstdio>  // jpeglib.h needs FILE and size_t first
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "image/codec_internal.h"

namespace tavik::image {

namespace {

struct JpegState {
  jpeg_error_mgr pub;
  jpeg_progress_mgr progress;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int max_scans = 0;
  int64_t max_scan_pixels = 0;
  int64_t pixels = 0;
};

void OnError(j_common_ptr cinfo) {
  auto* st = reinterpret_cast<JpegState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, st->message);
  longjmp(st->jump, 1);
}

// Warnings about the data itself (cut short, bad codes, markers in the middle of a scan) mean
// libjpeg is inventing pixels: they fail the decode. Those about metadata do not.
void OnMessage(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
    case JWRN_EXTRANEOUS_DATA:  // bytes skipped between markers; the scans themselves are whole
      return;
    default:
      OnError(cinfo);
  }
}

void OnProgress(j_common_ptr cinfo) {
  auto* st = reinterpret_cast<JpegState*>(cinfo->err);
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > st->max_scans) {
    std::snprintf(st->message, sizeof st->message, "en fazla %d tarama okunur", st->max_scans);
    longjmp(st->jump, 1);
  }
  // Each scan walks every pixel again: the work is scans x pixels.
  if (d->input_scan_number * st->pixels > st->max_scan_pixels) {
    std::snprintf(st->message, sizeof st->message,
                  "%d tarama x %lld piksel, en fazla %lld tarama pikseli okunur",
                  d->input_scan_number, static_cast<long long>(st->pixels),
                  static_cast<long long>(st->max_scan_pixels));
    longjmp(st->jump, 1);
  }
}

struct Refusal {
  base::Error error;
};

int64_t RoundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// The coefficients a multi-scan picture keeps whole until its last scan.
int64_t CoefficientBytes(const jpeg_decompress_struct& cinfo) {
  int64_t bytes = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    bytes += RoundUp(c.width_in_blocks, c.h_samp_factor) *
             RoundUp(c.height_in_blocks, c.v_samp_factor) * int64_t{sizeof(JBLOCK)};
  }
  return bytes;
}

// Returns false on failure (`st->message` or `refusal` says why).
bool DecodeInto(JpegState* st, const std::string_view* bytes, const Limits* limits, Raster* out,
                Refusal* refusal) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&st->pub);
  st->pub.error_exit = OnError;
  st->pub.emit_message = OnMessage;
  st->progress.progress_monitor = OnProgress;
  st->max_scans = limits->max_jpeg_scans;
  st->max_scan_pixels = limits->max_jpeg_scan_pixels;
  if (setjmp(st->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &st->progress;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes->data()),
               static_cast<unsigned long>(bytes->size()));
  jpeg_read_header(&cinfo, TRUE);
  if (int64_t{cinfo.image_width} * cinfo.image_height > limits->max_pixels) {
    refusal->error = TooLarge(cinfo.image_width, cinfo.image_height, limits->max_pixels);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  st->pixels = int64_t{cinfo.image_width} * cinfo.image_height;
  Layout layout;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      layout = Layout::kGray8;
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
      layout = Layout::kYCbCr8;
      cinfo.out_color_space = JCS_YCbCr;
      break;
    case JCS_RGB:
      layout = Layout::kRgb8;
      cinfo.out_color_space = JCS_RGB;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      layout = Layout::kCmyk8;
      cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      refusal->error = base::Error("jpeg: desteklenmeyen renk uzayi");
      jpeg_destroy_decompress(&cinfo);
      return false;
  }
  // libjpeg may hold at most what is charged: past it, it asks for a backing store it does not
  // have and fails.
  const int64_t work = (jpeg_has_multiple_scans(&cinfo) ? CoefficientBytes(cinfo) : 0) +
                       int64_t{128} * cinfo.image_width * cinfo.num_components + (1 << 20);
  cinfo.mem->max_memory_to_use = static_cast<long>(work);
  {
    auto made =
        Raster::Make(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height),
                     layout, *limits->budget, work, limits->stop, limits->client);
    if (!made) {
      refusal->error = made.error();
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    *out = std::move(made).value();
  }
  jpeg_start_decompress(&cinfo);
  if (static_cast<int>(cinfo.output_width) != out->width() ||
      static_cast<int>(cinfo.output_height) != out->height() ||
      cinfo.output_components != BytesPerPixel(layout)) {
    std::snprintf(st->message, sizeof st->message, "beklenmeyen cikti bicimi");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->Row(static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  // Adobe's encoders store CMYK (and YCCK's K) inverted, and mark the file.
  const bool inverted = layout == Layout::kCmyk8 && cinfo.saw_Adobe_marker;
  jpeg_destroy_decompress(&cinfo);
  if (inverted) {
    for (size_t i = 0, n = out->size(); i < n; ++i) out->data()[i] = 255 - out->data()[i];
  }
  return true;
}

// Returns false on failure, `st->message` saying why.
bool EncodeInto(JpegState* st, const Raster* r, int quality, std::vector<uint8_t>* line,
                unsigned char** buf, unsigned long* size) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&st->pub);
  st->pub.error_exit = OnError;
  st->pub.emit_message = [](j_common_ptr, int) {};
  if (setjmp(st->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(r->width());
  cinfo.image_height = static_cast<JDIMENSION>(r->height());
  const Layout layout = r->layout();
  const bool grey = layout == Layout::kGray8 || layout == Layout::kGray16;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : layout == Layout::kYCbCr8 ? JCS_YCbCr : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    uint8_t* l = line->data();
    if (layout == Layout::kGray8 || layout == Layout::kYCbCr8 || layout == Layout::kRgb8) {
      l = const_cast<uint8_t*>(r->Row(y));
    } else if (layout == Layout::kGray16) {
      for (int x = 0; x < r->width(); ++x) l[x] = r->Row(y)[x * 2];
    } else {
      // No alpha in JPEG: pixels are laid over black.
      PremultipliedRow(*r, y, l);
      for (int x = 0; x < r->width(); ++x) std::memmove(l + x * 3, l + x * 4, 3);
    }
    JSAMPROW row = l;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

base::Result<Raster> DecodeJpeg(std::string_view bytes, const Limits& limits) {
  JpegState st{};
  Raster out;
  Refusal refusal;
  if (!DecodeInto(&st, &bytes, &limits, &out, &refusal)) {
    if (refusal.error) return refusal.error;
    return base::Error(std::string("jpeg: ") + st.message);
  }
  return out;
}

base::Result<std::string> EncodeJpeg(const Raster& r, int quality) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  JpegState st{};
  std::vector<uint8_t> line(static_cast<size_t>(r.width()) * 4);
  const bool ok = EncodeInto(&st, &r, quality, &line, &buf, &size);
  std::string out = ok ? std::string(reinterpret_cast<char*>(buf), size) : std::string();
  std::free(buf);
  if (!ok) return base::Error(std::string("jpeg: ") + st.message);
  return out;
}

}  // namespace tavik::image
