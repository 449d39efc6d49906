/*
 * Measures how fast the scanner turns source text into tokens. One sample function is repeated
 * into a long program, which is tokenized once before timing so that a lexical error skips the
 * benchmark. Each timed pass then tokenizes the same text from its start. The results are bytes
 * per second, with the token count and source size as counters.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "scanner/scanner.h"

namespace {

// A 5,000-line program mixing the constructs the scanner sees in real applications: blocks,
// calls with function literals, objects, strings with escapes, HTML templates and comments.
std::string GenerateSource() {
  const std::string unit =
      "# bir siparis kaydini isler\n"
      "func process_order($order as object, $limit as int32 = 10) as string\n"
      "    $total = 0\n"
      "    for $i, $item in $order.items\n"
      "        if $item.price > 100 and $item.count <= $limit then\n"
      "            $total = $total + $item.price * $item.count - 2.5\n"
      "        else\n"
      "            $total = $total + 1\n"
      "        end if\n"
      "    end for\n"
      "    $rows = $order.items.map(func($x)\n"
      "        return `<li class=\"item\">`$x.name`</li>`\n"
      "    end func)\n"
      "    $meta = {\n"
      "        title: \"Siparis \\\"ozet\\\"\",\n"
      "        note: 'cok satirli\\nmetin',\n"
      "    }\n"
      "    ### blok yorumu\n"
      "    birden fazla satir ###\n"
      "    return $meta.title + \": \" + $total\n"
      "end func\n"
      "\n";
  constexpr int kLines = 5000;
  // Must equal the number of lines in `unit`, the blank one included. 5000 / 22 + 1 gives 228
  // copies, which is also how often the loop below runs, so the reserve fits exactly and the
  // program has 5,016 lines.
  const int unit_lines = 22;
  std::string src;
  src.reserve(unit.size() * (kLines / unit_lines + 1));
  for (int lines = 0; lines < kLines; lines += unit_lines) src += unit;
  return src;
}

void BM_Tokenize(benchmark::State& state) {
  const std::string src = GenerateSource();
  if (!tavik::scanner::Tokenize("bench.tavik", src).errors.empty()) {
    state.SkipWithError("generated source has lexical errors");
    return;
  }
  size_t tokens = 0;
  for (auto _ : state) {
    tavik::scanner::Tokens out = tavik::scanner::Tokenize("bench.tavik", src);
    tokens = out.tokens.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["bytes"] = static_cast<double>(src.size());
}
BENCHMARK(BM_Tokenize);

}  // namespace

BENCHMARK_MAIN();
