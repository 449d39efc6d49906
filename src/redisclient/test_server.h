#pragma once

// Test support: a real redis-server on a free loopback port in a temporary directory, stopped
// and removed when the object goes. Header-only; included by test binaries alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavik::redisclient::testing {

class RedisTestServer {
 public:
  // The redis-server binary on PATH, or empty when it is not installed.
  static std::string Binary() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::filesystem::path p = std::filesystem::path(dirs.substr(at, end - at)) / "redis-server";
      if (::access(p.c_str(), X_OK) == 0) return p.string();
      at = end + 1;
    }
    return {};
  }

  // Starts a server with `extra` arguments (for instance {"--requirepass", "pw"}); null when
  // the binary is missing or the server does not answer within five seconds.
  static std::unique_ptr<RedisTestServer> Start(std::vector<std::string> extra = {}) {
    const std::string bin = Binary();
    if (bin.empty()) return nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto s = std::make_unique<RedisTestServer>();
      if (s->Launch(bin, extra)) return s;
    }
    return nullptr;
  }

  ~RedisTestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  RedisTestServer() = default;
  RedisTestServer(const RedisTestServer&) = delete;
  RedisTestServer& operator=(const RedisTestServer&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  // Whether something answers a PING on the port (any reply, NOAUTH included).
  bool Answers() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const char ping[] = "*1\r\n$4\r\nPING\r\n";
      char c = 0;
      ok = ::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) > 0 && ::recv(fd, &c, 1, 0) == 1;
    }
    ::close(fd);
    return ok;
  }

  bool Launch(const std::string& bin, const std::vector<std::string>& extra) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-redis-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return false;
    dir_ = tmpl;
    port_ = FreePort();
    std::vector<std::string> argv = {bin,          "--port",       std::to_string(port_),
                                     "--bind",     "127.0.0.1",    "--save",
                                     "",           "--appendonly", "no",
                                     "--dir",      dir_,           "--logfile",
                                     dir_ + "/redis.log", "--daemonize", "no"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = 0;
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (Answers()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: the port was taken
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t pid_ = 0;
  int port_ = 0;
  std::string dir_;
};

}  // namespace tavik::redisclient::testing
