// Set::Match over a 50-route table of typical shapes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "router/set.h"

namespace {

tavik::router::Set<int> FiftyRoutes() {
  tavik::router::Set<int> set;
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
  for (auto _ : state) benchmark::DoNotOptimize(set.Match("/api/files/42/edit"));
}
BENCHMARK(BM_MatchLate);

void BM_MatchWild(benchmark::State& state) {
  const auto set = FiftyRoutes();
  for (auto _ : state) benchmark::DoNotOptimize(set.Match("/api/files/42/a/b/c"));
}
BENCHMARK(BM_MatchWild);

void BM_NoMatch(benchmark::State& state) {
  const auto set = FiftyRoutes();
  for (auto _ : state) benchmark::DoNotOptimize(set.Match("/static/app.css"));
}
BENCHMARK(BM_NoMatch);

}  // namespace
