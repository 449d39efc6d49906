/*
 * Encrypts logical pages into authenticated images and decrypts them again with one container's
 * key. Seal and Open both rebuild the associated data from container, path and page id, which is
 * not stored in the image, so an image moved to another page fails to open.
 */
#include "kovra/storage/cipher.h"

#include "crypto/aead.h"
#include "crypto/secure.h"
#include "kovra/storage/le.h"

namespace kovra::storage {

namespace {
constexpr std::string_view kLabel = "KOVRA-PAGE-V01";  // 14 bytes, fixed for every page
static_assert(kLabel.size() == 14);
namespace crypto = tavik::crypto;

std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

Result<PageCipher> PageCipher::New(std::span<const uint8_t> key, std::string_view container_id) {
  // Checked before the copy below, which would otherwise overrun the fixed key array.
  if (key.size() != crypto::kAeadKeySize) return Errorf("chacha20poly1305: bad key length");
  PageCipher c;
  std::copy(key.begin(), key.end(), c.key_.begin());
  c.container_id_ = container_id;
  return c;
}

// Every copy holds its own key bytes and wipes them, including the local one in New.
PageCipher::~PageCipher() { crypto::Wipe(key_); }

std::string PageCipher::AssociatedData(std::string_view path, PageID id) const {
  std::string ad;
  // For a 16-byte container id and path "a.db": 14 + 16 + 2 + 4 + 8 = 44 bytes.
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
  Bytes out(page.size() + crypto::kAeadOverhead);
  crypto::Seal(key_, page, View(AssociatedData(path, id)), out);
  return out;
}

Result<Bytes> PageCipher::Open(std::string_view path, PageID id,
                               std::span<const uint8_t> image) const {
  // Without this, the unsigned subtraction below would wrap to a huge size.
  if (image.size() < crypto::kAeadOverhead) {
    return Errorf("%w: %s page %d is too short", ErrCorrupt, path, id);
  }
  Bytes out(image.size() - crypto::kAeadOverhead);
  if (!crypto::Open(key_, image, View(AssociatedData(path, id)), out)) {
    return Errorf("%w: %s page %d failed authentication (tampered, moved or wrong key)", ErrCorrupt,
                  path, id);
  }
  return out;
}

}  // namespace kovra::storage
