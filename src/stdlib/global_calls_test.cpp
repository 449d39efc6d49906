// Library globals named by scripts (`raw`) behave the same whether a run borrows them from the
// library's table (fast paths on) or copies them (off), over random scripts: calls in loops and
// in functions, the global read as a value and compared, wrong arguments, and functions and
// classes of the same name defined halfway, which every later use must see.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "interp/script_runner.h"
#include "stdlib/registry.h"

namespace tavik::stdlib {
namespace {

namespace fs = std::filesystem;

using interp::testing::Pick;

constexpr const char* kArgs[] = {"\"<b>\"", "\"a & b\"", "$i", "null", "[1]", "\"\"", "$f(\"x\")"};

std::string RawCall(std::mt19937& rng) {
  constexpr const char* kCallees[] = {"raw", "raw", "raw", "$f", "nope"};
  std::string s = Pick(rng, kCallees) + "(";
  const int n = static_cast<int>(rng() % 4 == 0 ? rng() % 3 : 1);
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + Pick(rng, kArgs);
  return s + ")";
}

std::string Step(std::mt19937& rng) {
  switch (rng() % 9) {
    case 0:
      return "$f = raw";
    case 1:
      return "out($f == raw, raw == raw)";
    case 2:
      return "out(raw)";
    case 3:
      return "out(loop(" + std::to_string(rng() % 4) + "))";
    case 4:
      return "if true then\n    func raw($x)\n        return \"mine \" + $x\n    end func\nend if";
    default:
      return "out(" + RawCall(rng) + " + \"|\")";
  }
}

std::string Script(std::mt19937& rng) {
  std::string s = "package global_calls\nuse out\n\n";
  s += "func loop($n)\n    $s = \"\"\n    $i = 0\n    while $i < $n\n";
  s += "        $s = $s + " + RawCall(rng) + "\n        $i = $i + 1\n    end while\n";
  s += "    return $s\nend func\n\n$f = raw\n$i = 1\n";
  for (int i = 0; i < 24; ++i) {
    s += "try\n    " + Step(rng) + "\ncatch ($err)\n    out(\"caught: \" + $err.message)\nend try\n";
  }
  return s;
}

std::string RunWith(bool fast, const fs::path& file) {
  std::unique_ptr<Registry> registry = Default();
  return interp::testing::RunScriptFileWithFastPaths(fast, file, registry.get());
}

TEST(GlobalCalls, BorrowedGlobalsCallAndCompareAsCopies) {
  interp::testing::RandomScriptsPrintTheSameOnBothPaths("global_calls", Script, RunWith);
}

}  // namespace
}  // namespace tavik::stdlib
