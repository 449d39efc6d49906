// Release archives over arbitrary bytes, as a zip and as a gzip-compressed tar: the updater
// either finds the executable or fails, never crashes, and never hands back more than its limit
// however much an entry inflates.
#include "cli/update_archive.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavik::cli;
  if (size < 1) return 0;
  const std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the limit, small enough that a crafted entry can pass it.
  const size_t limit = size_t{1} << (data[0] % 24);
  for (const std::string_view name : {"tavik.zip", "tavik.tar.gz"}) {
    auto binary = ExtractBinary(name, archive, limit);
    if (binary.ok() && binary->size() > limit) std::abort();
  }
  return 0;
}
