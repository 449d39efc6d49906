// Whole-program costs of the interpreter: recursion, loops, appends, method calls, and making
// and dropping an interpreter for a mid-sized script (what every request pays).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "interp/interp.h"
#include "interp/stack.h"
#include "parser/parser.h"
#include "runtime/test_provider.h"

namespace tavik::interp {
namespace {

// Prints the first parse error and aborts, so a broken script is never timed. Callers parse before
// RunProgram enters its loop, which keeps parsing out of the measured time.
std::shared_ptr<const ast::Program> Parse(const std::string& src) {
  parser::ParseResult r = parser::Parse("bench.tavik", src);
  if (!r.errors.empty()) {
    std::fprintf(stderr, "%s\n", r.errors[0].Message().c_str());
    std::abort();
  }
  return r.program;
}

// Runs `program` in a fresh interpreter on a large stack, `state.iterations()` times.
void RunProgram(benchmark::State& state, const std::shared_ptr<const ast::Program>& program) {
  // Declared outside the loop because the options hold a plain pointer to it: it must outlive the
  // interpreters made below.
  runtime::testing::TestProvider provider;
  RunOnLargeStack([&] {
    // One timed pass covers making the interpreter, running the program, the cleanups, and
    // dropping `in` at the end of the body.
    for (auto _ : state) {
      Options o;
      o.provider = &provider;
      std::shared_ptr<Interp> in = New(std::move(o));
      // SkipWithError does not leave the loop by itself, hence the return, which ends the lambda.
      if (auto st = in->Run(program); !st.ok()) {
        state.SkipWithError(st.error().Message().c_str());
        return;
      }
      in->RunCleanups();
    }
  });
}

// Arguments below 2 return at once, so fib(30) makes 2 * fib(31) - 1 = 2,692,537 calls to reach
// 832,040.
constexpr char kFib[] = R"(package b
func fib($n)
    if $n < 2 then
        return $n
    end if
    return fib($n - 1) + fib($n - 2)
end func
$r = fib(30)
)";

void BM_Fib30(benchmark::State& state) { RunProgram(state, Parse(kFib)); }
BENCHMARK(BM_Fib30)->Unit(benchmark::kMillisecond);

// Each pass does one comparison and two additions. The sum ends at 499,999,500,000, well past the
// 32-bit range.
constexpr char kLoop[] = R"(package b
$sum = 0
$i = 0
while $i < 1000000
    $sum = $sum + $i
    $i = $i + 1
end while
)";

void BM_Loop1MAdditions(benchmark::State& state) { RunProgram(state, Parse(kLoop)); }
BENCHMARK(BM_Loop1MAdditions)->Unit(benchmark::kMillisecond);

constexpr char kArrayAppends[] = R"(package b
$a = []
$i = 0
while $i < 100000
    $a.add($i)
    $i = $i + 1
end while
)";

void BM_ArrayAppends100K(benchmark::State& state) { RunProgram(state, Parse(kArrayAppends)); }
BENCHMARK(BM_ArrayAppends100K)->Unit(benchmark::kMillisecond);

// Copying the whole text at each append would move about 5 billion bytes in total (0 + 1 + ... +
// 99,999), so this script shows whether appends avoid that copy.
constexpr char kTextAppends[] = R"(package b
$s = ""
$i = 0
while $i < 100000
    $s = $s + "x"
    $i = $i + 1
end while
)";

void BM_TextAppends100K(benchmark::State& state) { RunProgram(state, Parse(kTextAppends)); }
BENCHMARK(BM_TextAppends100K)->Unit(benchmark::kMillisecond);

constexpr char kMethods[] = R"(package b
dynamic class Counter
    $n as int64 = 0
    func add($k)
        self.n = self.n + $k
        return self
    end func
end class
$c = new Counter()
$i = 0
while $i < 100000
    $c.add(1)
    $i = $i + 1
end while
)";

void BM_MethodCalls100K(benchmark::State& state) { RunProgram(state, Parse(kMethods)); }
BENCHMARK(BM_MethodCalls100K)->Unit(benchmark::kMillisecond);

// About 200 lines: functions, classes, closures, loops and nested data, run once.
std::string MidSizedScript() {
  // The pieces add up to 190 lines: 1 + 20 * 4 + 8 * 7 + 20 * 2 + 8 + 5.
  std::ostringstream s;
  s << "package b\n";
  for (int i = 0; i < 20; ++i) {
    s << "func helper" << i << "($a, $b = 2)\n"
      << "    $t = [$a, $b, {k: $a}]\n"
      << "    return $t[0] + $b\n"
      << "end func\n";
  }
  for (int i = 0; i < 8; ++i) {
    s << "dynamic class Model" << i << "\n"
      << "    $id as int64 = " << i << "\n"
      << "    $name as string = \"m" << i << "\"\n"
      << "    func label()\n"
      << "        return self.name + \"#\" + self.id\n"
      << "    end func\n"
      << "end class\n";
  }
  // For i = 3 this stores helper3(3) = 3 + 2 = 5 in $v3, then makes a closure that reads $v3 but
  // is not called.
  for (int i = 0; i < 20; ++i) {
    s << "$v" << i << " = helper" << i << "(" << i << ")\n"
      << "$f" << i << " = func($x) return $x + $v" << i << " end func\n";
  }
  for (int i = 0; i < 8; ++i) s << "$m" << i << " = new Model" << i << "()\n";
  s << "$list = []\n$total = 0\nfor $i, $x in [1, 2, 3, 4, 5]\n    $total = $total + $x\nend for\n";
  return s.str();
}

void BM_FreshInterpreter200Lines(benchmark::State& state) {
  RunProgram(state, Parse(MidSizedScript()));
}
BENCHMARK(BM_FreshInterpreter200Lines)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavik::interp
