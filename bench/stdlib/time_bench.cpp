// Per-call cost of the time module's pattern formatter and ISO reader, side by side with
// Abseil's strftime-style formatter and its RFC 3339 parser on the same moments.
#include <benchmark/benchmark.h>

#include <string>

#include "absl/time/time.h"
#include "runtime/heap.h"
#include "stdlib/testing.h"
#include "stdlib/time_module.h"
#include "stdlib/time_text.h"

namespace {

using tavik::stdlib::Moment;

// The moment is 2026-10-31 17:20:54 UTC, which is 20:20:54 in Istanbul, the same instant as the
// parsing text with the +03:00 offset. Callers build it before their loops, so the zone lookup is
// not timed.
Moment Sample() {
  return Moment{absl::FromUnixSeconds(1793467254), *tavik::stdlib::LoadZone("Europe/Istanbul")};
}

void BM_Format(benchmark::State& state) {
  const Moment m = Sample();
  std::string out;
  for (auto _ : state) {
    // clear() normally keeps the capacity, so later passes reuse the buffer instead of allocating
    // again.
    out.clear();
    tavik::stdlib::AppendFormat(out, m, "DD MMMM YYYY HH:mm:ss");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Format);

void BM_AbslFormat(benchmark::State& state) {
  const Moment m = Sample();
  for (auto _ : state) {
    // Gives "31 October 2026 20:20:54". FormatTime returns a new string each time, so making that
    // string is part of this figure.
    std::string out = absl::FormatTime("%d %B %Y %H:%M:%S", m.at, m.zone.tz);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AbslFormat);

void BM_ParseISO(benchmark::State& state, const char* text) {
  const tavik::stdlib::TimeZone utc = tavik::stdlib::UTCZone();
  for (auto _ : state) {
    auto m = tavik::stdlib::ParseISO(text, utc);
    benchmark::DoNotOptimize(m);
  }
}
// The three cases cover different text shapes: with an offset, with a blank instead of the T and
// no offset, and a date alone.
BENCHMARK_CAPTURE(BM_ParseISO, offset, "2026-10-31T20:20:54+03:00");
BENCHMARK_CAPTURE(BM_ParseISO, blank_seconds, "2026-10-31 20:20:54");
BENCHMARK_CAPTURE(BM_ParseISO, date, "2026-10-31");

void BM_AbslParseRFC3339(benchmark::State& state) {
  for (auto _ : state) {
    absl::Time t;
    std::string err;
    // Reads the same text as the `offset` case above, so those two results can be compared
    // directly.
    bool ok = absl::ParseTime(absl::RFC3339_sec, "2026-10-31T20:20:54+03:00", &t, &err);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_AbslParseRFC3339);

// The whole script call: argument checks, ISO reading, zone lookup and the result text.
void BM_TimeFormatCall(benchmark::State& state) {
  tavik::runtime::Heap heap;
  tavik::runtime::HeapScope scope(&heap);
  const auto module = tavik::stdlib::TimeModule();
  const tavik::stdlib::testing::FakeRun run;
  const auto ctx = run.Context();
  // The arguments are pattern, moment and zone. They are created once, ahead of the loop, so
  // building these texts is not measured.
  const std::vector<tavik::runtime::Value> args = {tavik::runtime::NewStr("DD MMMM YYYY HH:mm"),
                                                   tavik::runtime::NewStr("2026-10-31T20:20:54Z"),
                                                   tavik::runtime::NewStr("UTC")};
  for (auto _ : state) {
    auto r = tavik::stdlib::testing::CallMember(*module, "format", ctx, args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TimeFormatCall);

}  // namespace

BENCHMARK_MAIN();
