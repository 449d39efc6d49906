#include "crypto/digest.h"

// The plain context calls, not EVP_Digest: the one-shot and EVP paths go through the provider
// machinery, whose first use reads openssl.cnf and registers every algorithm.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

#include "crypto/codec.h"

namespace tavik::crypto {

static_assert(sizeof(SHA256_CTX) <= sizeof(std::array<uint8_t, 112>));

namespace {
SHA256_CTX* Ctx(std::array<uint8_t, 112>& state) {
  return reinterpret_cast<SHA256_CTX*>(state.data());
}
std::string_view Text(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}
}  // namespace

Sha256::Sha256() { SHA256_Init(Ctx(state_)); }

Sha256::~Sha256() { OPENSSL_cleanse(state_.data(), state_.size()); }

void Sha256::Update(std::span<const uint8_t> bytes) {
  SHA256_Update(Ctx(state_), bytes.data(), bytes.size());
}

void Sha256::Update(std::string_view bytes) {
  SHA256_Update(Ctx(state_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::Final() {
  Sha256Digest out;
  SHA256_Final(out.data(), Ctx(state_));
  return out;
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Final();
}

std::string Sha256Hex(std::string_view data) { return LowerHex(Text(Sha256Of(data))); }

std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return LowerHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = hash == HmacHash::kSha256 ? EVP_sha256() : EVP_sha512();
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace tavik::crypto
