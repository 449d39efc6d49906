#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kovra/storage/page.h"

namespace kovra::storage {

// The sealing state of an encrypted container: its data key and its container id.
class PageCipher {
 public:
  // A key that is not 32 bytes long is refused.
  static Result<PageCipher> New(std::span<const uint8_t> key, std::string_view container_id);
  PageCipher(const PageCipher&) = default;
  PageCipher& operator=(const PageCipher&) = default;
  ~PageCipher();

  // The physical image of logical page `page` at `id` of `path`: nonce, ciphertext, tag.
  Bytes Seal(std::string_view path, PageID id, std::span<const uint8_t> page) const;
  // The logical page of a sealed image, or ErrCorrupt when it does not authenticate here.
  Result<Bytes> Open(std::string_view path, PageID id, std::span<const uint8_t> image) const;

 private:
  PageCipher() = default;
  std::string AssociatedData(std::string_view path, PageID id) const;

  std::array<uint8_t, 32> key_{};
  std::string container_id_;
};

}  // namespace kovra::storage
