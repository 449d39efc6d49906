#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "kovra/table/read_memo.h"

namespace kovra::query {

// Read memos for the reads running at once and the pages they share, lent without a lock: a read
// takes a free slot, starting from its thread's own so that a thread tends to find what it kept
// last time. A read that finds every slot taken goes without one.
class MemoPool {
  struct Slot {
    std::atomic<bool> busy = false;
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

  Lease Take() {
    const size_t start = std::hash<std::thread::id>()(std::this_thread::get_id());
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[(start + i) % slots_.size()];
      if (s.busy.load(std::memory_order_relaxed) ||
          s.busy.exchange(true, std::memory_order_acquire)) {
        continue;
      }
      if (!s.memo) s.memo = std::make_unique<table::ReadMemo>(shared_ ? &*shared_ : nullptr);
      Lease l;
      l.slot_ = &s;
      return l;
    }
    return {};
  }

 private:
  std::optional<table::SharedPages> shared_;
  std::array<Slot, 16> slots_;
};

}  // namespace kovra::query
