// Cost of a parse-cache hit (one stat and a shared lock), against the parse it saves.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cache/cache.h"
#include "parser/parser.h"

namespace {

namespace fs = std::filesystem;

// Times repeated loads of one generated source of 100 functions through the cache, on one thread
// and on four, and a direct parse of the same text. Both sides take their text from here, so the
// two figures concern identical input.
std::string Source() {
  std::string src = "package main\nuse out\n";
  for (int i = 0; i < 100; ++i) {
    src += "func f" + std::to_string(i) + "($a, $b)\n  $c = $a + $b * " + std::to_string(i) +
           "\n  return $c\nend func\n";
  }
  return src;
}

struct App {
  App() {
    std::string tmpl = (fs::temp_directory_path() / "cache-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir + "/main.tavik";
    std::ofstream(file) << Source();
  }
  ~App() { fs::remove_all(dir); }
  std::string dir, file;
};

void BM_LoadHit(benchmark::State& state) {
  // Statics are built once and shared by the benchmark threads; the cache, made second, is
  // destroyed before its directory is removed.
  static App app;
  static tavik::cache::Cache cache(app.dir);
  // Untimed first load, so the timed loop finds the file already loaded.
  if (!cache.Load(app.file).ok()) state.SkipWithError("load failed");
  for (auto _ : state) benchmark::DoNotOptimize(cache.Load(app.file));
}
BENCHMARK(BM_LoadHit)->Threads(1)->Threads(4);

void BM_ParseMiss(benchmark::State& state) {
  const std::string src = Source();
  for (auto _ : state) benchmark::DoNotOptimize(tavik::parser::Parse("/app/main.tavik", src));
}
BENCHMARK(BM_ParseMiss);

}  // namespace
