// Inputs nested far beyond any real program get a positioned error, not a native stack overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ast/ast.h"
#include "parser/parser.h"

namespace tavik::parser {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

constexpr int kDeep = 100000;
constexpr int kLong = 20000;  // far beyond the bound, and quicker to scan
// These spell out the parser's messages with the bound filled in. A change of ast::kMaxNesting
// changes them and the expected positions below.
constexpr char kExprTooDeep[] = "ifade cok derin ic ice (en fazla 1000 seviye)";
constexpr char kStmtsTooDeep[] = "deyimler cok derin ic ice (en fazla 1000 seviye)";

// `first_error` is the whole message. Its position has no file part because the tests parse with
// an empty file name.
struct Case {
  std::string name;
  std::string src;
  std::string first_error;
};

TEST(ParserNestingTest, DeepInputGivesPositionedError) {
  const std::string head = "package p\n$r = ";
  const std::vector<Case> cases = {
      // the 1001st bracket is at column 5 + 1001
      {"parentheses", head + Repeat("(", kDeep) + "1" + Repeat(")", kDeep) + "\n",
       std::string("2:1006: ") + kExprTooDeep},
      {"arrays", head + Repeat("[", kLong) + Repeat("]", kLong) + "\n",
       std::string("2:1006: ") + kExprTooDeep},
      {"objects", head + Repeat("{a: ", kLong) + "1" + Repeat("}", kLong) + "\n",
       std::string("2:4006: ") + kExprTooDeep},
      {"minus", head + Repeat("-", kLong) + "1\n", std::string("2:1006: ") + kExprTooDeep},
      {"not", head + Repeat("not ", kLong) + "1\n", std::string("2:4006: ") + kExprTooDeep},
      {"calls", head + Repeat("f(", kLong) + Repeat(")", kLong) + "\n",
       std::string("2:2006: ") + kExprTooDeep},
      // chains grow the tree without recursion: the 1000th operator is refused
      {"sum", head + "1" + Repeat(" + 1", kLong) + "\n", std::string("2:4004: ") + kExprTooDeep},
      {"members", head + "$a" + Repeat(".b", kLong) + "\n", std::string("2:2006: ") + kExprTooDeep},
      {"call chain", head + "f" + Repeat("()", kLong) + "\n",
       std::string("2:2005: ") + kExprTooDeep},
      // blocks and expressions count together: the 1001st condition is one level too deep
      {"if blocks", "package p\n" + Repeat("if $a then\n", kDeep) + Repeat("end if\n", kDeep),
       std::string("1002:4: ") + kExprTooDeep},
      {"try blocks", "package p\n" + Repeat("try\n", kLong) + Repeat("finally\nend try\n", kLong),
       std::string("1002:4: ") + kStmtsTooDeep},
      {"function literals",
       "package p\n" + Repeat("$f = func()\n", kLong) + Repeat("end func\n", kLong),
       std::string("502:1: ") + kExprTooDeep},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse("", c.src);
    ASSERT_FALSE(r.errors.empty()) << c.name;
    EXPECT_EQ(r.errors[0].Message(), c.first_error) << c.name;
    // The parser stops recording at 25 errors, so a failure that unwinds through thousands of
    // levels cannot flood the list.
    EXPECT_LE(r.errors.size(), 25u) << c.name;
    // Even a refused input leaves a tree, and printing it must cope with the depth that was built.
    EXPECT_FALSE(r.program->String().empty()) << c.name;
  }
}

TEST(ParserNestingTest, NestingBelowTheBoundParses) {
  // Near the limit from below: 998 parentheses put the inner `1` at level 999, and 999 additions
  // give a height of exactly 1000, which is still accepted.
  const std::vector<std::string> sources = {
      "package p\n$r = " + Repeat("(", 998) + "1" + Repeat(")", 998) + "\n",
      "package p\n$r = 1" + Repeat(" + 1", 999) + "\n",
      "package p\n" + Repeat("if $a then\n", 999) + Repeat("end if\n", 999),
  };
  for (const std::string& src : sources) {
    ParseResult r = Parse("", src);
    EXPECT_TRUE(r.errors.empty()) << r.errors[0].Message();
  }
}

}  // namespace
}  // namespace tavik::parser
