#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavik::redisclient {

// Where and how to connect; a plain value. Zero limits mean the defaults.
struct Options {
  std::string host;  // blank: "localhost"
  int64_t port = 0;  // 0 or less: 6379
  int64_t db = 0;    // 0: no SELECT
  std::string username;  // for AUTH, only with a password
  std::string password;  // empty: no AUTH
  std::chrono::milliseconds dial_timeout{0};  // 0 or less: 5 s
  std::chrono::milliseconds timeout{0};       // per command; 0 or less: 10 s

  // The dial address: host:port, with brackets around a host holding a colon.
  std::string Addr() const;
};

inline constexpr int64_t kDefaultPort = 6379;
inline constexpr std::chrono::milliseconds kDefaultDialTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

}  // namespace tavik::redisclient
