/*
 * Checks the low-level pieces that pages rest on: the CRC-32C routines, the file header codec, the
 * page checksum and the page cipher. The header tests begin with a valid header, change it and
 * encode it again through HeaderPage, so an edited field reaches its own check instead of failing
 * on the checksum. Damage tests alter the encoded bytes instead. The tests share no state, only
 * the small helpers that build headers.
 */
#include "kovra/storage/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/storage/cipher.h"
#include "kovra/storage/crc32c.h"
#include "kovra/storage/le.h"

namespace kovra::storage {
namespace {

// The running form takes the result so far as its first argument. Feeding bytes 0-3 and then 4-8
// must give the one-pass value, so a checksum can be carried across separate pieces.
TEST(Crc32c, PublishedVectorInBothFormsAndInPieces) {
  const std::string s = "123456789";
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_EQ(Crc32c(b), 0xE3069283u);
  EXPECT_EQ(Crc32cPortable(0, b), 0xE3069283u);
  EXPECT_EQ(Crc32c(Crc32c(b.first(4)), b.subspan(4)), 0xE3069283u);
  Bytes big(1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
  EXPECT_EQ(Crc32c(big), Crc32cPortable(0, big));
}

// Long inputs run in interleaved lanes whose registers are joined afterwards: every length
// around a lane boundary and a page's, from any alignment and running value, gives the
// table-driven result.
TEST(Crc32c, LongInputsAgreeWithTheTableDrivenForm) {
  // The longest length, 24576, read from the largest offset, 61, ends at 24637, which still fits
  // in these 24640 bytes.
  Bytes data(3 * 8192 + 64);
  uint32_t x = 1;
  // A fixed start value gives the same bytes on every run, so a failure repeats. The shift takes
  // higher bits because the low bits of such a generator repeat quickly.
  for (auto& b : data) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  std::vector<size_t> lengths = {0, 1, 7, 8, 4080, 4088, 4089, 4096, 8192, 3 * 8192};
  for (size_t base : {size_t(4080), size_t(8160), size_t(12240)}) {
    // Covers ten lengths below each base and ten from it upwards: for 4080, the lengths 4070 to
    // 4089.
    for (size_t d = 0; d < 20; ++d) lengths.push_back(base - 10 + d);
  }
  // The remainder keeps each length below 24576, inside the buffer at every offset used below.
  for (size_t i = 0; i < 200; ++i) lengths.push_back((x = x * 1103515245 + 12345) % (3 * 8192));
  for (size_t len : lengths) {
    for (size_t off : {0, 1, 3, 8, 61}) {
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        const std::span<const uint8_t> s(data.data() + off, len);
        ASSERT_EQ(Crc32c(start, s), Crc32cPortable(start, s))
            << "length " << len << " at " << off << " from " << start;
      }
    }
  }
}

// The smallest header that decodes: ten pages, so ids 1 to 9 can be pointed at, with no catalog
// root and an empty free list.
Header Good() {
  Header h;
  h.PageSize = 4096;
  h.PageCount = 10;
  return h;
}

// The image is 4096 bytes whatever PageSize says, which is enough because decoding needs just the
// first 68 bytes.
Bytes Encoded(const Header& h) { return HeaderPage(h, 4096); }

TEST(Header, RoundTripIgnoresReservedWordAndTail) {
  Header h = Good();
  // The head and the count must be set together, since decoding refuses one without the other.
  // Root 9 is the last page of ten, and feature bit 1 needs the tail of 40.
  h.FreelistHead = 3;
  h.FreeCount = 2;
  h.CatalogRoot = 9;
  h.FeatureFlags = 1;
  h.ReservedTail = 40;
  Bytes page = Encoded(h);
  page[100] ^= 0xFF;  // beyond the header: not looked at
  auto got = DecodeHeader(page);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, h);
}

TEST(Header, DecodeErrorsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Header&)> edit;
    const char* message;  // empty: ErrNotDatabase itself
  };
  // Values sit next to the limits. 12288 is within the range but is three times 4096, so it is no
  // power of two; root 10 is the first id past a file of ten pages.
  const std::vector<Case> cases = {
      {"version before checksum", [](Header& h) { h.FormatVersion = 2; },
       "kovra: desteklenmeyen format surumu: dosya 2, desteklenen 1"},
      {"other feature bits",
       [](Header& h) {
         // 3 is the known bit 1 plus bit 2. With a valid tail, the known bit passes and the
         // message names just 0x2.
         h.FeatureFlags = 3;
         h.ReservedTail = 40;
       },
       "kovra: desteklenmeyen dosya ozelligi: bitler 0x2"},
      {"sealed without tail", [](Header& h) { h.FeatureFlags = 1; },
       "kovra: desteklenmeyen dosya ozelligi: reserved_tail=0"},
      {"page size 2048", [](Header& h) { h.PageSize = 2048; },
       "kovra: veri bozuk: gecersiz sayfa boyutu 2048"},
      {"page size 131072", [](Header& h) { h.PageSize = 131072; },
       "kovra: veri bozuk: gecersiz sayfa boyutu 131072"},
      {"page size 12288", [](Header& h) { h.PageSize = 12288; },
       "kovra: veri bozuk: gecersiz sayfa boyutu 12288"},
      {"no pages", [](Header& h) { h.PageCount = 0; }, "kovra: veri bozuk: sayfa sayisi 0"},
      {"root outside", [](Header& h) { h.CatalogRoot = 10; },
       "kovra: veri bozuk: baslik dosya disini gosteriyor"},
      {"head without count", [](Header& h) { h.FreeCount = 3; },
       "kovra: veri bozuk: bos sayfa listesi tutarsiz"},
      {"count without head", [](Header& h) { h.FreelistHead = 5; },
       "kovra: veri bozuk: bos sayfa listesi tutarsiz"},
  };
  for (const Case& c : cases) {
    // A fresh header for each case keeps an earlier edit from causing a later error.
    Header h = Good();
    c.edit(h);
    auto got = DecodeHeader(Encoded(h));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  Header big = Good();
  // The upper limit itself is accepted.
  big.PageSize = 65536;
  EXPECT_TRUE(DecodeHeader(Encoded(big)).ok());

  Bytes page = Encoded(Good());
  // One byte short of the 68-byte header.
  EXPECT_EQ(DecodeHeader(std::span<const uint8_t>(page).first(67)).error().Message(),
            ErrNotDatabase.Message());
  page[0] = 'X';
  EXPECT_TRUE(Is(DecodeHeader(page).error(), ErrNotDatabase));
}

// Runs 512 single-bit changes, each on its own copy of a good page.
TEST(Header, EveryBitFlipInTheFirst64BytesIsCaught) {
  const Bytes good = Encoded(Good());
  for (size_t bit = 0; bit < 64 * 8; ++bit) {
    Bytes page = good;
    page[bit / 8] ^= uint8_t(1 << (bit % 8));
    auto got = DecodeHeader(page);
    ASSERT_FALSE(got.ok()) << bit;
    // Flips in the first ten bytes may bring another error, such as an unsupported version. From
    // byte 10 on the answer must be ErrCorrupt, so a damaged feature or size field is not mistaken
    // for an unsupported file.
    if (bit / 8 >= 10) {
      EXPECT_TRUE(Is(got.error(), ErrCorrupt)) << bit;
    }
  }
}

TEST(Page, ChecksumCoversAllButItsOwnField) {
  Bytes page(4096);
  page[0] = 3;
  page[200] = 7;
  const uint32_t c = Checksum(page);
  // Overwrites the checksum field itself, which must not change the result; otherwise a stored
  // checksum could not be compared with a computed one.
  Put32(page.data() + 4, 0xDEADBEEF);
  EXPECT_EQ(Checksum(page), c);
  SetLSN(page, 1);
  EXPECT_NE(Checksum(page), c);
  Seal(page);
  EXPECT_EQ(StoredChecksum(page), Checksum(page));
  EXPECT_EQ(String(PageType::kTableMeta), "table-meta");
  EXPECT_EQ(String(PageType(9)), "bilinmeyen(9)");
}

TEST(PageCipher, SealedPageOpensOnlyInItsPlace) {
  Bytes key(32, 1), other_key(32, 2);
  auto c = PageCipher::New(key, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(c.ok());
  // The logical page is 4056 bytes; the 40 bytes of nonce and tag bring the sealed image to a full
  // 4096.
  Bytes page(4096 - 40, 0);
  page[0] = 3;
  page[500] = 42;
  const Bytes image = c->Seal("catalog.db", 5, page);
  ASSERT_EQ(image.size(), 4096u);
  auto back = c->Open("catalog.db", 5, image);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, page);
  EXPECT_NE(c->Seal("catalog.db", 5, page), image);  // fresh nonce each time

  auto wrong_key = PageCipher::New(other_key, "0123456789abcdef0123456789abcdef");
  auto other_container = PageCipher::New(key, "ffffffffffffffffffffffffffffffff");
  struct Case {
    const PageCipher* cipher;
    const char* path;
    PageID id;
  };
  // Each case changes one thing the image is bound to: page id, file path, container id or key. A
  // page copied to another place therefore fails to open, even under the right key.
  for (const Case& k :
       {Case{&*c, "catalog.db", 6}, Case{&*c, "indexes.db", 5},
        Case{&*other_container, "catalog.db", 5}, Case{&*wrong_key, "catalog.db", 5}}) {
    auto r = k.cipher->Open(k.path, k.id, image);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrCorrupt));
    EXPECT_NE(r.error().Message().find("failed authentication"), std::string::npos);
  }
  // 39 bytes cannot hold even the 40 bytes of nonce and tag, so the length is refused before any
  // authentication.
  EXPECT_EQ(c->Open("catalog.db", 5, std::span<const uint8_t>(image).first(39)).error().Message(),
            "kovra: veri bozuk: catalog.db page 5 is too short");
  EXPECT_FALSE(PageCipher::New(Bytes(31), "x").ok());
}

}  // namespace
}  // namespace kovra::storage
