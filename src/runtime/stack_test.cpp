#include "runtime/stack.h"

#include <gtest/gtest.h>

#include "parser/parser.h"
#include "runtime/interp.h"

namespace tavik::runtime {
namespace {

// The same recursion with its variables in fixed slots, and (a typed parameter) on the tree.
constexpr char kDeep[] = R"(package t
func down($n)
    if $n == 0 then
        return 0
    end if
    return down($n - 1) + 1
end func
$r = down(500)
)";
constexpr char kDeepTree[] = R"(package t
func down($n as int64)
    if $n == 0 then
        return 0
    end if
    return down($n - 1) + 1
end func
$r = down(500)
)";

std::string RunDeep(const char* source, size_t stack_bytes) {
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
  for (const char* source : {kDeep, kDeepTree}) {
    EXPECT_EQ(RunDeep(source, kScriptStackBytes), "500");
    const std::string small = RunDeep(source, size_t{64} << 10);
    EXPECT_NE(small.find("cagri yigini cok derin (512); sonsuz ozyineleme olabilir"),
              std::string::npos)
        << small;
  }
}

}  // namespace
}  // namespace tavik::runtime
