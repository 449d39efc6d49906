#include "kovra/kovra/limiter.h"

#include <chrono>

#include "kovra/storage/store.h"

namespace kovra {

bool Limiter::TryTake() {
  int64_t used = used_.load();
  for (;;) {
    const int64_t max = max_.load();
    if (max > 0 && used >= max) return false;
    if (used_.compare_exchange_weak(used, used + 1)) return true;
  }
}

tavik::base::Error Limiter::Acquire(const Context& ctx) {
  if (TryTake()) return {};
  std::unique_lock l(mu_);
  // Counted before the retry below: a release that does not see this waiter freed its slot
  // before the retry, which then takes it.
  waiters_.fetch_add(1);
  struct Leave {
    std::atomic<int64_t>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{waiters_};
  bool hinted = !on_long_wait_;
  for (;;) {
    if (TryTake()) return {};
    const uint64_t seen = signal_;
    auto fired = [&] { return signal_ != seen; };
    std::stop_token stop = ctx.stop;
    if (!hinted) {
      const auto hint = Context::Clock::now() + storage::kLongWait;
      if (!ctx.deadline || hint < *ctx.deadline) {
        if (wake_.wait_until(l, stop, hint, fired)) continue;
        if (stop.stop_requested()) return ctx.Err() ? ctx.Err() : ErrDeadlineExceeded();
        // Still no slot: the hook runs unlocked, then the loop looks again.
        hinted = true;
        l.unlock();
        on_long_wait_();
        l.lock();
        continue;
      }
    }
    bool woke =
        ctx.deadline ? wake_.wait_until(l, stop, *ctx.deadline, fired) : wake_.wait(l, stop, fired);
    if (!woke) return ctx.Err() ? ctx.Err() : ErrDeadlineExceeded();
  }
}

void Limiter::Release() {
  used_.fetch_sub(1);
  if (waiters_.load() == 0) return;
  std::lock_guard l(mu_);
  Broadcast();
}

void Limiter::SetMax(int64_t n) {
  max_.store(n);
  std::lock_guard l(mu_);
  Broadcast();
}

void Limiter::Broadcast() {
  ++signal_;
  wake_.notify_all();
}

}  // namespace kovra
