#include "kovra/kovra/limiter.h"

namespace kovra {

tavik::base::Error Limiter::Acquire(const Context& ctx) {
  std::unique_lock l(mu_);
  for (;;) {
    if (max_ <= 0 || used_ < max_) {
      ++used_;
      return {};
    }
    const uint64_t seen = signal_;
    auto fired = [&] { return signal_ != seen; };
    std::stop_token stop = ctx.stop;
    bool woke = ctx.deadline ? wake_.wait_until(l, stop, *ctx.deadline, fired)
                             : wake_.wait(l, stop, fired);
    if (!woke) return ctx.Err() ? ctx.Err() : ErrDeadlineExceeded();
  }
}

void Limiter::Release() {
  std::lock_guard l(mu_);
  --used_;
  Broadcast();
}

void Limiter::SetMax(int64_t n) {
  std::lock_guard l(mu_);
  max_ = n;
  Broadcast();
}

void Limiter::Broadcast() {
  ++signal_;
  wake_.notify_all();
}

}  // namespace kovra
