#include "ssr/document.h"

#include <gtest/gtest.h>

namespace tavik::ssr {
namespace {

constexpr std::string_view kMetas =
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

TEST(Document, FreshDocumentIsTheBareSkeleton) {
  const std::string want = "<!doctype html>\n<html lang=\"tr\">\n<head>\n" +
                           std::string(kMetas) + "</head>\n<body>\n</body>\n</html>\n";
  EXPECT_EQ(NewDocument().Render(), want);
}

TEST(Document, TitleRobotsAttributesAndParts) {
  Document d = NewDocument();
  d.Lang = "";
  d.Class = "dark \"x\"";
  d.SuppressHydrationWarnings = true;
  d.Title = "a<b";
  d.Indexable = false;
  d.Head.Add("  <link rel=x>\n");
  d.Head.Add("   ");
  d.Body.Add("\u00a0<p>bir</p>\t");
  d.Body.Add("<p>iki</p>");
  const std::string want =
      "<!doctype html>\n<html class=\"dark &#34;x&#34;\" data-suppress-hydration-warnings=\"true\">\n"
      "<head>\n" +
      std::string(kMetas) +
      "<title>a&lt;b</title>\n"
      "<meta name=\"robots\" content=\"noindex, nofollow\">\n"
      "<link rel=x>\n"
      "\n"
      "</head>\n<body>\n<p>bir</p>\n<p>iki</p>\n</body>\n</html>\n";
  EXPECT_EQ(d.Render(), want);
}

TEST(Document, NoLangNoClassGivesPlainHtmlTag) {
  Document d;
  d.Indexable = true;
  EXPECT_EQ(d.Render().substr(0, 30), "<!doctype html>\n<html>\n<head>\n");
}

}  // namespace
}  // namespace tavik::ssr
