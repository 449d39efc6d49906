#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "router/path_rule.h"
#include "runtime/context.h"
#include "runtime/value.h"

namespace tavik::websec {

// One counted request: the count within the window and the time until the window ends.
struct RateCount {
  int64_t count = 0;
  std::chrono::milliseconds left{0};
};

// Where a limiter counts.
class RateStore {
 public:
  virtual ~RateStore() = default;
  virtual base::Result<RateCount> Incr(const runtime::Context& ctx, const std::string& key,
                                       std::chrono::seconds window) = 0;
};

// Fixed windows in process memory, shared by every limiter without Redis. Keys are spread over
// shards, each with its own lock, so requests of different clients do not wait on one lock;
// each shard sweeps its expired windows at most once a minute.
class MemoryRateStore final : public RateStore {
 public:
  using Clock = std::chrono::steady_clock;

  base::Result<RateCount> Incr(const runtime::Context& ctx, const std::string& key,
                               std::chrono::seconds window) override;
  // The counting step at a given time (the clock is read by the caller).
  RateCount IncrAt(const std::string& key, std::chrono::seconds window, Clock::time_point now);
  // Entries held, live or not yet swept.
  size_t Size() const;

  // The one store of the process.
  static MemoryRateStore& Process();

 private:
  struct Entry {
    int64_t count = 0;
    Clock::time_point expires;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
    Clock::time_point last_sweep{};
  };
  static constexpr size_t kShards = 64;
  std::array<Shard, kShards> shards_;
};

// Counting in Redis through a script `redis` object, so several processes share one count.
class RedisRateStore final : public RateStore {
 public:
  explicit RedisRateStore(runtime::Value client) : client_(std::move(client)) {}
  base::Result<RateCount> Incr(const runtime::Context& ctx, const std::string& key,
                               std::chrono::seconds window) override;

 private:
  runtime::Value client_;
};

// One `rate_limit` call's limiter.
struct RateLimitConfig {
  int64_t limit = 0;
  std::chrono::seconds window{60};
  std::string message = "cok fazla istek gonderildi, lutfen biraz bekleyin";
  int status = 429;
  std::string name;
  std::string prefix = "tavik:rate:";
  router::PathRule rule;
  std::shared_ptr<RateStore> store;

  // prefix, then name and ":" when named, then the address.
  std::string Key(std::string_view client) const;
};

// A limiter from the options object of `rate_limit`.
base::Result<RateLimitConfig> ParseRateLimit(const runtime::Context& ctx,
                                             const runtime::Object& options);

// An integer read from a reply: Int, Float toward zero, decimal text, else 0.
int64_t IntFrom(const runtime::Value& v);

}  // namespace tavik::websec
