/*
 * Fills buffers from getrandom; the Must variants build on FillRandom and abort where it would
 * return an error.
 */
#include "crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavik::crypto {

base::Status FillRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // One call may deliver less than was asked: if 300 bytes are wanted and 256 arrive, the next
    // round asks for 44 at offset 256.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

void MustFillRandom(std::span<uint8_t> out) {
  if (base::Status st = FillRandom(out); !st) {
    std::fprintf(stderr, "the secure random source cannot be read: %s\n",
                 st.error().Message().c_str());
    std::abort();
  }
}

std::string MustRandomBytes(size_t n) {
  std::string out(n, '\0');
  MustFillRandom({reinterpret_cast<uint8_t*>(out.data()), n});
  return out;
}

}  // namespace tavik::crypto
