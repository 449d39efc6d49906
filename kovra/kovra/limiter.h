#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/error.h"
#include "kovra/kovra/context.h"

namespace kovra {

// Bounds how many scripts run at once; waiters sleep until a slot frees, the bound changes or
// their context ends. Every change wakes all waiters; there is no queue order.
class Limiter {
 public:
  tavik::base::Error Acquire(const Context& ctx);
  void Release();
  void SetMax(int64_t n);

 private:
  void Broadcast();  // mu_ held

  std::mutex mu_;
  std::condition_variable_any wake_;
  uint64_t signal_ = 0;  // the current signal; a fired one is replaced by the next number
  int64_t max_ = 0;
  int64_t used_ = 0;
};

}  // namespace kovra
