#pragma once

// Test support: a loopback TCP proxy in front of a real server that goes silent on cue, as a
// hung or hostile server would. Header-only; included by tests alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik::connect::testing {

class StallProxy {
 public:
  // What goes silent once a client sends bytes holding `marker`.
  struct Plan {
    std::string marker;
    // The request holding the marker is never forwarded and the client is read no more.
    bool hold_request = false;
    // Otherwise the answer stops after this many more bytes.
    size_t answer_bytes = 0;
    // Connections made after the cue (a cancel request) are accepted and never answered.
    bool hold_new_connections = false;
  };

  StallProxy(int server_port, Plan plan) : server_port_(server_port), plan_(std::move(plan)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 16);
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  ~StallProxy() { Shutdown(); }
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  int port() const { return port_; }
  bool cued() const { return cued_; }
  int held_connections() const { return held_; }

  // Stops every pump and closes every socket, which ends any client still waiting.
  void Shutdown() {
    if (stopped_.exchange(true)) return;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    accept_.join();  // after it, nobody adds a pump
    for (auto& t : pumps_) t.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) close(fd);
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  void Keep(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }

  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Keep(client);
      if (cued_ && plan_.hold_new_connections) {
        ++held_;
        continue;
      }
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      Keep(server);
      sockaddr_in a = Loopback(server_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  // Forwards both ways until either side ends, then ends the other one too.
  void Pump(int client, int server) {
    PumpUntilEnd(client, server);
    if (stopped_) return;
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
  }

  void PumpUntilEnd(int client, int server) {
    std::vector<char> buf(64 * 1024);
    bool read_client = true, read_server = true;
    size_t answer_left = 0;
    bool mine = false;  // this connection carried the cue
    for (;;) {
      pollfd p[3] = {{client, static_cast<short>(read_client ? POLLIN : 0), 0},
                     {server, static_cast<short>(read_server ? POLLIN : 0), 0},
                     {wake_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0 || p[2].revents) return;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(client, buf.data(), buf.size());
        if (n <= 0) return;
        if (!cued_ && std::string_view(buf.data(), n).find(plan_.marker) != std::string::npos) {
          mine = true;
          answer_left = plan_.answer_bytes;
          cued_ = true;
          if (plan_.hold_request) {
            read_client = false;
            continue;
          }
        }
        if (!SendAll(server, buf.data(), static_cast<size_t>(n))) return;
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const size_t cap = mine ? std::min(buf.size(), answer_left) : buf.size();
        const ssize_t n = cap == 0 ? 0 : read(server, buf.data(), cap);
        if (cap == 0) {
          read_server = false;
          continue;
        }
        if (n <= 0) return;
        if (mine) answer_left -= static_cast<size_t>(n);
        if (!SendAll(client, buf.data(), static_cast<size_t>(n))) return;
      }
    }
  }

  static bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      data += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  const int server_port_;
  const Plan plan_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> cued_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> held_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::thread accept_;
  std::vector<std::thread> pumps_;  // added by the accept loop only
};

}  // namespace tavik::connect::testing
