// Decodes arbitrary bytes as a catalog document: no crash, and whatever decodes encodes to a
// document that decodes to the same catalog.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kovra/catalog/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto c = kovra::catalog::Decode(bytes);
  if (!c.ok()) {
    if (!kovra::catalog::IsBadCatalog(c.error())) std::abort();
    return 0;
  }
  const std::string doc = kovra::catalog::Encode(*c);
  auto again = kovra::catalog::Decode(doc);
  if (!again.ok() || kovra::catalog::Encode(*again) != doc) std::abort();
  (void)c->Allowed("a", "b", "read");
  return 0;
}
