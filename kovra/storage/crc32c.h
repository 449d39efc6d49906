#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kovra::storage {

// CRC-32C (Castagnoli) as published: Crc32c(crc, data) extends a running value, starting at 0,
// so a checksum can be computed over several pieces without copying them together.
uint32_t Crc32c(uint32_t crc, std::span<const uint8_t> data);
inline uint32_t Crc32c(std::span<const uint8_t> data) { return Crc32c(0, data); }
inline uint32_t Crc32c(std::string_view s) {
  return Crc32c(0, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The table-driven form, always available; the hardware form is used when the CPU has it.
uint32_t Crc32cPortable(uint32_t crc, std::span<const uint8_t> data);

}  // namespace kovra::storage
