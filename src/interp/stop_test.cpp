// A busy script obeys the run's stop signal: loops and calls end the run with an error soon
// after the signal, and no `catch` keeps it going.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <stop_token>
#include <thread>

#include "interp/interp.h"
#include "parser/parser.h"
#include "runtime/test_provider.h"

namespace tavik::interp {

using runtime::Context;
using runtime::Env;
using runtime::Value;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStopped = "calisma durduruldu: durdurma istegi geldi";

std::shared_ptr<const ast::Program> Parse(const std::string& source) {
  parser::ParseResult r = parser::Parse("stop.tavik", "package t\n" + source);
  EXPECT_TRUE(r.errors.empty());
  return r.program;
}

// Waits for a run that must end; a run that ignores its stop signal can never be joined, so
// the test binary ends there.
template <class T>
T Finish(std::future<T>& f, std::string_view what) {
  if (f.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "the run of %.*s did not obey its stop signal\n",
                 static_cast<int>(what.size()), what.data());
    std::_Exit(1);
  }
  return f.get();
}

struct Busy {
  std::string_view name;
  std::string source;
};

TEST(Stop, EndsABusyRunWithAnError) {
  const Busy cases[] = {
      {"while at the top", "while true\nend while\n"},
      {"while in a function",
       "func spin()\n  $i = 0\n  while true\n    $i = $i + 1\n  end while\n"
       "end func\nspin()\n"},
      {"nested for over an array",
       "$a = [1, 2, 3]\nwhile true\n  for $x in $a\n  end for\nend while\n"},
      {"for over a text", "while true\n  for $c in \"abc\"\n  end for\nend while\n"},
      {"recursion without loops",
       "func fib($n)\n  if $n < 2 then\n    return $n\n  end if\n"
       "  return fib($n - 1) + fib($n - 2)\nend func\n$r = fib(60)\n"},
      {"method calls",
       "dynamic class C\n  func f()\n    return self.f()\n  end func\nend class\n"
       "func g($c)\n  $c.f()\nend func\nwhile true\n  try\n    g(new C())\n"
       "  catch $e\n  end try\nend while\n"},
      {"counting loop that sums items",
       "$a = [[3]]\n$s = 0\n$j = 0\n$n = 9223372036854775807\n$k = 0\nwhile $k < $n\n"
       "  $s = $s + $a[$j][$j] * $k\n  $k = $k + 1\nend while\n"},
      {"counting loop in a function",
       "func spin($a, $j)\n  $s = 0\n  $k = 0\n  while $k < 9223372036854775807\n"
       "    $s = $s + $a[$j] * $k\n    $k = $k + 1\n  end while\nend func\nspin([1], 0)\n"},
      {"catch around the loop",
       "func spin()\n  while true\n  end while\nend func\n"
       "while true\n  try\n    spin()\n  catch $e\n  end try\nend while\n"},
  };
  for (const Busy& c : cases) {
    auto program = Parse(c.source);
    ASSERT_TRUE(program) << c.name;
    std::stop_source stop;
    runtime::testing::TestProvider provider;
    Options o;
    o.provider = &provider;
    o.done = stop.get_token();
    std::shared_ptr<Interp> in = New(std::move(o));
    auto run = std::async(std::launch::async, [&] { return in->Run(program); });
    EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout) << c.name;
    stop.request_stop();
    const base::Status st = Finish(run, c.name);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().Message().find(kStopped), std::string::npos)
        << c.name << ": " << st.error().Message();
  }
}

TEST(Stop, ATurnThatCopiesALargeValueLooksAtTheSignalAtOnce) {
  // Each turn copies 2 MiB: a count of turns alone would let a thousand of them go by.
  auto program = Parse(
      "use out\n$b = \"x\".repeat(2097152)\n$i = 0\nwhile true\n  $c = $b + \"y\"\n"
      "  $i = $i + 1\n  out.line($i)\nend while\n");
  std::stop_source stop;
  stop.request_stop();
  runtime::testing::TestProvider provider;
  std::ostringstream out;
  Options o;
  o.out = &out;
  o.provider = &provider;
  o.done = stop.get_token();
  std::shared_ptr<Interp> in = New(std::move(o));
  const base::Status st = in->Run(program);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find(kStopped), std::string::npos) << st.error().Message();
  const std::string text = out.str();
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 1) << text.size();
}

// An interpreter for `program` whose run ends when `run_stop` is requested; its loader gives
// `program` again for re-runs.
std::shared_ptr<Interp> StoppableRun(std::shared_ptr<const ast::Program> program,
                                     runtime::testing::TestProvider& provider,
                                     const std::stop_source& run_stop) {
  Options o;
  o.provider = &provider;
  o.file = "stop.tavik";
  o.done = run_stop.get_token();
  o.loader = [program](const std::string&) -> base::Result<std::shared_ptr<const ast::Program>> {
    return program;
  };
  return New(std::move(o));
}

TEST(Stop, ARerunEndsWithTheStopOfItsCaller) {
  // The first run ends at once; the re-run (the render pass) loops until it is stopped.
  auto program = Parse("use probe\nif probe.rendering then\n  while true\n  end while\nend if\n");
  runtime::testing::TestProvider provider;
  std::stop_source run_stop;
  std::shared_ptr<Interp> in = StoppableRun(program, provider, run_stop);
  ASSERT_TRUE(in->Run(program).ok());
  // Stopped through the request's own signal, and through the run's.
  for (const bool by_request : {true, false}) {
    std::stop_source request_stop;
    auto rerun = std::async(std::launch::async, [&] {
      return in->Root().RerunWith(Value(), nullptr, request_stop.get_token());
    });
    EXPECT_EQ(rerun.wait_for(50ms), std::future_status::timeout);
    (by_request ? request_stop : run_stop).request_stop();
    const base::Status st = Finish(rerun, by_request ? "request stop" : "run stop");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Message().find(kStopped), std::string::npos) << st.error().Message();
  }
}

// A thread keeps the signal it joined for a re-run and uses it for the next re-runs with the
// same two signals: those re-runs still end with either one.
TEST(Stop, ReRunsThatShareTheirJoinedSignalStillObeyBoth) {
  auto program = Parse("$x = 1\n");
  runtime::testing::TestProvider provider;
  std::stop_source run_stop;
  std::shared_ptr<Interp> in = StoppableRun(program, provider, run_stop);
  ASSERT_TRUE(in->Run(program).ok());
  const auto quick = [](Env&, const Context&) { return base::Status(); };
  // Spins until the re-run's signal is requested (20 s at most); says whether it was.
  const auto spin = [](Env&, const Context& root) -> base::Status {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!root.Done().stop_requested()) {
      if (std::chrono::steady_clock::now() > end) return base::Error("never stopped");
    }
    return base::Status();
  };
  for (const bool by_request : {true, false}) {
    std::stop_source earlier, request;
    std::promise<base::Status> spun;
    std::atomic<bool> spinning = false;
    // All on one thread, as a server's lane runs its requests: a few with one caller's signal
    // (joined once, kept), then a few with another's (a new join), the last of which spins.
    std::thread lane([&] {
      for (const std::stop_source* caller : {&earlier, &earlier, &request, &request}) {
        EXPECT_TRUE(in->Root().RerunWith(Value(), quick, caller->get_token()).ok());
      }
      spinning = true;
      spun.set_value(in->Root().RerunWith(Value(), spin, request.get_token()));
    });
    while (!spinning.load()) std::this_thread::sleep_for(1ms);
    (by_request ? request : run_stop).request_stop();
    auto result = spun.get_future();
    const base::Status st = Finish(result, by_request ? "request stop" : "run stop");
    lane.join();
    EXPECT_TRUE(st.ok()) << st.error().Message();
  }
}

}  // namespace
}  // namespace tavik::interp
