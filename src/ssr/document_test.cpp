/*
 * Pins the exact bytes a Document renders to, then checks RenderWith against Render on random
 * models. The first two tests compare whole pages, so a changed newline or attribute order fails
 * them.
 */
#include "ssr/document.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
  // Trims to nothing but keeps its newline, hence the empty line in the expected head.
  d.Head.Add("   ");
  // The no-break space in front goes as well, so trimming is not limited to ASCII blanks.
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

// RenderWith against adding the part to a copy of the model and rendering that, over random
// models and parts (spaces to trim, empty, escaped attributes).
TEST(Document, RenderWithMatchesAddThenRender) {
  // A fixed seed gives the same models on each run, so the round number in a failure is enough to
  // find it again.
  std::mt19937 rng(11);
  const std::vector<std::string> texts = {
      "", " ", "<p>x</p>", "\t<main>a</main>\n", "a\"b<", "\u00a0y\u00a0", std::string(500, 'q')};
  const auto pick = [&] { return texts[rng() % texts.size()]; };
  for (int round = 0; round < 1000; ++round) {
    Document d = NewDocument();
    d.Lang = pick();
    d.Class = pick();
    d.Title = pick();
    d.Indexable = rng() % 2 == 0;
    d.SuppressHydrationWarnings = rng() % 2 == 0;
    for (size_t n = rng() % 4; n > 0; --n) d.Head.Add(pick());
    for (size_t n = rng() % 4; n > 0; --n) d.Body.Add(pick());
    // Joining two picks can put blanks inside the part as well as at its ends, and only the latter
    // may be trimmed.
    const std::string last = pick() + pick();
    Document plain = d;
    plain.Body.Add(last);
    ASSERT_EQ(d.RenderWith(last), plain.Render()) << "round " << round;
  }
}

}  // namespace
}  // namespace tavik::ssr
