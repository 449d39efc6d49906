/*
 * Computes SHA-256 and HMAC through libsodium, and MD5 through a libcrypto that is loaded on
 * demand. The one-shot SHA-256 calls run on the incremental class, and the hexadecimal results end
 * in LowerHex. Both libsodium paths make the library ready before their first call and wipe their
 * state afterwards.
 */
#include "crypto/digest.h"

#include <sodium.h>

#include "crypto/codec.h"
#include "crypto/libcrypto.h"
#include "crypto/secure.h"
#include "crypto/sodium.h"

namespace tavik::crypto {

namespace {

using State = crypto_hash_sha256_state;
// The header reserves 112 bytes at alignment 8 without seeing libsodium's type. A state that
// outgrew either must stop the build here, or the calls through Ctx would write past the array.
static_assert(sizeof(State) <= sizeof(std::array<uint8_t, 112>));
static_assert(alignof(State) <= 8);

State* Ctx(std::array<uint8_t, 112>& state) { return reinterpret_cast<State*>(state.data()); }

std::string_view Text(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// One HMAC through the calls of its libsodium state type.
template <class Hmac, size_t kSize>
std::string Keyed(int (*init)(Hmac*, const unsigned char*, size_t),
                  int (*update)(Hmac*, const unsigned char*, unsigned long long),
                  int (*final)(Hmac*, unsigned char*), std::string_view key,
                  std::string_view data) {
  Hmac st;
  init(&st, Bytes(key), key.size());
  update(&st, Bytes(data), data.size());
  // Sized before the final call, which writes exactly kSize bytes through the raw pointer: 32 for
  // SHA-256, 64 for SHA-512.
  std::string out(kSize, '\0');
  final(&st, reinterpret_cast<unsigned char*>(out.data()));
  // The state is derived from the key, so it must not stay behind on the stack.
  Wipe(std::span(reinterpret_cast<uint8_t*>(&st), sizeof st));
  return out;
}

}  // namespace

Sha256::Sha256() {
  detail::SodiumReady();
  crypto_hash_sha256_init(Ctx(state_));
}

Sha256::~Sha256() { Wipe(std::span(state_)); }

void Sha256::Update(std::span<const uint8_t> bytes) {
  crypto_hash_sha256_update(Ctx(state_), bytes.data(), bytes.size());
}

void Sha256::Update(std::string_view bytes) {
  crypto_hash_sha256_update(Ctx(state_), Bytes(bytes), bytes.size());
}

Sha256Digest Sha256::Final() {
  Sha256Digest out;
  crypto_hash_sha256_final(Ctx(state_), out.data());
  return out;
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Final();
}

std::string Sha256Hex(std::string_view data) { return LowerHex(Text(Sha256Of(data))); }

base::Result<std::string> Md5Hex(std::string_view data) {
  base::Result<const detail::LibcryptoApi*> api = detail::Libcrypto();
  // The table may be dereferenced only past this check; a failed load goes to the caller
  // unchanged.
  if (!api.ok()) return api.error();
  unsigned char out[MD5_DIGEST_LENGTH];
  (*api)->md5(Bytes(data), data.size(), out);
  // The 16 raw bytes become 32 digits.
  return LowerHex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

std::string Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  detail::SodiumReady();
  if (hash == HmacHash::kSha256) {
    return Keyed<crypto_auth_hmacsha256_state, crypto_auth_hmacsha256_BYTES>(
        crypto_auth_hmacsha256_init, crypto_auth_hmacsha256_update, crypto_auth_hmacsha256_final,
        key, data);
  }
  return Keyed<crypto_auth_hmacsha512_state, crypto_auth_hmacsha512_BYTES>(
      crypto_auth_hmacsha512_init, crypto_auth_hmacsha512_update, crypto_auth_hmacsha512_final,
      key, data);
}

}  // namespace tavik::crypto
