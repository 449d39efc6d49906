#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

// Bytes from the kernel's secure random source (getrandom), the one source of the project.
// Thread-safe.
namespace tavik::crypto {

// Fills `out`. The error's message is the system's reason alone, for the caller to word.
base::Status FillRandom(std::span<uint8_t> out);

// Fills `out`, or stops the process when the source cannot be read: for keys, salts and nonces
// whose callers have no way to go on without them.
void MustFillRandom(std::span<uint8_t> out);

// `n` fresh random bytes, as MustFillRandom.
std::string MustRandomBytes(size_t n);

}  // namespace tavik::crypto
