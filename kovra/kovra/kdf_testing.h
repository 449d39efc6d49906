#pragma once

// Test support: key derivation parameters cheap enough for tests that open encrypted containers
// many times; never for real keys.

#include "kovra/keys/keys.h"

namespace kovra {

inline keys::KDF CheapKDF() {
  keys::KDF k = keys::DefaultKDF();
  k.Memory = 8192;
  k.Time = 1;
  k.Threads = 1;
  return k;
}

}  // namespace kovra
