#include "httpserver/render_pool.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

namespace tavik::httpserver {

namespace {

// A task that started no task for this many stall periods while every worker is busy is taken
// as a long render: another worker starts even though none is blocked, so that renders which
// compute for a long time cannot keep every other request waiting.
constexpr size_t kLongStallPeriods = 50;
// Every busy worker blocked for this many stall periods in a row: another worker starts.
constexpr size_t kBlockedStallPeriods = 5;

// One task in this many has its blocked time measured, since measuring costs system calls.
constexpr size_t kSampleEvery = 4;
// Weight of the newest measured task in the average share of a task's time spent blocked.
constexpr double kShareWeight = 0.125;
// Blocking renders may add workers up to this many times eager_threads; beyond, only stalls do.
constexpr size_t kOverlapFactor = 2;

// The scheduler state of a thread from its stat file: 'R' while it runs or waits for a
// processor, 'S' or 'D' while it is blocked; 0 when the file cannot be read.
char ThreadState(int stat_fd) {
  if (stat_fd < 0) return 0;
  char buf[256];
  const ssize_t n = pread(stat_fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  const std::string_view stat(buf, static_cast<size_t>(n));
  // "tid (name) S ...": the name may hold spaces and parentheses; the state follows the last.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Nanoseconds the calling thread has spent on a processor, and waiting for one.
struct CpuTimes {
  int64_t run = 0;
  int64_t wait = 0;
};

std::optional<CpuTimes> OwnCpuTimes(int schedstat_fd) {
  if (schedstat_fd < 0) return std::nullopt;
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::nullopt;
  char buf[128];
  const ssize_t n = pread(schedstat_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  long long run = 0;
  long long wait = 0;
  // "<run ns> <wait ns> <slices>": the run figure lags behind the processor clock's.
  if (std::sscanf(buf, "%lld %lld", &run, &wait) != 2) return std::nullopt;
  return CpuTimes{int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec, wait};
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct RenderPool::Worker {
  explicit Worker(size_t i) : id(i) {}
  ~Worker() {
    thread.join();
    if (stat_fd >= 0) close(stat_fd);
    if (schedstat_fd >= 0) close(schedstat_fd);
  }

  const size_t id;
  base::StackThread thread;
  std::condition_variable cv;
  int stat_fd = -1;  // the worker's own stat file, opened by the worker; read by the watcher
  int schedstat_fd = -1;  // read by the worker itself around sampled tasks
  size_t tasks = 0;
  bool woken = false;
  bool busy = false;
};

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
  // Workers leave workers_ only by retiring, which they no longer do once stopping_ is set.
  std::map<size_t, std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<Worker>> exited;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : workers_) w->cv.notify_one();
    workers.swap(workers_);
    exited.swap(exited_);
    idle_.clear();
  }
  workers.clear();  // joins
  exited.clear();
}

void RenderPool::Submit(std::function<void()> task) {
  JoinExited();
  bool wake_watcher = false;
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    ++pending_;
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->woken = true;
    } else if (workers_.size() < options_.eager_threads) {
      SpawnLocked();
    }
    wake_watcher = std::exchange(watcher_asleep_, false);
  }
  // A woken worker leaves only through its loop, never while it is woken: it outlives this.
  if (wake) wake->cv.notify_one();
  if (wake_watcher) watch_cv_.notify_one();
}

void RenderPool::SpawnLocked() {
  if (workers_.size() >= options_.max_threads) return;
  auto w = std::make_unique<Worker>(next_id_++);
  Worker* self = w.get();
  auto t = base::StackThread::Start(options_.stack_bytes, [this, self] { Work(self); });
  // Out of threads: the task waits for a worker that is already there.
  if (!t.ok()) return;
  w->thread = std::move(*t);
  workers_.emplace(self->id, std::move(w));
}

void RenderPool::Watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  size_t seen = started_;
  size_t still = 0;          // stall periods in a row without a task started while work waited
  size_t still_blocked = 0;  // of those, periods that ended with every busy worker blocked
  while (!stop.stop_requested()) {
    if (pending_.load() == 0) {
      watcher_asleep_ = true;
      watch_cv_.wait(lock, stop, [&] { return !watcher_asleep_; });
      seen = started_;
      still = still_blocked = 0;
      continue;
    }
    watch_cv_.wait_for(lock, stop, options_.stall_time, [] { return false; });
    const bool progressed = started_ != seen;
    seen = started_;
    if (queue_.empty() || !idle_.empty() || workers_.size() >= options_.max_threads) {
      still = still_blocked = 0;
      continue;
    }
    // Renders that spend much of their time blocked (on a database, say) leave processors
    // idle: add workers until about eager_threads of them can run at once.
    const double runnable = static_cast<double>(workers_.size()) * (1 - blocked_share_);
    if (runnable + 0.5 < static_cast<double>(options_.eager_threads) &&
        workers_.size() < kOverlapFactor * options_.eager_threads) {
      SpawnLocked();
      still = still_blocked = 0;
      continue;
    }
    if (progressed) {
      still = still_blocked = 0;
      continue;
    }
    ++still;
    // Work waits and nothing started for a whole period. A worker waiting for a processor (a
    // busy machine) is no reason for another thread; one sleeping in the kernel is, once the
    // sleep outlasts the short waits of contended locks.
    bool all_blocked = true;
    for (const auto& [id, w] : workers_) {
      const char state = ThreadState(w->stat_fd);
      if (w->busy && (state == 'R' || (state == 0 && still < kBlockedStallPeriods))) {
        all_blocked = false;
        break;
      }
    }
    still_blocked = all_blocked ? still_blocked + 1 : 0;
    if (still_blocked >= kBlockedStallPeriods || still >= kLongStallPeriods) {
      SpawnLocked();
      still = still_blocked = 0;
    }
  }
}

void RenderPool::Work(Worker* self) {
  const int stat_fd = open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
  const int schedstat_fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  std::unique_lock lock(mu_);
  self->stat_fd = stat_fd;
  self->schedstat_fd = schedstat_fd;
  while (true) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++started_;
      self->busy = true;
      lock.unlock();
      // The share of a task's time spent neither running nor waiting for a processor.
      const bool sample = self->tasks++ % kSampleEvery == 0;
      const int64_t start = sample ? NowNanos() : 0;
      const std::optional<CpuTimes> before = sample ? OwnCpuTimes(schedstat_fd) : std::nullopt;
      task();
      task = nullptr;  // its captures are released before the task counts as done
      std::optional<double> share;
      if (before) {
        const std::optional<CpuTimes> after = OwnCpuTimes(schedstat_fd);
        const int64_t wall = NowNanos() - start;
        if (after && wall > 0) {
          const int64_t blocked = wall - (after->run - before->run) - (after->wait - before->wait);
          share = std::clamp(static_cast<double>(blocked) / static_cast<double>(wall), 0.0, 1.0);
        }
      }
      lock.lock();
      self->busy = false;
      if (share) blocked_share_ += kShareWeight * (*share - blocked_share_);
      if (--pending_ == 0) idle_cv_.notify_all();
      if (on_done_) {
        lock.unlock();
        on_done_();
        lock.lock();
      }
      continue;
    }
    if (stopping_) return;
    self->woken = false;
    idle_.push_back(self);
    const bool woken = self->cv.wait_for(lock, options_.idle_retire,
                                         [&] { return self->woken || stopping_; });
    if (!self->woken) std::erase(idle_, self);
    if (!woken && workers_.size() > options_.eager_threads) {
      auto node = workers_.extract(self->id);
      if (!node.empty()) exited_.push_back(std::move(node.mapped()));
      return;
    }
  }
}

void RenderPool::JoinExited() {
  std::vector<std::unique_ptr<Worker>> exited;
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
  return workers_.size();
}

}  // namespace tavik::httpserver
