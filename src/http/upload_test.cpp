/*
 * Checks upload names, upload values, grouping, saving and content sniffing, mostly through tables
 * of input and expected output. The name tests run the reduction and then the safe form on its
 * result, the same order UploadedFileValue uses. The value tests compare displayed fields, with
 * two picture files read from the source tree and a JPEG built by hand. The grouping test also
 * calls the save method for real, inside a temporary directory that it removes at the end.
 */
#include "http/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/form.h"
#include "http/request.h"
#include "http/sniff.h"
#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/binary.h"
#include "stdlib/testing.h"

namespace tavik::http {
namespace {

namespace stdfs = std::filesystem;
using runtime::Value;

// Opened in binary mode so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, which shows up as a wrong size in the case that uses it.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/testdata/images/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The field must exist, since the result of Get is dereferenced without a check.
std::string Field(const Value& file, const char* name) {
  return file.AsInstance()->Fields->Get(name)->Display();
}

TEST(UploadNames, ReducedToTheLastElementAndMadeSafe) {
  struct Case {
    std::string sent, name, safe;
  } cases[] = {
      {"C:\\x\\my file?.png", "my file?.png", "my-file-.png"},
      {"photos/2024/a.JPG", "a.JPG", "a.JPG"},
      {"d:rel.txt", "rel.txt", "rel.txt"},
      {"dir/", "dir", "dir"},
      {".", "dosya", "dosya"},
      {"..", "dosya", "dosya"},
      {"a/../..", "dosya", "dosya"},
      {"//\\\\", "dosya", "dosya"},
      {"-.-", "-.-", "dosya"},
      {"..hidden..", "..hidden..", "hidden"},
      {"tab\there|<x>\"*:", "tab\there|<x>\"*:", "tabhere--x"},
      {"\xC3\xBCr\xFFn.txt", "\xC3\xBCr\xFFn.txt", "\xC3\xBCr\xEF\xBF\xBDn.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReduceFileName(c.sent), c.name) << c.sent;
    // Takes the reduced name, not the sent one, so "C:" and the directories are gone before
    // characters are replaced.
    EXPECT_EQ(SafeFileName(c.name), c.safe) << c.sent;
  }
}

// A quoted file name as clients send it: a backslash escapes only a quote or a backslash, so
// the separators of a Windows path reach the reduction whole.
TEST(UploadNames, QuotedNamesKeepTheirSeparators) {
  struct Case {
    std::string disposition, name;
  } cases[] = {
      {R"(filename="C:\Users\me\pic one?.PNG")", "pic one?.PNG"},
      {R"(filename="C:\\Users\\me\\pic.png")", "pic.png"},
      {R"(filename="\\server\share\r.txt")", "r.txt"},
      {R"(filename="say \"hi\".txt")", "say \"hi\".txt"},
      {R"(filename="a\b")", "b"},
      {R"(filename="/home/u/x.txt")", "x.txt"},
      {R"(filename=C:\dir\f.txt)", "f.txt"},
      {R"(filename="dir\\")", "dir"},
  };
  for (const Case& c : cases) {
    // A complete one-part form with boundary "B" and content "x", so the name passes through the
    // real parser before it is reduced.
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"; " + c.disposition +
                             "\r\n\r\nx\r\n--B--\r\n";
    MultipartForm form;
    ASSERT_TRUE(ParseMultipart(body, "B", &form)) << c.disposition;
    ASSERT_EQ(form.files.size(), 1u) << c.disposition;
    EXPECT_EQ(ReduceFileName(form.files[0].filename), c.name) << c.disposition;
  }
}

TEST(UploadValue, FieldsOfTextEmptyAndPictureFiles) {
  struct Case {
    FilePart part;
    // Fields are joined by single spaces, so an empty extension shows as two spaces in a row, as
    // in "notes 11  text/plain".
    std::string want;  // name, size, extension, mime_type, safe_name, image
  } cases[] = {
      {{"doc", "notes", "application/pdf", "just words\n"}, "notes 11  text/plain notes null"},
      {{"doc", "empty.bin", "Image/PNG; x=1", ""}, "empty.bin 0 bin image/png empty.bin null"},
      {{"doc", "e", "", ""}, "e 0  application/octet-stream e null"},
      {{"p", "a.PNG", "", Fixture("gradient_400x300.png")},
       "a.PNG 2079 PNG image/png a.PNG {type: \"png\", width: 400, height: 300}"},
      {{"p", "g.gif", "", Fixture("frames_20x10_first_8x6.gif")},
       "g.gif 193 gif image/gif g.gif {type: \"gif\", width: 20, height: 10}"},
      {{"p", "x.", "", "\x01\x02"}, "x. 2  application/octet-stream x null"},
  };
  for (const Case& c : cases) {
    const Value f = UploadedFileValue(c.part);
    EXPECT_EQ(Field(f, "name") + " " + Field(f, "size") + " " + Field(f, "extension") + " " +
                  Field(f, "mime_type") + " " + Field(f, "safe_name") + " " + Field(f, "image"),
              c.want)
        << c.part.filename;
    // Content is compared as bytes, because the joined text above covers only its size.
    EXPECT_EQ(stdlib::BytesOf(*f.AsInstance()->Fields->Get("content")), c.part.data);
    // The uuid differs on each run, so only its length is checked: 32 hex digits and 4 dashes.
    EXPECT_EQ(Field(f, "uuid").size(), 36u);
  }
}

TEST(UploadValue, JpegHeaderGivesItsSize) {
  // SOI, an APP0 segment, then a baseline frame header of 30 x 20.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x00\x14\x00\x1E\x03",
                         18);
  // The APP0 segment at 2 has length 4, so the frame header is found at 8; height 0x0014 is 20 and
  // width 0x001E is 30.
  EXPECT_EQ(ImageInfo(jpeg).Display(), "{type: \"jpeg\", width: 30, height: 20}");
  // Twelve bytes still hold the frame marker and its length but end before the height and width.
  EXPECT_TRUE(ImageInfo(jpeg.substr(0, 12)).is(runtime::ValueKind::Null));
  // A bare signature is too short to hold the size fields.
  EXPECT_TRUE(ImageInfo("GIF89a").is(runtime::ValueKind::Null));
}

TEST(UploadValue, FilesGroupTwoUnderOneNameAndSaveStaysInItsPath) {
  MultipartForm form;
  form.files = {
      {"photos", "a.txt", "", "AAA"}, {"doc", "d.txt", "", "D"}, {"photos", "b.txt", "", "BB"}};
  const Value files = UploadedFiles(&form);
  const runtime::Object& o = *files.AsObject();
  std::string keys;
  for (const auto& [k, v] : o.Entries()) keys += k + ";";
  // The parts were sent as photos, doc, photos; the keys come out by field name, with the list
  // right behind its single entry.
  EXPECT_EQ(keys, "doc;photos;photos[];");
  EXPECT_EQ(Field(*o.Get("photos"), "name"), "a.txt");
  const runtime::Array* both = o.Get("photos[]")->AsArray();
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->Items.size(), 2u);
  // Compares pointers: both keys must lead to one instance, not to two equal ones.
  EXPECT_EQ(both->Items[0].AsInstance(), o.Get("photos")->AsInstance());
  EXPECT_EQ(Field(both->Items[1], "name"), "b.txt");
  EXPECT_EQ(UploadedFiles(nullptr).Display(), "{}");

  // Not const, because mkdtemp replaces the XXXXXX in place with the name it made.
  std::string dir = (stdfs::temp_directory_path() / "tavik-up-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto d = std::make_shared<runtime::ContextData>();
  // The relative path passed to save is resolved against this directory, where up/new does not
  // exist beforehand.
  d->cwd = dir;
  const runtime::Context ctx(d);
  const runtime::Native* save = o.Get("doc")->AsInstance()->Methods.at("save").AsNative();
  const std::vector<Value> path = {runtime::NewStr("up/new/d.txt")};
  auto r = save->Fn(ctx, path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text(), "up/new/d.txt");
  std::ifstream in(dir + "/up/new/d.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "D");
  // Save needs exactly one argument, so an empty list must give an error.
  EXPECT_FALSE(save->Fn(ctx, {}).ok());
  stdfs::remove_all(dir);
}

TEST(Sniff, IdentifiesByLeadingBytes) {
  // Inputs holding zero bytes are built with an explicit length, because a plain literal would end
  // at the first zero. "<htmlx>" shows that a tag without its terminator is plain text, and the
  // last case puts a zero byte just outside the 512-byte window.
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\xFE\xFFhi", 4), "text/plain; charset=utf-16be"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24),
       "video/mp4"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {std::string(512, 'a') + std::string("\0", 1), "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace tavik::http
