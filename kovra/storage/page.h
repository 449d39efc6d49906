#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kovra/storage/env.h"
#include "kovra/storage/errors.h"

namespace kovra::storage {

// A page number inside one data file; page 0 is the header page.
using PageID = uint64_t;

// The kind of a page, byte 0 of its head.
enum class PageType : uint8_t {
  kFreelist = 1,
  kBranch = 2,
  kLeaf = 3,
  kOverflow = 4,
  kTableMeta = 5,
};
std::string String(PageType t);
inline bool Valid(PageType t) { return uint8_t(t) >= 1 && uint8_t(t) <= 5; }

constexpr uint32_t kMinPageSize = 4096;
constexpr uint32_t kMaxPageSize = 65536;
constexpr size_t kPageHead = 16;
constexpr size_t kHeaderSize = 68;
// Nonce and tag that a sealed page adds to its logical size.
constexpr uint16_t kSealOverhead = 40;
inline bool ValidPageSize(uint64_t s) {
  return s >= kMinPageSize && s <= kMaxPageSize && (s & (s - 1)) == 0;
}

// Helpers over one logical page held as bytes (a `Page` is a Bytes of the logical size).
inline PageType TypeOf(std::span<const uint8_t> page) { return PageType(page[0]); }
// The bytes after the 16-byte page head, sharing the page's storage.
inline std::span<uint8_t> Payload(std::span<uint8_t> page) { return page.subspan(kPageHead); }
uint64_t LSN(std::span<const uint8_t> page);
void SetLSN(std::span<uint8_t> page, uint64_t lsn);
// Checksum of a page: bytes 0-3, four zero bytes in place of the checksum, bytes 8 to the end.
uint32_t Checksum(std::span<const uint8_t> page);
uint32_t StoredChecksum(std::span<const uint8_t> page);
// Stores the computed checksum in bytes 4-7.
void Seal(std::span<uint8_t> page);

// The data-file header at the start of page 0.
struct Header {
  uint16_t FormatVersion = 1;
  uint16_t ReservedTail = 0;
  uint32_t PageSize = 0;
  uint32_t FeatureFlags = 0;
  uint64_t PageCount = 0;
  PageID FreelistHead = 0;
  uint64_t FreeCount = 0;
  PageID CatalogRoot = 0;
  uint64_t CheckpointLSN = 0;

  bool operator==(const Header&) const = default;

  // Writes the 68 header bytes into `dst` (at least 68 bytes); later bytes are not touched.
  void Encode(std::span<uint8_t> dst) const;
};

// Reads and validates the first 68 bytes of page 0.
Result<Header> DecodeHeader(std::span<const uint8_t> buf);

// A zero page of `physical` bytes holding `h` at its start.
Bytes HeaderPage(const Header& h, uint32_t physical);

// A free-list page of `size` bytes pointing at `next`.
Bytes FreelistPage(size_t size, PageID next);

}  // namespace kovra::storage
