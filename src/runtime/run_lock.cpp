#include "runtime/run_lock.h"

namespace tavik::runtime {

void RunLock::Acquire(int holds) {
  std::unique_lock lock(mu_);
  const std::thread::id me = std::this_thread::get_id();
  if (holds_ > 0 && holder_ == me) {
    holds_ += holds;
    return;
  }
  if (holds_ > 0) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    cv_.wait(lock, [&] { return holds_ == 0; });
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  holder_ = me;
  holds_ = holds;
  ++taken_;
}

void RunLock::Lock() { Acquire(1); }

void RunLock::Unlock() {
  {
    std::lock_guard lock(mu_);
    if (--holds_ > 0) return;
    holder_ = {};
  }
  cv_.notify_all();
}

int RunLock::ReleaseAll() {
  int holds;
  {
    std::lock_guard lock(mu_);
    holds = holds_;
    holds_ = 0;
    holder_ = {};
  }
  cv_.notify_all();
  return holds;
}

void RunLock::Reacquire(int holds) {
  if (holds > 0) Acquire(holds);
}

void RunLock::Yield() {
  std::unique_lock lock(mu_);
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  const int holds = holds_;
  const uint64_t taken = taken_;
  holds_ = 0;
  holder_ = {};
  cv_.notify_all();
  // Back once a waiter has had its turn, or when none is left to take it.
  waiting_.fetch_add(1, std::memory_order_relaxed);
  cv_.wait(lock, [&] {
    return holds_ == 0 && (taken_ != taken || waiting_.load(std::memory_order_relaxed) == 1);
  });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  holder_ = std::this_thread::get_id();
  holds_ = holds;
  // Taking it back is a take too: another thread yielding meanwhile waits for one.
  ++taken_;
}

bool RunLock::HeldHere() const {
  std::lock_guard lock(mu_);
  return holds_ > 0 && holder_ == std::this_thread::get_id();
}

}  // namespace tavik::runtime
