#pragma once

// Test support: a PostgreSQL server of our own that logs any client in and answers its first
// statement with given bytes, as a broken or hostile server could. It listens on a unix socket
// in a temporary directory (host: the directory, port: kPort). Header-only; included by tests and
// fuzz harnesses alone.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect/fake_socket_testing.h"

namespace tavik::connect::testing {

class FakePgServer {
 public:
  static constexpr int kPort = 5432;

  FakePgServer() {
    char tmpl[] = "/tmp/tavik-fakepg-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    const std::string path = dir_ + "/.s.PGSQL." + std::to_string(kPort);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 8);
  }
  ~FakePgServer() {
    close(listen_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakePgServer(const FakePgServer&) = delete;
  FakePgServer& operator=(const FakePgServer&) = delete;

  const std::string& dir() const { return dir_; }

  // Serves one connection: the login, then `answer` once the first statement has been sent
  // whole (its Sync), then the end of the connection. Blocks; run it beside the client.
  void ServeOne(std::string_view answer) const {
    const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (Login(c) && AwaitSync(c)) Send(c, answer);
    shutdown(c, SHUT_RDWR);
    close(c);
  }

  // Message builders for answers.
  static std::string Message(char type, std::string_view body) {
    std::string m(1, type);
    AppendInt32(m, static_cast<int32_t>(body.size() + 4));
    m.append(body);
    return m;
  }
  static void AppendInt32(std::string& s, int32_t v) {
    const uint32_t n = htonl(static_cast<uint32_t>(v));
    s.append(reinterpret_cast<const char*>(&n), 4);
  }
  static void AppendInt16(std::string& s, int16_t v) {
    const uint16_t n = htons(static_cast<uint16_t>(v));
    s.append(reinterpret_cast<const char*>(&n), 2);
  }
  // ParseComplete, BindComplete, a row description of text-format columns named and typed as
  // given, one data row of `values`, the completion tag and ReadyForQuery.
  static std::string Rows(const std::vector<std::pair<std::string, uint32_t>>& columns,
                          const std::vector<std::string>& values, std::string_view tag) {
    std::string desc, row;
    AppendInt16(desc, static_cast<int16_t>(columns.size()));
    for (const auto& [name, type] : columns) {
      desc += name;
      desc.push_back('\0');
      AppendInt32(desc, 0);
      AppendInt16(desc, 0);
      AppendInt32(desc, static_cast<int32_t>(type));
      AppendInt16(desc, -1);
      AppendInt32(desc, -1);
      AppendInt16(desc, 0);
    }
    AppendInt16(row, static_cast<int16_t>(values.size()));
    for (const auto& v : values) {
      AppendInt32(row, static_cast<int32_t>(v.size()));
      row += v;
    }
    return Message('1', "") + Message('2', "") + Message('T', desc) + Message('D', row) +
           Message('C', std::string(tag) + '\0') + Message('Z', "I");
  }

 private:
  static int32_t Int32(const char* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return static_cast<int32_t>(ntohl(n));
  }
  static void Send(int c, std::string_view bytes) { SendAll(c, bytes); }

  // startup := length code [params]; the encryption requests are refused with 'N' first.
  static bool Login(int c) {
    for (;;) {
      char head[8];
      if (!ReadFull(c, head, 8)) return false;
      const int32_t len = Int32(head), code = Int32(head + 4);
      if (len < 8 || len > 10000) return false;
      std::string rest(static_cast<size_t>(len - 8), '\0');
      if (!ReadFull(c, rest.data(), rest.size())) return false;
      if (code == 80877103 || code == 80877104) {
        Send(c, "N");
        continue;
      }
      if (code != 196608) return false;  // protocol 3.0
      break;
    }
    std::string out = Message('R', std::string("\0\0\0\0", 4));
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"server_version", "15.0"},
                               {"server_encoding", "UTF8"},
                               {"client_encoding", "UTF8"},
                               {"standard_conforming_strings", "on"},
                               {"integer_datetimes", "on"},
                               {"DateStyle", "ISO, MDY"}}) {
      out += Message('S', k + '\0' + v + '\0');
    }
    std::string key;
    AppendInt32(key, 4242);
    AppendInt32(key, 17);
    out += Message('K', key) + Message('Z', "I");
    Send(c, out);
    return true;
  }

  // Reads the client's messages up to and including its Sync.
  static bool AwaitSync(int c) {
    for (;;) {
      char head[5];
      if (!ReadFull(c, head, 5)) return false;
      const int32_t len = Int32(head + 1);
      if (len < 4) return false;
      std::string body(static_cast<size_t>(len - 4), '\0');
      if (!ReadFull(c, body.data(), body.size())) return false;
      if (head[0] == 'S') return true;
    }
  }

  std::string dir_;
  int listen_ = -1;
};

}  // namespace tavik::connect::testing
