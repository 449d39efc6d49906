#include "redisclient/pool.h"

#include <sys/random.h>

#include <algorithm>
#include <new>

#include "crypto/digest.h"

namespace tavik::redisclient {

namespace {

std::string RandomSecret() {
  std::string s(32, '\0');
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::getrandom(s.data() + done, s.size() - done, 0);
    if (n <= 0) break;  // the digest stays a digest, only without the process's own key
    done += static_cast<size_t>(n);
  }
  return s;
}

}  // namespace

Pool::Pool(PoolLimits limits) : limits_(limits), secret_(RandomSecret()) {}

Pool::~Pool() = default;

Pool& Pool::Process() {
  // Never destroyed: an object may give its connection back while the process exits.
  alignas(Pool) static unsigned char storage[sizeof(Pool)];
  static Pool* const pool = ::new (storage) Pool();
  return *pool;
}

PoolKey Pool::KeyOf(const Options& o) const {
  const auto timeout = o.timeout.count() > 0 ? o.timeout : kDefaultTimeout;
  PoolKey key;
  key.id = o.Addr() + '\n' + std::to_string(o.db) + '\n' + std::to_string(timeout.count()) + '\n';
  if (!o.username.empty() || !o.password.empty()) {
    // The user's length first, so that no other user and password give the same text.
    key.id += crypto::Sha256Hex(secret_ + std::to_string(o.username.size()) + ':' + o.username +
                                o.password);
  }
  return key;
}

base::Result<std::shared_ptr<Client>> Pool::Acquire(const Options& options, const PoolKey& key) {
  std::deque<Idle> dropped;  // closed when this function returns, outside the lock
  for (;;) {
    std::shared_ptr<Client> found;
    {
      std::lock_guard lock(mu_);
      const Clock::time_point now = Clock::now();
      if (now >= next_sweep_) ExpireLocked(now, dropped);
      auto it = idle_.find(key);
      while (it != idle_.end() && !it->second.empty() && !found) {
        Idle last = std::move(it->second.back());
        it->second.pop_back();
        --count_;
        if (now - last.since > limits_.idle_timeout) {
          dropped.push_back(std::move(last));
        } else {
          found = std::move(last.client);
        }
      }
      // An emptied list stays for the connection's return (the sweep drops unused ones), so
      // that taking and giving back allocate nothing under the lock.
    }
    if (!found) break;
    if (found->IdleAlive()) return found;
    dropped.push_back({std::move(found), {}});
  }
  return Client::Dial(options);
}

void Pool::Release(const PoolKey& key, std::shared_ptr<Client> client) {
  if (!client) return;
  // Still in use elsewhere (a command in progress on an object shared between requests): not
  // kept, so no two users ever meet on it, and not closed under that command either; the last
  // holder's drop closes it.
  if (client.use_count() > 1) return;
  if (!client->Reusable()) return;  // dropping the last holder closes it
  std::deque<Idle> dropped;
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  if (now >= next_sweep_) ExpireLocked(now, dropped);
  std::deque<Idle>& list = idle_[key];
  if (list.size() < limits_.max_idle_per_key && count_ < limits_.max_idle) {
    list.push_back({std::move(client), now});
    ++count_;
  } else if (list.empty()) {
    idle_.erase(key);
  }
  // `client` (when not kept) and `dropped` go after the lock: declared before it.
}

size_t Pool::IdleCount() {
  std::lock_guard lock(mu_);
  return count_;
}

void Pool::ExpireLocked(Clock::time_point now, std::deque<Idle>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::deque<Idle>& list = it->second;
    while (!list.empty() && now - list.front().since > limits_.idle_timeout) {
      out.push_back(std::move(list.front()));
      list.pop_front();
      --count_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  next_sweep_ = now + std::min<Clock::duration>(limits_.idle_timeout, std::chrono::seconds(1));
}

}  // namespace tavik::redisclient
