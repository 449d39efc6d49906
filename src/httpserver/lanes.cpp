#include "httpserver/lanes.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <string_view>

#include "alloc_cache.h"
#include "base/stack_thread.h"
#include "base/thread_caches.h"
#include "base/will_block.h"

namespace tavik::httpserver {

namespace net = boost::asio;

namespace {

// Looks without a running render before the watcher sleeps until the next render starts.
constexpr int kQuietLooks = 64;

// A busy server's trims take at most this share's inverse of the time between them.
constexpr int64_t kTrimShare = 100;

int64_t OwnCpu() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the thread whose stat file is open on `fd` sleeps in the kernel ('S' or 'D') rather
// than running or waiting for a processor ('R'); false when the file cannot be read.
bool SleepsInKernel(int fd) {
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  const std::string_view stat(buf, static_cast<size_t>(n));
  // "tid (name) S ...": the name may hold spaces and parentheses; the state follows the last.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'S' || state == 'D';
}

// Gives back what an idle thread keeps from its renders: its free blocks (to malloc, whose
// periodic trim returns the pages) and its stack's pages below this frame, which a deep render
// touched and the next one faults in again. The margin kept holds this frame's own calls and
// the frames of the wait, which would fault in again at once; a render's deeper pages go.
[[gnu::noinline]] void ReleaseIdleMemory(uintptr_t stack_low) {
  // The caches first: what they free lands in the free blocks given back next.
  base::ReleaseThreadCaches();
  if (&ReleaseThreadFreeBlocks != nullptr) ReleaseThreadFreeBlocks();
  base::ReleaseStackBelow(stack_low, 16 << 10);
}

}  // namespace

struct Lanes::Lane {
  Lane() : ioc(1), work(ioc.get_executor()) {}
  int cpu = -1;  // the processor its runner keeps to; -1: any
  // Run by one thread at a time, except while a thread that gave it away finishes its render.
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
};

// One thread: the runner of a lane, a thread finishing a render after giving its lane away, or
// a spare waiting for a lane. Each on lines of its own: its thread writes it at every render,
// and the threads' carriers are made one after another.
struct alignas(64) Lanes::Carrier {
  ~Carrier() {
    thread.join();
    if (stat_fd >= 0) close(stat_fd);
  }

  base::StackThread thread;
  pid_t tid = 0;  // the kernel's id of the thread; set under mu_
  // A spare waits on it for a lane. Shared, so that whoever gave the lane may wake it after
  // letting mu_ go (a spare woken under mu_ would at once wait for mu_ again), even if the spare
  // has meanwhile run the lane, retired and ended.
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  int stat_fd = -1;            // the thread's stat file, for the watcher; set under mu_
  clockid_t cpu_clock{};       // the thread's processor-time clock; set under mu_
  bool has_cpu_clock = false;
  // The watcher's own, under mu_: the render it last looked at, the thread's processor time
  // when it first saw that render, and the time and processor time of its last look.
  uint64_t seen_seq = 0;
  int64_t first_cpu = 0;
  int64_t last_cpu = 0;
  int64_t last_look = 0;
  Lane* lane = nullptr;                // under mu_: the lane this thread runs, null for a spare
  std::atomic<bool> released = false;  // its lane was given to another thread
  // The processor the thread keeps to, -1 for any of the process's: set as it takes a lane, and
  // cleared once, when it gives the lane away.
  std::atomic<int> pinned = -1;

  // The render in progress: seq is odd while one runs. Only the thread itself writes seq and
  // started; render_mu orders a new render's stop source against the watcher's stop request.
  std::atomic<uint64_t> seq = 0;
  std::atomic<int64_t> started = 0;
  std::mutex render_mu;
  std::stop_source stop;  // under render_mu
  bool overran = false;   // under render_mu
};

thread_local Lanes* t_lanes = nullptr;
thread_local void* t_carrier = nullptr;

Lanes::Lanes(Options options) : options_(options) {
  const size_t n = std::max<size_t>(1, options_.lanes);
  for (size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<Lane>());
}

Lanes::~Lanes() { Stop(); }

net::io_context& Lanes::lane(size_t i) { return lanes_[i]->ioc; }

base::Status Lanes::Start() {
  std::unique_lock lock(mu_);
  if (started_) return {};
  started_ = true;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (options_.pin && sched_getaffinity(0, sizeof allowed, &allowed) == 0 &&
      static_cast<size_t>(CPU_COUNT(&allowed)) == lanes_.size() && lanes_.size() > 1) {
    size_t i = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && i < lanes_.size(); ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) lanes_[i++]->cpu = cpu;
    }
    allowed_ = allowed;
  }
  for (auto& lane : lanes_) {
    if (SpawnLocked(lane.get()) == nullptr) break;
    serving_.push_back(&lane->ioc);
  }
  if (serving_.empty()) return base::Error("serve: no thread could start");
  watcher_ = std::jthread([this] { Watch(); });
  return {};
}

void Lanes::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& c : carriers_) c->cv->notify_one();
    watch_cv_.notify_one();
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& lane : lanes_) {
    lane->work.reset();
    lane->ioc.stop();
  }
  std::vector<std::unique_ptr<Carrier>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(carriers_);
    for (auto& c : exited_) all.push_back(std::move(c));
    exited_.clear();
    spares_.clear();
  }
  all.clear();  // joins
}

Lanes::Carrier* Lanes::SpawnLocked(Lane* lane) {
  if (stopping_ || carriers_.size() >= std::max(options_.max_threads, lanes_.size())) {
    return nullptr;
  }
  auto c = std::make_unique<Carrier>();
  Carrier* self = c.get();
  self->lane = lane;
  auto t = base::StackThread::Start(options_.stack_bytes, [this, self] { CarrierMain(self); });
  if (!t.ok()) return nullptr;  // out of threads: the lane waits for its own
  self->thread = std::move(*t);
  carriers_.push_back(std::move(c));
  return self;
}

void Lanes::CarrierMain(Carrier* self) {
  t_lanes = this;
  t_carrier = self;
  base::SetWillBlockHook([] { t_lanes->WillBlock(); });
  const int fd = open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
  clockid_t clock{};
  const bool has_clock = pthread_getcpuclockid(pthread_self(), &clock) == 0;
  const pid_t tid = gettid();
  const uintptr_t stack_low = base::StackLow();
  // A spare first waits idle_release with its memory kept, for a lane soon given back; then it
  // gives the memory back and waits out the rest of idle_retire.
  const bool release_idle = options_.idle_release < options_.idle_retire;
  bool kept = false;  // holds memory from a render since it last gave it back
  const auto woken = [&] { return self->lane != nullptr || stopping_; };
  std::unique_lock lock(mu_);
  self->tid = tid;
  self->stat_fd = fd;
  self->cpu_clock = clock;
  self->has_cpu_clock = has_clock;
  while (true) {
    if (self->lane != nullptr) {
      Lane* lane = self->lane;
      lock.unlock();
      RunLane(self, lane);
      lock.lock();
      self->lane = nullptr;
      self->released.store(false);
      kept = true;
      if (stopping_) return;
      spares_.push_back(self);
      continue;
    }
    if (stopping_) return;
    if (kept && release_idle) {
      if (self->cv->wait_for(lock, options_.idle_release, woken)) continue;
      kept = false;
      // Past the reserve, a spare ends now rather than keep its stack's top, its thread's own
      // data and the C library's per-thread blocks for the rest of idle_retire: a burst of
      // blocked renders leaves dozens behind, of which only the most recently idle are taken.
      if (SparesAfter(self) >= SpareReserve() && carriers_.size() > lanes_.size()) {
        Retire(self);
        return;
      }
      lock.unlock();
      ReleaseIdleMemory(stack_low);
      lock.lock();
      continue;
    }
    const bool assigned = self->cv->wait_for(
        lock, release_idle ? options_.idle_retire - options_.idle_release : options_.idle_retire,
        woken);
    if (!assigned && carriers_.size() > lanes_.size()) {
      Retire(self);
      return;
    }
  }
}

size_t Lanes::SpareReserve() const {
  return options_.spare_reserve > 0 ? options_.spare_reserve : 2 * lanes_.size();
}

size_t Lanes::SparesAfter(const Carrier* self) const {
  const auto it = std::find(spares_.begin(), spares_.end(), self);
  return it == spares_.end() ? 0 : static_cast<size_t>(spares_.end() - it - 1);
}

void Lanes::Retire(Carrier* self) {
  std::erase(spares_, self);
  auto it = std::find_if(carriers_.begin(), carriers_.end(),
                         [self](const auto& c) { return c.get() == self; });
  exited_.push_back(std::move(*it));
  carriers_.erase(it);
  watch_cv_.notify_one();  // to be joined, which unmaps its stack and trims the heap
}

void Lanes::RunLane(Carrier* self, Lane* lane) {
  if (lane->cpu >= 0 && self->pinned.load() != lane->cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(lane->cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    self->pinned.store(lane->cpu);
  }
  // One handler at a time, so that a thread whose lane was given away while it rendered leaves
  // between two handlers, by a plain return: leaving by an exception thrown through the I/O
  // context's run cost a post some 17 microseconds of unwinding.
  while (!self->released.load(std::memory_order_acquire)) {
    try {
      if (lane->ioc.run_one() == 0) return;  // stopped
    } catch (...) {  // one failing handler must not take the server down
    }
  }
  // Handlers this thread queued may wait in the lane's queue where its new runner, asleep in
  // the reactor, would not see them yet: a post from outside the lane wakes it.
  net::post(lane->ioc, [] {});
}

void Lanes::WillBlock() {
  if (t_lanes != this || t_carrier == nullptr) return;
  auto* c = static_cast<Carrier*>(t_carrier);
  if ((c->seq.load(std::memory_order_relaxed) & 1) == 0) return;  // not rendering
  std::shared_ptr<std::condition_variable> wake;
  {
    std::lock_guard lock(mu_);
    if (c->lane == nullptr || c->released.load() || stopping_) return;
    wake = HandOff(c, /*blocking=*/true);
  }
  if (wake) wake->notify_one();
}

void Lanes::Watch() {
  std::unique_lock lock(mu_);
  const int64_t look = std::chrono::nanoseconds(options_.look_every).count();
  const int64_t quiet_for = kQuietLooks * look;
  const int64_t trim_every = std::chrono::nanoseconds(options_.trim_every).count();
  int64_t last_trim = NowNanos();
  int64_t last_busy = last_trim;
  int64_t next = last_trim + look;
  bool rendered = false;  // since the last trim
  // Renders free what they made, but the allocator keeps the pages: give them back now and
  // then while serving and once the server goes quiet, so memory follows the load.
  // A quiet spell trims too, but not more than ten times a trim period: a light load, each
  // request alone, would otherwise trim after every request.
  // Each lane's thread also gives back the free blocks it keeps (up to a mebibyte): a lane that
  // never idles would hold the most its renders ever freed at once, out of the trim's reach.
  // They go between two of its handlers, and the next trim returns their pages.
  // A trim gives back each free run of pages with a system call that flushes the address
  // translations of every processor running the server. While busy it runs no more often than
  // keeps its own processor time under 1/kTrimShare of the time between trims: with renders on
  // many threads (commits handing lanes to spares) the free runs lie in many heaps, and trims
  // four times a second took a tenth of the server's processor time. The trim as the server
  // goes quiet is never put off: the watcher sleeps after it.
  int64_t busy_gap = trim_every;
  const auto trim = [&](int64_t now, int64_t gap, bool busy) {
    if (trim_every <= 0 || !rendered || now - last_trim < (busy ? std::max(gap, busy_gap) : gap)) {
      return;
    }
    rendered = false;
    last_trim = now;
    lock.unlock();
    if (&ReleaseThreadFreeBlocks != nullptr) {
      for (const auto& lane : lanes_) net::post(lane->ioc, [] { ReleaseThreadFreeBlocks(); });
    }
    const int64_t before = OwnCpu();
    malloc_trim(0);
    busy_gap = std::max(trim_every, (OwnCpu() - before) * kTrimShare);
    lock.lock();
  };
  // What a retired spare's thread freed goes back to the system once it has ended (joined):
  // at once when the server is quiet, else at the next periodic trim. One trim walks every
  // thread's heap: a trim per retired spare made three quarters of a busy server's madvise
  // calls when commits kept handing lanes to spares, each with TLB flushes on every processor.
  const auto trim_retired = [&](bool busy) {
    rendered = true;
    if (!busy || trim_every <= 0) {
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      rendered = false;
      last_trim = NowNanos();
    }
  };
  while (!stopping_) {
    if (next - last_busy >= quiet_for) {
      trim(NowNanos(), trim_every / 10, false);
      // Published before the last look: a render starting after that look sees it and wakes us.
      watcher_asleep_.store(true);
      if (!Look(NowNanos(), &next)) {
        while (true) {
          watch_cv_.wait(lock,
                         [&] { return !watcher_asleep_.load() || stopping_ || !exited_.empty(); });
          if (!watcher_asleep_.load() || stopping_) break;
          JoinExited(lock);  // woken by a spare that retired
          trim_retired(false);
        }
        rendered = true;  // woken by a render that started
        next = NowNanos() + look;
      }
      watcher_asleep_.store(false);
      last_busy = NowNanos();
      continue;
    }
    const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next));
    watch_cv_.wait_until(lock, at, [&] { return stopping_; });
    if (stopping_) break;
    if (!exited_.empty()) {
      JoinExited(lock);
      trim_retired(true);
    }
    const int64_t now = NowNanos();
    if (Look(now, &next)) {
      last_busy = now;
      rendered = true;
      trim(now, trim_every, true);
    }
  }
}

void Lanes::JoinExited(std::unique_lock<std::mutex>& lock) {
  std::vector<std::unique_ptr<Carrier>> gone;
  gone.swap(exited_);
  lock.unlock();
  gone.clear();  // joins: each has left its loop and only ends its thread now
  lock.lock();
}

bool Lanes::Look(int64_t now, int64_t* next) {
  const int64_t limit = std::chrono::nanoseconds(options_.render_limit).count();
  const int64_t look = std::chrono::nanoseconds(options_.look_every).count();
  const int64_t long_render = std::chrono::nanoseconds(options_.long_render).count();
  // No look is needed before a render could be judged or pass its limit; one that starts
  // after this look comes to neither sooner than this.
  int64_t due = now + (limit > 0 ? std::min(2 * look, limit) : 2 * look);
  bool any = false;
  // HandOff may add a carrier: iterate by index over those there now.
  const size_t n = carriers_.size();
  for (size_t i = 0; i < n; ++i) {
    Carrier* c = carriers_[i].get();
    const uint64_t seq = c->seq.load();
    if ((seq & 1) == 0) continue;
    any = true;
    const int64_t started = c->started.load(std::memory_order_relaxed);
    const int64_t ran = now - started;
    if (limit > 0) {
      if (ran > limit) {
        StopRender(c, seq, true);
      } else {
        due = std::min(due, started + limit + 1);
      }
    }
    if (c->lane == nullptr) continue;
    if (c->released.load()) {
      // Given away while it blocked, the render keeps to the lane's processor, where it wakes
      // with little left to do; once it has computed long there, it leaves it.
      if (c->pinned.load() < 0) continue;
      due = std::min(due, now + look);
      const int64_t cpu = ThreadCpu(*c);
      if (c->seen_seq != seq) {
        c->seen_seq = seq;
        c->first_cpu = cpu;
      } else if (cpu - c->first_cpu >= long_render) {
        Unpin(c);
      }
      continue;
    }
    if (ran < 2 * look) {
      due = std::min(due, started + 2 * look);
      continue;
    }
    // Looked at every look_every from here on, until it ends or gives its lane away.
    due = std::min(due, now + look);
    const int64_t cpu = ThreadCpu(*c);
    if (c->seen_seq != seq) {  // first seen: judged from the next look on
      c->seen_seq = seq;
      c->first_cpu = c->last_cpu = cpu;
      c->last_look = now;
      continue;
    }
    // Blocked (mostly asleep in the kernel since the last look: a database, a sleep, not a
    // short wait for a lock), or computing for long: the lane's other connections get another
    // thread. The render must still be the one seen, or the thread may be asleep waiting for
    // requests. Waiting for a processor on a busy machine is neither: another thread would not
    // help.
    const bool asleep = 2 * (cpu - c->last_cpu) < now - c->last_look;
    c->last_cpu = cpu;
    c->last_look = now;
    const bool computing = cpu - c->first_cpu >= long_render;
    if (computing || (asleep && SleepsInKernel(c->stat_fd) && c->seq.load() == seq)) {
      if (auto wake = HandOff(c, /*blocking=*/!computing)) wake->notify_one();
    }
  }
  // Never a busy loop, whatever the clocks say.
  *next = std::max(due, now + look / 8);
  return any;
}

int64_t Lanes::ThreadCpu(const Carrier& c) {
  timespec ts{};
  if (!c.has_cpu_clock || clock_gettime(c.cpu_clock, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::shared_ptr<std::condition_variable> Lanes::HandOff(Carrier* c, bool blocking) {
  Lane* lane = c->lane;
  Carrier* next = nullptr;
  std::shared_ptr<std::condition_variable> wake;
  if (!spares_.empty()) {
    // The most recently idle spare that already keeps to the lane's processor, else the most
    // recently idle one, pinned there while it sleeps: it wakes on the lane's processor rather
    // than migrating once awake. Spares keep their processor, so that once each processor has
    // its own, a hand-off makes no affinity call.
    auto it = spares_.end() - 1;
    if (lane->cpu >= 0) {
      for (auto s = spares_.rbegin(); s != spares_.rend(); ++s) {
        if ((*s)->pinned.load(std::memory_order_relaxed) == lane->cpu) {
          it = std::prev(s.base());
          break;
        }
      }
    }
    next = *it;
    spares_.erase(it);
    next->lane = lane;
    if (lane->cpu >= 0 && next->tid > 0 && next->pinned.load() != lane->cpu) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(lane->cpu, &one);
      if (sched_setaffinity(next->tid, sizeof one, &one) == 0) next->pinned.store(lane->cpu);
    }
    wake = next->cv;
  } else {
    next = SpawnLocked(lane);
  }
  if (next == nullptr) return nullptr;  // no thread to spare: the lane waits for its render
  c->released.store(true, std::memory_order_release);
  // A render computing for long must not keep sharing the lane's processor with its new runner:
  // it goes to any of the process's. One that blocks (a disk flush) keeps the processor: it
  // wakes with a publish and an answer left, and taking it off and putting the next thread on
  // again cost two affinity calls per commit. The watcher moves it off should it compute long.
  if (blocking) {
    c->seen_seq = 0;  // judged afresh from the hand-off on
  } else {
    Unpin(c);
  }
  return wake;
}

void Lanes::Unpin(Carrier* c) {
  if (c->tid > 0 && c->pinned.exchange(-1) >= 0) {
    sched_setaffinity(c->tid, sizeof allowed_, &allowed_);
  }
}

void Lanes::StopRender(Carrier* c, uint64_t seq, bool overran) {
  std::lock_guard lock(c->render_mu);
  if (c->seq.load() != seq || c->stop.stop_requested()) return;  // ended, or asked already
  c->overran = overran;
  c->stop.request_stop();
}

void Lanes::AbandonRenders() {
  abandoned_.store(true);
  abandon_.request_stop();
  std::lock_guard lock(mu_);
  for (auto& c : carriers_) {
    const uint64_t seq = c->seq.load();
    if (seq & 1) StopRender(c.get(), seq, false);
  }
}

bool Lanes::TakeSlot(const std::stop_token& stop) {
  const auto try_take = [this] {
    size_t n = rendering_.load();
    while (n < options_.max_renders) {
      if (rendering_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  };
  if (try_take()) return true;
  std::unique_lock lock(slot_mu_);
  slot_waiters_.fetch_add(1);
  const bool taken = slot_cv_.wait(lock, stop, try_take);
  slot_waiters_.fetch_sub(1);
  return taken;
}

void Lanes::GiveSlot() {
  rendering_.fetch_sub(1);
  if (slot_waiters_.load() == 0) return;
  { std::lock_guard lock(slot_mu_); }  // a waiter between its test and its sleep cannot miss this
  // All: one woken waiter may be leaving on its stop signal instead.
  slot_cv_.notify_all();
}

void Lanes::WaitNoRenders() {
  want_render_end_.fetch_add(1);
  {
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [&] {
      return std::none_of(carriers_.begin(), carriers_.end(),
                          [](const auto& c) { return (c->seq.load() & 1) != 0; });
    });
  }
  want_render_end_.fetch_sub(1);
}

void Lanes::RenderEnded() {
  { std::lock_guard lock(mu_); }  // a waiter between its test and its sleep cannot miss this
  ended_cv_.notify_all();
  if (on_render_end_) on_render_end_();
}

size_t Lanes::Threads() const {
  std::lock_guard lock(mu_);
  return carriers_.size();
}

Lanes::Render::Render(Lanes& lanes)
    : lanes_(lanes), carrier_(t_lanes == &lanes ? static_cast<Carrier*>(t_carrier) : nullptr) {
  if (carrier_ == nullptr) {
    stop_ = lanes.abandon_.get_token();
    return;
  }
  Carrier& c = *carrier_;
  {
    std::lock_guard lock(c.render_mu);
    if (c.stop.stop_requested()) c.stop = std::stop_source();
    c.overran = false;
    if (lanes.abandoned_.load(std::memory_order_relaxed)) c.stop.request_stop();
    c.started.store(NowNanos(), std::memory_order_relaxed);
    c.seq.store(c.seq.load(std::memory_order_relaxed) + 1);
    stop_ = c.stop.get_token();
  }
  if (lanes.watcher_asleep_.load()) {
    {
      std::lock_guard lock(lanes.mu_);
      lanes.watcher_asleep_.store(false);
    }
    lanes.watch_cv_.notify_one();
  }
  // Marked as rendering first, so that a wait for a slot gives the lane away like any block. A
  // render stopped while it waits goes on without a slot, to end at once.
  slot_ = lanes.TakeSlot(stop_);
}

Lanes::Render::~Render() {
  if (carrier_ == nullptr) return;
  if (slot_) lanes_.GiveSlot();
  carrier_->seq.store(carrier_->seq.load(std::memory_order_relaxed) + 1);
  if (lanes_.want_render_end_.load() > 0) lanes_.RenderEnded();
}

bool Lanes::Render::Overran() const {
  if (carrier_ == nullptr) return false;
  std::lock_guard lock(carrier_->render_mu);
  return carrier_->overran;
}

}  // namespace tavik::httpserver
