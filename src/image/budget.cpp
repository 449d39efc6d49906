#include "image/budget.h"

#include <algorithm>

#include "base/format.h"

namespace tavik::image {

Lease::Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void Lease::ShrinkTo(int64_t keep) {
  keep = std::max<int64_t>(keep, 0);
  if (budget_ == nullptr || keep >= bytes_) return;
  budget_->Give(bytes_ - keep);
  bytes_ = keep;
}

base::Result<Lease> Budget::Acquire(int64_t bytes, std::stop_token stop) {
  bytes = std::max<int64_t>(bytes, 0);
  if (bytes > limit_) {
    return base::Errorf("goruntu %d bayt bellek ister, en fazla %d bayt ayrilabilir", bytes,
                        limit_);
  }
  std::unique_lock lock(mu_);
  auto fits = [&] { return in_use_ + bytes <= limit_; };
  if (!fits()) {
    ++waits_;
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    if (!freed_.wait_until(lock, stop, deadline, fits)) {
      return base::Errorf(
          "goruntu bellegi dolu: %d bayt gerekiyor, %d / %d bayt baska goruntulerde", bytes,
          in_use_, limit_);
    }
  }
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return Lease(this, bytes);
}

void Budget::Give(int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    in_use_ -= bytes;
  }
  freed_.notify_all();
}

int64_t Budget::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

int64_t Budget::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void Budget::ResetPeak() {
  std::lock_guard lock(mu_);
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
