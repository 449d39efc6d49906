// Which run's code a thread executes, and the hand-over of a run between threads: a thread holds
// one run's lock at a time and at most one shared instance, and lets both go in an order that
// leaves no two threads waiting on each other.

#include <algorithm>
#include <memory>
#include <vector>

#include "interp/blocking.h"
#include "interp/interp.h"
#include "interp/interp_internal.h"
#include "runtime/context.h"

namespace tavik::interp {

using runtime::RunLock;

using runtime::Value;

namespace {

struct ThreadRun {
  RunLock* lock = nullptr;     // the run lock this thread holds
  std::vector<Interp*> live;   // interpreters of that run with calls under way, outermost first
  RunLock* monitor = nullptr;  // the shared instance this thread is in
};

thread_local ThreadRun t_run;

// The first place of each interpreter in `live`: one stash each.
bool FirstOf(const std::vector<Interp*>& live, size_t i) {
  return std::find(live.begin(), live.begin() + static_cast<ptrdiff_t>(i), live[i]) ==
         live.begin() + static_cast<ptrdiff_t>(i);
}

}  // namespace

void Interp::StashTo(Stash& s) {
  s.slots = std::exchange(slot_stack_, SlotStack{});
  s.with = std::exchange(with_stack_, {});
  s.depth = std::exchange(call_depth_, 0);
  s.ret = std::exchange(ret_, Value());
  s.err = std::exchange(err_, base::Error());
}

void Interp::RestoreFrom(Stash& s) {
  slot_stack_ = std::move(s.slots);
  with_stack_ = std::move(s.with);
  call_depth_ = s.depth;
  ret_ = std::move(s.ret);
  err_ = std::move(s.err);
}

LetGo::LetGo() : lock_(t_run.lock) {
  if (!lock_) return;
  live_ = std::move(t_run.live);
  t_run.live.clear();
  stashes_.resize(live_.size());
  for (size_t i = 0; i < live_.size(); ++i) {
    if (FirstOf(live_, i)) live_[i]->StashTo(stashes_[i]);
  }
  holds_ = lock_->ReleaseAll();
  t_run.lock = nullptr;
}

LetGo::~LetGo() {
  if (!lock_) return;
  lock_->Reacquire(holds_);
  for (size_t i = 0; i < live_.size(); ++i) {
    if (FirstOf(live_, i)) live_[i]->RestoreFrom(stashes_[i]);
  }
  t_run.lock = lock_;
  t_run.live = std::move(live_);
}

Interp::Entered::Entered(Interp* in) : in_(in) {
  // A thread that holds the run's lock already (a library callback, a call into an imported
  // file) only notes the interpreter: letting go takes every hold at once.
  if (t_run.lock != in->lock_) {
    other_.emplace();
    in->lock_->Lock();
    t_run.lock = in->lock_;
  }
  t_run.live.push_back(in);
}

Interp::Entered::~Entered() {
  t_run.live.pop_back();
  if (!other_) return;
  in_->lock_->Unlock();
  t_run.lock = nullptr;
  other_.reset();
}

MonitorScope::MonitorScope(RunLock* monitor) : monitor_(monitor) {
  LetGo free_run;
  outer_ = t_run.monitor;
  if (outer_) outer_holds_ = outer_->ReleaseAll();
  monitor->Lock();
  t_run.monitor = monitor;
}

MonitorScope::~MonitorScope() {
  monitor_->Unlock();
  t_run.monitor = outer_;
  if (outer_) {
    LetGo free_run;
    outer_->Reacquire(outer_holds_);
  }
}

bool MonitorScope::Holding(const RunLock* monitor) { return t_run.monitor == monitor; }

void YieldRun() {
  RunLock* lock = t_run.lock;
  if (!lock || lock->Waiting() == 0) return;
  std::vector<Interp::Stash> stashes(t_run.live.size());
  const std::vector<Interp*> live = t_run.live;
  for (size_t i = 0; i < live.size(); ++i) {
    if (FirstOf(live, i)) live[i]->StashTo(stashes[i]);
  }
  lock->Yield();
  for (size_t i = 0; i < live.size(); ++i) {
    if (FirstOf(live, i)) live[i]->RestoreFrom(stashes[i]);
  }
}

BlockingScope::BlockingScope() : let_go_(std::make_unique<LetGo>()) {}
BlockingScope::~BlockingScope() = default;

}  // namespace tavik::interp
