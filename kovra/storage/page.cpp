/*
 * Lays out the fixed fields at the start of database pages and guards them with CRC-32C checksums.
 * Ordinary pages keep their checksum at byte 4 and their LSN at byte 8, both set in place on a
 * caller's buffer. The file header has its own layout, written by Header::Encode and accepted by
 * DecodeHeader after its checks pass.
 */
#include "kovra/storage/page.h"

#include <cstring>

#include "kovra/storage/crc32c.h"
#include "kovra/storage/le.h"

namespace kovra::storage {

namespace {
constexpr uint8_t kMagic[8] = {'K', 'O', 'V', 'R', 'A', 0x0D, 0x0A, 0x1A};
}  // namespace

std::string String(PageType t) {
  switch (t) {
    case PageType::kFreelist:
      return "freelist";
    case PageType::kBranch:
      return "branch";
    case PageType::kLeaf:
      return "leaf";
    case PageType::kOverflow:
      return "overflow";
    case PageType::kTableMeta:
      return "table-meta";
  }
  // A value outside the enum, such as one read from a damaged page, still gets a printable name
  // with its number.
  return tavik::base::Sprintf("bilinmeyen(%d)", int(t));
}

uint64_t LSN(std::span<const uint8_t> page) { return Get64(page.data() + 8); }
void SetLSN(std::span<uint8_t> page, uint64_t lsn) { Put64(page.data() + 8, lsn); }

// The four checksum bytes count as zeros, so the result is the same before and after Seal stores
// it. The page needs at least 8 bytes.
uint32_t Checksum(std::span<const uint8_t> page) {
  static constexpr uint8_t kZero[4] = {};
  uint32_t c = Crc32c(0, page.first(4));
  c = Crc32c(c, kZero);
  return Crc32c(c, page.subspan(8));
}

uint32_t StoredChecksum(std::span<const uint8_t> page) { return Get32(page.data() + 4); }
// Must come after the last change to the page, SetLSN included, since the checksum covers the LSN.
void Seal(std::span<uint8_t> page) { Put32(page.data() + 4, Checksum(page)); }

void Header::Encode(std::span<uint8_t> dst) const {
  uint8_t* p = dst.data();
  std::memcpy(p, kMagic, 8);
  Put16(p + 8, FormatVersion);
  Put16(p + 10, ReservedTail);
  Put32(p + 12, PageSize);
  Put32(p + 16, FeatureFlags);
  Put32(p + 20, 0);
  Put64(p + 24, PageCount);
  Put64(p + 32, FreelistHead);
  Put64(p + 40, FreeCount);
  Put64(p + 48, CatalogRoot);
  Put64(p + 56, CheckpointLSN);
  // Computed last because it covers the 64 bytes filled in above.
  Put32(p + 64, Crc32c(dst.first(64)));
}

Result<Header> DecodeHeader(std::span<const uint8_t> buf) {
  if (buf.size() < kHeaderSize || std::memcmp(buf.data(), kMagic, 8) != 0) return ErrNotDatabase;
  const uint8_t* p = buf.data();
  Header h;
  h.FormatVersion = Get16(p + 8);
  h.ReservedTail = Get16(p + 10);
  h.PageSize = Get32(p + 12);
  h.FeatureFlags = Get32(p + 16);
  h.PageCount = Get64(p + 24);
  h.FreelistHead = Get64(p + 32);
  h.FreeCount = Get64(p + 40);
  h.CatalogRoot = Get64(p + 48);
  h.CheckpointLSN = Get64(p + 56);
  // Tested ahead of the checksum, so another version is reported as such and not as corruption.
  if (h.FormatVersion != 1) {
    return Errorf("%w: dosya %d, desteklenen %d", ErrUnsupportedVersion, h.FormatVersion, 1);
  }
  if (Crc32c(buf.first(64)) != Get32(p + 64)) {
    return Errorf("%w: baslik saglama toplami tutmuyor", ErrCorrupt);
  }
  // Bit 0 is the one known flag: flags of 3 leave 2 after the mask and are refused.
  if ((h.FeatureFlags & ~1u) != 0) {
    return Errorf("%w: bitler 0x%x", ErrUnsupportedFeature, h.FeatureFlags & ~1u);
  }
  const bool sealed = (h.FeatureFlags & 1u) != 0;
  if ((sealed && h.ReservedTail != kSealOverhead) || (!sealed && h.ReservedTail != 0)) {
    return Errorf("%w: reserved_tail=%d", ErrUnsupportedFeature, h.ReservedTail);
  }
  if (!ValidPageSize(h.PageSize)) {
    return Errorf("%w: gecersiz sayfa boyutu %d", ErrCorrupt, h.PageSize);
  }
  if (h.PageCount == 0) return Errorf("%w: sayfa sayisi 0", ErrCorrupt);
  if (h.FreelistHead >= h.PageCount || h.CatalogRoot >= h.PageCount) {
    return Errorf("%w: baslik dosya disini gosteriyor", ErrCorrupt);
  }
  // The header's own page cannot be free, so 10 pages allow at most 9 free ones. A head of 0 means
  // an empty list and must agree with a count of 0.
  if (h.FreeCount >= h.PageCount || ((h.FreelistHead == 0) != (h.FreeCount == 0))) {
    return Errorf("%w: bos sayfa listesi tutarsiz", ErrCorrupt);
  }
  return h;
}

Bytes HeaderPage(const Header& h, uint32_t physical) {
  Bytes page(physical);
  h.Encode(page);
  return page;
}

// The LSN and checksum are not set here.
Bytes FreelistPage(size_t size, PageID next) {
  Bytes page(size);
  page[0] = uint8_t(PageType::kFreelist);
  Put64(page.data() + 16, next);
  return page;
}

}  // namespace kovra::storage
