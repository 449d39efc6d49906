/*
 * Compares the quoting, script-escaping and search functions with exact expected values, and the
 * embedded runtime with the file it comes from. QuoteCase serves both the Quote and the ScriptSafe
 * table, and a failing row prints its input.
 */
#include "jscompile/quote.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "jscompile/runtime.h"

namespace tavik::jscompile {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

// The row with a zero byte gives its length, because a plain literal would end there. Bytes that
// are not valid UTF-8, a cut-off sequence included, are expected back one \xHH at a time.
TEST(QuoteTest, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"</b>", R"("\x3c/b>")"},
      {"a</</", R"("a\x3c/\x3c/")"},
      // "<!--" then "<script" would put the page's parser in the double-escaped state.
      {"<!--<script>", R"("\x3c!--\x3cscript>")"},
      {"\x07", R"("\x07")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\b\f\r\t\v", R"("\b\f\r\t\v")"},
      {"\u00a0|\u2028|\u2029|\u200b", R"("\u00a0|\u2028|\u2029|\u200b")"},
      {"\U000E0001", R"("\udb40\udc01")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"ok\xe2\x82", R"("ok\xe2\x82")"},
      {"çğüşİ 😀 ẞ", "\"çğüşİ 😀 ẞ\""},
      {"'`${x}", R"("'`${x}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, MessageFormKeepsSlash) { EXPECT_EQ(QuoteForMessage("</b>\x07"), R"("</b>\x07")"); }

TEST(ScriptSafeTest, Table) {
  const QuoteCase cases[] = {
      {"x</Script>y", R"(x<\/Script>y)"},
      {"</SCRIPT><script></sCrIpT", R"(<\/SCRIPT><script><\/sCrIpT)"},
      {"<</script", R"(<<\/script)"},
      {"</scrip", "</scrip"},
      {"a</b> </style>", "a</b> </style>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScriptSafe(c.in), c.want) << c.in;
}

TEST(IndexFoldTest, Table) {
  // The match lies in the last window, 5 - 2 = 3, so the search loop must include that index.
  EXPECT_EQ(IndexFold("abcSS", "ss"), 3);
  EXPECT_EQ(IndexFold("xÄy", "ä"), 1);
  EXPECT_EQ(IndexFold("abc", ""), 0);
  EXPECT_EQ(IndexFold("", "a"), -1);
  EXPECT_EQ(IndexFold("ab", "abc"), -1);
  // Only the ASCII letters fold for an ASCII needle; a long s is not an s in a tag name.
  EXPECT_EQ(IndexFold("</\xc5\xbf"
                      "cript",
                      "</script"),
            -1);
}

TEST(RuntimeTest, EmbedsTheRuntimeFile) {
  std::ifstream in(std::string(TAVIK_SOURCE_DIR) + "/src/jscompile/runtime.js", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  // A file that could not be opened reads as empty and stops the test here.
  ASSERT_FALSE(file.str().empty());
  EXPECT_EQ(Runtime(), file.str());
  // Holds as long as the runtime has no "</script" in it, so it can be embedded unchanged.
  EXPECT_EQ(ScriptSafe(Runtime()), Runtime());
}

}  // namespace
}  // namespace tavik::jscompile
