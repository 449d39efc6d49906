#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "redisclient/client.h"
#include "redisclient/options.h"

namespace tavik::redisclient {

// Who a connection was made for: address, database, login (as a keyed digest, never the
// password itself) and command deadline. Connections are shared only within one identity.
struct PoolKey {
  std::string id;
  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

// How many idle connections a pool keeps, and for how long.
struct PoolLimits {
  size_t max_idle_per_key = 64;
  size_t max_idle = 256;
  std::chrono::milliseconds idle_timeout{30'000};
};

// Idle connections kept between users (a script's runs), so that a program re-run for every
// request dials once rather than once per request. Safe to share between threads.
class Pool {
 public:
  explicit Pool(PoolLimits limits = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The process's pool.
  static Pool& Process();

  // The identity of the connections that `options` dial.
  PoolKey KeyOf(const Options& options) const;

  // An idle connection of the same identity that is still open and clean, the most recently
  // used first; otherwise a new one from Dial (with its errors).
  base::Result<std::shared_ptr<Client>> Acquire(const Options& options, const PoolKey& key);

  // Takes `client` back. It is kept only when nobody else holds it, it is open and clean
  // (Client::Reusable) and the limits leave room; otherwise it is closed once its last holder
  // lets go.
  void Release(const PoolKey& key, std::shared_ptr<Client> client);

  // Idle connections kept now.
  size_t IdleCount();

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::shared_ptr<Client> client;
    Clock::time_point since;
  };
  struct KeyHash {
    size_t operator()(const PoolKey& k) const { return std::hash<std::string>()(k.id); }
  };

  // Moves connections idle past the limit into `out` (closed by the caller, outside the lock).
  void ExpireLocked(Clock::time_point now, std::deque<Idle>& out);

  const PoolLimits limits_;
  std::string secret_;  // random, so digests of logins mean nothing outside this process
  std::mutex mu_;
  std::unordered_map<PoolKey, std::deque<Idle>, KeyHash> idle_;
  size_t count_ = 0;
  Clock::time_point next_sweep_{};
};

}  // namespace tavik::redisclient
