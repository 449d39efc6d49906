/*
 * Checks that Program::Memo computes a fact once per pair of slot and part, even when threads race
 * for it, and destroys it with its Program. Comparing the addresses of returned references shows
 * whether two calls reached the same entry, while counters inside the callbacks show how often a
 * value was really computed.
 */
#include "ast/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavik::ast {
namespace {

constexpr MemoSlot<std::string> kText{"text"};
constexpr MemoSlot<std::string> kOtherText{"other text"};
constexpr MemoSlot<std::shared_ptr<int>> kHeld{"held"};

TEST(ProgramMemo, ComputesEachFactOnceAndKeepsItsAddress) {
  const Program program("m.tavik", "package m\n");
  int calls = 0;
  const auto make = [&](std::string text) {
    return [&calls, text] {
      ++calls;
      return text;
    };
  };
  // Equal values on purpose: parts are compared by address, so these two still get separate facts.
  const int a = 0;
  const int b = 0;
  const std::string& whole = program.Memo(kText, nullptr, make("whole"));
  EXPECT_EQ(&program.Memo(kText, nullptr, make("again")), &whole);
  // Another part or another slot is another fact.
  const std::string& of_a = program.Memo(kText, &a, make("a"));
  const std::string& of_b = program.Memo(kText, &b, make("b"));
  const std::string& other = program.Memo(kOtherText, nullptr, make("other"));
  EXPECT_EQ(&program.Memo(kText, &a, make("a again")), &of_a);
  // One run each for whole, a, b and other; the two "again" callbacks hit existing entries and
  // never run.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(whole, "whole");
  EXPECT_EQ(of_a, "a");
  EXPECT_EQ(of_b, "b");
  EXPECT_EQ(other, "other");
}

TEST(ProgramMemo, ConcurrentFirstUsesComputeOnce) {
  const Program program("m.tavik", "package m\n");
  std::atomic<int> calls = 0;
  std::vector<const std::string*> seen(8);
  {
    // The inner scope joins every jthread before the checks below read calls and seen.
    std::vector<std::jthread> threads;
    for (const std::string*& s : seen) {
      threads.emplace_back([&] {
        // Each thread also adds facts of its own, so the list grows while others read it.
        const int own = 0;
        program.Memo(kOtherText, &own, [] { return std::string("own"); });
        s = &program.Memo(kText, nullptr, [&] {
          ++calls;
          return std::string("shared");
        });
      });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  for (const std::string* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*s, "shared");
  }
}

TEST(ProgramMemo, FactsGoWithTheirProgram) {
  auto program = std::make_shared<const Program>("m.tavik", "package m\n");
  std::weak_ptr<int> fact;
  program->Memo(kHeld, nullptr, [&] {
    // Once the callback returns, only the memo owns the int; the weak_ptr observes it without
    // prolonging its life.
    auto held = std::make_shared<int>(7);
    fact = held;
    return held;
  });
  EXPECT_FALSE(fact.expired());
  program.reset();
  EXPECT_TRUE(fact.expired());
}

}  // namespace
}  // namespace tavik::ast
