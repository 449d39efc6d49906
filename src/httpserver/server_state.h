#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "httpserver/document.h"
#include "httpserver/lanes.h"
#include "httpserver/server.h"

namespace tavik::httpserver {

// A live connection as the shutdown sees it. Both calls are safe from any thread.
class Closable {
 public:
  virtual ~Closable() = default;
  // Close now when waiting for a request; otherwise close after the current answer.
  virtual void BeginShutdown() = 0;
  // Close now, whatever the connection is doing.
  virtual void ForceClose() = 0;
  // Close when the time limit of what the connection waits for has passed by `now` (the
  // coarse monotonic clock's nanoseconds).
  virtual void ExpireBy(int64_t now) = 0;
};

// The coarse monotonic clock in nanoseconds: the time limits of connections need no finer one.
int64_t CoarseNow();

// What a server and its connections share; connections may outlive the Server object briefly.
struct ServerState {
  ServerState(Config c, Handlers h) : config(std::move(c)), handlers(std::move(h)) {}

  const Config config;
  const Handlers handlers;
  Lanes* lanes = nullptr;  // owned by the server; used only while it serves

  std::mutex mu;
  std::condition_variable cv;  // a connection ended or the accept loop finished
  std::unordered_map<uint64_t, std::weak_ptr<Closable>> conns;
  std::unordered_map<std::string, size_t> per_client;  // open connections by client address
  uint64_t next_id = 0;
  bool shutting_down = false;
  std::atomic<bool> stopping = false;  // shutting_down, readable without the lock
  std::optional<base::Error> outcome;  // of the accept loop; an empty Error after a shutdown

  // Registers a connection from `client` (its address without the port, empty when it is not
  // counted); `closing` is set when the shutdown has already begun, `crowded` when the client
  // already had config.max_conns_per_client connections open. Unregister with the same client.
  uint64_t Register(std::weak_ptr<Closable> conn, const std::string& client, bool* closing,
                    bool* crowded) {
    std::lock_guard lock(mu);
    *closing = shutting_down;
    *crowded = false;
    if (!client.empty()) {
      const size_t open = per_client[client]++;
      *crowded = config.max_conns_per_client > 0 && open >= config.max_conns_per_client;
    }
    conns.emplace(next_id, std::move(conn));
    return next_id++;
  }
  void Unregister(uint64_t id, const std::string& client) {
    {
      std::lock_guard lock(mu);
      conns.erase(id);
      if (auto it = per_client.find(client); it != per_client.end() && --it->second == 0) {
        per_client.erase(it);
      }
    }
    cv.notify_all();
  }
  // The live connections, held so they cannot vanish while the caller uses them.
  std::vector<std::shared_ptr<Closable>> Live() {
    std::vector<std::shared_ptr<Closable>> live;
    std::lock_guard lock(mu);
    for (auto& [id, weak] : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    return live;
  }
};

}  // namespace tavik::httpserver
