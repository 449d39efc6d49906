// Stored password hashes and encrypted texts come back from databases and peers: reading them
// must never crash, whatever their bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/argon2.h"
#include "stdlib/crypto_cipher.h"
#include "stdlib/crypto_password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = tavik::stdlib::crypto;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto h = tavik::crypto::ReadArgon2id(in); h && h->key.empty()) std::abort();
  if (auto cost = c::BcryptCost(in); cost && (*cost < 4 || *cost > 31)) std::abort();
  static const c::CipherKey kKey = c::DeriveCipherKey("fuzz", "seed");
  if (auto plain = c::DecryptText(in, kKey); !plain) std::abort();
  return 0;
}
