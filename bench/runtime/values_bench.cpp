// Value-level costs: operators on numbers, text concatenation, display of a large nested array
// and the HTML escaper.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/array.h"
#include "runtime/heap.h"
#include "runtime/ops.h"
#include "runtime/value.h"
#include "ssr/escape.h"

namespace tavik::runtime {
namespace {

void BM_IntegerAdd(benchmark::State& state) {
  Heap heap;
  HeapScope scope(&heap);
  Value sum = NewInt(0);
  const Value one = NewInt(1);
  for (auto _ : state) {
    sum = *EvalInfix(token::Kind::PLUS, sum, one, {});
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_IntegerAdd);

void BM_FloatMultiplyAdd(benchmark::State& state) {
  Heap heap;
  HeapScope scope(&heap);
  Value x = Value::Float(1.0);
  const Value k = Value::Float(1.0000001);
  for (auto _ : state) {
    x = *EvalInfix(token::Kind::STAR, x, k, {});
    x = *EvalInfix(token::Kind::PLUS, x, k, {});
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_FloatMultiplyAdd);

// `$s = $s + "x"` in a loop: the text buffer has one holder, so it grows in place.
void BM_TextAppendInPlace(benchmark::State& state) {
  Heap heap;
  HeapScope scope(&heap);
  for (auto _ : state) {
    Value s = NewStr("");
    for (int i = 0; i < state.range(0); ++i) s.AppendToText("x");
    benchmark::DoNotOptimize(s);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TextAppendInPlace)->Range(1000, 100000)->Complexity(benchmark::oN);

// Concatenation through the operator, which always builds a new text.
void BM_TextConcatOperator(benchmark::State& state) {
  Heap heap;
  HeapScope scope(&heap);
  const Value left = NewStr("isim: ");
  const Value right = NewInt(12345);
  for (auto _ : state) benchmark::DoNotOptimize(*EvalInfix(token::Kind::PLUS, left, right, {}));
}
BENCHMARK(BM_TextConcatOperator);

void BM_DisplayNestedArray(benchmark::State& state) {
  Heap heap;
  HeapScope scope(&heap);
  std::vector<Value> items;
  for (int i = 0; i < 10000; ++i) {
    items.push_back(NewArray({NewInt(i), NewStr("kalem"), Value::Float(i * 0.5)}));
  }
  const Value array = NewArray(std::move(items));
  for (auto _ : state) benchmark::DoNotOptimize(array.Display());
}
BENCHMARK(BM_DisplayNestedArray);

void BM_EscapeText1MB(benchmark::State& state) {
  std::string text;
  while (text.size() < (1 << 20)) text += "<p class=\"x\">Tom & Jerry's ünicode metin</p>\n";
  for (auto _ : state) benchmark::DoNotOptimize(ssr::EscapeText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeText1MB);

}  // namespace
}  // namespace tavik::runtime
