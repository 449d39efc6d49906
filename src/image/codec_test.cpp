/*
 * Checks decoding, encoding, layout conversion, resizing and the limits on what a small file may
 * cost. Inputs are fixture files, JPEGs made on the spot by libjpeg, or bytes put together by
 * hand, and the expected pixels come mostly from formulas and tables here rather than from stored
 * results. Each test makes its own Budget and hands it to the code under test, so its counters
 * show what was charged and whether it came back. The budget is declared before the rasters
 * charged to it, so that it outlives them.
 */
#include "image/codec.h"

#include <gtest/gtest.h>

#include <random>

#include "image/test_pictures.h"

namespace tavik::image {
namespace {

using testing::Fixture;
using testing::MakeJpeg;
using testing::ZeroPng;

// A budget of the tests' own, so the process's is never involved.
Limits TestLimits(Budget& budget) {
  // Keeps a pointer to the caller's budget, which must outlive the limits. The other limits stay
  // at their defaults, and some tests rely on those.
  Limits l;
  l.budget = &budget;
  return l;
}

std::vector<uint8_t> Bytes(const Raster& r) { return {r.data(), r.data() + r.size()}; }

// The samples make_fixtures.py wrote: one formula for every channel of every kind.
uint32_t Sample(int x, int y, int c, int depth) {
  // Keeps the low `depth` bits of the product. At x, y and c of 0 that is 11 x 40503 = 445533,
  // which gives 93 at 8 bits and 52317 at 16.
  return static_cast<uint32_t>(((x * 37 + y * 101 + c * 53 + 11) * uint64_t{40503}) %
                               (uint64_t{1} << depth));
}

Colour PaletteEntry(int i) {
  // Entry 4 is 287, 459 and 316 before the remainder, so 31, 203 and 60. Opaque here; the test
  // sets other alphas itself.
  return {static_cast<uint8_t>((i * 71 + 3) % 256), static_cast<uint8_t>((i * 113 + 7) % 256),
          static_cast<uint8_t>((i * 29 + 200) % 256), 255};
}

struct PngKind {
  // Part of the fixture's file name, so it must match a file as well as label a failure.
  std::string name;
  int colour;  // PNG colour type
  int depth;
  int palette;  // entries, for colour type 3
  // For grey and RGB one colour is transparent; for a palette the first entries carry alphas.
  bool trns;
  Layout want;
};

// What a PNG of `k` must decode to: its own samples (grey below 8 bits scaled to 8), a tRNS
// colour as alpha, 16 bits big-endian.
std::vector<uint8_t> Expected(const PngKind& k, int w, int h) {
  const int channels = k.colour == 0   ? 1
                       : k.colour == 2 ? 3
                       : k.colour == 4 ? 2
                       : k.colour == 6 ? 4
                                       : 1;
  std::vector<uint8_t> out;
  auto put = [&](uint32_t v, int depth) {
    if (depth == 16) {
      out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v));
    } else {
      // Stretches the sample to the full 8 bits: at depth 2 the factor is 255 / 3 = 85, so 2
      // becomes 170. At depth 8 the factor is 1.
      out.push_back(static_cast<uint8_t>(v * (255 / ((1u << depth) - 1))));
    }
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (k.colour == 3) {
        // Indices come from the 16-bit sample whatever the file's depth, reduced to the palette's
        // size, and are not scaled.
        out.push_back(static_cast<uint8_t>(Sample(x, y, 0, 16) % k.palette));
        continue;
      }
      // The transparent colour is the one at pixel (1, 1). A pixel matches only when all of its
      // channels do, and a match elsewhere in the picture is transparent too.
      bool key = true;
      for (int c = 0; c < channels; ++c) {
        put(Sample(x, y, c, k.depth), k.depth);
        key = key && Sample(x, y, c, k.depth) == Sample(1, 1, c, k.depth);
      }
      // Alpha is either 0 or full: one byte of 255 at 8 bits, two bytes of 255 at 16.
      if (k.trns) put(key ? 0 : (1u << k.depth) - 1, k.depth == 16 ? 16 : 8);
    }
  }
  return out;
}

TEST(PngDecode, EveryKindGivesItsOwnSamplesAndLayout) {
  const PngKind kinds[] = {
      {"g1", 0, 1, 0, false, Layout::kGray8},
      {"g2", 0, 2, 0, false, Layout::kGray8},
      {"g4", 0, 4, 0, false, Layout::kGray8},
      {"g8", 0, 8, 0, false, Layout::kGray8},
      {"g8_interlaced", 0, 8, 0, false, Layout::kGray8},
      {"g8_gama", 0, 8, 0, false, Layout::kGray8},
      {"g8_trns", 0, 8, 0, true, Layout::kGrayAlpha8},
      {"g16", 0, 16, 0, false, Layout::kGray16},
      {"g16_interlaced", 0, 16, 0, false, Layout::kGray16},
      {"g16_trns", 0, 16, 0, true, Layout::kGrayAlpha16},
      {"ga8", 4, 8, 0, false, Layout::kGrayAlpha8},
      {"ga16", 4, 16, 0, false, Layout::kGrayAlpha16},
      {"ga16_interlaced", 4, 16, 0, false, Layout::kGrayAlpha16},
      {"rgb8", 2, 8, 0, false, Layout::kRgb8},
      {"rgb8_trns", 2, 8, 0, true, Layout::kRgba8},
      {"rgb8_gama", 2, 8, 0, false, Layout::kRgb8},
      {"rgb16", 2, 16, 0, false, Layout::kRgb16},
      {"rgb16_interlaced", 2, 16, 0, false, Layout::kRgb16},
      {"rgba8", 6, 8, 0, false, Layout::kRgba8},
      {"rgba8_interlaced", 6, 8, 0, false, Layout::kRgba8},
      {"rgba16", 6, 16, 0, false, Layout::kRgba16},
      {"rgba16_interlaced", 6, 16, 0, false, Layout::kRgba16},
      {"p1", 3, 1, 2, false, Layout::kIndexed8},
      {"p2", 3, 2, 3, false, Layout::kIndexed8},
      {"p4_interlaced", 3, 4, 16, false, Layout::kIndexed8},
      {"p8", 3, 8, 200, false, Layout::kIndexed8},
      {"p8_trns", 3, 8, 5, true, Layout::kIndexed8},
  };
  // One budget serves the whole table, so a charge left behind by any kind shows in the check
  // after the loop.
  Budget budget(64 << 20, std::chrono::milliseconds(0));
  for (const PngKind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string bytes = Fixture("png_" + k.name + "_13x11.png");
    // Stops on an empty fixture, which would otherwise look like a fault in the decoder.
    ASSERT_FALSE(bytes.empty());
    auto d = Decode(bytes, TestLimits(budget));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    const Raster& r = d->raster;
    EXPECT_EQ(d->format, Format::kPng);
    EXPECT_EQ(r.width(), 13);
    EXPECT_EQ(r.height(), 11);
    EXPECT_EQ(static_cast<int>(r.layout()), static_cast<int>(k.want));
    EXPECT_EQ(Bytes(r), Expected(k, 13, 11));
    if (k.colour == 3) {
      ASSERT_EQ(r.palette.size(), static_cast<size_t>(k.palette));
      for (int i = 0; i < k.palette; ++i) {
        Colour want = PaletteEntry(i);
        // Alphas 0, 97 and 194 for the first three entries. The other two have none in the file
        // and must come out opaque.
        if (k.trns && i < 3) want.a = static_cast<uint8_t>(i * 97);
        EXPECT_EQ(r.palette[i], want) << i;
      }
    }
    // The PNG encoder writes the same layout back, sample for sample.
    auto png = EncodePng(r);
    ASSERT_TRUE(png.ok());
    auto back = Decode(*png, TestLimits(budget));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(static_cast<int>(back->raster.layout()), static_cast<int>(r.layout()));
    EXPECT_EQ(Bytes(back->raster), Bytes(r));
    // Compares alphas as well. For p8_trns the encoder writes only three of them, and the decoder
    // has to fill the last two with 255 again.
    EXPECT_EQ(back->raster.palette, r.palette);
  }
  // The rasters died with their loop iterations, so nothing may still be charged.
  EXPECT_EQ(budget.InUse(), 0);
}

// 16 x 16 pictures of four 8 x 8 blocks of one colour each: at quality 100 and full
// resolution such blocks come back exactly.
std::vector<uint8_t> Quadrants(const std::vector<std::vector<uint8_t>>& colours) {
  std::vector<uint8_t> out;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Blocks run left to right, then down. The division comes before the doubling: x 9, y 3
      // gives 0 + 1 = 1, and x 2, y 12 gives 2 + 0 = 2.
      const auto& c = colours[(y / 8) * 2 + x / 8];
      out.insert(out.end(), c.begin(), c.end());
    }
  }
  return out;
}

// The samples must come back in the file's own colour space, so a conversion inside the decoder
// would show as changed numbers.
TEST(JpegDecode, EveryColourSpaceKeepsItsComponents) {
  const auto grey = Quadrants({{10}, {200}, {77}, {140}});
  const auto three = Quadrants({{10, 128, 200}, {250, 20, 90}, {60, 60, 60}, {0, 255, 128}});
  const auto ink =
      Quadrants({{0, 10, 200, 30}, {255, 0, 0, 0}, {40, 80, 120, 160}, {5, 5, 5, 250}});
  std::vector<uint8_t> inverted_ink(ink);
  // What a file with Adobe's marker holds for the same ink. DecodeJpeg inverts it back, so both
  // CMYK cases expect `ink`.
  for (uint8_t& v : inverted_ink) v = static_cast<uint8_t>(255 - v);
  struct Case {
    std::string name;
    std::string jpeg;
    Layout want;
    std::vector<uint8_t> samples;
  } cases[] = {
      {"grey", MakeJpeg(16, 16, JCS_GRAYSCALE, 1, grey), Layout::kGray8, grey},
      {"ycbcr", MakeJpeg(16, 16, JCS_YCbCr, 3, three), Layout::kYCbCr8, three},
      {"rgb",
       MakeJpeg(16, 16, JCS_RGB, 3, three,
                [](jpeg_compress_struct& c) {
                  // libjpeg would by default turn RGB input into YCbCr; this keeps RGB in the
                  // file.
                  jpeg_set_colorspace(&c, JCS_RGB);
                  for (int i = 0; i < 3; ++i) {
                    // No component is subsampled, so every channel keeps its flat 8 x 8 blocks.
                    c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
                  }
                }),
       Layout::kRgb8, three},
      {"cmyk",
       MakeJpeg(16, 16, JCS_CMYK, 4, ink,
                [](jpeg_compress_struct& c) { c.write_Adobe_marker = FALSE; }),
       Layout::kCmyk8, ink},
      // Adobe's encoders store CMYK inverted, and say so with their marker.
      {"adobe cmyk", MakeJpeg(16, 16, JCS_CMYK, 4, inverted_ink), Layout::kCmyk8, ink},
  };
  Budget budget(64 << 20, std::chrono::milliseconds(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decode(c.jpeg, TestLimits(budget));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->format, Format::kJpeg);
    EXPECT_EQ(d->raster.width(), 16);
    EXPECT_EQ(d->raster.height(), 16);
    EXPECT_EQ(static_cast<int>(d->raster.layout()), static_cast<int>(c.want));
    EXPECT_EQ(Bytes(d->raster), c.samples);
    // Every layout encodes again, to each format.
    EXPECT_TRUE(EncodeJpeg(d->raster, 85).ok());
    // None of these pictures has a palette, so all of them take the colour cube.
    EXPECT_TRUE(EncodeGif(d->raster).ok());
    auto png = EncodePng(d->raster);
    ASSERT_TRUE(png.ok());
    EXPECT_TRUE(Decode(*png, TestLimits(budget)).ok());
  }
}

// Our YCbCr to RGB must be libjpeg's own, on a subsampled picture of random colours.
TEST(JpegDecode, YCbCrTurnsToTheSameRgbAsLibjpeg) {
  // A new picture on every run. The seed goes into the trace so that a failure can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Neither side is a multiple of 16, the block that 4:2:0 codes at once, so the partly filled
  // right and bottom edges are tested too.
  const int w = 37, h = 23;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (uint8_t& v : rgb) v = static_cast<uint8_t>(rng());
  const std::string jpeg = MakeJpeg(w, h, JCS_RGB, 3, rgb, [](jpeg_compress_struct& c) {
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;  // 4:2:0
    jpeg_set_quality(&c, 80, TRUE);
  });

  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // An extension of libjpeg-turbo that adds a fourth byte of 255, the same shape StraightRow
  // writes, so the buffers compare directly.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  std::vector<uint8_t> theirs(static_cast<size_t>(w) * h * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = theirs.data() + size_t{cinfo.output_scanline} * w * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  Budget budget(16 << 20, std::chrono::milliseconds(0));
  auto d = Decode(jpeg, TestLimits(budget));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // Makes sure the comparison below runs our conversion: had the decoder returned RGB, libjpeg
  // would be compared with itself.
  ASSERT_EQ(d->raster.layout(), Layout::kYCbCr8);
  std::vector<uint8_t> ours(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    StraightRow(d->raster, y, ours.data() + static_cast<size_t>(y) * w * 4);
  EXPECT_EQ(ours, theirs);
}

TEST(Layouts, TurnToStraightAndPremultipliedRgba) {
  Budget budget(1 << 20, std::chrono::milliseconds(0));
  struct Case {
    Layout layout;
    std::vector<uint8_t> pixel;
    // Going through premultiplied loses precision. Grey 200 at alpha 128 becomes 200 x 128 / 255 =
    // 100, while 100 at alpha 128 turns back to 100 x 255 / 128 = 199.
    std::vector<uint8_t> straight, premultiplied;
  } cases[] = {
      {Layout::kGray8, {77}, {77, 77, 77, 255}, {77, 77, 77, 255}},
      {Layout::kGray16, {0x12, 0xFF}, {0x12, 0x12, 0x12, 255}, {0x12, 0x12, 0x12, 255}},
      {Layout::kGrayAlpha8, {200, 128}, {200, 200, 200, 128}, {100, 100, 100, 128}},
      {Layout::kGrayAlpha16, {0xC8, 0xC8, 0x80, 0x80}, {200, 200, 200, 128}, {100, 100, 100, 128}},
      {Layout::kRgb16, {1, 2, 3, 4, 5, 6}, {1, 3, 5, 255}, {1, 3, 5, 255}},
      {Layout::kRgba8, {255, 10, 0, 0}, {255, 10, 0, 0}, {0, 0, 0, 0}},
      {Layout::kRgba16,
       {0xFF, 0xFF, 0, 0, 0x80, 0, 0xFF, 0xFF},
       {255, 0, 128, 255},
       {255, 0, 128, 255}},
      {Layout::kPremultipliedRgba8, {100, 50, 0, 128}, {199, 100, 0, 128}, {100, 50, 0, 128}},
      {Layout::kYCbCr8, {128, 128, 128}, {128, 128, 128, 255}, {128, 128, 128, 255}},
      {Layout::kYCbCr8, {76, 85, 255}, {254, 0, 0, 255}, {254, 0, 0, 255}},
      {Layout::kCmyk8, {0, 255, 128, 0}, {255, 0, 127, 255}, {255, 0, 127, 255}},
      {Layout::kCmyk8, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}},
      {Layout::kIndexed8, {1}, {9, 8, 7, 64}, {2, 2, 1, 64}},
  };
  for (const Case& c : cases) {
    auto r = Raster::Make(1, 1, c.layout, budget);
    ASSERT_TRUE(r.ok());
    std::memcpy(r->data(), c.pixel.data(), c.pixel.size());
    // Set for every layout, though only the indexed case may use it: its pixel 1 picks the second
    // entry.
    r->palette = {{1, 1, 1, 255}, {9, 8, 7, 64}};
    std::vector<uint8_t> straight(4), premultiplied(4);
    StraightRow(*r, 0, straight.data());
    PremultipliedRow(*r, 0, premultiplied.data());
    EXPECT_EQ(straight, c.straight) << static_cast<int>(c.layout);
    EXPECT_EQ(premultiplied, c.premultiplied) << static_cast<int>(c.layout);
  }
}

TEST(Resize, NearestNeighbourTakesTheTopLeftOfEachCellPremultiplied) {
  Budget budget(1 << 20, std::chrono::milliseconds(0));
  auto src = Raster::Make(4, 2, Layout::kGrayAlpha8, budget);
  ASSERT_TRUE(src.ok());
  // Two bytes a pixel, grey then alpha: the first row is 0, 10, 20, 30 and the second 40, 50, 60,
  // 70, so a grey value tells which pixel was taken.
  for (int i = 0; i < 8; ++i) src->data()[i * 2] = uint8_t(i * 10), src->data()[i * 2 + 1] = 255;
  src->data()[1] = 0;  // pixel 0 transparent
  auto half = Resize(*src, 2, 1, budget);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->layout(), Layout::kPremultipliedRgba8);
  // Column 0 takes pixel 0, which is transparent and so all zero; column 1 takes 1 x 4 / 2 = 2,
  // the grey 20.
  EXPECT_EQ(Bytes(*half), (std::vector<uint8_t>{0, 0, 0, 0, 20, 20, 20, 255}));
  auto wide = Resize(*src, 8, 3, budget);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->Row(0)[4 * 7], 30);  // x 7 -> 7*4/8 = 3
  EXPECT_EQ(wide->Row(2)[4 * 2], 50);  // y 2 -> 2*2/3 = 1, x 2 -> 1
  // The target is charged to the budget like a decoded picture; its work area (a column table
  // and a source row: 4 x 4 + 4 x 4 bytes here) only while it is made.
  EXPECT_EQ(budget.InUse(), 8 * 2 + 2 * 4 + 8 * 3 * 4);
  // Smaller than the target alone. The 80 bytes in the message are 4 x 3 x 4 = 48 for the target,
  // 16 for the column table and 16 for the source row.
  Budget small(40, std::chrono::milliseconds(0));
  auto refused = Resize(*src, 4, 3, small);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "goruntu 80 bayt bellek ister, en fazla 40 bayt ayrilabilir");
}

TEST(GifEncode, KeepsThePictureOwnPalette) {
  // An odd colour the fixed palette does not have: error diffusion would scatter it.
  Budget budget(16 << 20, std::chrono::milliseconds(0));
  auto one = Raster::Make(300, 200, Layout::kIndexed8, budget);
  ASSERT_TRUE(one.ok());
  std::memset(one->data(), 0, one->size());
  one->palette = {{100, 150, 200, 255}};
  auto gif = EncodeGif(*one);
  ASSERT_TRUE(gif.ok());
  // 60000 pixels of a single index pack into very little; a dithered picture would not.
  EXPECT_LT(gif->size(), 2000u);
  auto back = Decode(*gif, TestLimits(budget));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->raster.layout(), Layout::kIndexed8);
  // Only entry 0 is compared, because the encoder pads a palette of one colour to two.
  EXPECT_EQ(back->raster.palette.at(0), (Colour{100, 150, 200, 255}));
  EXPECT_EQ(Bytes(back->raster), Bytes(*one));

  // A decoded GIF goes out with its palette and transparent index as they were.
  auto first = Decode(Fixture("frames_20x10_first_8x6.gif"), TestLimits(budget));
  ASSERT_TRUE(first.ok());
  // Pixel 0 is made to use the entry that turns transparent on the next line, so the index has to
  // survive in the pixels as well as in the palette.
  first->raster.data()[0] = 3;
  first->raster.palette[3].a = 0;
  auto again = EncodeGif(first->raster);
  ASSERT_TRUE(again.ok());
  auto back2 = Decode(*again, TestLimits(budget));
  ASSERT_TRUE(back2.ok());
  EXPECT_EQ(Bytes(back2->raster), Bytes(first->raster));
  // Whole palettes can be compared here: a GIF's table already has a power of two entries, so none
  // are added. Entry 3 keeps its colour, as decoding clears only the alpha.
  EXPECT_EQ(back2->raster.palette, first->raster.palette);

  // Without a palette of its own a picture goes through the colour cube: pure colours survive,
  // a transparent pixel stays transparent.
  auto rgba = Raster::Make(2, 1, Layout::kRgba8, budget);
  ASSERT_TRUE(rgba.ok());
  // Opaque red, which is cube index 5 x 36 = 180 exactly and leaves no error to spread, then a
  // fully transparent pixel.
  const uint8_t px[] = {255, 0, 0, 255, 0, 0, 0, 0};
  std::memcpy(rgba->data(), px, sizeof px);
  auto cube = EncodeGif(*rgba);
  ASSERT_TRUE(cube.ok());
  auto back3 = Decode(*cube, TestLimits(budget));
  ASSERT_TRUE(back3.ok());
  std::vector<uint8_t> row(8);
  StraightRow(back3->raster, 0, row.data());
  EXPECT_EQ(row[0], 255);
  EXPECT_EQ(row[1], 0);
  // Bytes 3 and 7 are the alphas of the two pixels.
  EXPECT_EQ(row[3], 255);
  EXPECT_EQ(row[7], 0);
}

// Sets the size a JPEG's first frame header declares.
std::string WithSize(std::string jpeg, uint16_t width, uint16_t height) {
  // Starts after the two bytes that open every JPEG. The bound keeps `i + 8`, the last byte
  // written below, inside the string.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // Frame headers use markers in the C0 to CF range, but C4 is in that range too and introduces
    // Huffman tables, so it is passed over.
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF &&
        (static_cast<uint8_t>(jpeg[i + 1]) & 0xF0) == 0xC0 &&
        static_cast<uint8_t>(jpeg[i + 1]) != 0xC4) {
      // After the marker come two bytes of length and one of precision, then the height and the
      // width, each with its high byte first.
      jpeg[i + 5] = static_cast<char>(height >> 8), jpeg[i + 6] = static_cast<char>(height);
      jpeg[i + 7] = static_cast<char>(width >> 8), jpeg[i + 8] = static_cast<char>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A progressive grey JPEG: a DC scan, then one scan per AC coefficient, then (when `refine`)
// one refinement scan per AC coefficient.
std::string ManyScans(bool refine) {
  std::vector<uint8_t> grey(32 * 32);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 7);
  // Static because the lambda below captures nothing, and because libjpeg keeps the pointer and
  // reads the script while it compresses. It is cleared first, since a second call would add to
  // the first one's scans.
  static std::vector<jpeg_scan_info> script;
  script.clear();
  script.push_back({1, {0}, 0, 0, 0, 0});
  // The last two numbers are the bit positions before and after the scan. With `refine` the lowest
  // bit is held back here and sent by the scans below, giving 1 + 63 + 63 = 127 scans instead of
  // 64.
  for (int k = 1; k < 64; ++k) script.push_back({1, {0}, k, k, 0, refine ? 1 : 0});
  if (refine) {
    for (int k = 1; k < 64; ++k) script.push_back({1, {0}, k, k, 1, 0});
  }
  return MakeJpeg(32, 32, JCS_GRAYSCALE, 1, grey, [](jpeg_compress_struct& c) {
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  });
}

TEST(Bombs, JpegDataCutShortFails) {
  // Large enough for the 100,000,000 bytes of a 10000 x 10000 grey picture, so it is the missing
  // data that fails the decode and not the budget.
  Budget budget(256 << 20, std::chrono::milliseconds(0));
  const std::string whole = MakeJpeg(64, 64, JCS_GRAYSCALE, 1, std::vector<uint8_t>(64 * 64, 99));
  // Shows that the uncut file decodes, so the failures below come from the changes made to it.
  ASSERT_TRUE(Decode(whole, TestLimits(budget)).ok());
  struct Case {
    std::string name, bytes;
  } cases[] = {
      // A small file claiming 10000 x 10000: libjpeg would make up every missing pixel.
      {"huge header", WithSize(whole, 10000, 10000)},
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"cut before the end marker", whole.substr(0, whole.size() - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decode(c.bytes, TestLimits(budget));
    ASSERT_FALSE(d.ok());
    // The prefix shows that the JPEG decoder refused the file; the budget's own messages start
    // differently.
    EXPECT_EQ(d.error().Message().substr(0, 6), "jpeg: ");
    EXPECT_EQ(budget.InUse(), 0);
  }
}

TEST(Bombs, ProgressiveJpegScansAreBounded) {
  Budget budget(16 << 20, std::chrono::milliseconds(0));
  const std::string few = ManyScans(false), many = ManyScans(true);  // 64 and 127 scans
  EXPECT_TRUE(Decode(few, TestLimits(budget)).ok());
  auto refused = Decode(many, TestLimits(budget));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "jpeg: en fazla 100 tarama okunur");
  Limits more = TestLimits(budget);
  // The limit itself is allowed: only a scan numbered above it is refused, so 127 scans pass with
  // 127.
  more.max_jpeg_scans = 127;
  EXPECT_TRUE(Decode(many, more).ok());
  // The work is scans x pixels: 64 scans of 32 x 32 within 50 scans' worth are refused at the
  // 51st.
  Limits work = TestLimits(budget);
  // 51200 scan pixels. Scan 50 reaches exactly that and passes; scan 51 makes 52224.
  work.max_jpeg_scan_pixels = 50 * 32 * 32;
  auto long_work = Decode(few, work);
  ASSERT_FALSE(long_work.ok());
  EXPECT_EQ(long_work.error().Message(),
            "jpeg: 51 tarama x 1024 piksel, en fazla 51200 tarama pikseli okunur");
}

TEST(Bombs, ProgressiveJpegCoefficientsAreCharged) {
  const int w = 512, h = 512;
  std::vector<uint8_t> pixels(size_t{w} * h * 3, 0);
  const std::string jpeg = MakeJpeg(w, h, JCS_RGB, 3, pixels,
                                    [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); });
  // A block holds 64 coefficients of two bytes, so 128 bytes. That makes 64 x 64 x 3 x 128 =
  // 1,572,864 bytes, twice the 786,432 of the picture itself.
  const int64_t raster = int64_t{w} * h * 3, coefficients = int64_t{w / 8} * (h / 8) * 3 * 128;
  Budget roomy(64 << 20, std::chrono::milliseconds(0));
  auto d = Decode(jpeg, TestLimits(roomy));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // At least, not exactly: the charge also covers libjpeg's row buffers and a fixed allowance.
  EXPECT_GE(roomy.Peak(), raster + coefficients);
  // The work area is given back once the decode ends, and only the pixels stay charged.
  EXPECT_EQ(d->raster.charged(), raster);
  // Room for the picture but not for the coefficients kept between its scans.
  Budget tight(raster + coefficients / 2, std::chrono::milliseconds(0));
  auto refused = Decode(jpeg, TestLimits(tight));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("bayt bellek ister"), std::string::npos);
}

TEST(Bombs, PngThatInflatesPastTheBudgetIsRefusedBeforeInflating) {
  // 2000 x 2000 at 16-bit RGBA is 32 MB from about 32 KB.
  const std::string bomb = ZeroPng(2000, 2000, 6, 16, 2000);
  ASSERT_LT(bomb.size(), 64u << 10);
  Budget small(16 << 20, std::chrono::milliseconds(0));
  auto refused = Decode(bomb, TestLimits(small));
  ASSERT_FALSE(refused.ok());
  // 2000 x 2000 x 8 = 32,000,000 for the pixels, plus two rows of 16,000 and 65,536 for zlib.
  EXPECT_EQ(refused.error().Message(),
            "goruntu 32097536 bayt bellek ister, en fazla 16777216 bayt ayrilabilir");
  // Nothing was charged even for a moment: the request is refused as a whole, before any row is
  // read.
  EXPECT_EQ(small.Peak(), 0);
  // Must hold two of these pictures at once, as `d` is still alive while the cut file below is
  // decoded.
  Budget roomy(64 << 20, std::chrono::milliseconds(0));
  auto d = Decode(bomb, TestLimits(roomy));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->raster.charged(), int64_t{2000} * 2000 * 8);
  // Rows missing from the data fail the decode, and give everything back.
  auto cut = Decode(ZeroPng(2000, 2000, 6, 16, 10), TestLimits(roomy));
  ASSERT_FALSE(cut.ok());
  // What remains is the charge of `d` alone; the failed decode returned its own.
  EXPECT_EQ(roomy.InUse(), d->raster.charged());
}

TEST(Bombs, GifFrameWithoutItsDataFails) {
  // A 10000 x 10000 frame with a few bytes of codes.
  std::string gif = "GIF89a";
  // The lengths are spelled out because the data contains zero bytes, at which a plain literal
  // would end.
  gif += std::string("\x10\x27\x10\x27\x80\x00\x00", 7);  // screen, 2-colour table
  gif += std::string("\xFF\x00\x00\x00\x00\xFF", 6);
  gif += std::string("\x2C\x00\x00\x00\x00\x10\x27\x10\x27\x00", 10);
  gif += std::string("\x02\x02\x4C\x01\x00\x3B", 6);
  // Room for the whole 100,000,000-byte raster, so the decoder gets as far as reading the rows and
  // fails there.
  Budget budget(256 << 20, std::chrono::milliseconds(0));
  auto d = Decode(gif, TestLimits(budget));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message().substr(0, 5), "gif: ");
  // The raster was charged before its first row was read, so this checks that leaving in the
  // middle gives it back.
  EXPECT_EQ(budget.InUse(), 0);
}

}  // namespace
}  // namespace tavik::image
