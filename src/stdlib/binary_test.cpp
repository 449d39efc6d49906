/*
 * Tests byte values, file writes, full reads and random identifiers from C++, without script text.
 * Methods are taken from an instance by name and called as native functions, and their results are
 * compared as `value:type`, or `ERR message` for a refusal. Saves go to a fresh temporary
 * directory set as the context's working directory, and reads come from an in-memory reader that
 * can report its end in two ways.
 */
#include "stdlib/binary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "runtime/instance.h"
#include "runtime/object.h"
#include "stdlib/identifiers.h"
#include "stdlib/testing.h"

namespace tavik::stdlib {
namespace {

namespace stdfs = std::filesystem;
using runtime::Value;
using testing::Show;

// Calls method `name` of an instance.
base::Result<Value> Method(const Value& v, const char* name, std::vector<Value> args,
                           const runtime::Context& ctx) {
  const runtime::Native* fn = v.AsInstance()->Methods.at(name).AsNative();
  return fn->Fn(ctx, args);
}

TEST(BinaryValue, MethodsAndLength) {
  const testing::FakeRun run;
  const auto ctx = run.Context();
  struct Case {
    std::string bytes;
    const char* length;
    const char* base64;
  };
  // Three, two and one bytes need no, one and two padding signs. The four-byte case states its
  // length, since the literal would otherwise end at its zero byte. 300 does not fit int8, hence
  // int16; its null base64 skips that check.
  const Case cases[] = {
      {"abc", "3:int8", "YWJj"},
      {"", "0:int8", ""},
      {"ab", "2:int8", "YWI="},
      {"a", "1:int8", "YQ=="},
      {std::string("\xff\x00\xfe\x80", 4), "4:int8", "/wD+gA=="},
      {std::string(300, 'x'), "300:int16", nullptr},
  };
  for (const Case& c : cases) {
    const Value v = NewBinaryValue(c.bytes);
    EXPECT_EQ(Show(*v.AsInstance()->Fields->Get("length")), c.length);
    if (c.base64) {
      EXPECT_EQ(Show(Method(v, "to_base64", {}, ctx)), std::string(c.base64) + ":string");
    }
    // Bytes come back unchanged, valid UTF-8 or not.
    EXPECT_EQ(Show(Method(v, "to_text", {}, ctx)), c.bytes + ":string");
    EXPECT_EQ(Show(Method(v, "__bytes", {Value::Null()}, ctx)), c.bytes + ":string");
    EXPECT_EQ(BytesOf(v), c.bytes);
  }
  const Value v = NewBinaryValue("abc");
  EXPECT_EQ(v.Display(), "binary{length: 3}");
  EXPECT_EQ(Show(Method(v, "to_text", {Value::Null()}, ctx)),
            "ERR binary.to_text 0 parametre bekler, 1 verildi");
  EXPECT_EQ(Show(Method(v, "to_base64", {Value::Null()}, ctx)),
            "ERR binary.to_base64 0 parametre bekler, 1 verildi");
  EXPECT_EQ(Show(Method(v, "save", {}, ctx)), "ERR binary.save 1 parametre bekler, 0 verildi");
  // One argument passes the count check, so this call reaches the type check; the message counts
  // parameters from 1.
  EXPECT_EQ(Show(Method(v, "save", {runtime::NewInt(1)}, ctx)),
            "ERR binary.save icin 1. parametre metin olmalidir, int8 verildi");
  // `length` is an ordinary field: changing it leaves the bytes alone.
  v.AsInstance()->Fields->Set("length", runtime::NewInt(99));
  EXPECT_EQ(BytesOf(v), "abc");
}

// BytesOf wants both the class name and a built-in `__bytes`. `other` has the real method under
// another name, `fake` the right name with a string as its method, so dropping either check would
// let one of them through.
TEST(BinaryValue, BytesOfOtherValuesIsEmpty) {
  auto other = runtime::NewInstance("image");
  other->Methods["__bytes"] = NewBinaryValue("x").AsInstance()->Methods.at("__bytes");
  auto fake = runtime::NewInstance("binary");  // a binary by name without a built-in __bytes
  fake->Methods["__bytes"] = runtime::NewStr("abc");
  for (const Value& v : {runtime::NewStr("abc"), Value(runtime::NewObject()), Value(other),
                         Value(fake), Value::Null()}) {
    EXPECT_FALSE(BytesOf(v).has_value()) << v.Display();
  }
}

TEST(BinaryValue, SaveWritesUnderTheWorkingDirectory) {
  std::string tmpl = (stdfs::temp_directory_path() / "tavik-bin-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto d = std::make_shared<runtime::ContextData>();
  d->cwd = tmpl;
  const runtime::Context ctx(d);
  // The length of 9 keeps the final zero byte; without it the string would stop after 8 and a
  // write that cuts at zero would go unnoticed.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00", 9);
  EXPECT_EQ(Show(Method(NewBinaryValue(bytes), "save", {runtime::NewStr("up/a/../x.png")}, ctx)),
            "up/a/../x.png:string");
  std::ifstream in(tmpl + "/up/x.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  struct stat st {};
  ASSERT_EQ(::stat((tmpl + "/up").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Relies on the save above: `up/x.png` is now a regular file and can't be a parent directory.
  // The next call targets the directory `up`, whose parent exists, so it fails at the file stage
  // instead.
  EXPECT_EQ(testing::MessageOf(WriteUpload(ctx, "up/x.png/y", "z").error()),
            "dizin olusturulamadi: mkdir " + tmpl + "/up/x.png: Not a directory");
  EXPECT_EQ(testing::MessageOf(WriteUpload(ctx, "up", "z").error()),
            "dosya yazilamadi: open " + tmpl + "/up: Is a directory");
  EXPECT_EQ(testing::MessageOf(WriteUpload(ctx, std::string("a\0b", 3), "z").error()),
            "dosya yazilamadi: dosya yolu NUL karakteri iceremez");
  stdfs::remove_all(tmpl);
}

// A reader over `data` that hands out at most `chunk` bytes a call and reports the end of
// input with the last bytes when `eof_with_data` is set, else on the call after.
ReadFn Reader(std::string data, size_t chunk, bool eof_with_data) {
  // Held by pointer because std::function copies its target: each copy has to go on from the same
  // position.
  auto pos = std::make_shared<size_t>(0);
  return [=](std::span<char> into) -> ReadStep {
    // For 7 bytes, chunk 3 and buffer 10 the calls yield 3, 3 and 1 bytes; the end comes with that
    // 1 when `eof_with_data` is set, else with a fourth, empty read.
    const size_t n = std::min({chunk, into.size(), data.size() - *pos});
    std::copy_n(data.data() + *pos, n, into.data());
    *pos += n;
    if (*pos == data.size() && (eof_with_data || n == 0)) return {n, EndOfInput()};
    return {n, {}};
  };
}

TEST(ReadFull, FillsTheBufferOrReportsTheEnd) {
  struct Case {
    size_t data, buffer, chunk;
    bool eof_with_data;
    size_t want_n;
    bool want_eof;
  };
  const Case cases[] = {
      {10, 10, 3, true, 10, false},   // the end comes with the final bytes: no error
      {10, 10, 3, false, 10, false},  // the buffer is full before the end is seen
      {10, 10, 10, true, 10, false}, {7, 10, 3, false, 7, true},  // ends early
      {7, 10, 3, true, 7, true},     {0, 4, 3, false, 0, true},
      {5, 0, 3, false, 0, false},  // nothing wanted: nothing read
  };
  for (const Case& c : cases) {
    std::string data(c.data, 'd');
    std::string buf(c.buffer, '\0');
    const ReadStep r = ReadFull(Reader(data, c.chunk, c.eof_with_data), buf);
    EXPECT_EQ(r.n, c.want_n) << c.data << "/" << c.buffer;
    EXPECT_EQ(IsEndOfInput(r.err), c.want_eof) << c.data << "/" << c.buffer;
  }
  std::string buf(4, '\0');
  // An error other than the end of input, arriving with one byte of four: the byte is counted and
  // the error passes through unchanged.
  const ReadStep failed = ReadFull(
      [](std::span<char> into) {
        into[0] = 'x';
        return ReadStep{1, base::Error("baglanti koptu")};
      },
      buf);
  EXPECT_EQ(failed.n, 1u);
  EXPECT_EQ(failed.err.Message(), "baglanti koptu");
}

// Whether `s` has the shape `form`: 'h' a lower-case hexadecimal digit, any other character
// itself.
bool Shaped(std::string_view s, std::string_view form) {
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (form[i] == 'h' ? !hex : s[i] != form[i]) return false;
  }
  return true;
}

TEST(Identifiers, Forms) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    const std::string u = NewUUID();
    EXPECT_TRUE(Shaped(u, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << u;
    // Index 19 opens the fourth group (8+1+4+1+4+1). A version 4 UUID has the top bits 10 there,
    // which leaves 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    variants.insert(u[19]);
    auto s = NewSessionID();
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(Shaped(*s, std::string(32, 'h'))) << *s;
    seen.insert(u);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 400u);    // no repeats
  // If the four digits are equally likely, 200 draws miss one with a chance of about 4 x 0.75^200,
  // near 4e-25.
  EXPECT_EQ(variants.size(), 4u);  // the variant keeps the random low bits of its byte
}

}  // namespace
}  // namespace tavik::stdlib
