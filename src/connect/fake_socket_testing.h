#pragma once

// Test support: whole reads and writes on a socket, for the fake servers of hostile-answer tests.
// Header-only; included by tests and fuzz harnesses alone.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace tavik::connect::testing {

// Sends all of `bytes`; false once the peer is gone.
inline bool SendAll(int c, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t k = send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

// Reads exactly `n` bytes; false at the end of the stream or on an error.
inline bool ReadFull(int c, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t k = read(c, buf, n);
    if (k <= 0) return false;
    buf += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace tavik::connect::testing
