#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace tavik::base {

// A joinable thread with a stack of a chosen size: deep recursion (a tree-walking interpreter)
// needs more than the default, and std::thread cannot set it. Joins on destruction.
class StackThread {
 public:
  StackThread() = default;
  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread();

  // Starts `fn` on a new thread whose stack holds `stack_bytes`.
  static Result<StackThread> Start(size_t stack_bytes, std::function<void()> fn);

  bool joinable() const { return joinable_; }
  void join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

}  // namespace tavik::base
