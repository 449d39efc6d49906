#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

// Digests, keyed digests, random bytes and comparison without early exit.
namespace tavik::stdlib::crypto {

// The hash under a keyed digest.
enum class HmacHash { kSha256, kSha512 };

// Lower-case hexadecimal digests of `data`.
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// The raw HMAC of `data` under `key`.
std::string Hmac(HmacHash hash, std::string_view key, std::string_view data);

// `n` bytes from the system's secure random source.
base::Result<std::string> RandomBytes(size_t n);

// Whether `a` and `b` are equal; texts of one length are compared in full, without stopping at
// the first difference, so the time does not tell where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavik::stdlib::crypto
