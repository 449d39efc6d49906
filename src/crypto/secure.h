#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Handling secrets in memory. Thread-safe.
namespace tavik::crypto {

// Whether `a` and `b` are equal; texts of one length are compared in full, without stopping at
// the first difference, so the time does not tell where they differ (a length difference is
// not hidden).
bool ConstantTimeEqual(std::string_view a, std::string_view b);
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites `bytes` with zeros in a way the compiler may not drop as a dead store.
void Wipe(std::span<uint8_t> bytes);
void Wipe(std::span<char> bytes);

}  // namespace tavik::crypto
