#pragma once

#include <sched.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/result.h"
#include "httpserver/request.h"

namespace tavik::httpserver {

// The threads of one server. Each lane is an I/O context that one thread at a time runs: it
// reads a request, renders it and writes the answer itself, so a request never waits for a
// hand-off between threads and every lane keeps its processor busy. A render that blocks (a
// database, Redis, a sleep, a request to this very server) or computes for long is noticed by
// a watcher, which gives the lane to a spare thread, so that the lane's other connections go
// on; the blocked thread finishes the handler of its render, leaves the lane to its new runner
// and waits to be given a lane again. The watcher also asks renders that run past their time
// limit to stop.
class Lanes {
  struct Lane;
  struct Carrier;

 public:
  struct Options {
    size_t lanes = 1;
    size_t max_threads = 512;  // at most this many threads (the lanes' included)
    // At most this many renders at once: a render past it waits for a slot on its thread,
    // which the watcher then treats like a blocked render (its lane goes on elsewhere).
    size_t max_renders = SIZE_MAX;
    size_t stack_bytes = size_t{64} << 20;
    // How often the watcher looks at renders while any runs. A render is judged (blocked or
    // computing) from its second look on, each look costing a system call or two per render.
    std::chrono::microseconds look_every{2000};
    // A render that has computed this long (processor time) gives its lane away, though it does
    // not block.
    std::chrono::milliseconds long_render{20};
    // A render running longer is asked to stop (through its stop token); zero: no limit.
    std::chrono::milliseconds render_limit{0};
    // A spare thread ends after this long without a lane, down to one per lane; the heap's
    // free pages go back to the system then. Short: an idle spare still holds its thread's
    // own memory (its stack's top and thread-local data, some 40 KiB); starting a thread
    // again costs microseconds.
    std::chrono::milliseconds idle_retire{3000};
    // A spare thread idle this long (when shorter than idle_retire) gives back the memory it
    // kept for renders: its free blocks and the pages of its stack below where it waits. Short:
    // spares come in bursts (a slow disk flush holds every render that queries), and the most
    // recently idle one is the next taken, so the others' memory would sit unused.
    std::chrono::milliseconds idle_release{50};
    // Spares idle past idle_release wait out idle_retire only while at most this many others
    // have gone idle since (those are taken first); the rest end then: a slow disk flush holds
    // every render that queries, and leaves dozens of spares behind. Zero: twice the lanes.
    size_t spare_reserve = 0;
    // While renders run, the heap's free pages go back to the system this often, and once more
    // when the server goes quiet; zero: never. Often: at full load the pages freed between two
    // trims 2 s apart made the resident memory swing by a tenth, while trimming four times a
    // second costs no measurable throughput.
    std::chrono::milliseconds trim_every{250};
    // With one lane per processor the process may use: each lane's runner keeps to the lane's
    // processor, so that no two lanes share one while another idles.
    bool pin = false;
  };

  explicit Lanes(Options options);
  // Stop().
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  size_t size() const { return lanes_.size(); }
  boost::asio::io_context& lane(size_t i);

  // Starts a thread on every lane; an error when not even the first could start. Lanes whose
  // thread could not start are left out of Serving().
  base::Status Start();
  // The lanes with a thread, to deal connections out to.
  const std::vector<boost::asio::io_context*>& Serving() const { return serving_; }
  // Stops every lane and joins every thread; call once no render runs.
  void Stop();

  // Asks every running render, and every one that starts later, to stop.
  void AbandonRenders();
  // Renders holding a slot now.
  size_t Rendering() const { return rendering_.load(); }
  // Blocks until no render runs.
  void WaitNoRenders();
  // Called at the end of each render, on the rendering thread, between WantRenderEnds(true)
  // and the matching WantRenderEnds(false): the server resumes accepting through it. Set once,
  // before Start.
  void OnRenderEnd(std::function<void()> fn) { on_render_end_ = std::move(fn); }
  void WantRenderEnds(bool want) { want_render_end_.fetch_add(want ? 1 : -1); }
  // Threads now (lanes' and spares').
  size_t Threads() const;

  // Marks the calling thread as rendering for as long as it lives. On a thread that runs none
  // of these lanes only the abandon request reaches the render.
  class Render : public RenderLimit {
   public:
    explicit Render(Lanes& lanes);
    ~Render() override;
    Render(const Render&) = delete;
    Render& operator=(const Render&) = delete;
    // Requested when the render must end: past its time limit, or abandoned at shutdown.
    std::stop_token stop() const { return stop_; }
    std::chrono::milliseconds After() const override { return lanes_.options_.render_limit; }
    bool Overran() const override;

   private:
    Lanes& lanes_;
    Carrier* carrier_;
    std::stop_token stop_;
    bool slot_ = false;  // holds one of the max_renders slots
  };

  // On a rendering thread about to wait for something slow (a disk flush): gives its lane to
  // another thread now, as the watcher would once it noticed the wait. Elsewhere, or once given
  // away, nothing. Lane threads call it through base::WillBlock.
  void WillBlock();

 private:
  void CarrierMain(Carrier* self);
  void RunLane(Carrier* self, Lane* lane);
  // Until Stop: looks at the renders whenever one could have to be judged or stopped.
  void Watch();
  // Joins the threads that retired (under mu_, which it lets go meanwhile): until joined, a
  // thread's stack stays mapped with the pages its last render touched.
  void JoinExited(std::unique_lock<std::mutex>& lock);
  // Under mu_: how many spares may wait out idle_retire; how many went idle after `self`; and
  // ending `self`'s loop, after which its thread ends.
  size_t SpareReserve() const;
  size_t SparesAfter(const Carrier* self) const;
  void Retire(Carrier* self);
  // One look of the watcher; true when some render was running. Sets `next` to when the next
  // look is due.
  bool Look(int64_t now, int64_t* next);
  // Gives c's lane to a spare (or a new thread), under mu_; returns what wakes the spare, to be
  // notified once mu_ is let go. `blocking`: c waits in the kernel rather than computing.
  std::shared_ptr<std::condition_variable> HandOff(Carrier* c, bool blocking);
  // Lets c's thread run on any of the process's processors again (under mu_).
  void Unpin(Carrier* c);
  // The thread's processor time in nanoseconds (0 when unknown).
  static int64_t ThreadCpu(const Carrier& c);
  void StopRender(Carrier* c, uint64_t seq, bool overran);
  // A thread for `lane` (null: a spare), started under mu_; null when none may start.
  Carrier* SpawnLocked(Lane* lane);
  void RenderEnded();
  // Takes a render slot, waiting while all are taken; false when `stop` came first.
  bool TakeSlot(const std::stop_token& stop);
  void GiveSlot();

  const Options options_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<boost::asio::io_context*> serving_;
  std::function<void()> on_render_end_;
  // Read by every render, written seldom: kept off the line of the count that every render
  // writes, which other processors take away each time.
  alignas(64) std::atomic<int> want_render_end_ = 0;
  std::atomic<bool> watcher_asleep_ = false;
  std::atomic<int> slot_waiters_ = 0;
  alignas(64) std::atomic<size_t> rendering_ = 0;  // slots taken
  alignas(64) std::mutex slot_mu_;
  std::condition_variable_any slot_cv_;

  mutable std::mutex mu_;
  std::condition_variable watch_cv_;  // the watcher sleeps on it, under mu_
  std::condition_variable ended_cv_;  // a render ended while WaitNoRenders waits
  std::vector<std::unique_ptr<Carrier>> carriers_;
  std::vector<std::unique_ptr<Carrier>> exited_;  // left their loop; the watcher joins them
  std::vector<Carrier*> spares_;                  // idle, the most recently idle last
  std::atomic<bool> abandoned_ = false;           // read by renders under their carrier's lock
  std::stop_source abandon_;                      // for renders on threads of no lane
  bool stopping_ = false;
  bool started_ = false;
  cpu_set_t allowed_{};  // the process's processors, when lanes keep to one each
  std::jthread watcher_;
};

}  // namespace tavik::httpserver
