// What one request's session costs on the wire (a GET and a write on one connection) when every
// run dials and closes its own connection, beside taking one from the process's pool and giving
// it back; alternating batches within each iteration, medians of the rates and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "redisclient/client.h"
#include "redisclient/pool.h"
#include "redisclient/test_server.h"

namespace {

using tavik::redisclient::Client;
using tavik::redisclient::Options;
using tavik::redisclient::Pool;
using tavik::redisclient::testing::RedisTestServer;

constexpr int kRuns = 2000;

RedisTestServer* Server() {
  static std::unique_ptr<RedisTestServer> server = RedisTestServer::Start();
  return server.get();
}

void OneRun(Client& c) {
  if (!c.Do({"GET", "tavik:session:bench"})) std::abort();
  if (!c.Do({"SET", "tavik:session:bench", "{\"id\":\"bench\",\"version\":1}", "EX", "7200"})) {
    std::abort();
  }
}

// Runs per second, each on a connection of its own.
double DialRate(const Options& o) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    auto c = Client::Dial(o);
    if (!c) std::abort();
    OneRun(**c);
    (void)(*c)->Close();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return kRuns / took.count();
}

// Runs per second, each on a connection from the pool, given back at its end.
double PoolRate(Pool& pool, const Options& o) {
  const auto key = pool.KeyOf(o);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    auto c = pool.Acquire(o, key);
    if (!c) std::abort();
    OneRun(**c);
    pool.Release(key, std::move(*c));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return kRuns / took.count();
}

void BM_SessionRunPooledVsDialled(benchmark::State& state) {
  if (!Server()) return state.SkipWithError("redis-server is not installed");
  Options o;
  o.host = "127.0.0.1";
  o.port = Server()->port();
  Pool pool;
  std::vector<double> pooled, dialled, ratio;
  bool pool_first = true;
  for (auto _ : state) {
    double p, d;
    if (pool_first) {
      p = PoolRate(pool, o);
      d = DialRate(o);
    } else {
      d = DialRate(o);
      p = PoolRate(pool, o);
    }
    pool_first = !pool_first;
    pooled.push_back(p);
    dialled.push_back(d);
    ratio.push_back(p / d);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["pooled_runs_per_s"] = median(pooled);
  state.counters["dialled_runs_per_s"] = median(dialled);
  state.counters["pooled/dialled"] = median(ratio);
}

BENCHMARK(BM_SessionRunPooledVsDialled)->Iterations(6)->UseRealTime();

}  // namespace
