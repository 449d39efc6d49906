#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// Password hash texts: Argon2id in the PHC string form and bcrypt in the modular crypt form.
namespace tavik::stdlib::crypto {

// Settings of one Argon2id derivation.
struct Argon2Params {
  uint32_t memory = 65536;  // KiB
  uint32_t iterations = 3;
  uint32_t parallelism = 1;  // lanes
  uint32_t salt_length = 16;
  uint32_t key_length = 32;
};

// Bounds on a stored hash's settings: a hostile text must not make a check hang or take all
// memory, so anything beyond them is refused rather than derived.
inline constexpr uint32_t kArgon2MaxMemory = 4u * 1024 * 1024;  // KiB, 4 GiB
inline constexpr uint32_t kArgon2MaxIterations = 1000;
inline constexpr uint32_t kArgon2MaxParallelism = 255;

// Lanes for new hashes: the machine's processors, at most 4, whatever thread asks.
uint32_t DefaultParallelism();

// A new Argon2id hash text of `password` under `salt` (whose length the caller chose).
base::Result<std::string> HashArgon2id(std::string_view password, std::string_view salt,
                                       const Argon2Params& params);

// Whether `password` derives the key of the hash text `hash`; false for any text that does not
// read as one (tavik::crypto::ReadArgon2id) or whose settings lie outside the bounds above.
bool VerifyArgon2id(std::string_view password, std::string_view hash);

// Whether `text` begins like a bcrypt hash: "$2a$", "$2b$" or "$2y$".
bool HasBcryptPrefix(std::string_view text);

// The cost of a well-formed 60-character bcrypt text, or nothing.
std::optional<int> BcryptCost(std::string_view text);

// A new "$2a$" bcrypt text of `password` at `cost`. A password longer than the 72 bytes bcrypt
// reads, or holding a zero byte, is refused: the primitive would cut it silently.
base::Result<std::string> BcryptHash(std::string_view password, int cost);

// Whether `password` matches the bcrypt text `hash`; false for a malformed text.
bool BcryptVerify(std::string_view password, std::string_view hash);

}  // namespace tavik::stdlib::crypto
