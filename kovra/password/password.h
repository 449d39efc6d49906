#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/storage/errors.h"

namespace kovra::password {

using storage::Error;
using storage::ErrInvalidHash;
using storage::Result;
using storage::Status;

// Argon2id cost parameters of a password hash.
struct Params {
  uint32_t Memory = 65536;  // KiB
  uint32_t Time = 3;
  uint8_t Threads = 4;
  int SaltLen = 16;
  uint32_t KeyLen = 32;
};
inline constexpr Params DefaultParams{};

// Refuses passwords of fewer than 8 characters (code points; a stray byte counts as one).
Status Validate(std::string_view password);
// "$argon2id$v=19$m=...,t=...,p=...$salt$hash" with a fresh random salt.
Result<std::string> Hash(std::string_view password, const Params& p);
// Whether the password matches; a text that is not an encoded hash gives ErrInvalidHash.
Result<bool> Verify(std::string_view password, std::string_view encoded);
// True when the text decodes as an encoded hash within the accepted bounds.
bool IsHash(std::string_view text);
// The costs, salt and hash lengths of an encoded hash within the accepted bounds, or nothing.
std::optional<Params> CostOf(std::string_view encoded);
// The text to hash: the password itself, or HMAC-SHA256 under the pepper in hexadecimal.
std::string Peppered(std::string_view password, std::string_view pepper);
// The pepper named by a source: "" (none) or "env:NAME".
Result<std::string> ResolvePepper(std::string_view source);

}  // namespace kovra::password
