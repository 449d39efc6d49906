#pragma once

// What one request's code may hold in arrays and objects at once. Every array and object made
// while a request is served on the thread counts its element storage (and its own header)
// against the request's budget, and gives it back when it goes; a plain run has no budget and
// is bounded only per value (kMaxTextBytes, kMaxArrayItems).
//
// Counting never refuses: it happens wherever an array or object is made or grows, library
// code included, so memory is never refused half way through someone else's work. Refusals
// happen in interpreter code, between calls: where a script grows an array or object (push,
// split, literals, map, range, json.decode...) the growth is checked first and refused when it
// would not fit, and the run's regular look at its stop signal also refuses once the budget is
// over, whatever filled it. The refusal is an ordinary error (MemoryBudgetError), like a text
// past kMaxTextBytes.
//
// Threads: a budget belongs to the thread that opened it; objects made or dropped on other
// threads count against that thread's budget, if any. An object given back on another thread,
// or after its budget closed, gives nothing back (its budget is gone or over-counts until its
// end, never under-counts).

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "token/token.h"

namespace tavik::runtime {

// The bytes of arrays and objects one request may hold at once: a page listing a hundred
// thousand rows fits; a body split into its characters does not.
inline constexpr size_t kRequestMemoryBytes = size_t{128} << 20;  // 128 MiB

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Never 0: what an object records as the budget it counted against.
  uint32_t id() const { return id_; }
  size_t used() const { return used_; }
  size_t limit() const { return limit_; }
  bool Fits(size_t more) const { return more <= limit_ && used_ <= limit_ - more; }
  bool Over() const { return used_ > limit_; }
  void Add(size_t bytes) { used_ += bytes; }
  void Give(size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }

 private:
  uint32_t id_;
  size_t used_ = 0;
  size_t limit_;
};

// While it lives, the calling thread's arrays and objects count against a budget of `limit`
// bytes. Scopes nest; the innermost one holds.
class MemoryBudgetScope {
 public:
  explicit MemoryBudgetScope(size_t limit = kRequestMemoryBytes);
  ~MemoryBudgetScope();
  MemoryBudgetScope(const MemoryBudgetScope&) = delete;
  MemoryBudgetScope& operator=(const MemoryBudgetScope&) = delete;

  const MemoryBudget& budget() const { return budget_; }

 private:
  MemoryBudget budget_;
  MemoryBudget* outer_;
};

namespace memory_budget_detail {
// constinit: a plain thread-local, read without the lazy-initialisation wrapper an extern
// thread_local otherwise goes through.
extern constinit thread_local MemoryBudget* t_current;
}  // namespace memory_budget_detail

// The calling thread's budget, or null.
inline MemoryBudget* CurrentMemoryBudget() { return memory_budget_detail::t_current; }

// Counts `bytes` against the thread's budget; the budget's id, or 0 when there is none.
inline uint32_t ChargeMemory(size_t bytes) {
  MemoryBudget* b = CurrentMemoryBudget();
  if (b == nullptr) return 0;
  b->Add(bytes);
  return b->id();
}

// Gives back `bytes` counted against budget `id` (0: none), if that is still the thread's.
inline void CreditMemory(uint32_t id, size_t bytes) {
  if (id == 0) return;
  MemoryBudget* b = CurrentMemoryBudget();
  if (b != nullptr && b->id() == id) b->Give(bytes);
}

// Whether `bytes` more fit in the thread's budget (always, without one).
inline bool MemoryFits(size_t bytes) {
  const MemoryBudget* b = CurrentMemoryBudget();
  return b == nullptr || b->Fits(bytes);
}

// Whether the thread's budget holds more than it allows.
inline bool MemoryOver() {
  const MemoryBudget* b = CurrentMemoryBudget();
  return b != nullptr && b->Over();
}

// The refusal of growth past the request's budget, at `pos`.
base::Error MemoryBudgetError(const token::Position& pos);

}  // namespace tavik::runtime
