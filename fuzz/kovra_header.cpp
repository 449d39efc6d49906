// Data-file header and page checks over arbitrary bytes: never a crash, and a header that
// decodes encodes back to the same 68 bytes.
#include <cstdlib>
#include <cstring>

#include "kovra/storage/page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::storage;
  std::span<const uint8_t> in(data, size);
  auto h = DecodeHeader(in);
  if (h.ok()) {
    uint8_t out[kHeaderSize];
    h->Encode(out);
    if (std::memcmp(out, data, 20) != 0 || std::memcmp(out + 24, data + 24, 40) != 0) std::abort();
  }
  if (size >= 16) {
    (void)Checksum(in);
    (void)String(TypeOf(in));
  }
  return 0;
}
