#pragma once

#include <span>
#include <string>

#include "base/result.h"

// Random identifiers from the system's cryptographically secure random source.
namespace tavik::stdlib {

// Fills `out` from the secure random source.
base::Status RandomBytes(std::span<unsigned char> out);

// A version-4 UUID in lower case (8-4-4-4-12); "" when the random source fails.
std::string NewUUID();

// 128 random bits as 32 lower-case hexadecimal digits: session identifiers, lock and CSRF
// tokens. Fails only when the random source does.
base::Result<std::string> NewSessionID();

}  // namespace tavik::stdlib
