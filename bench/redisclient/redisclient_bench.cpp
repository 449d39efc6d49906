// Our client's GET/SET loop on one connection against redis-benchmark (-c 1 -P 1) on the same
// server, in alternating pairs within one run; and cache hits on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "interp/interp.h"
#include "parser/parser.h"
#include "redisclient/client.h"
#include "redisclient/test_server.h"
#include "runtime/module.h"
#include "stdlib/cache.h"
#include "stdlib/registry.h"

namespace {

using tavik::redisclient::Client;
using tavik::redisclient::testing::RedisTestServer;

constexpr int kOps = 50000;

RedisTestServer* Server() {
  static std::unique_ptr<RedisTestServer> server = RedisTestServer::Start();
  return server.get();
}

// Requests per second of our loop: `ops` commands of `word` on one connection.
double OurRate(Client& c, std::string_view word, const std::string& value, int ops) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) {
    auto r = word == "SET" ? c.Do({"SET", "key:__rand_int__", value})
                           : c.Do({"GET", "key:__rand_int__"});
    if (!r) std::abort();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return ops / took.count();
}

// Requests per second that redis-benchmark reports for one test, or 0 when it cannot run.
double PeerRate(std::string_view test, int size, int ops) {
  const std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(Server()->port()) +
                          " -c 1 -P 1 -t " + std::string(test) + " -n " + std::to_string(ops) +
                          " -d " + std::to_string(size) + " --csv 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // "test","rps",...  then  "SET","52356.02",...
  const size_t line = out.find('\n');
  if (line == std::string::npos) return 0;
  const size_t first = out.find("\",\"", line);
  if (first == std::string::npos) return 0;
  return std::strtod(out.c_str() + first + 3, nullptr);
}

// Alternating pairs (ours, then the peer) with the same command count; the counters are the
// medians of the per-pair rates and of their ratios.
void BM_PairedWithRedisBenchmark(benchmark::State& state, std::string_view word, int size) {
  if (!Server()) return state.SkipWithError("redis-server is not installed");
  tavik::redisclient::Options o;
  o.host = "127.0.0.1";
  o.port = Server()->port();
  auto client = Client::Dial(o);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  const std::string value(static_cast<size_t>(size), 'x');
  if (!(*client)->Do({"SET", "key:__rand_int__", value})) std::abort();
  std::vector<double> ours, peer, ratio;
  for (auto _ : state) {
    const double a = OurRate(**client, word, value, kOps);
    const double b = PeerRate(word == "SET" ? "set" : "get", size, kOps);
    if (b <= 0) return state.SkipWithError("redis-benchmark is not installed");
    ours.push_back(a);
    peer.push_back(b);
    ratio.push_back(a / b);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["ours_rps"] = median(ours);
  state.counters["peer_rps"] = median(peer);
  state.counters["ratio"] = median(ratio);
}

BENCHMARK_CAPTURE(BM_PairedWithRedisBenchmark, set_3B, "SET", 3)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_PairedWithRedisBenchmark, get_3B, "GET", 3)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_PairedWithRedisBenchmark, set_1KiB, "SET", 1024)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PairedWithRedisBenchmark, get_1KiB, "GET", 1024)
    ->Iterations(5)
    ->UseRealTime();

// cache.remember hits of one stored key: only the memory store's read lock is taken.
struct CacheHits {
  CacheHits() {
    registry = tavik::stdlib::Default();
    tavik::parser::ParseResult parsed = tavik::parser::Parse(
        "bench.tavik",
        "package b\nuse cache\ncache.remember(\"bench:hit\", 3600, func() return {a: [1, 2, 3], "
        "s: \"text\"} end func)\n");
    tavik::interp::Options opts;
    opts.provider = registry.get();
    interp = tavik::interp::New(std::move(opts));
    if (!interp->Run(parsed.program)) std::abort();
    module = tavik::stdlib::CacheModule();
    remember = module->Members.at("remember");
    fn = tavik::runtime::Value(tavik::runtime::NewNative(
        "fn", [](const tavik::runtime::Context&, tavik::runtime::Args) {
          return tavik::base::Result<tavik::runtime::Value>(tavik::runtime::Value::Null());
        }));
  }
  std::unique_ptr<tavik::stdlib::Registry> registry;
  std::shared_ptr<tavik::interp::Interp> interp;
  tavik::runtime::Ref<tavik::runtime::Module> module;
  tavik::runtime::Value remember, fn;
};

void BM_CacheHit(benchmark::State& state) {
  static CacheHits hits;
  const tavik::runtime::Value args[] = {tavik::runtime::NewStr("bench:hit"),
                                        tavik::runtime::NewInt(3600), hits.fn};
  const tavik::runtime::Context& ctx = hits.interp->Root();
  for (auto _ : state) {
    auto v = hits.remember.AsNative()->Fn(ctx, args);
    if (!v) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime();

// The store's part of a hit alone (cache.has: the lookup, no decoding).
void BM_CacheHas(benchmark::State& state) {
  static CacheHits hits;
  const tavik::runtime::Value has = hits.module->Members.at("has");
  const tavik::runtime::Value args[] = {tavik::runtime::NewStr("bench:hit")};
  const tavik::runtime::Context& ctx = hits.interp->Root();
  for (auto _ : state) {
    auto v = has.AsNative()->Fn(ctx, args);
    if (!v || !v->bool_value()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CacheHas)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
