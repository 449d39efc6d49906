// Encode and decode of a 10 KB and a 1 MB JSON document. With --dump-docs=DIR the documents are
// written there instead (compare.sh times python3's json module on the same files).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "runtime/heap.h"
#include "stdlib/json.h"

namespace {

using tavik::runtime::Value;

// One record of a typical API answer: texts (one non-ASCII, one needing escapes), integers,
// floats, booleans, null, a nested object and a small array.
void AppendRecord(std::string& out, int i) {
  // The record depends on `i` alone, so documents are the same in every run. For i = 2 the score
  // is 3.000000, active is true and the zip is 35102; the zip's last three digits stay within 100
  // to 999.
  out += "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(i) +
         " \xc3\xa7\xc4\x9f\",\"email\":\"u" + std::to_string(i) +
         "@example.com\",\"score\":" + std::to_string(i * 1.25 + 0.5) +
         ",\"active\":" + (i % 3 ? "true" : "false") +
         ",\"manager\":null,\"bio\":\"line one\\nline \\\"two\\\" <b>&amp;</b>\"," +
         "\"tags\":[\"a\",\"bb\",\"ccc\"," + std::to_string(i % 97) + "]," +
         "\"address\":{\"city\":\"Izmir\",\"zip\":\"35" + std::to_string(100 + i % 900) +
         "\",\"geo\":[38.42," + std::to_string(27.14 + i * 1e-4) + "]}}";
}

// The size is checked before each record, so the result overshoots the target by up to one record
// and the closing brackets. The comma goes in front of every record but the first, and "count"
// stays 0 however many items follow.
std::string Document(size_t target_bytes) {
  std::string out = "{\"count\":0,\"items\":[";
  for (int i = 0; out.size() < target_bytes; ++i) {
    if (i > 0) out.push_back(',');
    AppendRecord(out, i);
  }
  out += "]}";
  return out;
}

// Built on first use and then kept, so the benchmarks and DumpDocs work on identical text.
const std::string& Doc10K() {
  static const std::string doc = Document(10 * 1024);
  return doc;
}
const std::string& Doc1M() {
  static const std::string doc = Document(1024 * 1024);
  return doc;
}

void Decode(benchmark::State& state, const std::string& doc) {
  tavik::runtime::Heap heap;
  tavik::runtime::HeapScope scope(&heap);
  for (auto _ : state) {
    auto v = tavik::stdlib::DecodeJSON(doc);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The value is decoded once, before the loop, so its cost is not measured. Throughput is based on
// the source text's size rather than the output's, which gives encoding and decoding the same
// basis.
void Encode(benchmark::State& state, const std::string& doc) {
  tavik::runtime::Heap heap;
  tavik::runtime::HeapScope scope(&heap);
  const Value v = tavik::stdlib::DecodeJSON(doc).value();
  for (auto _ : state) {
    // A new string for each pass makes growing the output buffer part of the cost.
    std::string out;
    if (!tavik::stdlib::EncodeJSON({}, out, v)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Decode10K(benchmark::State& s) { Decode(s, Doc10K()); }
void BM_Decode1M(benchmark::State& s) { Decode(s, Doc1M()); }
void BM_Encode10K(benchmark::State& s) { Encode(s, Doc10K()); }
void BM_Encode1M(benchmark::State& s) { Encode(s, Doc1M()); }
BENCHMARK(BM_Decode10K);
BENCHMARK(BM_Decode1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode10K);
BENCHMARK(BM_Encode1M)->Unit(benchmark::kMicrosecond);

// The directory must already exist, since ofstream creates files but not directories. Each stream
// is a temporary that is flushed and closed at the end of its statement.
bool DumpDocs(std::string_view dir) {
  std::ofstream(std::string(dir) + "/doc10k.json", std::ios::binary) << Doc10K();
  std::ofstream(std::string(dir) + "/doc1m.json", std::ios::binary) << Doc1M();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kDump = "--dump-docs=";
  // Handled before the benchmark library sees the arguments, because it would report this flag as
  // unrecognized. The flag works only as the sole argument: "--dump-docs=out" gives the directory
  // "out".
  if (argc == 2 && std::string_view(argv[1]).starts_with(kDump)) {
    return DumpDocs(std::string_view(argv[1]).substr(kDump.size())) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
