// Throughput of the HTML cleaner on a 1 MB page and on pathological inputs, each at two sizes:
// equal MB/s at both sizes shows the time grows linearly with the input.
#include <benchmark/benchmark.h>

#include <string>

#include "stdlib/sanitizer.h"

namespace {

// A page of user content: paragraphs with allowed and refused markup, links, images, scripts,
// comments and stray "<" and "&".
std::string Page(size_t bytes) {
  static constexpr std::string_view kBlock =
      "<h2>Baslik</h2>\n<p class=\"lead\" onclick=\"track()\">Bir <b>kalin</b>, bir <em>egik</em> "
      "ve <a href=\"https://example.com/a?b=1&c=2\" title=\"baglanti\" target=\"_blank\">bir "
      "baglanti</a>; 3 < 4 & 5 > 2.</p>\n<div style=\"color:red\"><img src=\"/i/a.png\" "
      "alt=\"resim\" onerror=\"x()\" /><br/></div>\n<script>var t = \"</p>\";</script>"
      "<!-- yorum --><ul><li>bir</li><li><a href=\"javascript:alert(1)\">iki</a></li></ul>\n";
  std::string out;
  out.reserve(bytes + kBlock.size());
  while (out.size() < bytes) out += kBlock;
  return out;
}

std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

void Run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(tavik::stdlib::SanitizeHTML(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_Page(benchmark::State& state) {
  Run(state, Page(static_cast<size_t>(state.range(0)) << 20));
}
BENCHMARK(BM_Page)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// "<a " over and over: no tag ever closes.
void BM_UnclosedTags(benchmark::State& state) {
  Run(state, Repeat("<a ", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_UnclosedTags)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A quote opened inside every tag and never closed.
void BM_UnclosedQuotes(benchmark::State& state) {
  Run(state, Repeat("<a title='x <b>", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_UnclosedQuotes)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Script elements opened and never closed.
void BM_UnclosedScripts(benchmark::State& state) {
  Run(state, Repeat("<script>x", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_UnclosedScripts)->Arg(30000)->Arg(60000)->Unit(benchmark::kMillisecond);

// Many short tags, each a match of its own.
void BM_ManyTags(benchmark::State& state) {
  Run(state, Repeat("<b>x</b>", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ManyTags)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// One tag with a huge attribute text.
void BM_LongTag(benchmark::State& state) {
  Run(state, "<a " + Repeat("title=\"t\" ", static_cast<size_t>(state.range(0))) + ">");
}
BENCHMARK(BM_LongTag)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
