/*
 * Keeps one running total of bytes and a per-client tally under a single mutex, and hands out
 * leases that pay their bytes back. Acquire checks both limits, sleeps on the condition variable
 * while the request does not fit, then books the bytes; a Lease returns them through Give, which
 * wakes the sleepers. A lease keeps a plain pointer to its budget, so the budget must outlive it.
 */
#include "image/budget.h"

#include <algorithm>

#include "base/format.h"

namespace tavik::image {

Lease::Lease(Lease&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_), client_(std::move(other.client_)) {
  // Emptying the source makes its own Release a no-op; otherwise the same bytes would be given
  // back twice.
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    client_ = std::move(other.client_);
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_, client_);
  budget_ = nullptr;
  bytes_ = 0;
}

void Lease::ShrinkTo(int64_t keep) {
  keep = std::max<int64_t>(keep, 0);
  if (budget_ == nullptr || keep >= bytes_) return;
  budget_->Give(bytes_ - keep, client_);
  bytes_ = keep;
}

base::Result<Lease> Budget::Acquire(int64_t bytes, std::stop_token stop, std::string_view client) {
  bytes = std::max<int64_t>(bytes, 0);
  if (bytes > limit_) {
    return base::Errorf("goruntu %d bayt bellek ister, en fazla %d bayt ayrilabilir", bytes,
                        limit_);
  }
  if (!client.empty() && bytes > client_limit_) {
    return base::Errorf("goruntu %d bayt bellek ister, bir istemci en fazla %d bayt ayirabilir",
                        bytes, client_limit_);
  }
  std::unique_lock lock(mu_);
  // Both lambdas read shared counters, so they run only with mu_ held; wait_until retakes the lock
  // before each call of fits.
  const auto held = [&] {
    const auto at = by_client_.find(client);
    return at == by_client_.end() ? int64_t{0} : at->second;
  };
  auto fits = [&] {
    return in_use_ + bytes <= limit_ && (client.empty() || held() + bytes <= client_limit_);
  };
  if (!fits()) {
    ++waits_;
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    if (!freed_.wait_until(lock, stop, deadline, fits)) {
      // Blames the client's share first: holding 30 of 50 and asking for 30 more gives 60 > 50,
      // whatever room the whole budget has.
      if (!client.empty() && held() + bytes > client_limit_) {
        return base::Errorf(
            "goruntu bellegi dolu: %d bayt gerekiyor, bu istemci %d / %d bayt tutuyor", bytes,
            held(), client_limit_);
      }
      return base::Errorf(
          "goruntu bellegi dolu: %d bayt gerekiyor, %d / %d bayt baska goruntulerde", bytes,
          in_use_, limit_);
    }
  }
  in_use_ += bytes;
  if (!client.empty() && bytes > 0) by_client_[std::string(client)] += bytes;
  peak_ = std::max(peak_, in_use_);
  return Lease(this, bytes, client.empty() || bytes == 0 ? std::string() : std::string(client));
}

void Budget::Give(int64_t bytes, const std::string& client) {
  {
    std::lock_guard lock(mu_);
    in_use_ -= bytes;
    if (!client.empty()) {
      const auto at = by_client_.find(client);
      // Dropping the entry at zero keeps the map from growing with each client ever seen.
      if (at != by_client_.end() && (at->second -= bytes) <= 0) by_client_.erase(at);
    }
  }
  // Waiters want different amounts for different clients, so waking just one might pick one that
  // still does not fit.
  freed_.notify_all();
}

int64_t Budget::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

int64_t Budget::HeldBy(std::string_view client) const {
  std::lock_guard lock(mu_);
  const auto at = by_client_.find(client);
  return at == by_client_.end() ? 0 : at->second;
}

int64_t Budget::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void Budget::ResetPeak() {
  std::lock_guard lock(mu_);
  // Live leases still count, so the new peak starts at their total, not at zero.
  peak_ = in_use_;
}

int64_t Budget::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

Budget& ProcessBudget() {
  static Budget budget(int64_t{1} << 30, std::chrono::seconds(5));
  return budget;
}

}  // namespace tavik::image
