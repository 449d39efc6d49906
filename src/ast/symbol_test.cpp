/*
 * Checks through the public calls that equal texts share one symbol, that the empty name is the
 * default symbol, that a lookup leaves the table alone and that threads interning the same names
 * agree. The table lasts for the whole test process, so names from one test stay visible to the
 * others.
 */
#include "ast/symbol.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavik::ast {
namespace {

TEST(SymbolTest, InternGivesOneEntryPerText) {
  const Symbol a = Symbol::Intern("alpha_symbol_test");
  EXPECT_EQ(a, Symbol::Intern(std::string("alpha_symbol_test")));
  EXPECT_EQ(a.text(), "alpha_symbol_test");
  EXPECT_NE(a, Symbol::Intern("beta_symbol_test"));
  EXPECT_NE(a.id(), Symbol::Intern("beta_symbol_test").id());
  EXPECT_LT(a.id(), Symbol::Count());
}

TEST(SymbolTest, EmptyNameIsTheDefault) {
  EXPECT_EQ(Symbol(), Symbol::Intern(""));
  EXPECT_TRUE(Symbol().empty());
  EXPECT_EQ(Symbol().id(), 0u);
  EXPECT_EQ(Symbol().text(), "");
}

TEST(SymbolTest, FindNeverAdds) {
  // Compared with a reading taken here, since other tests may have filled the table already.
  const size_t before = Symbol::Count();
  EXPECT_FALSE(Symbol::Find("never_interned_symbol_text").has_value());
  EXPECT_EQ(Symbol::Count(), before);
  const Symbol s = Symbol::Intern("found_symbol_text");
  EXPECT_EQ(Symbol::Find("found_symbol_text"), s);
}

TEST(SymbolTest, ConcurrentInterningAgrees) {
  constexpr int kThreads = 4;
  constexpr int kNames = 500;
  std::vector<std::vector<Symbol>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kNames; ++i) {
          got[t].push_back(Symbol::Intern("concurrent_" + std::to_string(i)));
        }
      });
    }
  }
  // The jthreads joined at the end of the block above, so the lists are complete.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  for (int i = 0; i < kNames; ++i) {
    EXPECT_EQ(got[0][i].text(), "concurrent_" + std::to_string(i));
  }
}

}  // namespace
}  // namespace tavik::ast
