#include "interp/stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// The main thread's stack read from /proc/self/maps is what the C library's own reading gives,
// under stack limits of every kind: small, large, not a whole number of pages, and none.
TEST(StackGuard, TheMainThreadsStackIsReadAsTheCLibraryReadsIt) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  std::mt19937_64 rng(7);
  std::vector<rlim_t> limits = {saved.rlim_cur, rlim_t{8} << 20, rlim_t{256} << 20, RLIM_INFINITY};
  for (int i = 0; i < 20; ++i) limits.push_back((rlim_t{1} << 20) + rng() % (rlim_t{1} << 30));
  for (rlim_t limit : limits) {
    rlimit rl = saved;
    rl.rlim_cur = saved.rlim_max == RLIM_INFINITY ? limit : std::min(limit, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &rl), 0);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* addr = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    uintptr_t low = 0;
    size_t room = 0;
    ASSERT_TRUE(internal::MainThreadStack(low, room)) << limit;
    EXPECT_EQ(low, reinterpret_cast<uintptr_t>(addr)) << limit;
    EXPECT_EQ(room, size) << limit;
  }
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
}

}  // namespace
}  // namespace tavik::interp
