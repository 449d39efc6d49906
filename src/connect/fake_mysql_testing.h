#pragma once

// Test support: a MariaDB server of our own that logs any client in, takes its session setting,
// and answers the preparation and the execution of its first statement with given bytes, as a
// broken or hostile server could; then it ends the connection. It listens on a free loopback
// port. Header-only; included by tests and fuzz harnesses alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connect/fake_socket_testing.h"

namespace tavik::connect::testing {

class FakeMySqlServer {
 public:
  FakeMySqlServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 8);
  }
  ~FakeMySqlServer() { close(listen_); }
  FakeMySqlServer(const FakeMySqlServer&) = delete;
  FakeMySqlServer& operator=(const FakeMySqlServer&) = delete;

  int port() const { return port_; }

  // Serves one connection. `prepared` and `executed` are whole packets (headers included, the
  // first of each numbered 1), sent as the answers to the statement's preparation and
  // execution; any other command is answered OK. Blocks; run it beside the client. After the
  // preparation's answer the server waits `next_ms` for the client's next command: a client
  // still waiting for more of a cut answer sends nothing. Tests give whole answers and the
  // default, long enough for a loaded machine; a fuzzer gives a few milliseconds.
  void ServeOne(std::string_view prepared, std::string_view executed, int next_ms = 10000) const {
    const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string packet;
    if (Send(c, Packet(0, Greeting())) && Read(c, packet) && Send(c, Packet(2, Ok()))) {
      while (Read(c, packet) && !packet.empty()) {
        const char command = packet[0];
        if (command == 0x16) {  // COM_STMT_PREPARE
          // A client still waiting for more of this answer sends nothing: the end of the
          // connection then ends its wait.
          if (!Send(c, prepared) || !Readable(c, next_ms)) break;
        } else if (command == 0x17) {  // COM_STMT_EXECUTE: the answer ends the connection
          Send(c, executed);
          break;
        } else if (command == 0x01) {  // COM_QUIT
          break;
        } else if (command != 0x19) {  // COM_STMT_CLOSE has no answer
          if (!Send(c, Packet(1, Ok()))) break;
        }
      }
    }
    shutdown(c, SHUT_RDWR);
    close(c);
  }

  // Builders of answers.
  static std::string Packet(uint8_t seq, std::string_view payload) {
    std::string p;
    const size_t n = payload.size();
    p.push_back(static_cast<char>(n & 0xff));
    p.push_back(static_cast<char>(n >> 8 & 0xff));
    p.push_back(static_cast<char>(n >> 16 & 0xff));
    p.push_back(static_cast<char>(seq));
    p.append(payload);
    return p;
  }
  static std::string Ok() { return std::string("\0\0\0\x02\0\0\0", 7); }
  static std::string Eof() { return std::string("\xfe\0\0\x02\0", 5); }
  static std::string LenEnc(std::string_view s) {
    // Values under 251 bytes: one length byte.
    return std::string(1, static_cast<char>(s.size())) + std::string(s);
  }
  // A column definition of `type` (the protocol's type number) with `flags`.
  static std::string Column(std::string_view name, uint8_t type, uint16_t flags = 0) {
    std::string c = LenEnc("def") + LenEnc("d") + LenEnc("t") + LenEnc("t") + LenEnc(name) +
                    LenEnc(name) + '\x0c';
    c += std::string("\x2d\0", 2);      // utf8mb4
    c += std::string("\xff\0\0\0", 4);  // display length
    c.push_back(static_cast<char>(type));
    c.push_back(static_cast<char>(flags & 0xff));
    c.push_back(static_cast<char>(flags >> 8));
    c += std::string("\0\0\0", 3);  // decimals, filler
    return c;
  }
  // The answer to a preparation: statement 1, `columns`, no parameters.
  static std::string Prepared(const std::vector<std::string>& columns) {
    std::string ok("\0\x01\0\0\0", 5);
    ok.push_back(static_cast<char>(columns.size()));
    ok +=
        std::string("\0\0\0\0\0\0", 6);  // column count high byte, no parameters, filler, warnings
    std::string out = Packet(1, ok);
    uint8_t seq = 2;
    for (const auto& c : columns) out += Packet(seq++, c);
    if (!columns.empty()) out += Packet(seq, Eof());
    return out;
  }
  // The answer to an execution: `columns` again, then each row's binary payload (its leading 0
  // and null bitmap included), then the end.
  static std::string Executed(const std::vector<std::string>& columns,
                              const std::vector<std::string>& rows) {
    uint8_t seq = 1;
    std::string out = Packet(seq++, std::string(1, static_cast<char>(columns.size())));
    for (const auto& c : columns) out += Packet(seq++, c);
    out += Packet(seq++, Eof());
    for (const auto& r : rows) out += Packet(seq++, r);
    return out + Packet(seq, Eof());
  }

 private:
  static std::string Greeting() {
    std::string g("\x0a");
    g += std::string("5.5.5-10.11.0-MariaDB") + '\0';
    g += std::string("\x01\0\0\0", 4);  // connection id
    g += "abcdefgh";                    // first part of the scramble
    g.push_back('\0');
    g += "\x0f\xa2";                // capabilities: protocol 4.1, secure connection ...
    g.push_back('\x2d');            // utf8mb4
    g += std::string("\x02\0", 2);  // status: autocommit
    g += std::string("\x0e\0", 2);  // ... multi results, plug-in authentication
    g.push_back(21);                // scramble length
    g += std::string(10, '\0');
    g += "ijklmnopqrst";
    g.push_back('\0');
    g += std::string("mysql_native_password") + '\0';
    return g;
  }
  static bool Readable(int c, int ms) {
    pollfd p{c, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  static bool Send(int c, std::string_view bytes) { return SendAll(c, bytes); }
  static bool Read(int c, std::string& payload) {
    unsigned char head[4];
    if (!ReadFull(c, reinterpret_cast<char*>(head), 4)) return false;
    payload.resize(head[0] | head[1] << 8 | head[2] << 16);
    return ReadFull(c, payload.data(), payload.size());
  }

  int listen_ = -1;
  int port_ = 0;
};

}  // namespace tavik::connect::testing
