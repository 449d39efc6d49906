// Table::Match over a 50-route table of typical shapes, the path read once beforehand as the
// road reads it once per request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "router/path.h"
#include "router/table.h"

namespace {

using tavik::router::Path;

// Measures matching one path against 50 patterns, ten resources with five shapes each, where a
// pattern's value is its place in the order of adding. The cases are an edit path of the last
// resource, a wildcard tail and a path outside /api. Each builds its table and path before the
// loop, so only Match is timed.
tavik::router::Table<int> FiftyRoutes() {
  tavik::router::Table<int> set;
  int n = 0;
  const char* resources[] = {"users", "posts",    "comments", "tags",     "orders",
                             "items", "invoices", "teams",    "projects", "files"};
  for (const char* r : resources) {
    const std::string base = std::string("/api/") + r;
    (void)set.Add(base, n++);
    (void)set.Add(base + "/new", n++);
    (void)set.Add(base + "/:id", n++);
    (void)set.Add(base + "/:id/edit", n++);
    (void)set.Add(base + "/:id/*rest", n++);
  }
  return set;
}

void BM_MatchLate(benchmark::State& state) {
  const auto set = FiftyRoutes();
  // files is the tenth resource and holds values 45 to 49; this path fits its edit pattern, 48,
  // and its wildcard, 49.
  const Path path("/api/files/42/edit");
  for (auto _ : state) benchmark::DoNotOptimize(set.Match(path));
}
BENCHMARK(BM_MatchLate);

void BM_MatchWild(benchmark::State& state) {
  const auto set = FiftyRoutes();
  const Path path("/api/files/42/a/b/c");
  for (auto _ : state) benchmark::DoNotOptimize(set.Match(path));
}
BENCHMARK(BM_MatchWild);

void BM_NoMatch(benchmark::State& state) {
  const auto set = FiftyRoutes();
  const Path path("/static/app.css");
  for (auto _ : state) benchmark::DoNotOptimize(set.Match(path));
}
BENCHMARK(BM_NoMatch);

}  // namespace
