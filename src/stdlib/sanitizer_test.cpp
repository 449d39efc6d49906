#include "stdlib/sanitizer.h"

#include <gtest/gtest.h>

namespace tavik::stdlib {
namespace {

TEST(SanitizeHTML, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Allowed tags stay, lower-cased, without attributes they may not have.
      {"<p onclick=\"alert(1)\">Hi</p>", "<p>Hi</p>"},
      {"<P CLASS=\"x\">Up</P>", "<p>Up</p>"},
      {"<IMG SRC=x ONERROR=alert(1)>", "<img src=\"x\">"},
      {"<p/onclick=x>", "<p>"},
      {"<p title=\"a>b\">t</p>", "<p>t</p>"},
      // Script and style elements go with their content.
      {"<script>alert(1)</script>ok", "ok"},
      {"<SCRIPT type=\"text/javascript\">\nalert(1)\n</SCRIPT >x", "x"},
      {"a<script>1</script>b<script>2</script>c", "abc"},
      {"<style>p{color:red}</style>t", "t"},
      {"<script src=x>", ""},
      {"</script>", "&lt;/script&gt;"},
      {"<scr<script>ipt>alert(1)</script>", "&lt;scr"},
      {"<scr<script>ipt>alert(1)", "&lt;script&gt;alert(1)"},  // re-formed, still text
      // Links and images keep safe URLs only.
      {"<a href=\"javascript:alert(1)\" title=\"t\">x</a>", "<a title=\"t\">x</a>"},
      {"<a href=\" JaVa\tScRiPt:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java\nscript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"\x01javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java&#x09;script:alert(1)\">x</a>", "<a>x</a>"},
      // Without a colon the value is relative; its "&" is escaped, so no entity becomes one.
      {"<a href=\"javascript&colon;alert(1)\">x</a>",
       "<a href=\"javascript&amp;colon;alert(1)\">x</a>"},
      {"<img src=\"javascript:alert(1)\" alt=\"a\">", "<img alt=\"a\">"},
      {"<a href=/path?q=1#f>x</a>", "<a href=\"/path?q=1#f\">x</a>"},
      {"<a href='#top'>", "<a href=\"#top\">"},
      {"<a href=\"?q=1\">", "<a href=\"?q=1\">"},
      {"<a href=\"mailto:a@b.c\">", "<a href=\"mailto:a@b.c\">"},
      {"<a href=\"tel:+90\">", "<a href=\"tel:+90\">"},
      {"<a href=\"HTTPS://x.y/?a=1&b=2\">", "<a href=\"HTTPS://x.y/?a=1&amp;b=2\">"},
      {"<a href=\"/a:b\">", "<a href=\"/a:b\">"},
      {"<a href = \"http://x\" >x</a>", "<a href=\"http://x\">x</a>"},
      {"<a href=\"x\" onclick=\"y\" title=\"z\" title=\"w\">",
       "<a href=\"x\" title=\"z\" title=\"w\">"},
      {"<a href>x</a>", "<a>x</a>"},
      {"<a title==x hRef\n=\n'/p'>", "<a title=\"=x\" href=\"/p\">"},
      {"<a 9title=x>", "<a title=\"x\">"},
      // Values lose their quotes and come out escaped inside double quotes.
      {"<img alt='a\"b'>", "<img alt=\"a&#34;b\">"},
      {"<img alt=\"<b>\">", "<img alt=\"&lt;b&gt;\">"},
      // Void tags lose their slash and their closing tag; other tags stay as written.
      {"<img src=\"/i.png\" alt=\"a\" />", "<img src=\"/i.png\" alt=\"a\">"},
      {"<br></br><hr/>", "<br><hr>"},
      {"<b>unclosed", "<b>unclosed"},
      // Everything else shows as text.
      {"<div>x</div>", "&lt;div&gt;x&lt;/div&gt;"},
      {"<!-- c -->", "&lt;!-- c --&gt;"},
      {"<svg/onload=alert(1)>", "&lt;svg/onload=alert(1)&gt;"},
      {"a < b & c > d", "a &lt; b &amp; c &gt; d"},
      {"<b title=\"x>y", "&lt;b title=&#34;x&gt;y"},
      {"'quotes'", "&#39;quotes&#39;"},
      {"", ""},
      {"g\xc3\xbc"
       "zel <em>\xc5\x9f"
       "ey</em>",
       "g\xc3\xbc"
       "zel <em>\xc5\x9f"
       "ey</em>"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(SanitizeHTML(k.in), k.want) << k.in;
  }
}

TEST(SanitizeHTML, LongUnclosedInput) {
  std::string in;
  std::string want;
  for (int i = 0; i < 100000; ++i) {
    in += "<a ";
    want += "&lt;a ";
  }
  EXPECT_EQ(SanitizeHTML(in), want);
}

TEST(SafeURL, Schemes) {
  for (const char* ok : {"", "/x", "x", "#f", "?q", "//host/p", "http://x", "HTTPS://x",
                         "mailto:a@b", "tel:1", "\xc2\xa0http://x", "./a:b", "a/b:c", "ht tp:x"}) {
    EXPECT_TRUE(SafeURL(ok)) << ok;
  }
  for (const char* bad :
       {"javascript:x", "JAVASCRIPT:x", " java script:x", "java\tscript:x", "\x7fjavascript:x",
        "vbscript:x", "data:text/html,x", "file:///etc/passwd", ":x"}) {
    EXPECT_FALSE(SafeURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavik::stdlib
