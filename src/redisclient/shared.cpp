/*
 * Lets many callers use the same few connections at once, for commands that leave no trace on the
 * connection. Shareable decides by command name whether a command qualifies, and Get hands out one
 * of a fixed number of connections per identity in turn, dialling when the place is empty or its
 * connection has died. One lock guards the table of identities and a separate lock guards each
 * connection's place, so a slow dial does not hold up other identities.
 */
#include "redisclient/shared.h"

#include <algorithm>
#include <new>
#include <vector>

namespace tavik::redisclient {

namespace {

// Plain data commands: none changes the connection's state, none waits on the server for
// anything but its own work. Everything else (transactions, subscriptions, blocking pops,
// SELECT, AUTH, CLIENT, ...) keeps a connection of its own.
constexpr std::string_view kShareable[] = {"APPEND",       "DECR",
                                           "DECRBY",       "DEL",
                                           "ECHO",         "EVAL",
                                           "EVALSHA",      "EVALSHA_RO",
                                           "EVAL_RO",      "EXISTS",
                                           "EXPIRE",       "EXPIREAT",
                                           "GET",          "GETDEL",
                                           "GETEX",        "GETRANGE",
                                           "GETSET",       "HDEL",
                                           "HEXISTS",      "HGET",
                                           "HGETALL",      "HINCRBY",
                                           "HINCRBYFLOAT", "HKEYS",
                                           "HLEN",         "HMGET",
                                           "HMSET",        "HSET",
                                           "HSETNX",       "HVALS",
                                           "INCR",         "INCRBY",
                                           "INCRBYFLOAT",  "LINDEX",
                                           "LLEN",         "LPOP",
                                           "LPUSH",        "LRANGE",
                                           "LREM",         "LSET",
                                           "LTRIM",        "MGET",
                                           "MSET",         "PERSIST",
                                           "PEXPIRE",      "PEXPIREAT",
                                           "PFADD",        "PFCOUNT",
                                           "PING",         "PSETEX",
                                           "PTTL",         "PUBLISH",
                                           "RPOP",         "RPUSH",
                                           "SADD",         "SCARD",
                                           "SET",          "SETEX",
                                           "SETNX",        "SISMEMBER",
                                           "SMEMBERS",     "SREM",
                                           "STRLEN",       "TTL",
                                           "TYPE",         "UNLINK",
                                           "ZADD",         "ZCARD",
                                           "ZCOUNT",       "ZINCRBY",
                                           "ZRANGE",       "ZRANGEBYSCORE",
                                           "ZREM",         "ZREMRANGEBYSCORE",
                                           "ZSCORE"};

}  // namespace

// Looks at the command name only and ignores the case of ASCII letters, so "get" counts as GET. An
// empty command or an unlisted name is answered with false, and a new command must be added to the
// list before it can share a connection.
bool Shareable(std::span<const std::string_view> args) {
  if (args.empty()) return false;
  const std::string_view word = args[0];
  char buf[24];
  // The longest listed name, ZREMRANGEBYSCORE, has 16 letters, so a word that does not fit the
  // buffer cannot match.
  if (word.size() > sizeof buf) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    buf[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view upper(buf, word.size());
  return std::find(std::begin(kShareable), std::end(kShareable), upper) != std::end(kShareable);
}

// At least one connection per identity, because Get divides by this number to choose a place.
SharedClients::SharedClients(size_t per_key, std::chrono::milliseconds idle_timeout)
    : per_key_(std::max<size_t>(1, per_key)), idle_timeout_(idle_timeout) {}

SharedClients::~SharedClients() = default;

SharedClients& SharedClients::Process() {
  // Never destroyed: a request may still use a connection while the process exits.
  alignas(SharedClients) static unsigned char storage[sizeof(SharedClients)];
  // Built on the first call, and only once even if several threads arrive together. Only the
  // pointer is a static object, so no destructor runs at exit.
  static SharedClients* const shared = ::new (storage) SharedClients();
  return *shared;
}

base::Result<std::shared_ptr<Client>> SharedClients::Get(const Options& options,
                                                         const PoolKey& key) {
  std::shared_ptr<Slot> slot;
  size_t at = 0;
  std::vector<std::shared_ptr<Client>> idle;  // closed after the lock
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    // The sweep must come before the lookup below: it may erase table entries, and the reference
    // taken there has to stay valid.
    if (now >= next_sweep_) SweepLocked(now, idle);
    std::shared_ptr<Slot>& s = slots_[key];
    if (!s) s = std::make_shared<Slot>(per_key_);
    // Holding a share of the slot keeps it alive after the lock is released, even if a sweep in
    // another thread then drops it from the table.
    slot = s;
    // Places are given out in rotation: with three per identity the calls get 0, 1, 2 and then 0
    // again.
    at = s->next++ % per_key_;
  }
  // Closed here so that other callers do not wait on the table's lock meanwhile.
  for (const auto& c : idle) (void)c->Close();
  Entry& e = slot->entries[at];
  // Held through the dial on purpose. A second caller who lands on the same place waits and then
  // gets the new connection instead of dialling another.
  std::lock_guard lock(e.mu);
  if (e.client && !e.client->IsClosed()) {
    if (e.client->IdleAlive()) return e.client;
    (void)e.client->Close();  // closed by the server while idle: its holders dial again
  }
  base::Result<std::shared_ptr<Client>> dialled = Client::Dial(options);
  // A failed dial stores nothing, so the next caller to reach this place tries again.
  if (!dialled) return dialled.error();
  e.client = *dialled;
  return e.client;
}

// Expects mu_ to be held by the caller. It collects dead and long idle connections for the caller
// to close, and removes identities that have none left.
void SharedClients::SweepLocked(Clock::time_point now, std::vector<std::shared_ptr<Client>>& idle) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& s = *it->second;
    bool any = false;
    for (size_t i = 0; i < per_key_; ++i) {
      Entry& e = s.entries[i];
      // Must not wait: the holder may be in the middle of a dial, and blocking here with mu_ held
      // would stop every Get.
      std::unique_lock lock(e.mu, std::try_to_lock);
      if (!lock.owns_lock()) {  // being dialled
        // A busy place counts as in use, so its slot is not erased.
        any = true;
        continue;
      }
      if (e.client && (e.client->IsClosed() || e.client->IdleFor(idle_timeout_))) {
        // The move leaves the place empty, so the check below no longer counts it as in use.
        idle.push_back(std::move(e.client));
      }
      any = any || e.client;
    }
    // By now the place locks are released, which matters because erasing can destroy the slot and
    // its mutexes.
    it = any ? std::next(it) : slots_.erase(it);
  }
  // Sweeps at most once a second, or once per timeout if that is shorter: a limit of 200 ms gives
  // 200 ms, one of 30 s gives 1 s.
  next_sweep_ = now + std::min<Clock::duration>(idle_timeout_, std::chrono::seconds(1));
}

}  // namespace tavik::redisclient
