// A layout that depends on nothing is run once per program and its document kept; these tests
// show which layouts qualify and that pages laid out through a kept document are the same,
// byte for byte and error for error, as pages laid out by running the layout each time.

#include "page/layout_keep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "interp/script_runner.h"
#include "page/layout.h"
#include "parser/parser.h"
#include "road/register.h"
#include "runtime/fast_paths.h"
#include "stdlib/args.h"
#include "stdlib/registry.h"

namespace tavik::page {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead =
    "package lay\nuse html_document\n$doc = new html_document()\n"
    "$doc.type = html_document.types.LAYOUT\n";

bool DependsOnNothing(const std::string& source) {
  parser::ParseResult r = parser::Parse("layout.tavik", source);
  EXPECT_TRUE(r.errors.empty()) << source;
  return LayoutDependsOnNothing(*r.program);
}

TEST(KeptLayoutTest, OnlyLayoutsThatReadNothingOutsideThemselvesQualify) {
  struct Case {
    std::string lines;
    bool fixed;
  };
  const std::vector<Case> cases = {
      {"$doc.body.add(raw(\"<main>${children}</main>\"))", true},
      {"$doc.head.add(raw(\"<b>\" + \"x\"), 5, -2.5, null, [1, \"<\"], {a: not true})", true},
      {"$doc.class = \"c\"\n$doc.head.suppress_hydration_warnings = true", true},
      {"$x = new html_document({title: \"t\"})\n$x.body.add(\"y\")\n$doc.body.add($x)", true},
      {"$doc.body.parts = [raw(\"<i>\")]\n$doc.body.parts[0] = `<hr>`", true},
      {"$doc.body.add(html_document.types.PAGE)", true},
      // The page, the request, globals, the mode, other files and other calls are not.
      {"$doc.body.add(raw(\"<h>\" + $page.title))", false},
      {"$doc.title = $page.title", false},
      {"$p = $page\n$doc.body.add($p.body)", false},
      {"$page.title = \"x\"", false},
      {"$doc.body.add(later)\n$later = 1", false},
      {"$doc.body.add($later)\n$later = 1", false},
      {"$doc.body.add(mode)", false},
      {"$doc.body.add(now())", false},
      {"$doc.body.add(html_document.escape(\"<\"))", false},
      {"$doc.from_file(\"other.tavik\")", false},
      {"$doc.body.add(raw(\"a\").upper())", false},
      {"$x = new other()", false},
      {"$x = new html_document($page)", false},
      {"if true then\n$doc.body.add(\"a\")\nend if", false},
      {"func f()\nend func", false},
      {"$doc.body.add(\"a\" as string)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DependsOnNothing(std::string(kHead) + c.lines + "\n"), c.fixed) << c.lines;
  }
  // Modules other than html_document, files and libraries are not either.
  EXPECT_TRUE(DependsOnNothing("package lay\nuse html_document\n$doc = new html_document()\n"));
  EXPECT_FALSE(DependsOnNothing("package lay\nuse html_document, out\n$d = 1\n"));
  EXPECT_FALSE(DependsOnNothing("package lay\nuse \"lib.tavik\" as lib\n$d = 1\n"));
}

// Pages laid out by a script through lay_out($doc, $path): the page, or "failed: " and the
// error.
base::Result<runtime::Value> LayOutFn(const runtime::Context& ctx, runtime::Args args) {
  if (auto st = stdlib::WantArgs(ctx, "lay_out", args, 2, 2); !st.ok()) return st.error();
  auto page = RenderPage(ctx, args[0], args[1].text());
  if (!page.ok()) return runtime::NewStr("failed: " + page.error().Message());
  return runtime::Value::Raw(std::move(*page));
}

// Runs `file` with a loader that parses each path once, as a server's parse cache does, with
// the fast paths on or off; what it prints, and the programs it loaded.
struct Ran {
  std::string out;
  std::map<std::string, std::shared_ptr<const ast::Program>> programs;
};
Ran RunWithParseCache(const fs::path& file, bool fast) {
  std::unique_ptr<stdlib::Registry> registry = stdlib::Default();
  road::Register(*registry);
  registry->RegisterGlobal("lay_out", runtime::Value(runtime::NewNative("lay_out", LayOutFn)));
  Ran ran;
  std::mutex mu;
  runtime::Loader load =
      [&](const std::string& path) -> base::Result<std::shared_ptr<const ast::Program>> {
    std::lock_guard lock(mu);
    if (auto it = ran.programs.find(path); it != ran.programs.end()) return it->second;
    auto program = interp::testing::LoadFile(path);
    if (program.ok()) ran.programs[path] = *program;
    return program;
  };
  runtime::SetFastPathsForTesting(fast);
  std::ostringstream out;
  interp::RunOnLargeStack([&] {
    interp::Options o;
    o.out = &out;
    o.err = &out;
    o.cwd = file.parent_path().string();
    o.file = file.string();
    o.provider = registry.get();
    o.loader = load;
    std::shared_ptr<interp::Interp> in = interp::New(std::move(o));
    auto program = load(file.string());
    ASSERT_TRUE(program.ok()) << program.error().Message();
    if (auto st = in->Run(*program); !st.ok()) out << "error: " << st.error().Message() << '\n';
    in->RunCleanups();
  });
  runtime::SetFastPathsForTesting(true);
  ran.out = out.str();
  return ran;
}

// Random layouts, some depending on nothing and some reading the page, the mode or names they
// lack, some failing, each laying out random pages several times: the same output with kept
// layouts as with every layout run for every page.
TEST(KeptLayoutTest, KeptLayoutsLayOutRandomPagesAsRunningThemDoes) {
  const unsigned seed = interp::testing::TestSeed("kept_layout");
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  auto count = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> heads = {
      std::string(kHead), std::string(kHead), std::string(kHead),
      "package lay\nuse html_document\n$doc = new html_document()\n",
      "package lay\n$doc = new html_document()\n$doc.type = \"LAYOUT\"\n"};
  const std::vector<std::string> lines = {
      "$doc.body.add(raw(\"<main>${children}</main>\"))",
      "$doc.body.add(raw(\"<main>${children}</main>\"))",
      "$doc.head.add(raw(\"<meta c=\\\"${title}|${lang}\\\">\"))",
      "$doc.body.add(\"a<b & \\\"c\\\"\", 5, null, [1, \"<\"])",
      "$doc.body.prepend(raw(\"<nav>\"), 2.5)", "$doc.class = \"shell\"", "$doc.lang = \"en\"",
      "$doc.title = \"T<\"", "$doc.indexable = false",
      "$doc.head.suppress_hydration_warnings = true",
      "$doc.body.add(raw(\"<p>\" + \"x\" + \"</p>\"), `<hr>`)",
      "$x = new html_document({title: \"other\"})", "$x.body.add(raw(\"<x>\"))",
      "$doc.body.add($x)", "$doc.type = \"page\"",
      "$doc.body.parts = [raw(\"<i>${children}</i>\"), \"<u>\"]",
      "$doc.body.add(html_document.types.PAGE)", "$doc.body.add()",
      // Depending on the page, the mode, a missing name, another call.
      "$doc.body.add(raw(\"<h>\" + $page.title + \"</h>\"))", "$doc.body.add($page.body)",
      "$doc.head.add(raw($page.head))", "$doc.title = $page.title", "$doc.lang = $page.lang",
      "$doc.body.add(mode)", "if $page.indexable then\n$doc.body.add(\"indexable\")\nend if",
      "$doc.body.add(undefined_name)", "$doc.body.add(html_document.escape($page.title))"};
  const std::vector<std::string> parts = {
      "raw(\"<p>x</p>\")", "\"a<b\"", "7", "raw(\"${title}\")", "raw(\"${children}\")", "null"};

  const interp::testing::ScratchDir scratch("kept_layout", seed);
  const fs::path& dir = scratch.path();
  constexpr int kLayouts = 40;
  for (int i = 0; i < kLayouts; ++i) {
    std::string layout = pick(heads);
    for (int n = count(0, 6); n > 0; --n) layout += pick(lines) + "\n";
    if (count(0, 3) > 0) layout += "$doc.body.add(raw(\"<main>${children}</main>\"))\n";
    std::ofstream(dir / ("layout" + std::to_string(i) + ".tavik")) << layout;
  }
  std::string script = "package pages\nuse out\n";
  constexpr int kPages = 200;
  for (int i = 0; i < kPages; ++i) {
    script += "$d = new html_document({title: \"t<" + std::to_string(i) + "\", lang: \"" +
              (i % 3 == 0 ? "" : "en") + "\"})\n";
    for (int n = count(0, 4); n > 0; --n) script += "$d.body.add(" + pick(parts) + ")\n";
    for (int n = count(0, 2); n > 0; --n) script += "$d.head.add(" + pick(parts) + ")\n";
    if (i % 5 == 0) script += "$d.indexable = false\n";
    script += "out(lay_out($d, \"layout" + std::to_string(count(0, kLayouts - 1)) + ".tavik\"))\n";
  }
  const fs::path file = dir / "pages.tavik";
  std::ofstream(file) << script;

  const Ran plain = RunWithParseCache(file, false);
  const Ran kept = RunWithParseCache(file, true);
  EXPECT_EQ(kept.out, plain.out) << script;
  EXPECT_EQ(kept.out.find("error: "), std::string::npos) << kept.out;
  // Kept documents were used: some layouts depend on nothing and laid out a page.
  int used = 0;
  for (const auto& [path, program] : kept.programs) {
    if (KeptLayout::Of(*program).Page() != nullptr) ++used;
  }
  EXPECT_GT(used, 0);
}

}  // namespace
}  // namespace tavik::page
