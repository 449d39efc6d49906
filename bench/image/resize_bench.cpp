// Decoding a 12-megapixel JPEG, scaling it to 800 px wide and encoding it again, beside
// ImageMagick's `convert -resize` on the same file. convert's figure includes its process
// start; run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 to pair
// the two.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/codec.h"

namespace {

using tavik::image::Raster;

// Compares an in-process decode, resize and encode with the convert program on one generated JPEG.
// The picture is painted and encoded once, then kept as bytes in memory for the library and as a
// file for convert. Both benchmarks fetch it through Input before their loops, so its making is
// not timed.
struct Source {
  std::string path;
  std::string bytes;
  Source() {
    Raster r = Raster::Make(4000, 3000, tavik::image::Layout::kRgba8, tavik::image::ProcessBudget())
                   .value();
    for (int y = 0; y < r.height(); ++y) {
      uint8_t* row = r.Row(y);
      for (int x = 0; x < r.width(); ++x) {
        // Red grows with x and green with y: x = 2000 of 4000 gives 127. Blue adds fine detail
        // through the xor.
        row[x * 4] = static_cast<uint8_t>(x * 255 / r.width());
        row[x * 4 + 1] = static_cast<uint8_t>(y * 255 / r.height());
        row[x * 4 + 2] = static_cast<uint8_t>((x ^ y) & 0xFF);
        row[x * 4 + 3] = 255;
      }
    }
    bytes = *tavik::image::EncodeJpeg(r, 90);
    path = (std::filesystem::temp_directory_path() /
            ("tavik-bench-" + std::to_string(getpid()) + ".jpg"))
               .string();
    // The temporary stream is flushed and closed at the end of this statement, so convert finds a
    // complete file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~Source() { std::filesystem::remove(path); }
};

const Source& Input() {
  static const Source s;
  return s;
}

void BM_TavikResize(benchmark::State& state) {
  const Source& in = Input();
  for (auto _ : state) {
    auto d = tavik::image::Decode(in.bytes);
    // Refers into d, which must live until Resize has read it.
    const Raster& src = d->raster;
    // The height keeps the proportions: 3000 * 800 / 4000 = 600. Multiplying before dividing
    // avoids losing the fraction.
    auto small = tavik::image::Resize(src, 800, src.height() * 800 / src.width(),
                                      tavik::image::ProcessBudget());
    auto out = tavik::image::EncodeJpeg(*small, 85);
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_TavikResize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertResize(benchmark::State& state) {
  const Source& in = Input();
  if (std::system("command -v convert >/dev/null 2>&1") != 0) {
    state.SkipWithError("convert not installed (apt-get install imagemagick)");
    return;
  }
  const std::string cmd =
      "convert " + in.path + " -resize 800x -quality 85 " + in.path + ".out.jpg";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("convert failed");
  }
  // Each pass overwrote the same output file, so one removal is enough.
  std::filesystem::remove(in.path + ".out.jpg");
}
BENCHMARK(BM_ConvertResize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
