/*
 * Checks escaping, the quick test for texts that need none, and unescaping with its error texts.
 * The quick test is compared with the real escaper rather than with a list of its own.
 */
#include "stdlib/query_escape.h"

#include <gtest/gtest.h>

namespace tavik::stdlib {
namespace {

TEST(QueryEscape, Escapes) {
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("\xc3\xa7/+%"), "%C3%A7%2F%2B%25");
  // The length is given because a plain "\0" literal would make an empty view.
  EXPECT_EQ(QueryEscape(std::string_view("\0", 1)), "%00");
}

// The quick test for "nothing to escape" agrees with escaping, for every byte and mix of them.
TEST(QueryEscape, KeepsExactlyTheTextsEscapingLeavesAlone) {
  // An int counter, since an unsigned char would wrap at 255 and loop for ever.
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(QueryEscapeKeeps(one), QueryEscape(one) == one) << c;
    const std::string mixed = "konu" + one + "7";
    EXPECT_EQ(QueryEscapeKeeps(mixed), QueryEscape(mixed) == mixed) << c;
  }
  EXPECT_TRUE(QueryEscapeKeeps(""));
}

TEST(QueryUnescape, UndoesEscapes) {
  const std::pair<const char*, const char*> ok[] = {
      {"a+b%26c%3Dd", "a b&c=d"}, {"%c3%A7", "\xc3\xa7"}, {"", ""}, {"%2B", "+"}};
  for (auto [in, want] : ok) {
    auto got = QueryUnescape(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want);
  }
  // The message quotes at most three bytes from the "%" on, so "x%4g1" reports "%4g".
  const std::pair<const char*, const char*> bad[] = {
      {"%zz", "invalid URL escape \"%zz\""},
      {"ab%4", "invalid URL escape \"%4\""},
      {"%", "invalid URL escape \"%\""},
      {"x%4g1", "invalid URL escape \"%4g\""},
  };
  for (auto [in, want] : bad) {
    auto got = QueryUnescape(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Message(), want);
  }
}

}  // namespace
}  // namespace tavik::stdlib
