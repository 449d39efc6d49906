#include "httpserver/render_pool.h"

#include <utility>

namespace tavik::httpserver {

RenderPool::RenderPool(Options options, std::function<void()> on_done)
    : options_(options), on_done_(std::move(on_done)) {
  watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

RenderPool::~RenderPool() {
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return pending_.load() == 0; });
    stopping_ = true;
  }
  watcher_.request_stop();
  watcher_.join();
  work_cv_.notify_all();
  // Workers leave threads_ only by retiring, which they no longer do once stopping_ is set.
  std::map<size_t, base::StackThread> threads;
  std::vector<base::StackThread> exited;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    exited.swap(exited_);
  }
  threads.clear();  // joins
  exited.clear();
}

void RenderPool::Submit(std::function<void()> task) {
  JoinExited();
  bool wake_watcher = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    ++pending_;
    // Every idle worker takes one queued task; start more at once only up to eager_threads.
    if (idle_ < queue_.size() && threads_.size() < options_.eager_threads) SpawnLocked();
    wake_watcher = std::exchange(watcher_asleep_, false);
  }
  work_cv_.notify_one();
  if (wake_watcher) watch_cv_.notify_one();
}

void RenderPool::SpawnLocked() {
  if (threads_.size() >= options_.max_threads) return;
  const size_t id = next_id_++;
  auto t = base::StackThread::Start(options_.stack_bytes, [this, id] { Work(id); });
  // Out of threads: the task waits for a worker that is already there.
  if (t.ok()) threads_.emplace(id, std::move(*t));
}

void RenderPool::Watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  size_t seen = started_;
  while (!stop.stop_requested()) {
    if (pending_.load() == 0) {
      watcher_asleep_ = true;
      watch_cv_.wait(lock, stop, [&] { return !watcher_asleep_; });
      seen = started_;
      continue;
    }
    watch_cv_.wait_for(lock, stop, options_.stall_time, [] { return false; });
    // Queued work that nobody took up for a whole period: every worker is busy or blocked.
    if (!queue_.empty() && started_ == seen && idle_ == 0 &&
        threads_.size() < options_.max_threads) {
      SpawnLocked();
    }
    seen = started_;
  }
}

void RenderPool::Work(size_t id) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++started_;
      lock.unlock();
      task();
      task = nullptr;  // its captures are released before the task counts as done
      lock.lock();
      if (--pending_ == 0) idle_cv_.notify_all();
      if (on_done_) {
        lock.unlock();
        on_done_();
        lock.lock();
      }
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const bool woken =
        work_cv_.wait_for(lock, options_.idle_retire, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken && threads_.size() > options_.eager_threads) {
      auto self = threads_.extract(id);
      if (!self.empty()) exited_.push_back(std::move(self.mapped()));
      return;
    }
  }
}

void RenderPool::JoinExited() {
  std::vector<base::StackThread> exited;
  {
    std::lock_guard lock(mu_);
    if (exited_.empty()) return;
    exited.swap(exited_);
  }
  exited.clear();  // joins threads that have left their loop
}

void RenderPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return pending_.load() == 0; });
}

size_t RenderPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace tavik::httpserver
