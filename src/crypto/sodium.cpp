/*
 * Starts libsodium once, inside a thread-safe static initialiser, aborting on failure.
 */
#include "crypto/sodium.h"

#include <sodium.h>

#include <cstdlib>

namespace tavik::crypto::detail {

void SodiumReady() {
  static const int ready = sodium_init();
  if (ready < 0) std::abort();
}

}  // namespace tavik::crypto::detail
