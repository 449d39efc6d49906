#include "kovra/storage/cipher.h"

#include <sodium.h>

#include <cstdlib>

#include "kovra/storage/le.h"

namespace kovra::storage {

namespace {
constexpr std::string_view kLabel = "KOVRA-PAGE-V01";  // 14 bytes, fixed for every page
static_assert(kLabel.size() == 14);
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
}  // namespace

void SodiumInit() {
  static const int ready = sodium_init();
  if (ready < 0) std::abort();  // no secure random source: nothing may be sealed
}

Result<PageCipher> PageCipher::New(std::span<const uint8_t> key, std::string_view container_id) {
  SodiumInit();
  if (key.size() != 32) return Errorf("chacha20poly1305: bad key length");
  PageCipher c;
  std::copy(key.begin(), key.end(), c.key_.begin());
  c.container_id_ = container_id;
  return c;
}

PageCipher::~PageCipher() { sodium_memzero(key_.data(), key_.size()); }

std::string PageCipher::AssociatedData(std::string_view path, PageID id) const {
  std::string ad;
  ad.reserve(kLabel.size() + container_id_.size() + 2 + path.size() + 8);
  ad += kLabel;
  ad += container_id_;
  uint8_t buf[8];
  Put16(buf, uint16_t(path.size()));
  ad.append(reinterpret_cast<const char*>(buf), 2);
  ad += path;
  Put64(buf, id);
  ad.append(reinterpret_cast<const char*>(buf), 8);
  return ad;
}

Bytes PageCipher::Seal(std::string_view path, PageID id, std::span<const uint8_t> page) const {
  Bytes out(kNonce + page.size() + kTag);
  randombytes_buf(out.data(), kNonce);
  const std::string ad = AssociatedData(path, id);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &clen, page.data(), page.size(),
                                             reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                             nullptr, out.data(), key_.data());
  return out;
}

Result<Bytes> PageCipher::Open(std::string_view path, PageID id,
                               std::span<const uint8_t> image) const {
  if (image.size() < kNonce + kTag) {
    return Errorf("%w: %s page %d is too short", ErrCorrupt, path, id);
  }
  Bytes out(image.size() - kNonce - kTag);
  const std::string ad = AssociatedData(path, id);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &mlen, nullptr, image.data() + kNonce, image.size() - kNonce,
          reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), image.data(), key_.data()) != 0) {
    return Errorf("%w: %s page %d failed authentication (tampered, moved or wrong key)", ErrCorrupt,
                  path, id);
  }
  return out;
}

}  // namespace kovra::storage
