/*
 * Checks the identifier walk, its cache per program and the refusal of modules that were not
 * loaded, on programs parsed from source text. Lists are compared as `name@line:column` strings,
 * so a change of order, of the dropping of repeats or of the kept position shows up. The cache
 * test compares addresses, because equal contents would not tell whether the walk was repeated.
 */
#include "interp/usecheck.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "parser/parser.h"
#include "runtime/test_provider.h"

namespace tavik::interp {
namespace {

std::shared_ptr<const ast::Program> Parse(const std::string& source) {
  parser::ParseResult r = parser::Parse("t.tavik", source);
  EXPECT_TRUE(r.errors.empty()) << source;
  return r.program;
}

// "name@line:column" for each identifier, in list order.
std::vector<std::string> Texts(const IdentList& idents) {
  std::vector<std::string> out;
  for (const ast::Ident* id : idents) {
    out.push_back(std::string(id->name.text()) + "@" + std::to_string(id->pos.line) + ":" +
                  std::to_string(id->pos.column));
  }
  return out;
}

TEST(ProgramIdents, BareNamesOnlyFirstOccurrenceInFieldOrder) {
  const auto program = Parse(
      "package p\n"
      "use out\n"
      "$x = f(a, $v.member, b)\n"
      "javascript ui\n"
      "    func click()\n"
      "        return hidden\n"
      "    end func\n"
      "end javascript\n"
      "func f($p = dflt, $q = 1)\n"
      "    return a + new Thing(c).name\n"
      "end func\n"
      "class K\n"
      "    $field = init\n"
      "    func m()\n"
      "        return [d, {k: e}, -g, h as int8, func() return i end func]\n"
      "    end func\n"
      "end class\n"
      "if cond then\n"
      "    out(x[j])\n"
      "end if\n");
  EXPECT_EQ(Texts(CollectIdents(*program)),
            (std::vector<std::string>{"f@3:6", "a@3:8", "b@3:22", "dflt@9:13", "c@10:26",
                                      "init@13:14", "d@15:17", "e@15:24", "g@15:29", "h@15:32",
                                      "i@15:57", "cond@18:4", "out@19:5", "x@19:9", "j@19:11"}));
}

TEST(ProgramIdents, WalkedOncePerProgram) {
  const auto first = Parse("package p\nout(a)\n");
  const auto list = ProgramIdents(first);
  EXPECT_EQ(ProgramIdents(first).get(), list.get());
  const auto second = Parse("package p\nout(b)\n");
  // `first` and its list are still alive here, so the addresses cannot be equal through reuse.
  EXPECT_NE(ProgramIdents(second).get(), list.get());
  EXPECT_EQ(Texts(*ProgramIdents(second)), (std::vector<std::string>{"out@2:1", "b@2:5"}));
}

TEST(ProgramIdents, NeverServesTheListOfADroppedProgram) {
  // Programs come and go (watch mode); each new one gets its own list, also at a reused address.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "n" + std::to_string(i);
    const auto program = Parse("package p\n" + name + "()\n");
    ASSERT_EQ(Texts(*ProgramIdents(program)), std::vector<std::string>{name + "@2:1"});
  }
}

TEST(ProgramIdents, ConcurrentFirstUseGivesEqualLists) {
  const auto program = Parse("package p\nout(a, b, c)\n");
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // never reallocates.
  std::vector<std::vector<std::string>> seen(8);
  {
    // The threads join when this block ends, so the comparison below reads finished results.
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&] { s = Texts(*ProgramIdents(program)); });
  }
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(CheckUses, RefusesTheFirstModuleNameNotBroughtIn) {
  runtime::testing::TestProvider provider;
  const auto program = Parse("package p\nout(answer, mode, mine, json, counter)\n");
  const IdentList idents = CollectIdents(*program);
  // `answer` and `mode` come before `json` and are not covered by this predicate; they have to
  // pass by the other rules for the error to land on column 25.
  const auto known = [](ast::Symbol s) { return s.text() == "out" || s.text() == "mine"; };
  base::Status st = CheckUses(idents, &provider, known);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "t.tavik:2:25: \"json\" modulu yuklenmemis; dosyanin basina 'use json' ekleyin");
  const auto everything = [](ast::Symbol s) { return s.text() != "nothing"; };
  EXPECT_TRUE(CheckUses(idents, &provider, everything).ok());
  EXPECT_TRUE(CheckUses(idents, nullptr, known).ok());
}

}  // namespace
}  // namespace tavik::interp
