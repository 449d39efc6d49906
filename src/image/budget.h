#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik::image {

class Budget;

// A share of a Budget, given back when it is dropped; move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  int64_t bytes() const { return bytes_; }
  // Gives back all but `keep` bytes (no-op when `keep` is not smaller).
  void ShrinkTo(int64_t keep);

 private:
  friend class Budget;
  Lease(Budget* budget, int64_t bytes, std::string client)
      : budget_(budget), bytes_(bytes), client_(std::move(client)) {}
  void Release();

  Budget* budget_ = nullptr;
  int64_t bytes_ = 0;
  std::string client_;
};

// Bytes of decoded pictures (and of the decoders' own work memory) that the whole process holds
// at once: requests decode in parallel, and each picture inside the pixel cap may still cost
// hundreds of megabytes. A request that does not fit waits a bounded time for others to give
// bytes back, then fails; one that could never fit fails at once. One client (a request's
// address) may hold at most half of it, so no one client can starve the others.
class Budget {
 public:
  Budget(int64_t limit, std::chrono::milliseconds wait)
      : limit_(limit), client_limit_(limit / 2), wait_(wait) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes `bytes` (>= 0) for `client` ("" for none: a script outside a request), waiting at most
  // the budget's wait while others, or the client's own other pictures, hold too much; `stop`
  // ends the wait early.
  base::Result<Lease> Acquire(int64_t bytes, std::stop_token stop = {},
                              std::string_view client = {});

  int64_t limit() const { return limit_; }
  int64_t client_limit() const { return client_limit_; }
  int64_t InUse() const;
  // What `client` holds now.
  int64_t HeldBy(std::string_view client) const;
  // The most bytes held at once since the last ResetPeak.
  int64_t Peak() const;
  void ResetPeak();
  // How many Acquire calls had to wait.
  int64_t Waits() const;

 private:
  friend class Lease;
  void Give(int64_t bytes, const std::string& client);

  const int64_t limit_;
  const int64_t client_limit_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  int64_t in_use_ = 0;
  std::map<std::string, int64_t, std::less<>> by_client_;  // only clients holding bytes
  int64_t peak_ = 0;
  int64_t waits_ = 0;
};

// The budget every script's pictures share: 1 GiB (a picture of the largest size the pixel cap
// allows, at 8 bytes a pixel, fits alone, outside a request; in one, at 4 bytes a pixel),
// waiting at most 5 seconds.
Budget& ProcessBudget();

}  // namespace tavik::image
