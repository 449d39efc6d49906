#include "httpserver/render_pool.h"

#include <utility>

namespace tavik::httpserver {

RenderPool::RenderPool(Options options, std::function<void()> on_done)
    : options_(options), on_done_(std::move(on_done)) {}

RenderPool::~RenderPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  std::map<size_t, base::StackThread> threads;
  std::vector<base::StackThread> exited;
  {
    // Workers only leave threads_ while running, so wait until none remains before joining.
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return queue_.empty() && Pending() == 0; });
  }
  while (true) {
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      exited.swap(exited_);
    }
    if (threads.empty() && exited.empty()) break;
    threads.clear();  // joins
    exited.clear();
  }
}

void RenderPool::Submit(std::function<void()> task) {
  JoinExited();
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    pending_.fetch_add(1, std::memory_order_acq_rel);
    // Every idle worker takes one queued task; grow when there are more tasks than that.
    if (idle_ < queue_.size() && threads_.size() < options_.max_threads) SpawnLocked();
  }
  work_cv_.notify_one();
}

void RenderPool::SpawnLocked() {
  const size_t id = next_id_++;
  auto t = base::StackThread::Start(options_.stack_bytes, [this, id] { Work(id); });
  // Out of threads: the task waits for a worker that is already there.
  if (t.ok()) threads_.emplace(id, std::move(*t));
}

void RenderPool::Work(size_t id) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures are released before the task counts as done
      lock.lock();
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) idle_cv_.notify_all();
      if (on_done_) {
        lock.unlock();
        on_done_();
        lock.lock();
      }
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const bool woken = work_cv_.wait_for(lock, options_.idle_retire,
                                         [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken && threads_.size() > options_.keep_threads) {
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
    exited.swap(exited_);
  }
  exited.clear();  // joins threads that have left their loop
}

void RenderPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return Pending() == 0; });
}

size_t RenderPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace tavik::httpserver
