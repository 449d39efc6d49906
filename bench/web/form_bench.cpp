// The cost of a request value as its form grows, from 1,000 to 500,000 fields: a request with
// a URL-encoded body or a multipart body of N fields, against its peer, a text/plain body of the
// same bytes. Linear parsing keeps the time per byte flat along each curve; a field cap keeps the
// form's cost near its peer's once the cap is passed. Run by hand, never in CI, pinned to one
// core with repetitions: taskset -c 2 build/bench/web/web_form_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <string>

#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "httpserver/request.h"
#include "runtime/heap.h"

namespace tavik::http {
namespace {

enum class Names { kDistinct, kLongPrefix, kSame };

// N fields of a URL-encoded body; names are distinct, distinct behind a shared 24-byte prefix
// (sorting cannot stop at the first bytes), or all the same.
std::string URLEncoded(int64_t n, Names names) {
  std::string body;
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) body += '&';
    switch (names) {
      case Names::kDistinct:
        body += "f" + std::to_string(i);
        break;
      case Names::kLongPrefix:
        body += "a_rather_long_field_name_" + std::to_string(n - i);
        break;
      case Names::kSame:
        body += "f";
        break;
    }
    body += "=v%21";
  }
  return body;
}

std::string Multipart(int64_t n) {
  std::string body;
  for (int64_t i = 0; i < n; ++i) {
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
            "\"\r\n\r\nv\r\n";
  }
  body += "--B0undary--\r\n";
  return body;
}

httpserver::Request Post(std::string content_type, std::string body) {
  httpserver::Request r;
  r.method = "POST";
  r.target = "/form";
  r.host = "shop.example";
  r.remote_addr = "10.1.2.3:51234";
  r.header.Add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// What the request road does per request: the request value made in the request's own heap,
// dropped with it.
void Run(benchmark::State& state, const httpserver::Request& r) {
  for (auto _ : state) {
    runtime::Heap heap;
    const runtime::HeapScope scope(&heap);
    runtime::Value request = RequestValue(r);
    AttachResponse(request, std::make_shared<Response>());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.body.size()));
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(r.body.size());
}

void BM_URLEncoded(benchmark::State& state) {
  Run(state,
      Post("application/x-www-form-urlencoded", URLEncoded(state.range(0), Names::kDistinct)));
}
void BM_URLEncodedLongPrefix(benchmark::State& state) {
  Run(state,
      Post("application/x-www-form-urlencoded", URLEncoded(state.range(0), Names::kLongPrefix)));
}
void BM_URLEncodedSameName(benchmark::State& state) {
  Run(state, Post("application/x-www-form-urlencoded", URLEncoded(state.range(0), Names::kSame)));
}
// The peer: the same bytes as a text body, which no form parser reads.
void BM_TextPeer(benchmark::State& state) {
  Run(state, Post("text/plain", URLEncoded(state.range(0), Names::kDistinct)));
}
void BM_Multipart(benchmark::State& state) {
  Run(state, Post("multipart/form-data; boundary=B0undary", Multipart(state.range(0))));
}
void BM_MultipartTextPeer(benchmark::State& state) {
  Run(state, Post("text/plain", Multipart(state.range(0))));
}

// One multipart field whose value is N bytes of near-misses of the delimiter, the worst input
// for the delimiter search.
void BM_MultipartNearMisses(benchmark::State& state) {
  std::string body = "--B0undary\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  while (static_cast<int64_t>(body.size()) < state.range(0)) body += "\r\n--B0undarX\r\n--B0und";
  body += "\r\n--B0undary--\r\n";
  Run(state, Post("multipart/form-data; boundary=B0undary", std::move(body)));
}

#define FIELD_CURVE(fn) \
  BENCHMARK(fn)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(500000)->Complexity(benchmark::oN)
FIELD_CURVE(BM_URLEncoded);
FIELD_CURVE(BM_URLEncodedLongPrefix);
FIELD_CURVE(BM_URLEncodedSameName);
FIELD_CURVE(BM_TextPeer);
FIELD_CURVE(BM_Multipart);
FIELD_CURVE(BM_MultipartTextPeer);
BENCHMARK(BM_MultipartNearMisses)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace tavik::http
