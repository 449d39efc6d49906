#include "ssr/escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace tavik::ssr {
namespace {

TEST(EscapeText, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, ünicode ✓", "plain text, ünicode ✓"},
      {"a & \"b\" 'c'", "a &amp; &#34;b&#34; &#39;c&#39;"},
      {"<p>x</p>", "&lt;p&gt;x&lt;/p&gt;"},
      {"&amp;", "&amp;amp;"},
      {std::string_view("\0<\xff", 3), std::string_view("\0&lt;\xff", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeText(c.in), c.want) << c.in;
}

// The sized writer and the appender against a byte-by-byte escaper, over random texts dense in
// the escaped bytes, appended after random prefixes.
TEST(EscapeText, SizedWriterMatchesPlainEscaper) {
  const auto plain = [](std::string_view in) {
    std::string out;
    for (const char c : in) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&#34;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  // TAVIK_SEED=<n> repeats a run; the seed of every run is printed.
  const char* given = std::getenv("TAVIK_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device()();
  std::printf("EscapeText seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  using namespace std::string_view_literals;
  constexpr std::string_view kAlphabet = "&<>\"'a\0\xff "sv;
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 64, ' ');
    for (char& c : in) {
      c = rng() % 4 == 0 ? static_cast<char>(rng()) : kAlphabet[rng() % kAlphabet.size()];
    }
    const std::string want = plain(in);
    ASSERT_EQ(EscapedSize(in), want.size()) << in;
    std::string written(want.size(), '?');
    ASSERT_EQ(WriteEscaped(written.data(), in), written.data() + written.size());
    ASSERT_EQ(written, want);
    std::string prefix(rng() % 40, 'p');
    std::string appended = prefix;
    AppendEscapedText(appended, in);
    ASSERT_EQ(appended, prefix + want);
    std::string self = in;  // a view of the very string appended to
    AppendEscapedText(self, self);
    ASSERT_EQ(self, in + want);
  }
}

}  // namespace
}  // namespace tavik::ssr
