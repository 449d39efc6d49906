#pragma once

// Inside the package: libsodium made ready once per process before any call into it.
namespace tavik::crypto::detail {

// Safe from any thread, any number of times; stops the process when libsodium cannot start
// (no secure random source).
void SodiumReady();

}  // namespace tavik::crypto::detail
