#pragma once

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "kovra/table/read_memo.h"

namespace kovra {

// Read memos for the reads running at once and the pages they share, lent without a lock: a read
// takes a free slot, starting from its processor's own so that the reads there tend to find what
// the last one kept. A read that finds every slot taken goes without one.
class MemoPool {
  struct Slot {
    std::atomic<bool> busy = false;
    std::atomic<bool> leased = false;       // since the last sweep
    std::unique_ptr<table::ReadMemo> memo;  // made at the first lease
  };

 public:
  // A lent memo, or none; given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slot_) slot_->busy.store(false, std::memory_order_release);
    }
    table::ReadMemo* get() const { return slot_ ? slot_->memo.get() : nullptr; }

   private:
    friend class MemoPool;
    Slot* slot_ = nullptr;
  };

  // Sets how many pages the readers share at most; before the first read.
  void Init(size_t shared_budget) { shared_.emplace(shared_budget); }
  // Drops the shared pages; only while no reader runs (at each commit).
  void Committed() {
    if (shared_) shared_->Clear();
  }

  // Starts from the slot of the processor it runs on: the reads running at once on a few
  // processors keep to a few memos, each leased again soon, instead of a memo for every thread
  // that ever read (spare threads come and go), each left holding the pages of its last read.
  Lease Take() {
    const int cpu = sched_getcpu();
    const size_t start =
        cpu >= 0 ? size_t(cpu) : std::hash<std::thread::id>()(std::this_thread::get_id());
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[(start + i) % slots_.size()];
      if (s.busy.load(std::memory_order_relaxed) ||
          s.busy.exchange(true, std::memory_order_acquire)) {
        continue;
      }
      if (!s.memo) s.memo = std::make_unique<table::ReadMemo>(shared_ ? &*shared_ : nullptr);
      s.leased.store(true, std::memory_order_relaxed);
      Lease l;
      l.slot_ = &s;
      return l;
    }
    return {};
  }
  // After the commit that made generation `current`: the memos leased since the last sweep
  // and idle now let go of what they kept, which the commit made stale. The same work as
  // their next lease's, done now, so that a memo seldom leased holds no pages the commit
  // replaced. A memo leased meanwhile is skipped: its read starts over anyway.
  void Sweep(uint64_t current) {
    for (Slot& s : slots_) {
      if (!s.leased.load(std::memory_order_relaxed) || s.busy.load(std::memory_order_relaxed) ||
          s.busy.exchange(true, std::memory_order_acquire)) {
        continue;
      }
      s.leased.store(false, std::memory_order_relaxed);
      if (s.memo) s.memo->Release(current);
      s.busy.store(false, std::memory_order_release);
    }
  }
  // Memos made so far (for tests).
  size_t Made() const {
    return size_t(std::count_if(slots_.begin(), slots_.end(),
                                [](const Slot& s) { return s.memo != nullptr; }));
  }

 private:
  std::optional<table::SharedPages> shared_;
  std::array<Slot, 16> slots_;
};

}  // namespace kovra
