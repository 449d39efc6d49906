/*
 * Computes digests, keyed digests and random bytes, and compares texts without early exit. The
 * functions are independent and keep no state. The plain digests answer hexadecimal text, while
 * Hmac and RandomBytes answer raw bytes.
 */
#include "stdlib/crypto_digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <span>

#include "base/sysfile.h"
#include "stdlib/crypto_codec.h"
#include "stdlib/identifiers.h"

namespace tavik::stdlib::crypto {

std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string Sha256Hex(std::string_view data) { return base::Sha256Hex(data); }

std::string Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = hash == HmacHash::kSha256 ? EVP_sha256() : EVP_sha512();
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The length is passed along because a raw digest may contain zero bytes; it is 32 for SHA-256
  // and 64 for SHA-512.
  return std::string(reinterpret_cast<const char*>(out), len);
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (auto st = stdlib::RandomBytes(std::span<unsigned char>(bytes, n)); !st) return st.error();
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR never clears a bit, so one difference anywhere leaves `diff` nonzero: 'c' ^ 'd' is 7,
  // whatever follows.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Read through a volatile so the loop is not turned into one that stops early.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace tavik::stdlib::crypto
