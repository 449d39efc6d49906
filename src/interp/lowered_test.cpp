#include "interp/lowered.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interp/analysis.h"
#include "interp/interp.h"
#include "parser/parser.h"
#include "runtime/fast_paths.h"

namespace tavik::interp {

using runtime::SetFastPathsForTesting;

namespace {

constexpr char kProgram[] = R"(package t
$total = 0
func fib($n)
    if $n < 2 then
        return $n
    end if
    return fib($n - 1) + fib($n - 2)
end func
func labels($items as array, $prefix = "#")
    $out = ""
    for $i, $v in $items
        $out = $out + $prefix + $i + "=" + $v + " "
    end for
    return $out
end func
$i = 0
while $i < 50
    $total = $total + fib(10)
    $i = $i + 1
end while
$r = labels(["a", "b"]) + $total
)";

std::string RunOnce(const std::shared_ptr<const ast::Program>& program) {
  auto in = New(Options{});
  auto st = in->Run(program);
  if (!st.ok()) return st.error().Message();
  return in->Globals().LookupLocal("r")->value.Display();
}

// Runs `source` once for `want`, checks that the plain tree agrees, then runs the one parsed
// program ten times on each of four threads: the lowered forms and the positions their nodes
// remember belong to the program, shared by every run.
void ExpectSameOnManyThreads(const char* source, const std::string& want) {
  auto parsed = parser::Parse("t.tavik", source);
  ASSERT_TRUE(parsed.errors.empty());
  ASSERT_EQ(RunOnce(parsed.program), want);
  SetFastPathsForTesting(false);
  auto tree = parser::Parse("t.tavik", source);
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

TEST(Lowered, OneProgramRunsOnManyThreadsAtOnce) {
  ExpectSameOnManyThreads(kProgram, "#0=a #1=b 2750");
}

// Fields of self: each field node keeps the position it found its field at, while the
// instances of the runs lay their fields out differently (`last` stands third in one, fourth
// in the other, read by a sum's term in place).
constexpr char kFieldsProgram[] = R"(package t
dynamic class Acc
    $n as int64 = 0
    $text = ""
    $zero as int64 = 0
    func add($k, $tag)
        self.last = $k
        self.n = self.n + $k + self.last * self.zero
        self.text = self.text + $tag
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

TEST(Lowered, FieldsOfSelfOnManyThreadsAtOnce) {
  ExpectSameOnManyThreads(kFieldsProgram, "1373500 19900 200 200 200");
}

// Member reads of objects: each read node keeps the position it found its key at, while the
// runs on other threads give it objects whose keys stand elsewhere.
constexpr char kRowsProgram[] = R"(package t
func topics($rows)
    $out = ""
    for $row in $rows
        $out = $out + $row.topic + $row.id
    end for
    return $out
end func
$rows = [{id: 1, topic: "a"}, {topic: "b", id: 2}, {x: 0, id: 3, topic: "c"}]
$i = 0
$r = ""
while $i < 100
    $r = topics($rows)
    $rows = [$rows[2], $rows[0], $rows[1]]
    $i = $i + 1
end while
)";

TEST(Lowered, MembersOfRowsOnManyThreadsAtOnce) {
  ExpectSameOnManyThreads(kRowsProgram, "a1b2c3");
}

// What gets a lowered form: functions and loops whose every construct has one and whose
// scopes nothing can capture; not a function whose declaration would shadow a variable of its
// own frame.
TEST(Lowered, OnlyWhatCanRunWithoutTheTree) {
  auto parsed = parser::Parse("t.tavik", R"(package t
func plain($a)
    return $a
end func
func closure($a)
    return func() return $a end func
end func
func shadows($a)
    $b as int8 = $a
    if $a then
        $b as string = "inner"
    end if
    return $b
end func
while false
    $x = 1
end while
)");
  ASSERT_TRUE(parsed.errors.empty());
  auto info = InfoOf(parsed.program);
  std::vector<const ast::Statement*> s;
  for (const ast::Statement* st : parsed.program->statements) {
    if (st->kind != ast::StmtKind::Package) s.push_back(st);
  }
  ASSERT_EQ(s.size(), 4u);
  auto decl = [&](size_t i) { return static_cast<const ast::FuncDecl*>(s[i]); };
  EXPECT_NE(info->Lowered(decl(0)), nullptr);
  EXPECT_EQ(info->Lowered(decl(1)), nullptr);
  EXPECT_EQ(info->Lowered(decl(2)), nullptr);
  EXPECT_NE(info->LoweredLoop(s[3]), nullptr);
}

// A call with no slots made while the slot stack is still empty, whose callee then takes the
// stack's first chunk: once both end, the next call must find an empty stack again, not a
// null top over a kept chunk.
TEST(Lowered, CallsAfterTheFirstChunkWasTakenInsideASlotlessCall) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"(func g($x)
    return $x
end func
func f()
    return g(1)
end func
$r = "" + f() + g(2) + f())", "121"},
      {"method", R"(dynamic class Greeter
    $name as string
    func __construct($name)
        self.name = $name
    end func
    func hello($who)
        return self.name + " " + $who
    end func
end class
func make()
    return new Greeter("hi")
end func
$g = make()
$r = $g.hello("a") + "," + $g.hello("b"))", "hi a,hi b"},
      // a library's callbacks enter from an empty stack, then calls nest below and after them
      {"callback", R"(func g($x)
    return $x
end func
$a = [3, 1, 2].sort(func($x, $y)
    return g($x) < g($y)
end func)
$r = "" + $a[0] + $a[1] + $a[2] + g(4) + [5].map(func($v)
    return g($v) + g($v)
end func)[0])", "123410"},
  };
  for (const Case& c : cases) {
    auto parsed = parser::Parse("t.tavik", std::string("package t\n") + c.body + "\n");
    ASSERT_TRUE(parsed.errors.empty()) << c.name;
    EXPECT_EQ(RunOnce(parsed.program), c.want) << c.name;
  }
}

// The facts of a program are its own: programs parsed one after another, each freed before the
// next (which then often takes its address), and a program asked for again with the fast paths
// off, each get facts of their own size and kind.
TEST(ProgramInfo, EachProgramGetsItsOwnFacts) {
  for (int i = 0; i < 16; ++i) {
    std::string source = "package t\n";
    for (int j = 0; j <= i; ++j) source += "$x = " + std::to_string(j) + " + 1\n";
    auto parsed = parser::Parse("t.tavik", source);
    ASSERT_TRUE(parsed.errors.empty());
    // Held through a count of its own, as the loader hands each thread its trees: only that
    // count's block outlives the program.
    const size_t nodes = parsed.program->node_count;
    const ast::Program* tree = parsed.program.get();
    std::shared_ptr<const ast::Program> program(
        std::make_shared<std::shared_ptr<const ast::Program>>(std::move(parsed.program)), tree);
    auto info = InfoOf(program);
    EXPECT_EQ(info->flags.size(), nodes) << i;
    EXPECT_EQ(InfoOf(program), info);
  }
  auto parsed = parser::Parse("t.tavik", "package t\n$x = 1\n");
  EXPECT_TRUE(InfoOf(parsed.program)->fast);
  SetFastPathsForTesting(false);
  const bool plain_fast = InfoOf(parsed.program)->fast;
  SetFastPathsForTesting(true);
  EXPECT_FALSE(plain_fast);
  EXPECT_TRUE(InfoOf(parsed.program)->fast);
}

}  // namespace
}  // namespace tavik::interp
