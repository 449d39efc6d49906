#pragma once

// Raw-socket HTTP/1.1 client for the server's tests: sends exact bytes, parses answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::httpserver::testing {

struct Answer {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  // The first value of `name` (exact case), or nullopt.
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
};

// One client connection; closes on destruction.
class Client {
 public:
  // Connects to `host` (an IPv4 or IPv6 literal) at `port`, from the IPv4 address `source`
  // when one is given (any address of 127.0.0.0/8 works on loopback), and from `source_port`
  // when that is not 0: a test holding hundreds of connections then leaves the ephemeral ports,
  // from which other tests pick ports to serve on, alone.
  Client(const std::string& host, int port, const std::string& source = "", int source_port = 0) {
    sockaddr_storage ss{};
    socklen_t len;
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof(sockaddr_in);
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && !source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_port = htons(static_cast<uint16_t>(source_port));
      inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      const int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  explicit Client(int port) : Client("127.0.0.1", port) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer; `head` says the request was HEAD (no body follows).
  std::optional<Answer> Read(bool head = false,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    Answer a;
    std::string_view head_text(buf_.data(), end);
    size_t line_end = head_text.find("\r\n");
    a.status_line = std::string(head_text.substr(0, line_end));
    a.status = std::stoi(a.status_line.substr(9, 3));
    while (line_end != std::string_view::npos) {
      head_text.remove_prefix(line_end + 2);
      line_end = head_text.find("\r\n");
      const std::string_view line = head_text.substr(0, line_end);
      const size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    const bool no_body = head || a.status < 200 || a.status == 204 || a.status == 304;
    if (!no_body) {
      if (auto cl = a.Get("Content-Length")) {
        const size_t n = std::stoul(*cl);
        while (buf_.size() < n) {
          if (!Fill(deadline)) return std::nullopt;
        }
        a.body = buf_.substr(0, n);
        buf_.erase(0, n);
      } else {
        while (Fill(deadline)) {
        }
        a.body = std::move(buf_);
        buf_.clear();
      }
    }
    return a;
  }

  std::optional<Answer> RoundTrip(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }

  // True when the server closed the connection (EOF or reset) within `timeout`, with no bytes.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const size_t before = buf_.size();
    if (Fill(deadline)) return false;
    return eof_ && buf_.size() == before;
  }

  // Bytes received and not yet parsed.
  const std::string& pending() const { return buf_; }

 private:
  // Reads more bytes; false on EOF, error or deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

inline std::string Get(std::string_view path, std::string_view extra_headers = "",
                       std::string_view method = "GET") {
  std::string r(method);
  r += " ";
  r += path;
  r += " HTTP/1.1\r\nHost: test\r\n";
  r += extra_headers;
  r += "\r\n";
  return r;
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tavik::httpserver::testing
