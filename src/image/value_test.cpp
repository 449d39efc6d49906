/*
 * Drives image values through their bound methods, as a script would, but without running one.
 * Fixtures are decoded by NewImageValue, a method is called through Call, and the result is
 * compared as a short text, an error message or encoded bytes. Tests that save files make their
 * own temporary directory and a context whose working directory points there, then remove it at
 * the end.
 */
#include "image/value.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/binary.h"
#include "stdlib/testing.h"

namespace tavik::image {
namespace {

namespace stdfs = std::filesystem;
using runtime::Value;
using stdlib::testing::MessageOf;

// Binary mode keeps the bytes as they are. A missing file gives an empty string, so the mistake
// shows up later as a decoding error.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/testdata/images/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks the method up with at(), so a name that was not bound throws instead of adding an empty
// entry.
base::Result<Value> Call(const Value& v, const char* method, std::vector<Value> args,
                         const runtime::Context& ctx) {
  return v.AsInstance()->Methods.at(method).AsNative()->Fn(ctx, args);
}

Value Options(std::initializer_list<std::pair<const char*, Value>> pairs) {
  auto o = runtime::NewObject();
  for (const auto& [k, v] : pairs) o->Set(k, v);
  return Value(std::move(o));
}

// Folds the three fields into one text such as "400x300 png", so one comparison covers size and
// format.
std::string Size(const Value& image) {
  const runtime::Object& f = *image.AsInstance()->Fields;
  return f.Get("width")->Display() + "x" + f.Get("height")->Display() + " " +
         std::string(f.Get("format")->text());
}

// Decodes the bytes of a binary value back into an image value.
Value Reopen(const Value& binary, const runtime::Context& ctx) {
  // The checks are EXPECT because ASSERT needs a function returning void. The empty fallback lets
  // the decoder report the failure instead of reading a missing value.
  auto bytes = stdlib::BytesOf(binary);
  EXPECT_TRUE(bytes.has_value());
  auto v = NewImageValue(ctx, bytes.value_or(""));
  EXPECT_TRUE(v.ok()) << MessageOf(v.error());
  return v.ok() ? *v : Value::Null();
}

// The context is made from the fake run, so run has to be declared first: members are built in
// declaration order.
class ImageValue : public ::testing::Test {
 protected:
  stdlib::testing::FakeRun run;
  runtime::Context ctx = run.Context();
};

TEST_F(ImageValue, ResizeKeepsProportionsAndRefusesBadSizes) {
  auto png = NewImageValue(ctx, Fixture("gradient_400x300.png"));
  ASSERT_TRUE(png.ok()) << MessageOf(png.error());
  EXPECT_EQ(Size(*png), "400x300 png");
  // Derived sides round down: height 100 gives 400 * 100 / 300 = 133, and width 1 gives a height
  // of 0, which is refused. In 64 bits, 2^32 squared would wrap to 0 and 6148914691236517206 * 3
  // to 2, both small enough to slip past a limit on the product. With height INT64_MAX the derived
  // width is itself beyond 64 bits and must still print in full.
  struct Case {
    Value opts;
    std::string want;
  } cases[] = {
      {Options({{"width", runtime::NewInt(100)}}), "100x75 png"},
      {Options({{"height", runtime::NewInt(100)}}), "133x100 png"},
      {Options({{"width", runtime::NewInt(50)}, {"height", runtime::NewInt(50)}}), "50x50 png"},
      {Options({{"width", runtime::NewInt(1)}}), "ERR image.resize: olculer pozitif olmalidir"},
      {Options({}), "ERR image.resize: width ya da height verilmelidir"},
      {Options({{"width", Value::Float(10.5)}}),
       "ERR image.resize: width ya da height verilmelidir"},
      {Options({{"width", runtime::NewInt(200'000)}, {"height", runtime::NewInt(200'000)}}),
       "ERR image.resize: 200000 x 200000 piksel, en fazla 100000000 piksel olabilir"},
      // Products that would wrap a 64-bit integer.
      {Options({{"width", runtime::NewInt(int64_t{1} << 32)},
                {"height", runtime::NewInt(int64_t{1} << 32)}}),
       "ERR image.resize: 4294967296 x 4294967296 piksel, en fazla 100000000 piksel olabilir"},
      {Options({{"width", runtime::NewInt(6148914691236517206)}, {"height", runtime::NewInt(3)}}),
       "ERR image.resize: 6148914691236517206 x 3 piksel, en fazla 100000000 piksel olabilir"},
      {Options({{"height", runtime::NewInt(INT64_MAX)}}),
       "ERR image.resize: 12297829382473034409 x 9223372036854775807 piksel, en fazla "
       "100000000 piksel olabilir"},
      {Options({{"width", runtime::NewInt(INT64_MIN)}}),
       "ERR image.resize: olculer pozitif olmalidir"},
      {Options({{"width", runtime::NewInt(1)}, {"height", runtime::NewInt(100'000'001)}}),
       "ERR image.resize: 1 x 100000001 piksel, en fazla 100000000 piksel olabilir"},
  };
  for (const Case& c : cases) {
    auto r = Call(*png, "resize", {c.opts}, ctx);
    EXPECT_EQ(r.ok() ? Size(*r) : "ERR " + MessageOf(r.error()), c.want) << c.opts.Display();
  }
  // An unknown key is an error, not ignored; the wording is left open here.
  auto r = Call(*png, "resize", {Options({{"depth", runtime::NewInt(1)}})}, ctx);
  EXPECT_FALSE(r.ok());
}

TEST_F(ImageValue, EncodersRoundTripAndCheckTheirOptions) {
  auto png = NewImageValue(ctx, Fixture("gradient_400x300.png"));
  ASSERT_TRUE(png.ok());
  auto small = Call(*png, "resize", {Options({{"width", runtime::NewInt(100)}})}, ctx);
  ASSERT_TRUE(small.ok());

  auto jpeg = Call(*small, "to_jpeg", {}, ctx);
  ASSERT_TRUE(jpeg.ok()) << MessageOf(jpeg.error());
  const Value from_jpeg = Reopen(*jpeg, ctx);
  EXPECT_EQ(Size(from_jpeg), "100x75 jpeg");
  // The reopened picture is a JPEG and keeps that name through the resize. The height is 75 * 10 /
  // 100 = 7.5, cut to 7.
  auto jpeg_small = Call(from_jpeg, "resize", {Options({{"width", runtime::NewInt(10)}})}, ctx);
  EXPECT_EQ(Size(*jpeg_small), "10x7 jpeg");

  // The values just outside the two ends of the range.
  for (int q : {0, 101}) {
    auto r = Call(*small, "to_jpeg", {Options({{"quality", runtime::NewInt(q)}})}, ctx);
    EXPECT_EQ(MessageOf(r.error()), "image.to_jpeg: quality 1-100 arasinda olmalidir");
  }
  // A text quality counts as absent, and two arguments are not examined: both are 85.
  auto q85 = Call(*small, "to_jpeg", {}, ctx);
  auto text_q = Call(*small, "to_jpeg", {Options({{"quality", runtime::NewStr("80")}})}, ctx);
  auto two = Call(*small, "to_jpeg", {runtime::NewInt(1), runtime::NewInt(2)}, ctx);
  auto q100 = Call(*small, "to_jpeg", {Options({{"quality", runtime::NewInt(100)}})}, ctx);
  ASSERT_TRUE(text_q.ok() && two.ok() && q100.ok());
  // Equal bytes stand for equal quality. The last comparison shows that the option does change the
  // output, without which the two equalities would prove nothing.
  EXPECT_EQ(stdlib::BytesOf(*text_q), stdlib::BytesOf(*q85));
  EXPECT_EQ(stdlib::BytesOf(*two), stdlib::BytesOf(*q85));
  EXPECT_NE(stdlib::BytesOf(*q100), stdlib::BytesOf(*q85));

  auto png_bytes = Call(*small, "to_png", {}, ctx);
  ASSERT_TRUE(png_bytes.ok());
  EXPECT_EQ(Size(Reopen(*png_bytes, ctx)), "100x75 png");
  // Unlike to_jpeg, to_png refuses a surplus argument.
  EXPECT_FALSE(Call(*small, "to_png", {runtime::NewInt(1)}, ctx).ok());

  // The refusal is the same with and without an argument, since to_webp does not check them.
  // Comparing the start of the message leaves the rest free to change.
  for (std::vector<Value> args : {std::vector<Value>{}, {runtime::NewInt(1)}}) {
    auto r = Call(*small, "to_webp", args, ctx);
    EXPECT_EQ(MessageOf(r.error()).substr(0, 42), "image.to_webp henuz uygulanmadi (Faz 2 - g");
  }
}

TEST_F(ImageValue, GifGivesItsFirstFrameAndSavesWithItsPalette) {
  auto gif = NewImageValue(ctx, Fixture("frames_20x10_first_8x6.gif"));
  ASSERT_TRUE(gif.ok()) << MessageOf(gif.error());
  EXPECT_EQ(Size(*gif), "8x6 gif");
  // mkdtemp replaces the X characters in place, so dir must be a writable string and holds the
  // real directory name afterwards.
  std::string dir = (stdfs::temp_directory_path() / "tavik-gif-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // A separate context whose working directory is the temporary one, so the relative path given to
  // save lands there.
  auto d = std::make_shared<runtime::ContextData>();
  d->cwd = dir;
  const runtime::Context here(d);
  auto saved = Call(*gif, "save", {runtime::NewStr("again.gif")}, here);
  ASSERT_TRUE(saved.ok()) << MessageOf(saved.error());
  std::ifstream in(dir + "/again.gif", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Decoded directly instead of through NewImageValue, because the palette is on the raster and
  // not among the script fields.
  auto back = Decode(bytes);
  ASSERT_TRUE(back.ok());
  // One row of 8 pixels at four bytes each; the first pixel is compared below.
  std::vector<uint8_t> row(8 * 4);
  StraightRow(back->raster, 0, row.data());
  EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + 4),
            (std::vector<uint8_t>{0, 255, 0, 255}));
  EXPECT_EQ(back->raster.palette.size(), 4u);  // the file's own four colours
  stdfs::remove_all(dir);
}

TEST_F(ImageValue, HostileAndBrokenInputIsRefused) {
  // The first picture claims 100000 * 100000 = 10^10 pixels, a hundred times the limit, and must
  // be refused with its size in the message. The second has no known format at all.
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {Fixture("bomb_100000x100000.png"),
       "goruntu cozulemedi: 100000 x 100000 piksel, en fazla 100000000 piksel okunur "
       "(desteklenen: jpeg, png, gif)"},
      {"hello", "goruntu cozulemedi: bilinmeyen goruntu bicimi (desteklenen: jpeg, png, gif)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf(NewImageValue(ctx, c.bytes).error()), c.want);
  }
  // Cut files of each format fail with the decoder's message: no picture is made up.
  auto png = NewImageValue(ctx, Fixture("gradient_400x300.png"));
  // The JPEG to cut is encoded from the PNG fixture, and its length depends on the encoder, so it
  // is cut at half instead of at a fixed byte.
  auto jpeg = Call(*png, "to_jpeg", {}, ctx);
  const std::pair<std::string, size_t> cuts[] = {
      {Fixture("gradient_400x300.png"), 1000},
      {Fixture("frames_20x10_first_8x6.gif"), 40},  // inside the first frame's codes
      {*stdlib::BytesOf(*jpeg), stdlib::BytesOf(*jpeg)->size() / 2},
  };
  for (const auto& [whole, cut] : cuts) {
    auto r = NewImageValue(ctx, whole.substr(0, cut));
    ASSERT_FALSE(r.ok());
    // The reason differs by decoder, so just the common prefix of 20 bytes is compared.
    EXPECT_EQ(MessageOf(r.error()).substr(0, 20), "goruntu cozulemedi: ");
  }
}

TEST_F(ImageValue, SaveChoosesTheEncoderByExtension) {
  std::string dir = (stdfs::temp_directory_path() / "tavik-img-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto d = std::make_shared<runtime::ContextData>();
  d->cwd = dir;
  const runtime::Context here(d);
  auto png = NewImageValue(here, Fixture("gradient_400x300.png"));
  ASSERT_TRUE(png.ok());
  // Covers an upper-case extension, a path with none, which becomes JPEG, and a dot in a directory
  // name, which is taken as the start of the extension. Nothing here creates "out", so the
  // successful cases also depend on save making it.
  struct Case {
    std::string path;
    std::string want;  // leading bytes of the file, or the error
  } cases[] = {
      {"out/a.PNG", "\x89PNG"},
      {"out/plain", "\xFF\xD8\xFF"},
      {"out/b.jpeg", "\xFF\xD8\xFF"},
      {"out/c.gif", "GIF8"},
      {"out/d.webp", "ERR image.save: \"webp\" uzantisi desteklenmiyor (jpg, png, gif)"},
      {"out.v2/file", "ERR image.save: \"v2/file\" uzantisi desteklenmiyor (jpg, png, gif)"},
  };
  for (const Case& c : cases) {
    auto r = Call(*png, "save", {runtime::NewStr(c.path)}, here);
    // A case that should have worked fails here too, since its expected bytes do not begin with
    // "ERR ".
    if (!r.ok()) {
      EXPECT_EQ("ERR " + MessageOf(r.error()), c.want);
      continue;
    }
    EXPECT_EQ(r->text(), c.path);
    std::ifstream in(dir + "/" + c.path, std::ios::binary);
    // As long as the expected bytes and filled with zeros, so a missing or short file leaves zeros
    // behind and the comparison fails.
    std::string head(c.want.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.want) << c.path;
  }
  // The refused extension must not leave a file behind.
  EXPECT_FALSE(stdfs::exists(dir + "/out/d.webp"));
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace tavik::image
