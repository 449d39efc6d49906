#include "runtime/memory_budget.h"

#include <gtest/gtest.h>

#include "runtime/array.h"
#include "runtime/object.h"

namespace tavik::runtime {
namespace {

// What arrays and objects hold is given back when they go, so a request that makes and drops
// values in a loop never fills its budget; what it keeps does.
TEST(MemoryBudget, CountsWhatLivesAndGivesBackWhatGoes) {
  MemoryBudgetScope scope(1 << 20);
  const MemoryBudget& b = scope.budget();
  for (int round = 0; round < 100; ++round) {
    Ref<Array> a = NewArray();
    for (int i = 0; i < 20000; ++i) {
      ASSERT_TRUE(a->RoomFor(1)) << round;
      a->Items.push_back(NewInt(i));
    }
    Ref<Object> o = NewObject();
    for (int i = 0; i < 5000; ++i) o->Set("k" + std::to_string(i), NewInt(i));
    EXPECT_GT(b.used(), 20000 * sizeof(Value) + 5000 * sizeof(Object::Entry));
  }
  EXPECT_EQ(b.used(), 0u);

  Ref<Array> kept = NewArray();
  size_t n = 0;
  while (kept->RoomFor(1)) kept->Items.push_back(NewInt(static_cast<int64_t>(n++)));
  // Refused at a doubling that would pass the budget, with the array unchanged.
  EXPECT_EQ(kept->Items.size(), n);
  EXPECT_EQ(kept->Items.size(), kept->Items.capacity());
  EXPECT_LE(b.used(), b.limit());
  EXPECT_GT(n * sizeof(Value) * 2, b.limit() - b.used());
  EXPECT_FALSE(ArrayFits(n));
  Ref<Object> o = NewObject();
  while (o->CanSet("k" + std::to_string(o->Len()))) o->Set("k" + std::to_string(o->Len()), NewInt(1));
  EXPECT_TRUE(o->CanSet("k0"));  // a key present needs no room
  kept = nullptr;
  o = nullptr;
  EXPECT_EQ(b.used(), 0u);
}

// Values made outside any budget, or under another, give nothing back to this one.
TEST(MemoryBudget, ValuesOfAnotherBudgetGiveNothingBack) {
  Ref<Array> outside = NewArray(std::vector<Value>(1000));
  MemoryBudgetScope outer(1 << 20);
  Ref<Array> mine = NewArray(std::vector<Value>(1000));
  const size_t held = outer.budget().used();
  EXPECT_GE(held, 1000 * sizeof(Value));
  {
    MemoryBudgetScope inner(1 << 20);
    mine = nullptr;  // counted against the outer budget: the inner one is not touched
    EXPECT_EQ(inner.budget().used(), 0u);
  }
  outside = nullptr;
  EXPECT_EQ(outer.budget().used(), held);
  EXPECT_FALSE(MemoryOver());
}

TEST(MemoryBudget, NoBudgetNoBound) {
  EXPECT_EQ(CurrentMemoryBudget(), nullptr);
  Ref<Array> a = NewArray();
  EXPECT_TRUE(a->RoomFor(1 << 20));
  EXPECT_TRUE(ArrayFits(size_t{1} << 30));
  EXPECT_FALSE(MemoryOver());
}

}  // namespace
}  // namespace tavik::runtime
