// Reads replies from arbitrary bytes until the stream ends or is left in doubt.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "redisclient/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  // Uneven fills reach the paths where a line or a bulk spans two reads.
  tavik::redisclient::ReplyReader reader(
      [&](char* buf, size_t cap) -> tavik::base::Result<size_t> {
        const size_t n = std::min({cap, size - at, size_t{1} + at % 7});
        std::memcpy(buf, data + at, n);
        at += n;
        return n;
      });
  for (;;) {
    auto r = reader.Read();
    if (!r && !tavik::redisclient::AsServerError(r.error())) break;
  }
  return 0;
}
