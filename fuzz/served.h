#pragma once
// The real HTTP server in this process, on a loopback port, for harnesses that send it raw
// bytes: each input is one connection that the client half-closes after sending. The requests
// the server handed to its renderer are kept for the harness to look at, and a harness may
// check each one on the server's thread as it arrives.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpserver/server.h"

namespace tavik::fuzzing {

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// Nanoseconds the process's threads have spent ready to run but waiting for a processor (the
// second field of each thread's schedstat). A fuzzer run at low priority on a busy machine can
// wait seconds for a processor: a wall-clock deadline alone would take that for a server that
// never answers.
inline int64_t RunQueueWait() {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    int64_t on_cpu = 0, waited = 0;
    if (in >> on_cpu >> waited) total += waited;
  }
  return total;
}

// Waits for `fd` to be readable for at most `limit` of time in which this process could run:
// time spent waiting for a processor does not count, up to ten times the limit in all.
inline bool PollRunnable(int fd, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const int64_t waited_before = RunQueueWait();
  for (;;) {
    const auto starved = std::chrono::nanoseconds(RunQueueWait() - waited_before);
    const auto deadline = start + limit + std::min<std::chrono::nanoseconds>(starved, 9 * limit);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // In slices, so that a wait for a processor seen meanwhile moves the deadline.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) > 0) return true;
  }
}

// Sends `bytes` over a new loopback connection to `port`, half-closes, and returns what came
// back until the server closed. A server that neither answers nor closes is a finding.
inline std::string SendAndReceive(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "a socket");
  // The client closes first, so each connection leaves its end in TIME_WAIT for a minute, tens
  // of thousands of ports at this pace: marked reusable, they neither stop the kernel from
  // reusing them for the next connection nor stop other programs' servers from binding them.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    Check(false, "connects");
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a bad request
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    if (!PollRunnable(fd, std::chrono::seconds(20))) {
      std::fprintf(stderr, "no close after %zu bytes of answers: %.200s\n", answer.size(),
                   answer.c_str());
      Check(false, "the server answers and closes a half-closed connection");
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Check(answer.empty() || answer.starts_with("HTTP/1."), "answers are HTTP");
  return answer;
}

class Served {
 public:
  // Called on the server's thread with each request handed to the renderer, before it is kept.
  using OnRender = std::function<void(httpserver::Request&)>;

  explicit Served(OnRender on_render = {}) : on_render_(std::move(on_render)) {
    httpserver::Config c;
    c.host = "127.0.0.1";
    c.io_threads = 1;
    c.read_timeout = std::chrono::milliseconds(5000);
    c.max_conns_per_client = 0;
    server_ = std::make_unique<httpserver::Server>(
        c, httpserver::Handlers{
               .render = [this](httpserver::ResponseWriter&,
                                httpserver::Request& r) -> base::Result<httpserver::Rendered> {
                 if (on_render_) on_render_(r);
                 std::lock_guard lock(mu_);
                 renders_.push_back(r);
                 return httpserver::Rendered{"ok", 200, "text/plain"};
               }});
    Check(server_->Bind().ok(), "the server binds");
    const std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_->Serve();
    waiter_ = std::jthread([this](std::stop_token stop) { (void)server_->Wait(stop); });
  }

  // The one server of the process, made on first use with `on_render` (later calls' is
  // ignored).
  static Served& Get(OnRender on_render = {}) {
    static Served* served = new Served(std::move(on_render));  // lives for the process
    return *served;
  }

  // Sends `bytes` on a new connection and returns the answer (see SendAndReceive); the
  // requests the renderer saw are in Renders().
  std::string RoundTrip(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      renders_.clear();
    }
    return SendAndReceive(port_, bytes);
  }

  // The requests rendered during the last RoundTrip, in order.
  std::vector<httpserver::Request> Renders() {
    std::lock_guard lock(mu_);
    return std::move(renders_);
  }

 private:
  OnRender on_render_;
  std::mutex mu_;
  std::vector<httpserver::Request> renders_;
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
  std::jthread waiter_;
};

}  // namespace tavik::fuzzing
