#include "interp/stack.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "interp/interp.h"
#include "parser/parser.h"

namespace tavik::interp {
namespace {

// The same recursion with its variables in fixed slots, and (inside a `try`, which has no
// lowered form) on the tree.
std::string Deep(bool tree) {
  std::string source = "package t\nfunc down($n)\n";
  if (tree) source += "try\n";
  source += R"(
    if $n == 0 then
        return 0
    end if
    return down($n - 1) + 1
)";
  if (tree) source += "finally\nend try\n";
  source += "end func\n$r = down(500)\n";
  return source;
}

std::string RunDeep(const std::string& source, size_t stack_bytes) {
  auto parsed = parser::Parse("deep.tavik", source);
  std::string result;
  RunOnLargeStack(
      [&] {
        auto in = New(Options{});
        auto st = in->Run(parsed.program);
        result = st.ok() ? in->Globals().LookupLocal("r")->value.Display() : st.error().Message();
      },
      stack_bytes);
  return result;
}

// 500 nested calls are within the interpreter's limit; on a thread with a small stack the
// evaluator stops them with a script error before the native stack runs out.
TEST(StackGuard, DeepRecursionOnASmallStackIsAnErrorNotACrash) {
  for (const std::string& source : {Deep(false), Deep(true)}) {
    EXPECT_EQ(RunDeep(source, kScriptStackBytes), "500");
    const std::string small = RunDeep(source, size_t{64} << 10);
    EXPECT_NE(small.find("cagri yigini cok derin (512); sonsuz ozyineleme olabilir"),
              std::string::npos)
        << small;
  }
}

// The main thread may grow its stack for a run; other threads keep theirs.
TEST(StackGuard, OnlyTheMainThreadGrowsItsStack) {
  std::thread other([] { EXPECT_FALSE(GrowMainStack()); });
  other.join();
  ASSERT_TRUE(GrowMainStack(size_t{64} << 20));
  EXPECT_GE(StackRoom(), size_t{32} << 20);
}

}  // namespace
}  // namespace tavik::interp
