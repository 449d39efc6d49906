/*
 * Gives a thread its current memory budget for as long as a scope object lives. Scopes nest: each
 * keeps the budget it displaces and puts it back, so they must end in reverse order on their own
 * thread.
 */
#include "runtime/memory_budget.h"

#include <atomic>

#include "runtime/error.h"

namespace tavik::runtime {

namespace memory_budget_detail {
constinit thread_local MemoryBudget* t_current = nullptr;
}  // namespace memory_budget_detail

namespace {

uint32_t NextBudgetId() {
  static std::atomic<uint32_t> next{0};
  uint32_t id;
  // Keeps 0 from being an id: when the counter wraps, 4294967295 + 1 gives 0 and the next draw
  // gives 1.
  do {
    id = next.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  return id;
}

}  // namespace

MemoryBudget::MemoryBudget(size_t limit) : id_(NextBudgetId()), limit_(limit) {}

MemoryBudgetScope::MemoryBudgetScope(size_t limit)
    : budget_(limit), outer_(memory_budget_detail::t_current) {
  memory_budget_detail::t_current = &budget_;
}

MemoryBudgetScope::~MemoryBudgetScope() { memory_budget_detail::t_current = outer_; }

base::Error MemoryBudgetError(const token::Position& pos) {
  const MemoryBudget* b = CurrentMemoryBudget();
  // With no scope open on this thread, the message names the default limit.
  return Errorf(pos, "istegin bellegi doldu (diziler ve nesneler en fazla %d bayt)",
                b != nullptr ? b->limit() : kRequestMemoryBytes);
}

}  // namespace tavik::runtime
