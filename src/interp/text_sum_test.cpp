// Texts built by chains of `+` (sums in expressions, `$x = $x + …` updates, the methods of texts
// and arrays, HTML parts along the way) print the same bytes with the interpreter's fast paths as
// on the plain tree, over random scripts: random operands of every kind, a failing step in the
// middle, operands with side effects, and texts shared by two variables or summed with themselves.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "interp/script_runner.h"
#include "runtime/fast_paths.h"
#include "runtime/test_provider.h"

namespace tavik::interp {
namespace {

namespace fs = std::filesystem;

// Operands of every kind a sum meets; `side(…)` prints when it runs, so the order of the steps
// shows, and the instance and the arrays make some steps fail.
constexpr const char* kOperands[] = {
    "\"x\"",
    "\"a<b & 'c'\"",
    "\"a text well past the inline size\"",
    "\"\"",
    "1",
    "-7",
    "9223372036854775807",
    "(\"-128\" as int8)",
    "2.5",
    "null",
    "true",
    "`<i>`",
    "`<b>`$a`</b>`",
    "$a",
    "$b",
    "$n",
    "$r",
    "side(\"s\")",
    "side(3)",
    "side(2.5)",
    "[1, \"x\"]",
    "{k: \"v\"}",
    "$box",
    "$a.replace(\"a\", \"<\")",
    "$a.upper()",
    "\"ab\".text",
    "`<p>`.upper()",
    "$a.slice(2, side(5))",
    "$a.slice(\"x\")",
    "$a.repeat(-1)",
    "[3, 1, 2].sort().join(side(\"-\"))",
    "[1, 2].map(func($x) return $x + \"<\" end func)",
    "$a.split(\" \").length",
    "(\"m\" + $n)",
    // Sums inside an operand, built while the outer one is half done, and a long operand.
    "(\"(\" + $n + side(\"i\") + \")\")",
    "wrap($a)",
    "wrap($a.repeat(30))",
};

std::string Operand(std::mt19937& rng) { return kOperands[rng() % std::size(kOperands)]; }

// `first + o + o + …` with 1 to 7 steps, starting with a text literal most of the time.
std::string Chain(std::mt19937& rng) {
  std::string e = rng() % 4 != 0 ? "\"<li>\"" : Operand(rng);
  const int steps = 1 + static_cast<int>(rng() % 7);
  for (int i = 0; i < steps; ++i) e += " + " + Operand(rng);
  return e;
}

// One case: set-up of the variables, then sums in several places, then the variables again.
std::string Case(std::mt19937& rng, int k) {
  std::string s = "func case" + std::to_string(k) + "()\n";
  s += "    $a = \"a long enough text to live in a buffer\"\n";
  s += "    $b = $a\n";
  s += "    $n = " + std::to_string(static_cast<int>(rng() % 100) - 50) + "\n";
  s += "    $r = `<hr>`\n";
  s += "    $box = new Box()\n";
  const int lines = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < lines; ++i) {
    switch (rng() % 7) {
      case 0:
        s += "    out(" + Chain(rng) + ")\n";
        break;
      case 1:
        s += "    $v = " + Chain(rng) + "\n    out($v)\n";
        break;
      case 2:  // the target read again by its own sum
        s += "    $a = $a + $a + " + Operand(rng) + "\n    out($a)\n    out($b)\n";
        break;
      case 3:  // a text shared by two variables, then one of them grown
        s += "    $b = $a\n    $a = $a + " + Operand(rng) + " + " + Operand(rng) +
             "\n    out($a)\n    out($b)\n";
        break;
      case 4:
        s += "    for $i in [1, 2, 3]\n        $a = $a + $i + " + Operand(rng) +
             "\n    end for\n    out($a)\n";
        break;
      case 5:
        s += "    out(side(" + Chain(rng) + ") + " + Chain(rng) + ")\n";
        break;
      default:
        s += "    return " + Chain(rng) + "\n";
    }
  }
  s += "    return \"end \" + $a + $b\nend func\n";
  s += "try\n    out(case" + std::to_string(k) +
       "())\ncatch ($e)\n    out(\"caught: \" + $e.message)\nend try\n";
  // The same sum at the top level, which the tree runs.
  s += "try\n    $a = \"top\"\n    $b = $a\n    $n = 3\n    $r = `<br>`\n    $box = new Box()\n";
  s += "    out(" + Chain(rng) + ")\ncatch ($e)\n    out(\"caught: \" + $e.message)\nend try\n";
  return s;
}

std::string Script(std::mt19937& rng) {
  std::string s = "package sums\nuse out\n\ndynamic class Box\n    $v = 1\nend class\n\n";
  s += "func side($v)\n    out(\"side \" + $v)\n    return $v\nend func\n\n";
  s += "func wrap($v)\n    return \"[\" + $v + \"|\" + side($v) + \"]\"\nend func\n\n";
  for (int k = 0; k < 6; ++k) s += Case(rng, k);
  return s;
}

std::string RunWith(bool fast, const fs::path& file) {
  runtime::testing::TestProvider provider;
  return testing::RunScriptFileWithFastPaths(fast, file, &provider);
}

TEST(TextSums, FastPathsPrintWhatThePlainTreePrints) {
  testing::RandomScriptsPrintTheSameOnBothPaths("text_sums", Script, RunWith);
}

}  // namespace
}  // namespace tavik::interp
