#include "kovra/storage/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kovra::storage {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

#if defined(__x86_64__)
// Bytes per lane of the interleaved loop: three lanes cover a page's checksummed 4,088 bytes
// but 8.
constexpr size_t kLane = 1360;

// The CRC register after kLane zero bytes as a function of the register before. The function
// is linear, so four tables of 256 values give it a byte of the register at a time.
using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;
constexpr ShiftTables MakeShift() {
  std::array<uint32_t, 32> basis{};
  for (int i = 0; i < 32; ++i) {
    uint32_t c = uint32_t(1) << i;
    for (size_t k = 0; k < kLane; ++k) c = kTable[c & 0xFF] ^ (c >> 8);
    basis[size_t(i)] = c;
  }
  ShiftTables t{};
  for (size_t k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t v = 0;
      for (size_t j = 0; j < 8; ++j) {
        if ((b >> j) & 1) v ^= basis[8 * k + j];
      }
      t[k][b] = v;
    }
  }
  return t;
}

constexpr ShiftTables kShift = MakeShift();

uint32_t ShiftLane(uint32_t c) {
  return kShift[0][c & 0xFF] ^ kShift[1][(c >> 8) & 0xFF] ^ kShift[2][(c >> 16) & 0xFF] ^
         kShift[3][c >> 24];
}

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One instruction's result waits for the one before, but the processor starts one each cycle:
// three runs over three lanes of a long input go about three times as fast as one run, and
// the lanes' registers are joined by shifting each over the lanes after it (the register of a
// run over B from state s is Shift_B(s) xor the run over B from zero).
__attribute__((target("sse4.2"))) uint32_t Hardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = ~crc;
  while (n >= 3 * kLane) {
    uint64_t b = 0, d = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      c = _mm_crc32_u64(c, Load64(p + i));
      b = _mm_crc32_u64(b, Load64(p + kLane + i));
      d = _mm_crc32_u64(d, Load64(p + 2 * kLane + i));
    }
    c = ShiftLane(ShiftLane(uint32_t(c)) ^ uint32_t(b)) ^ uint32_t(d);
    p += 3 * kLane;
    n -= 3 * kLane;
  }
  while (n >= 8) {
    c = _mm_crc32_u64(c, Load64(p));
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

bool HaveSse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t Crc32cPortable(uint32_t crc, std::span<const uint8_t> data) {
  uint32_t c = ~crc;
  for (uint8_t b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t Crc32c(uint32_t crc, std::span<const uint8_t> data) {
#if defined(__x86_64__)
  if (HaveSse42()) return Hardware(crc, data.data(), data.size());
#endif
  return Crc32cPortable(crc, data);
}

}  // namespace kovra::storage
