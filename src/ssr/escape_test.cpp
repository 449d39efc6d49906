#include "ssr/escape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ssr/escape_testing.h"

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

// The sized writer, the loose writer, the check and the appender against a byte-by-byte escaper, over random texts dense in
// the escaped bytes or sparse in them, appended after random prefixes.
TEST(EscapeText, SizedWriterMatchesPlainEscaper) {
  // Fixed seeds, so a failure replays; TAVIK_SEED=<n> runs another one.
  std::vector<unsigned> seeds = {1, 2, 3, 20261216};
  if (const char* given = std::getenv("TAVIK_SEED")) {
    seeds = {static_cast<unsigned>(std::stoul(given))};
  }
  using namespace std::string_view_literals;
  constexpr std::string_view kAlphabet = "&<>\"'a\0\xff "sv;
  constexpr std::string_view kPlain = "abc xyz\xc3\xbc\xe2\x9c\x93";  // letters and UTF-8 bytes
  for (const unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 4000; ++round) {
      // Dense texts and sparse ones (long clean runs between entities), of every length around
      // the sixteen-byte blocks the escaper reads.
      const bool sparse = round % 2 == 1;
      std::string in(rng() % 100, ' ');
      for (char& c : in) {
        if (sparse) {
          c = rng() % 24 == 0 ? kAlphabet[rng() % 5] : kPlain[rng() % kPlain.size()];
        } else {
          c = rng() % 4 == 0 ? static_cast<char>(rng()) : kAlphabet[rng() % kAlphabet.size()];
        }
      }
      const std::string want = PlainEscape(in);
      ASSERT_EQ(EscapedSize(in), want.size()) << in;
      // Written into exactly the room it asks for, so that a write past it shows under ASan.
      auto written = std::make_unique<char[]>(want.size());
      ASSERT_EQ(WriteEscaped(written.get(), in), written.get() + want.size());
      ASSERT_EQ(std::string_view(written.get(), want.size()), want);
      ASSERT_EQ(NeedsEscape(in), want != in) << in;
      // The loose writer, with exactly its slack of room more.
      auto loose = std::make_unique<char[]>(want.size() + kEscapeSlack);
      ASSERT_EQ(WriteEscapedLoose(loose.get(), in), loose.get() + want.size());
      ASSERT_EQ(std::string_view(loose.get(), want.size()), want);
      std::string prefix(rng() % 40, 'p');
      std::string appended = prefix;
      AppendEscapedText(appended, in);
      ASSERT_EQ(appended, prefix + want);
      std::string self = in;  // a view of the very string appended to
      AppendEscapedText(self, self);
      ASSERT_EQ(self, in + want);
    }
  }
}

}  // namespace
}  // namespace tavik::ssr
