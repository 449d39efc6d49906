#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/error.h"
#include "kovra/kovra/context.h"

namespace kovra {

// Bounds how many scripts run at once; waiters sleep until a slot frees, the bound changes or
// their context ends. Every change wakes all waiters; there is no queue order. A free slot is
// taken without the lock, so queries below the bound never meet each other here.
class Limiter {
 public:
  tavik::base::Error Acquire(const Context& ctx);
  void Release();
  void SetMax(int64_t n);
  // Runs (unlocked) once per Acquire that has waited storage::kLongWait. Set before use.
  void OnLongWait(std::function<void()> hook) { on_long_wait_ = std::move(hook); }

 private:
  bool TryTake();
  void Broadcast();  // mu_ held

  std::atomic<int64_t> max_ = 0;
  std::atomic<int64_t> used_ = 0;
  std::atomic<int64_t> waiters_ = 0;  // changed under mu_
  std::mutex mu_;
  std::condition_variable_any wake_;
  uint64_t signal_ = 0;  // the current signal; a fired one is replaced by the next number
  std::function<void()> on_long_wait_;
};

}  // namespace kovra
