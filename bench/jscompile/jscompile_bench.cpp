// Throughput of the page minifiers on what they see when serving: a rendered page of about
// 200 KB with inline scripts, and the browser runtime script; and the cost of one block compile.
#include <benchmark/benchmark.h>

#include <string>

#include "jscompile/jscompile.h"
#include "jscompile/runtime.h"
#include "parser/parser.h"
#include "ssr/minify.h"

namespace {

// A page of indented markup, lists, tables, a pre block, comments and script elements.
std::string MakePage(size_t target) {
  std::string page = "<!doctype html>\n<html>\n  <head>\n    <title>Liste</title>\n  </head>\n";
  page += "  <body>\n";
  // Adds whole cards until the target is reached, so the page ends up at or a little over the
  // target, plus the closing tags.
  for (int i = 0; page.size() < target; ++i) {
    const std::string n = std::to_string(i);
    page += "    <!-- satir " + n + " -->\n";
    page += "    <div   class=\"  kart   kart-" + n + "  \"  id=\"k" + n + "\">\n";
    page += "      <h2>  Baslik " + n + "  </h2>\n";
    page += "      <p>\n        Bir <b>kalin</b> ve <a href=\"/x/" + n +
            "\">baglanti</a> iceren   metin.\n      </p>\n";
    page += "      <ul>\n        <li> bir </li>\n        <li> iki </li>\n      </ul>\n";
    // Cards 0, 10, 20 and so on carry preformatted text, where spaces and line breaks are
    // significant and cannot be collapsed as elsewhere.
    if (i % 10 == 0) page += "      <pre>  kod\n    girintili  </pre>\n";
    // Cards 0, 25, 50 and so on carry a script with both kinds of comment, a division and a
    // regular expression, so a slash has four meanings to tell apart.
    if (i % 25 == 0) {
      page += "      <script>\n        // sayac\n        var n" + n + " = " + n +
              " / 2; /* yarim */\n        if (/a+b/.test(s)) { f(); }\n      </script>\n";
    }
    page += "    </div>\n";
  }
  return page + "  </body>\n</html>\n";
}

// The page is at least 204800 bytes. Throughput counts the bytes read, not the smaller output.
void BM_MinifyPage(benchmark::State& state) {
  const std::string page = MakePage(200 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(tavik::ssr::Minify(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_MinifyPage);

// Hands the script to MinifyJS directly, with no page around it.
void BM_MinifyRuntime(benchmark::State& state) {
  const std::string_view runtime = tavik::jscompile::Runtime();
  for (auto _ : state) benchmark::DoNotOptimize(tavik::ssr::MinifyJS(runtime));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * runtime.size()));
}
BENCHMARK(BM_MinifyRuntime);

void BM_CompileBlock(benchmark::State& state) {
  std::string src = "package p\njavascript ui\n";
  for (int i = 0; i < 20; ++i) {
    // Each of the 20 functions has a default argument, a loop over two variables, a condition and
    // backtick strings around a value, so the compile covers more than plain assignments.
    src += "    func f" + std::to_string(i) +
           "($el, $n = 1)\n        $total = 0\n        for $i, $x in $el.items\n"
           "            if $x > $n and not $x.hidden then\n"
           "                $total = $total + $x\n            end if\n        end for\n"
           "        $el.text.set(`<b>`$total`</b>`)\n    end func\n";
  }
  src += "end javascript\n";
  const tavik::parser::ParseResult parsed = tavik::parser::Parse("ui.tavik", src);
  // Statement 0 is the javascript block, not the package line. The pointer leads into
  // parsed.program, so parsed has to stay alive through the loop.
  const auto* block = parsed.program->statements[0]->As<tavik::ast::JavaScriptDecl>();
  for (auto _ : state) benchmark::DoNotOptimize(tavik::jscompile::Compile(block));
}
BENCHMARK(BM_CompileBlock);

}  // namespace
