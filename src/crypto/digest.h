#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

// Digests and keyed digests. Every function is pure and may run on any thread.
namespace tavik::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// SHA-256 over bytes handed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const uint8_t> bytes);
  void Update(std::string_view bytes);
  // The digest of everything handed in; the object is then spent.
  Sha256Digest Final();

 private:
  // The provider's context, kept opaque so its header stays out of every includer.
  alignas(8) std::array<uint8_t, 112> state_;
};

// SHA-256 of `data`, raw and as lower-case hexadecimal.
Sha256Digest Sha256Of(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Lower-case hexadecimal MD5 of `data` (for checksums that call for it, never for secrets).
// Fails only when the library that provides it cannot be loaded, with the loader's reason.
base::Result<std::string> Md5Hex(std::string_view data);

// The hash under a keyed digest.
enum class HmacHash { kSha256, kSha512 };

// The raw HMAC of `data` under `key`.
std::string Hmac(HmacHash hash, std::string_view key, std::string_view data);

}  // namespace tavik::crypto
