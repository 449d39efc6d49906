/*
 * Pins down the exact results of the base helpers for UTF-8, quoting, number text, formatting and
 * errors. Most tests walk a table of inputs and expected outputs. Trimming is also compared with a
 * slower rune-by-rune version on random strings. The last tests follow an error's cause and typed
 * detail through wrapping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/floattext.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/result.h"
#include "base/utf8.h"

namespace tavik::base {
namespace {

TEST(Utf8, EveryInvalidByteIsOneReplacementChar) {
  struct Case {
    std::string in;
    std::vector<std::pair<char32_t, int>> want;
  };
  const Case cases[] = {
      {"a", {{'a', 1}}},
      {"\xC3\xA7", {{0xE7, 2}}},
      {"\xE2\x82\xAC", {{0x20AC, 3}}},
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"\xC0\x80", {{0xFFFD, 1}, {0xFFFD, 1}}},                                    // overlong
      {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},                   // surrogate
      {"\xE2\x82", {{0xFFFD, 1}, {0xFFFD, 1}}},                                    // cut short
      {"\xF4\x90\x80\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // > U+10FFFF
      {"\xFF"
       "a",
       {{0xFFFD, 1}, {'a', 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<char32_t, int>> got;
    // Steps by the decoded size, so the sizes listed for a case add up to its input's length. A
    // size of zero would keep the loop from ending.
    for (size_t i = 0; i < c.in.size();) {
      DecodedRune d = DecodeRune(c.in, i);
      got.emplace_back(d.rune, d.size);
      i += d.size;
    }
    EXPECT_EQ(got, c.want) << Quote(c.in);
  }
  // Four bytes but three runes: the letter a, the two-byte ç and the stray byte, which counts as
  // one.
  EXPECT_EQ(RuneCount("a\xC3\xA7\xFF"), 3u);
  EXPECT_FALSE(IsValidUTF8("\xC3"));
  EXPECT_TRUE(IsValidUTF8("\xC3\xA7"));
}

TEST(Utf8, ClassesAndCase) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint(0xA0));  // no-break space is not printable, only ASCII space
  EXPECT_TRUE(IsPrint(0xE7));
  EXPECT_TRUE(IsSpace(0x2028));
  EXPECT_TRUE(IsLetter(0x131));
  EXPECT_EQ(ToLower("ÇIĞ"), "çiğ");  // Unicode default mapping, not the Turkish one
  EXPECT_TRUE(EqualFold("Straße", "STRAßE"));
  EXPECT_EQ(TrimSpace("  \t x y\n "), "x y");
  // The ç takes the second and third bytes, so a limit of 2 falls inside it and the cut moves back
  // to 1.
  EXPECT_EQ(TruncateUTF8("aç", 2), "a");
}

// Trimming by whole runes, the way the ASCII shortcut must agree with: a rune is space when
// IsSpace says so and it decoded whole.
std::string_view TrimByRunes(std::string_view s) {
  size_t from = 0;
  while (from < s.size()) {
    const DecodedRune d = DecodeRune(s, from);
    if (!IsSpace(d.rune) || d.rune == kReplacementChar) break;
    from += d.size;
  }
  // Starts are collected forwards because a byte at the end does not tell by itself whether it
  // closes a longer rune or stands alone. For " a\t", `from` is 1 and the starts are 1 and 2; the
  // tab reaches the end at 3 and is dropped, then the letter stops the loop, leaving "a".
  std::vector<size_t> starts;  // rune starts after `from`, decoded forwards
  for (size_t i = from; i < s.size(); i += DecodeRune(s, i).size) starts.push_back(i);
  size_t end = s.size();
  while (!starts.empty()) {
    const size_t start = starts.back();
    const DecodedRune d = DecodeRune(s, start);
    if (start + d.size != end || !IsSpace(d.rune) || d.rune == kReplacementChar) break;
    end = start;
    starts.pop_back();
  }
  return s.substr(from, end - from);
}

TEST(Utf8, TrimSpaceAgreesWithTrimmingByRunes) {
  // Mixes whole spaces, letters and lone bytes, so that joined pieces put broken sequences right
  // beside real spaces.
  const std::string_view pieces[] = {" ",  "\t", "\n", "\v", "\f",   "\r",      "a",   "/",
                                     "\x1c", "\x85", "\x80", "\xFF", "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8",
                                     "\xE3\x80\x80", "\xC3\xA7"};
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Zero to seven pieces, so the empty string is covered too.
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(TrimSpace(s), TrimByRunes(s)) << Quote(s);
    const std::string_view trimmed = TrimSpace(s);
    // The sides alone trim the same bytes as both together.
    EXPECT_EQ(TrimRightSpace(TrimLeftSpace(s)), trimmed) << Quote(s);
    EXPECT_EQ(TrimLeftSpace(TrimRightSpace(s)), trimmed) << Quote(s);
  }
}

TEST(Quote, GoStyle) {
  // Covers the order of choice: short escapes first, then two hex digits for other control bytes
  // and invalid bytes, then four or eight digits for runes that are not printable. Printable runes
  // stay as they are, ASCII or not.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"çğ😀", "\"çğ😀\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(FloatText, PlainAndExponentForms) {
  // The pairs around the limits matter most: 100000 and 0.0001 stay plain, while 1e6 and 1e-05
  // switch to an exponent of at least two digits. Negative zero keeps its sign.
  const std::pair<double, std::string> cases[] = {
      {1e6, "1e+06"},
      {100000, "100000"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e100, "1e+100"},
      {123456.7, "123456.7"},
      {2.0, "2"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1234567, "1.234567e+06"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FloatText(v), want) << v;
  EXPECT_EQ(FloatText(0.1, true), "0.1");
  EXPECT_EQ(FloatText(static_cast<float>(1.1), true), "1.1");
  // Without the flag the float is read as the double it widens to, so the digits beyond float
  // precision show up.
  EXPECT_EQ(FloatText(static_cast<float>(1.1)), "1.100000023841858");
}

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("%s: %d hata bulundu", "a.tavik", 2), "a.tavik: 2 hata bulundu");
  EXPECT_EQ(Sprintf("%q modulu", "json"), "\"json\" modulu");
  EXPECT_EQ(Sprintf("%v|%v|%v", 1.0e6, true, int64_t{-3}), "1e+06|true|-3");
  EXPECT_EQ(Sprintf("[%-*s]", 6, "ab"), "[ab    ]");
  // Width counts runes, not bytes: "çç" is four bytes but two runes, so a width of 3 adds one
  // blank.
  EXPECT_EQ(Sprintf("[%-*s]", 3, "çç"), "[çç ]");
  EXPECT_EQ(Sprintf("%5d|%-4d|%03d", 42, 7, 5), "   42|7   |005");
  EXPECT_EQ(Sprintf("%x %X %.2f %%", 255, 255, 3.14159), "ff FF 3.14 %");
  // A uint8_t must print as a number, not as the character with that code.
  EXPECT_EQ(Sprintf("Kind(%d)", uint8_t{70}), "Kind(70)");
}

TEST(Format, ErrorfWrapsTheCause) {
  Error cause("disk dolu");
  Error e = Errorf("yazilamadi: %w", cause);
  EXPECT_EQ(e.Message(), "yazilamadi: disk dolu");
  EXPECT_EQ(e.Cause().Message(), "disk dolu");
  // With %v the cause lends its text but is not linked, unlike with %w above.
  Error plain = Errorf("%v", cause);
  EXPECT_FALSE(plain.Cause().IsError());
}

struct PosDetail : ErrorDetail {
  int line;
  explicit PosDetail(int l) : line(l) {}
};

TEST(Result, ValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error("x", std::make_shared<PosDetail>(4));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().As<PosDetail>()->line, 4);
  Error wrapped = Errorf("outer: %w", bad.error());
  // The detail sits on the inner error, so As has to look through the wrapper.
  EXPECT_EQ(wrapped.As<PosDetail>()->line, 4);
  Status s;
  EXPECT_TRUE(s.ok());
}

}  // namespace
}  // namespace tavik::base
