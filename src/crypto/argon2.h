#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

// Argon2id (version 19): raw keys for key encryption, and password hashes in their encoded text
// "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<key>" (salt and key in standard base64
// without padding).
//
// The library is loaded on the first derivation; a failure to load it is an error of that call.
// Derivations may run on any number of threads; at most as many run at once as the machine has
// processors (each holds its whole memory while it runs), the others wait their turn.
namespace tavik::crypto {

// The costs of one derivation.
struct Argon2Cost {
  uint32_t memory = 0;       // KiB
  uint32_t iterations = 0;   // passes
  uint32_t parallelism = 0;  // lanes
};

// An encoded hash as read by ReadArgon2id.
struct Argon2idHash {
  Argon2Cost cost;
  std::string salt;
  std::string key;
};

// Fills `key` with the Argon2id derivation of `password` under `salt`. Errors:
// "argon2id: <the library's reason>" for settings it refuses, or the load failure.
base::Status Argon2idDerive(std::string_view password, std::span<const uint8_t> salt,
                            const Argon2Cost& cost, std::span<uint8_t> key);

// The encoded hash of `password` under `salt` with a key of `key_length` bytes, as the library
// writes it. Errors as Argon2idDerive.
base::Result<std::string> Argon2idEncode(std::string_view password, std::span<const uint8_t> salt,
                                         const Argon2Cost& cost, size_t key_length);

// Reads an encoded hash: six "$"-separated parts, the second "argon2id", the third "v=19", the
// fourth "m=..,t=..,p=.." (m and t fitting 32 bits, p 8 bits), the salt and a non-empty key in
// standard base64 without padding. Stored texts come from many writers, so the part before the
// first "$" and text after the last number of the third and fourth parts are not examined; a
// caller that wants the text to begin with "$" checks that itself. Nothing for any other text.
// Costs are not bounded here: callers refuse what they will not derive.
std::optional<Argon2idHash> ReadArgon2id(std::string_view text);

// Whether `password` derives `hash.key` under its salt and costs, as the library verifies it
// (the keys compared in constant time). Errors as Argon2idDerive.
base::Result<bool> Argon2idVerify(std::string_view password, const Argon2idHash& hash);

}  // namespace tavik::crypto
