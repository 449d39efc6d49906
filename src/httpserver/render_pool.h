#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stack_thread.h"

namespace tavik::httpserver {

// Runs renders on threads with large stacks. A render may block, even on another request to
// the same server, so queued work must never wait for ever: up to eager_threads workers start
// at once when none is idle; beyond that a watcher adds a worker while work waits and no worker
// is idle, when renders spend so much of their time blocked (sleeping in the kernel, not
// waiting for a processor) that fewer than eager_threads can run, when every busy worker has
// been blocked for a few stall_time periods with no task started, or when no task started for
// a long while. Waiting for a processor on a busy machine never adds threads. The most recently
// idle worker takes the next task, so surplus workers stay idle and end after idle_retire, down
// to eager_threads.
class RenderPool {
 public:
  struct Options {
    size_t max_threads = 512;
    size_t eager_threads = 4;
    size_t stack_bytes = size_t{64} << 20;
    std::chrono::microseconds stall_time{2000};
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
  size_t Pending() const { return pending_.load(); }
  // Blocks until no task is queued or running.
  void WaitIdle();
  size_t Threads() const;

 private:
  struct Worker;

  void Work(Worker* self);
  void Watch(std::stop_token stop);
  void SpawnLocked();
  void JoinExited();

  const Options options_;
  const std::function<void()> on_done_;
  std::atomic<size_t> pending_ = 0;

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  std::condition_variable_any watch_cv_;
  std::deque<std::function<void()>> queue_;
  std::map<size_t, std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> exited_;
  std::vector<Worker*> idle_;  // waiting for work; the most recently idle last
  size_t next_id_ = 0;
  size_t started_ = 0;  // tasks taken from the queue so far: the watcher's measure of progress
  double blocked_share_ = 0;  // of a task's time, averaged over recently measured tasks
  bool watcher_asleep_ = false;
  bool stopping_ = false;
  std::jthread watcher_;  // last: stops and joins before the fields above go
};

}  // namespace tavik::httpserver
