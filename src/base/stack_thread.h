#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace tavik::base {

// Owns a pthread_attr_t for the duration of one thread creation.
class ThreadAttr {
 public:
  ThreadAttr() : ok_(pthread_attr_init(&attr_) == 0) {}
  ~ThreadAttr() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  bool ok_;
};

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
