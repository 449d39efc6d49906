// Write-ahead log recovery over arbitrary file contents (page size 4096): never a crash, and a
// log that opens keeps no more bytes than it was given.
#include <cstdlib>

#include "kovra/storage/fault_env.h"
#include "kovra/storage/wal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::storage;
  FaultEnv env;
  {
    auto f = env.Open("/wal.log", {.create = true});
    if (!f.ok() || !(*f)->WriteAt(0, std::span<const uint8_t>(data, size)).ok()) std::abort();
  }
  auto wal = Wal::Open(env, "/wal.log", 4096);
  if (wal.ok() && size >= kWalHeader && (*wal)->size() > size) std::abort();
  if (wal.ok()) {
    for (const auto& [key, off] : (*wal)->index()) {
      if (!(*wal)->Read(off).ok()) std::abort();
    }
  }
  return 0;
}
