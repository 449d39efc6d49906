// Building a request value from a typical request, parsing a 100 KB multipart body, and writing
// Set-Cookie lines.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "http/cookies.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "httpserver/request.h"
#include "runtime/heap.h"

// Every allocation of the process is counted, so a benchmark can report its allocations per
// iteration beside its time. GCC cannot see that the replaced operator new is malloc, so it would
// warn about the matching free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tavik::http {
namespace {

// Reports the allocations made per iteration of the loop just finished.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state) : state_(state), start_(g_allocations) {}
  ~AllocationCount() {
    state_.counters["allocs"] = static_cast<double>(g_allocations - start_) /
                                static_cast<double>(std::max<int64_t>(state_.iterations(), 1));
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// 20 headers (one of them a Cookie line with 10 cookies) and a 1 KB URL-encoded form.
httpserver::Request TypicalRequest() {
  httpserver::Request r;
  r.method = "POST";
  r.target = "/orders/42?page=2&sort=name";
  r.host = "shop.example";
  r.remote_addr = "10.1.2.3:51234";
  std::string cookies;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    cookies.append("c").append(n).append("=value").append(n).append("; ");
  }
  r.header.Add("Cookie", cookies);
  r.header.Add("Content-Type", "application/x-www-form-urlencoded");
  for (int i = 0; i < 18; ++i) {
    const std::string n = std::to_string(i);
    r.header.Add(std::string("X-Header-").append(n), std::string("some value ").append(n));
  }
  while (r.body.size() < 1024) {
    r.body.append("field").append(std::to_string(r.body.size())).append("=some+text+%C3%A7&");
  }
  return r;
}

void BM_RequestValue(benchmark::State& state) {
  const httpserver::Request r = TypicalRequest();
  AllocationCount count(state);
  for (auto _ : state) benchmark::DoNotOptimize(RequestValue(r));
}
BENCHMARK(BM_RequestValue);

// The same request without its form body: the fixed cost of a request value.
void BM_RequestValueNoForm(benchmark::State& state) {
  httpserver::Request r = TypicalRequest();
  r.method = "GET";
  r.body.clear();
  r.header.Del("Content-Type");
  AllocationCount count(state);
  for (auto _ : state) benchmark::DoNotOptimize(RequestValue(r));
}
BENCHMARK(BM_RequestValueNoForm);

// The pairs of the 1 KB form alone: decoded, sorted, first values kept.
void BM_FormPairs1KB(benchmark::State& state) {
  const httpserver::Request r = TypicalRequest();
  for (auto _ : state) {
    FirstValues pairs(r.body);
    benchmark::DoNotOptimize(pairs.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.body.size()));
}
BENCHMARK(BM_FormPairs1KB);

// What the request road does per request: the request value and its response object made in
// the request's own heap, which breaks their cycles when it goes.
void BM_RequestValueInRun(benchmark::State& state) {
  const httpserver::Request r = TypicalRequest();
  AllocationCount count(state);
  for (auto _ : state) {
    runtime::Heap heap;
    const runtime::HeapScope scope(&heap);
    runtime::Value request = RequestValue(r);
    AttachResponse(request, std::make_shared<Response>());
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_RequestValueInRun);

// The http_response object alone, in a heap of its own like the request's.
void BM_ResponseObject(benchmark::State& state) {
  const auto record = std::make_shared<Response>();
  AllocationCount count(state);
  for (auto _ : state) {
    runtime::Heap heap;
    const runtime::HeapScope scope(&heap);
    benchmark::DoNotOptimize(NewResponseInstance(record));
  }
}
BENCHMARK(BM_ResponseObject);

// 100 KB of file parts: 8000-byte files under one boundary.
std::string MultipartBody() {
  std::string body;
  for (int i = 0; body.size() < 100 * 1024; ++i) {
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
            "\"; filename=\"f.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
            std::string(8000, 'x') + "\r\n";
  }
  body += "--B0undary--\r\n";
  return body;
}

void BM_Multipart100KB(benchmark::State& state) {
  const std::string body = MultipartBody();
  AllocationCount count(state);
  for (auto _ : state) {
    MultipartForm form;
    benchmark::DoNotOptimize(ParseMultipart(body, "B0undary", &form));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Multipart100KB);

// Peers of the multipart parse over the same body: the delimiter search and the copy of the
// file bytes that any parser keeping the files must do, the two together a floor for it.
void BM_MultipartFloor100KB(benchmark::State& state) {
  const std::string body = MultipartBody();
  std::string copy(body.size(), '\0');
  const std::string_view text(body);
  for (auto _ : state) {
    size_t found = 0;
    for (size_t at = text.find("\r\n--B0undary"); at != std::string_view::npos;
         at = text.find("\r\n--B0undary", at + 1)) {
      ++found;
    }
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartFloor100KB);

void BM_SetCookieLine(benchmark::State& state) {
  CookieOptions o;
  o.name = "TAVIK_SESSION_ID";
  const OutgoingCookie c = o.Build("0123456789abcdef0123456789abcdef");
  AllocationCount count(state);
  for (auto _ : state) benchmark::DoNotOptimize(SetCookieLine(c));
}
BENCHMARK(BM_SetCookieLine);

}  // namespace
}  // namespace tavik::http
