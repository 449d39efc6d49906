// Building a request value from a typical request, parsing a 100 KB multipart body, and writing
// Set-Cookie lines.

#include <benchmark/benchmark.h>

#include <string>

#include "httpserver/request.h"
#include "web/cookies.h"
#include "web/form.h"
#include "web/request.h"

namespace tavik::web {
namespace {

// 20 headers (one of them a Cookie line with 10 cookies) and a 1 KB URL-encoded form.
httpserver::Request TypicalRequest() {
  httpserver::Request r;
  r.method = "POST";
  r.target = "/orders/42?page=2&sort=name";
  r.host = "shop.example";
  r.remote_addr = "10.1.2.3:51234";
  std::string cookies;
  for (int i = 0; i < 10; ++i) cookies += "c" + std::to_string(i) + "=value" + std::to_string(i) + "; ";
  r.header.Add("Cookie", cookies);
  r.header.Add("Content-Type", "application/x-www-form-urlencoded");
  for (int i = 0; i < 18; ++i) r.header.Add("X-Header-" + std::to_string(i), "some value " + std::to_string(i));
  while (r.body.size() < 1024) {
    r.body += "field" + std::to_string(r.body.size()) + "=some+text+%C3%A7&";
  }
  return r;
}

void BM_RequestValue(benchmark::State& state) {
  const httpserver::Request r = TypicalRequest();
  for (auto _ : state) benchmark::DoNotOptimize(RequestValue(r));
}
BENCHMARK(BM_RequestValue);

// The same request without its form body: the fixed cost of a request value.
void BM_RequestValueNoForm(benchmark::State& state) {
  httpserver::Request r = TypicalRequest();
  r.method = "GET";
  r.body.clear();
  r.header.Del("Content-Type");
  for (auto _ : state) benchmark::DoNotOptimize(RequestValue(r));
}
BENCHMARK(BM_RequestValueNoForm);

void BM_Multipart100KB(benchmark::State& state) {
  std::string body;
  for (int i = 0; body.size() < 100 * 1024; ++i) {
    body += "--B0undary\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
            "\"; filename=\"f.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
            std::string(8000, 'x') + "\r\n";
  }
  body += "--B0undary--\r\n";
  for (auto _ : state) {
    MultipartForm form;
    benchmark::DoNotOptimize(ParseMultipart(body, "B0undary", &form));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Multipart100KB);

void BM_SetCookieLine(benchmark::State& state) {
  CookieOptions o;
  o.name = "TAVIK_SESSION_ID";
  const OutgoingCookie c = o.Build("0123456789abcdef0123456789abcdef");
  for (auto _ : state) benchmark::DoNotOptimize(SetCookieLine(c));
}
BENCHMARK(BM_SetCookieLine);

}  // namespace
}  // namespace tavik::web
