#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "redisclient/client.h"
#include "redisclient/options.h"
#include "redisclient/pool.h"

namespace tavik::redisclient {

// Whether a command leaves the connection as it stands (login, database, protocol, transaction,
// subscription, client settings) and never holds it blocked, so that the commands of other
// users may travel on the same connection around it.
bool Shareable(std::span<const std::string_view> args);

// A few connections per identity that any number of users share at once, their commands
// pipelined, for shareable commands only: many concurrent users then cost the server a few
// reads and writes per batch of commands instead of one of each per command. Safe to share
// between threads.
class SharedClients {
 public:
  explicit SharedClients(size_t per_key = 2,
                         std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~SharedClients();
  SharedClients(const SharedClients&) = delete;
  SharedClients& operator=(const SharedClients&) = delete;

  // The process's shared connections.
  static SharedClients& Process();

  // One of the identity's connections, taken in turn; one that is closed, or idle and closed
  // by the server, is dialled anew (with Dial's errors).
  base::Result<std::shared_ptr<Client>> Get(const Options& options, const PoolKey& key);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::mutex mu;  // held while dialling, so that one dial serves everyone waiting
    std::shared_ptr<Client> client;
  };
  struct Slot {
    explicit Slot(size_t n) : entries(std::make_unique<Entry[]>(n)) {}
    std::unique_ptr<Entry[]> entries;
    size_t next = 0;
  };
  struct KeyHash {
    size_t operator()(const PoolKey& k) const { return std::hash<std::string>()(k.id); }
  };

  // Takes out connections nobody used for the idle limit (closed by the caller, outside the
  // lock) and forgets identities left without one.
  void SweepLocked(Clock::time_point now, std::vector<std::shared_ptr<Client>>& idle);

  const size_t per_key_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::unordered_map<PoolKey, std::shared_ptr<Slot>, KeyHash> slots_;
  Clock::time_point next_sweep_{};
};

}  // namespace tavik::redisclient
