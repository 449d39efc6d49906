#include "ssr/escape.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavik::ssr
