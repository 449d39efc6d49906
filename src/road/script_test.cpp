// Runs every script under testdata/web with the library core and the web package and compares
// what it prints with the text beside it (name.tavik, name.out).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "interp/script_runner.h"
#include "page/html_document.h"
#include "page/layout.h"
#include "road/register.h"
#include "runtime/fast_paths.h"
#include "stdlib/args.h"
#include "stdlib/registry.h"

namespace tavik::road {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(TAVIK_SOURCE_DIR) / "testdata" / "web";

// with_layout($doc, $path): the page laid out as the road lays out a sent document.
base::Result<runtime::Value> WithLayout(const runtime::Context& ctx, runtime::Args args) {
  if (auto st = stdlib::WantArgs(ctx, "with_layout", args, 2, 2); !st.ok()) return st.error();
  auto doc = page::DocumentFrom(ctx, args[0]);
  if (!doc.ok()) return doc.error();
  auto page = page::ApplyLayout(ctx, *doc, args[1].text());
  if (!page.ok()) return page.error();
  return runtime::Value::Raw(std::move(*page));
}

// layouts_agree($doc, $path, $last): "same" when the page laid out through its joined body
// (the road's way, with $last as the body's last part) equals the page model laid out part by
// part; else both texts.
base::Result<runtime::Value> LayoutsAgree(const runtime::Context& ctx, runtime::Args args) {
  if (auto st = stdlib::WantArgs(ctx, "layouts_agree", args, 3, 3); !st.ok()) return st.error();
  const std::string last(args[2].text());
  auto fast = page::RenderPage(ctx, args[0], args[1].text(), last);
  auto doc = page::DocumentFrom(ctx, args[0]);
  if (!doc.ok()) return doc.error();
  if (!last.empty()) doc->Body.Add(last);
  auto plain = page::ApplyLayout(ctx, *doc, args[1].text());
  if (!fast.ok() || !plain.ok()) return runtime::NewStr("failed");
  if (*fast == *plain) return runtime::NewStr("same");
  return runtime::NewStr("differ:\n" + *fast + "\n---\n" + *plain);
}

std::string RunScript(const fs::path& file) {
  std::unique_ptr<stdlib::Registry> registry = stdlib::Default();
  Register(*registry);
  registry->RegisterGlobal("with_layout",
                           runtime::Value(runtime::NewNative("with_layout", WithLayout)));
  registry->RegisterGlobal("layouts_agree",
                           runtime::Value(runtime::NewNative("layouts_agree", LayoutsAgree)));
  // The fixtures' directory is their working directory, not the process's.
  return interp::testing::RunScriptFile(file, registry.get(), kScripts);
}

class WebScriptTest : public ::testing::TestWithParam<std::string> {};

// With TAVIK_UPDATE_SCRIPTS=1 the expected texts are written from the actual output instead.
TEST_P(WebScriptTest, PrintsTheExpectedOutput) {
  const fs::path script = kScripts / (GetParam() + ".tavik");
  const fs::path expected = kScripts / (GetParam() + ".out");
  interp::testing::ExpectScriptOutputBothWays([&] { return RunScript(script); }, expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, WebScriptTest,
                         ::testing::ValuesIn(interp::testing::ScriptNames(kScripts, false)),
                         [](const auto& info) { return info.param; });

// Random pages (parts of every kind, blanks, placeholders, replaced part lists, a script tag or
// none) laid out both ways give the same page.
TEST(LayoutDifferentialTest, JoinedBodyMatchesThePageModel) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> parts = {R"(raw("<p>x</p>"))",
                                          R"("a<b & \"c\"")",
                                          "5",
                                          "null",
                                          R"(raw("  padded  "))",
                                          R"(raw(""))",
                                          R"(raw("${title}|${lang}"))",
                                          R"(raw("${children}"))",
                                          R"("  spaced  ")",
                                          "2.5",
                                          "[1, \"<\"]"};
  const std::vector<std::string> lasts = {"", "<script>s()</script>", " "};
  const std::vector<std::string> layouts = {"lib_layout.tavik", "lib_layout_echo.tavik"};
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  std::string script = "package layout_random\nuse out\n";
  constexpr int kPages = 150;
  for (int i = 0; i < kPages; ++i) {
    script += "$d = new html_document({title: \"t<" + std::to_string(i) + "\", lang: \"" +
              (i % 3 == 0 ? "" : "en") + "\"})\n";
    for (int n = std::uniform_int_distribution<int>(0, 5)(rng); n > 0; --n) {
      script += "$d.body.add(" + pick(parts) + ")\n";
    }
    for (int n = std::uniform_int_distribution<int>(0, 2)(rng); n > 0; --n) {
      script += "$d.head.add(" + pick(parts) + ")\n";
    }
    if (i % 7 == 0) script += "$d.body.parts = [\"<u>\", raw(\"<i>\")]\n";
    script += "out(layouts_agree($d, \"" + pick(layouts) + "\", \"" + pick(lasts) + "\"))\n";
  }
  const fs::path file = fs::path(::testing::TempDir()) / "layout_random.tavik";
  std::ofstream(file) << script;
  std::string want;
  for (int i = 0; i < kPages; ++i) want += "same\n";
  EXPECT_EQ(RunScript(file), want) << script;
  fs::remove(file);
}

// Random calls of a library function by name and of a library object's methods (from none to
// six arguments of every kind, wrong counts, missing methods, a function of the same name
// defined half way) print the same with the interpreter's fast paths as on the plain tree.
TEST(LibraryCallsDifferentialTest, FastPathsPrintWhatThePlainTreePrints) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> args = {R"(raw("<li id=\"item-" + $i + "\">"))",
                                         R"("Item <" + $i + "> & \"co\"")",
                                         R"(raw("</li>"))",
                                         "raw($i)",
                                         R"(raw(raw("<b>")))",
                                         "raw(null)",
                                         R"(raw([1, "<"]))",
                                         "raw()",
                                         R"(raw("a", "b"))",
                                         "$i",
                                         "null",
                                         "[1, \"<\"]",
                                         "$d.head",
                                         "new html_document({title: \"x\"})",
                                         "2.5"};
  const std::vector<std::string> methods = {"$d.body.add", "$d.head.add", "$d.body.prepend",
                                            "$d.body.to_string", "$d.body.missing"};
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  std::string script = "package library_calls_random\nuse out\n$i = 0\n";
  constexpr int kRounds = 120;
  for (int r = 0; r < kRounds; ++r) {
    if (r == kRounds / 2) {
      script += "if true then\n    func raw($x)\n        return \"own \" + $x\n    end func\nend if\n";
      script += "out(raw(\"x\"))\n";
    }
    script += "$d = new html_document({title: \"t\"})\n$i = 0\nwhile $i < 3\n    try\n";
    // The page's own shape first, then the random calls.
    script += "        $d.body.add(" + args[0] + ", " + args[1] + ", " + args[2] + ")\n";
    for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n) {
      std::string call = pick(methods) + "(";
      for (int a = std::uniform_int_distribution<int>(0, 6)(rng); a > 0; --a) {
        call += pick(args) + (a > 1 ? ", " : "");
      }
      script += "        out(" + call + "))\n";
    }
    script += "    catch ($e)\n        out(\"error: \" + $e.message)\n    end try\n";
    script += "    $i = $i + 1\nend while\nout($d.body.to_string(), $d.head.to_string())\n";
  }
  const fs::path file = fs::path(::testing::TempDir()) / "library_calls_random.tavik";
  std::ofstream(file) << script;
  runtime::SetFastPathsForTesting(false);
  const std::string plain = RunScript(file);
  runtime::SetFastPathsForTesting(true);
  const std::string fast = RunScript(file);
  EXPECT_EQ(fast, plain) << script;
  EXPECT_NE(plain.find("<li id=\"item-1\">Item &lt;1&gt;"), std::string::npos) << plain;
  EXPECT_NE(plain.find("own "), std::string::npos) << plain;
  fs::remove(file);
}

}  // namespace
}  // namespace tavik::road
