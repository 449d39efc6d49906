// Fields of self in lowered methods, with one program run on many threads at once: each field
// node keeps the position it found its field at, shared by every run, while the instances of
// the runs lay their fields out differently.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "parser/parser.h"
#include "runtime/fast_paths.h"
#include "runtime/interp.h"

namespace tavik::runtime {
namespace {

constexpr char kProgram[] = R"(package t
dynamic class Acc
    $n as int64 = 0
    $text = ""
    func add($k, $tag)
        self.n = self.n + $k
        self.text = self.text + $tag
        self.last = $k
        return self.n + self.last
    end func
end class
$a = new Acc()
$b = new Acc()
$b.extra = 1
$b.last = 0
$i = 0
$sum = 0
while $i < 200
    $sum = $sum + $a.add($i, "a") + $b.add(1, "b")
    $i = $i + 1
end while
$r = "" + $sum + " " + $a.n + " " + $b.n + " " + $a.text.length + " " + $b.text.length
)";

std::string RunOnce(const std::shared_ptr<const ast::Program>& program) {
  auto in = New(Options{});
  auto st = in->Run(program);
  if (!st.ok()) return st.error().Message();
  return in->Globals().LookupLocal("r")->value.Display();
}

TEST(Fields, OneProgramRunsOnManyThreadsAtOnce) {
  auto parsed = parser::Parse("t.tavik", kProgram);
  ASSERT_TRUE(parsed.errors.empty());
  const std::string want = RunOnce(parsed.program);
  ASSERT_EQ(want, "1373500 19900 200 200 200");
  SetFastPathsForTesting(false);  // the plain tree agrees
  auto tree = parser::Parse("t.tavik", kProgram);
  EXPECT_EQ(RunOnce(tree.program), want);
  SetFastPathsForTesting(true);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        got[t] = RunOnce(parsed.program);
        if (got[t] != want) return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tavik::runtime
