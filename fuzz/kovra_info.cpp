// A container's information file (kovra.toml) over arbitrary bytes: never a crash, and what
// parses writes back to a text that parses to the same information (for the texts the writer
// leaves unescaped, which are all it is ever given: ids, times, base64).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kovra/storage/info.h"

namespace {

bool Plain(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::storage;
  auto info = ParseInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info.ok()) return 0;
  const Info& a = *info;
  for (const std::string* s : {&a.ContainerID, &a.Created, &a.Encryption, &a.KeySource, &a.KeyRef,
                               &a.WrappedKey, &a.KDFSalt}) {
    if (!Plain(*s)) return 0;
  }
  auto again = ParseInfo(InfoText(a));
  if (!again.ok()) std::abort();
  const Info& b = *again;
  if (a.Format != b.Format || a.PageSize != b.PageSize || a.ContainerID != b.ContainerID ||
      a.Created != b.Created || a.Encrypted() != b.Encrypted()) {
    std::abort();
  }
  if (!a.Encrypted()) return 0;
  if (a.Encryption != b.Encryption || a.KeySource != b.KeySource || a.WrappedKey != b.WrappedKey ||
      a.KeyRef != b.KeyRef) {
    std::abort();
  }
  if (a.KeySource == "passphrase" && (a.KDFSalt != b.KDFSalt || a.KDFMemory != b.KDFMemory ||
                                      a.KDFTime != b.KDFTime || a.KDFThreads != b.KDFThreads)) {
    std::abort();
  }
  return 0;
}
