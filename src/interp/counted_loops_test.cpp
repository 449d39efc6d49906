// Counting loops (`while $k < $n` whose body adds to a variable and then steps $k) print the
// same with the interpreter's fast paths as on the plain tree, over random scripts: items of
// every integer kind and some that are not integers, rows too short, counters that widen or wrap,
// limits and counters of other kinds, and bodies that break, continue or write the counter.
// Each loop runs in a function and at the top level, inside a `try` that prints any error with
// its line, and what it leaves is printed with its kind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "interp/script_runner.h"
#include "parser/parser.h"
#include "runtime/test_provider.h"

namespace tavik::interp {
namespace {

namespace fs = std::filesystem;
using testing::Pick;

constexpr const char* kInts[] = {
    "0",   "1",     "-1",    "2",          "7",          "-128",       "127",
    "128", "-129",  "300",   "32767",      "32768",      "-40000",     "2147483647",
    "2147483648",   "4611686018427387904", "9223372036854775807",      "-9223372036854775807",
    "(5 as int64)", "(200 as uint8)",      "(-3 as int16)",            "(70000 as uint32)",
};
constexpr const char* kOthers[] = {"2.5", "\"x\"", "null", "[1]", "true"};

std::string Item(std::mt19937& rng) {
  return rng() % 25 == 0 ? Pick(rng, kOthers) : Pick(rng, kInts);
}

std::string List(std::mt19937& rng, int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + Item(rng);
  return s + "]";
}

// An operand of the summed product; `$s` reads the sum's own variable.
constexpr const char* kLeaves[] = {"$ai[$k]", "$b[$k][$j]", "$b[$j][$k]", "$k",  "$x",
                                   "$ai[$j]", "$b[$k][$k]", "3",          "$ai[$k]", "$b[$k][$j]"};
constexpr const char* kOps[] = {"+", "-", "*", "*"};

struct Shape {
  std::string start, test, step;
  int len;      // items of $ai, rows of $b
  int row = 0;  // items of a row, when not `len`
  bool exact = false;  // the test is `!=`: a counter stepped twice would pass the limit
};

// The counter's start, the loop's test and its step, in a range that reads inside the lists
// (or one past either end now and then).
Shape MakeShape(std::mt19937& rng) {
  Shape sh;
  sh.len = 3 + static_cast<int>(rng() % 5);
  const std::string len = std::to_string(sh.len);
  const std::string last = std::to_string(sh.len - 1);
  const bool off = rng() % 6 == 0;  // one turn past the lists' end
  switch (rng() % 7) {
    case 0:
    case 1: {
      constexpr const char* kStarts[] = {"0", "0", "1", "(0 as int64)", "(0 as uint8)",
                                         "(1 as int16)", "-1"};
      sh.start = Pick(rng, kStarts);
      const std::string limit = off ? std::to_string(sh.len + 1) : len;
      sh.test = rng() % 2 ? "$k < $n" : "$k < " + limit;
      if (rng() % 4 == 0) sh.test = "$k <= " + (off ? len : last);
      sh.step = rng() % 4 == 0 ? "$k = $k + 2" : "$k = $k + 1";
      break;
    }
    case 2:
      sh.start = off ? len : last;
      sh.test = rng() % 2 ? "$k >= 0" : "$k > -1";
      sh.step = rng() % 3 == 0 ? "$k = $k - 2" : "$k = $k - 1";
      break;
    case 3:
      sh.exact = true;
      sh.start = "0";
      sh.test = "$k != $n";
      sh.step = "$k = $k + 1";
      break;
    case 4:  // a counter that widens from int8 to int16 on the way; the lists are long
      sh.len = 140;
      sh.row = 4;
      sh.start = "120";
      sh.test = "$k < 136";
      sh.step = "$k = $k + 1";
      break;
    case 5:  // a counter that wraps around past the largest integer
      sh.exact = true;
      sh.start = "9223372036854775805";
      sh.test = "$k != -9223372036854775806";
      sh.step = "$k = $k + 1";
      break;
    default:  // a limit of another kind
      sh.start = "0";
      sh.test = rng() % 2 ? "$k < (" + len + " as uint8)" : "$k < $n";
      sh.step = rng() % 2 ? "$k = $k + 1" : "$k = $k + 3";
  }
  return sh;
}

// The loop's body: the sum, then the step; now and then a statement that breaks, continues or
// writes the counter, or a sum that is not a counting loop's.
std::string Body(std::mt19937& rng, const Shape& sh, const std::string& pad) {
  std::string sum = "$s = $s + " + Pick(rng, kLeaves) + " " + Pick(rng, kOps) + " " +
                    Pick(rng, kLeaves);
  switch (rng() % 12) {
    case 0:
      sum = "$s = $s + $s * " + Pick(rng, kLeaves);
      break;
    case 1:
      sum = "$s = $s - " + Pick(rng, kLeaves) + " * " + Pick(rng, kLeaves);
      break;
    case 2:
    case 3:
      sum = "$s = $s + " + Pick(rng, kLeaves);
      break;
    case 4:
      sum = "$s = $s - " + Pick(rng, kLeaves);
      break;
    case 5:
      sum = "$s = $s + $s";
      break;
    default:
      break;
  }
  std::string body = pad + sum + "\n";
  switch (rng() % 8) {
    case 2:
      if (!sh.exact) body += pad + sh.step + "\n";  // the counter written twice a turn
      break;
    case 0:
      body = pad + "if $k == $j then\n" + pad + "    break\n" + pad + "end if\n" + body;
      break;
    case 1:
      body += pad + "if $k == $j then\n" + pad + "    " + sh.step + "\n" + pad +
              "    continue\n" + pad + "end if\n";
      break;
    default:
      break;
  }
  return body + pad + sh.step + "\n";
}

std::string Case(std::mt19937& rng, int c) {
  const Shape sh = MakeShape(rng);
  std::string setup;
  setup += "$ai = " + List(rng, rng() % 5 == 0 ? sh.len - 1 : sh.len) + "\n";
  setup += "$b = [";
  for (int i = 0; i < sh.len; ++i) {
    setup += i ? ", " : "";
    const int r = static_cast<int>(rng() % 20);
    const int row = sh.row ? sh.row : sh.len;
    setup += r == 0 ? Item(rng) : List(rng, r == 1 ? row - 1 : row);
  }
  setup += "]\n";
  constexpr const char* kSums[] = {"0", "0", "0", "(0 as int64)", "(5 as uint16)", "-128",
                                   "2.5", "\"t\""};
  setup += "$j = " + std::to_string(rng() % static_cast<unsigned>(sh.row ? sh.row : sh.len)) + "\n";
  setup += "$x = " + Pick(rng, kInts) + "\n";
  setup += "$n = " + std::to_string(sh.len) + "\n";
  setup += "$s = " + Pick(rng, kSums) + "\n";
  setup += "$k = " + sh.start + "\n";

  const auto loop = [&](const std::string& pad, std::mt19937 r) {
    std::string s;
    for (size_t at = 0; at < setup.size();) {  // the set-up, indented
      const size_t nl = setup.find('\n', at);
      s += pad + setup.substr(at, nl - at + 1);
      at = nl + 1;
    }
    s += pad + "try\n" + pad + "    while " + sh.test + "\n" + Body(r, sh, pad + "        ") +
         pad + "    end while\n";
    s += pad + "catch ($e)\n" + pad + "    out(\"caught \" + $e.message + \" line \" + $e.line)\n" +
         pad + "end try\n";
    s += pad + "out($s, $k, kind($s), kind($k))\n";
    return s;
  };
  const std::mt19937 body_rng(static_cast<unsigned>(rng()));
  std::string s = "func case" + std::to_string(c) + "()\n" + loop("    ", body_rng) +
                  "end func\ncase" + std::to_string(c) + "()\n";
  return s + loop("", body_rng);  // the same loop where the program's variables live
}

std::string Script(std::mt19937& rng) {
  std::string s = "package counted\nuse out\n\n";
  // An integer's kind, as a comparison with a text names it in its message.
  s += "func kind($v)\n    try\n        $t = $v < \"\"\n    catch ($e)\n        return $e.message\n"
       "    end try\n    return \"?\"\nend func\n\n";
  for (int c = 0; c < 6; ++c) s += Case(rng, c);
  return s;
}

std::string RunWith(bool fast, const fs::path& file) {
  runtime::testing::TestProvider provider;
  return testing::RunScriptFileWithFastPaths(fast, file, &provider);
}

TEST(CountedLoops, FastPathsPrintWhatThePlainTreePrints) {
  testing::RandomScriptsPrintTheSameOnBothPaths("counted_loops", Script, RunWith);
}

// A long counting loop of a function of the run, and a call from another thread that grows the
// list the loop reads (its items move) and then puts null where the loop reads. The loop lets the
// other call run at its stop checks, and each turn after one reads the list where it is now: it
// meets the null, which is an error, instead of the items' old place.
constexpr char kMoved[] = R"(package t
$shared = []
$i = 0
while $i < 3000
    $shared.add(1)
    $i = $i + 1
end while
func total($a, $j, $n)
    $s = 0
    $k = 0
    while $k < $n
        $s = $s + $a[$j] * $k
        $k = $k + 1
    end while
    return $s
end func
$sum = func() return total($shared, 2000, 400000000) end func
$grow = func()
    $i = 0
    while $i < 20000
        $shared.add(1)
        $i = $i + 1
    end while
    $shared[2000] = null
end func
)";

TEST(CountedLoops, ATurnAfterOtherCodeOfTheRunRanReadsWhatThatCodeChanged) {
  using namespace std::chrono_literals;
  auto parsed = parser::Parse("t.tavik", kMoved);
  ASSERT_TRUE(parsed.errors.empty());
  runtime::testing::TestProvider provider;
  Options o;
  o.provider = &provider;
  std::shared_ptr<Interp> in = New(std::move(o));
  ASSERT_TRUE(in->Run(parsed.program).ok());
  const runtime::Value sum = in->Globals().LookupLocal("sum")->value;
  const runtime::Value grow = in->Globals().LookupLocal("grow")->value;
  auto summed = std::async(std::launch::async, [&] { return in->Root().Call(sum, {}); });
  std::this_thread::sleep_for(50ms);  // the loop runs (or the list grows first: the same)
  ASSERT_TRUE(in->Root().Call(grow, {}).ok());
  const auto result = summed.get();
  ASSERT_FALSE(result.ok()) << "the loop read the items where they were";
  EXPECT_NE(result.error().Message().find("'*' operatoru null"), std::string::npos)
      << result.error().Message();
}

}  // namespace
}  // namespace tavik::interp
