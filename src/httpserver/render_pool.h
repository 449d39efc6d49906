#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/stack_thread.h"

namespace tavik::httpserver {

// Runs renders on threads with large stacks. A render may wait on another request to the same
// server, so the pool grows (up to max_threads) whenever no worker is idle instead of making
// tasks wait; workers idle for longer than idle_retire end, down to keep_threads.
class RenderPool {
 public:
  struct Options {
    size_t max_threads = 512;
    size_t stack_bytes = size_t{64} << 20;
    size_t keep_threads = 4;
    std::chrono::milliseconds idle_retire{30000};
  };

  // `on_done` runs on the worker after each task has counted as done (outside the pool's lock).
  explicit RenderPool(Options options, std::function<void()> on_done = {});
  // Runs what is queued, then joins every worker.
  ~RenderPool();
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  void Submit(std::function<void()> task);

  // Tasks queued or running.
  size_t Pending() const { return pending_.load(std::memory_order_acquire); }
  // Blocks until no task is queued or running.
  void WaitIdle();
  size_t Threads() const;

 private:
  void Work(size_t id);
  void SpawnLocked();
  void JoinExited();

  const Options options_;
  const std::function<void()> on_done_;
  std::atomic<size_t> pending_ = 0;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<size_t, base::StackThread> threads_;
  std::vector<base::StackThread> exited_;
  size_t next_id_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavik::httpserver
