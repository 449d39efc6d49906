#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "parser/parser.h"
#include "scanner/scanner.h"

// Counts heap allocations, to report allocations per parse. GCC cannot see that the replaced
// operator new is malloc, so it would warn about the matching free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A 5,000-line program mixing what real applications hold: classes, functions with typed
// parameters, loops, switches, try blocks, with-chains, objects, templates, function literals.
// `tag` makes every name new to the symbol table.
std::string GenerateSource(const std::string& tag = "") {
  const std::string unit =
      "class Order" + tag +
      "\n"
      "    $id as int64 = 0\n"
      "    $items as array = []\n"
      "    func __construct($id as int64)\n"
      "        self.id = $id\n"
      "    end func\n"
      "end class\n"
      "# bir siparis kaydini isler\n"
      "func process_order" +
      tag +
      "($order as object, $limit as int32 = 10) as string\n"
      "    $total" +
      tag +
      " = 0\n"
      "    for $i, $item in $order.items\n"
      "        if $item.price > 100 and $item.count <= $limit then\n"
      "            $total" +
      tag + " = $total" + tag +
      " + $item.price * $item.count - 2.5\n"
      "        else if not $item.free then\n"
      "            continue\n"
      "        end if\n"
      "    end for\n"
      "    switch $order.state\n"
      "    case \"open\", \"new\"\n"
      "        $order.touch()\n"
      "    case in $closed_states\n"
      "        return \"\"\n"
      "    default\n"
      "        log.warn(\"bilinmeyen durum\")\n"
      "    end switch\n"
      "    $rows = $order.items.map(func($x)\n"
      "        return `<li class=\"item\">`$x.name`</li>`\n"
      "    end func)\n"
      "    $meta as object = {title: \"Siparis\", count: len($rows), tags: [1, 2, 3]}\n"
      "    with $page\n"
      "        .title = $meta.title\n"
      "        .add(`<ul>`$rows.join(\"\")`</ul>`)\n"
      "    end with\n"
      "    try\n"
      "        $saved = db.save(new Order" +
      tag +
      "($order.id))\n"
      "    catch ($e)\n"
      "        return $e.message as string\n"
      "    end try\n"
      "    return $meta.title + \": \" + $total" +
      tag +
      "\n"
      "end func\n"
      "\n";
  constexpr int kLines = 5000;
  const int unit_lines = 42;
  std::string src = "package bench\nuse db, log\n";
  src.reserve(unit.size() * (kLines / unit_lines + 1));
  for (int lines = 2; lines < kLines; lines += unit_lines) src += unit;
  return src;
}

bool Check(benchmark::State& state, const std::string& src) {
  tavik::parser::ParseResult r = tavik::parser::Parse("bench.tavik", src);
  if (r.errors.empty()) return true;
  state.SkipWithError(r.errors[0].Message().c_str());
  return false;
}

// Scan and parse; the names are already interned after the first iteration.
void BM_Parse(benchmark::State& state) {
  const std::string src = GenerateSource();
  if (!Check(state, src)) return;
  long allocations = 0;
  uint32_t nodes = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    tavik::parser::ParseResult r = tavik::parser::Parse("bench.tavik", src);
    allocations = g_allocations.load(std::memory_order_relaxed) - before;
    nodes = r.program->node_count;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.counters["allocs_per_parse"] = static_cast<double>(allocations);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["bytes"] = static_cast<double>(src.size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// A first parse: every name of the source is new to the process-wide symbol table.
void BM_ParseNewNames(benchmark::State& state) {
  long round = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string tag = "_";
    tag += std::to_string(round++);
    const std::string src = GenerateSource(tag);
    bytes += src.size();
    state.ResumeTiming();
    tavik::parser::ParseResult r = tavik::parser::Parse("bench.tavik", src);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseNewNames)->Unit(benchmark::kMillisecond);

// The scanner alone, to show what the parser adds to it.
void BM_ScanOnly(benchmark::State& state) {
  const std::string src = GenerateSource();
  for (auto _ : state) {
    tavik::scanner::Tokens t = tavik::scanner::Tokenize("bench.tavik", src);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ScanOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
