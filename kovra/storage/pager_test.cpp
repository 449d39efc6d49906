/*
 * Runs the pager on an in-memory file system that can crash and whose file bytes can be edited
 * directly. One test covers opening: modes, locking, bad arguments and files that are too short.
 * The other follows pages through allocation, freeing and reuse, stores a blob as catalog root,
 * reopens the file and then damages a page on purpose.
 */
#include "kovra/storage/pager.h"

#include <gtest/gtest.h>

#include "kovra/storage/fault_env.h"
#include "kovra/storage/le.h"

namespace kovra::storage {
namespace {

Bytes Leaf(size_t size) {
  Bytes p(size);
  p[0] = uint8_t(PageType::kLeaf);
  p[100] = 42;
  return p;
}

TEST(Pager, OpenModesAndDamage) {
  FaultEnv env;
  auto missing = Pager::Open("/db", 0, 2, &env);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(Pager::Open("/db", 0, 3, &env).error().Message(), "kovra: gecersiz acma kipi 3");
  // 5000 lies within the limits but is not a power of two.
  EXPECT_EQ(Pager::Open("/db", 5000, 0, &env).error().Message(),
            "kovra: gecersiz sayfa boyutu 5000 (4096..65536 arasi, ikinin kuvveti)");
  {
    auto p = Pager::Open("/db", 0, 0, &env);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->PageCount(), 1u);
    EXPECT_TRUE(Is(Pager::Open("/db", 0, 0, &env).error(), ErrLocked));
    EXPECT_FALSE(Pager::Open("/db", 0, 1, &env).ok());
    // The pager is destroyed at the end of this block; its Close syncs this page and gives up the
    // lock.
    ASSERT_TRUE((*p)->Allocate(PageType::kLeaf).ok());
  }
  // A crash right after creation keeps the file: its page and its directory entry were flushed.
  env.Crash(FaultEnv::Loss::kDropAll);
  // The requested 8192 is ignored in favour of the 4096 stored in the header.
  auto again = Pager::Open("/db", 8192, 2, &env);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->PageSize(), 4096u);
  again->reset();

  ASSERT_TRUE(env.Open("/short", {.create = true}).value()->WriteAt(0, Bytes(40, 1)).ok());
  EXPECT_TRUE(Is(Pager::Open("/short", 0, 2, &env).error(), ErrNotDatabase));
  Header h;
  h.PageSize = 4096;
  h.PageCount = 3;
  // The header promises three pages, 12288 bytes, but just one is written.
  ASSERT_TRUE(env.Open("/trunc", {.create = true}).value()->WriteAt(0, HeaderPage(h, 4096)).ok());
  EXPECT_EQ(Pager::Open("/trunc", 0, 2, &env).error().Message(),
            "kovra: veri bozuk: dosya 4096 bayt, baslik 12288 bayt bekliyor");
}

TEST(Pager, PagesFreeListRootAndBlobs) {
  FaultEnv env;
  auto p = std::move(Pager::Open("/db", 0, 0, &env).value());
  const PageID a = p->Allocate(PageType::kLeaf).value();
  EXPECT_EQ(a, 1u);
  ASSERT_TRUE(p->WritePage(a, Leaf(4096)).ok());
  EXPECT_EQ(p->ReadPage(a).value()[100], 42);
  ASSERT_TRUE(p->Free(a).ok());
  EXPECT_EQ(p->Free(a).error().Message(), "kovra: gecersiz sayfa: sayfa 1 zaten bos");
  // The freed page is reused before the file grows, so the count stays at 2 and page 2 does not
  // exist below.
  EXPECT_EQ(p->Allocate(PageType::kLeaf).value(), a);
  EXPECT_EQ(p->ReadPage(2).error().Message(),
            "kovra: gecersiz sayfa: sayfa 2 yok (sayfa sayisi 2)");
  EXPECT_EQ(p->ReadPage(0).error().Message(), "kovra: gecersiz sayfa: sayfa 0 baslik sayfasidir");

  // More than two 4096-byte pages can hold, so the blob has to be put together again from several.
  Bytes data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  const PageID blob = p->WriteBlob(data).value();
  ASSERT_TRUE(p->SetCatalogRoot(blob).ok());
  // The page count is the first id outside the file.
  EXPECT_EQ(p->SetCatalogRoot(p->PageCount()).error().Message(),
            "kovra: gecersiz sayfa: katalog koku " + std::to_string(p->PageCount()) + " yok");
  ASSERT_TRUE(p->Close().ok());
  ASSERT_TRUE(p->Close().ok());
  EXPECT_TRUE(Is(p->ReadPage(1).error(), ErrClosed));

  // The old pager object still exists while this Open runs, so the lock is free only because Close
  // was called above.
  p = std::move(Pager::Open("/db", 0, 2, &env).value());
  EXPECT_EQ(p->GetHeader().CatalogRoot, blob);
  EXPECT_EQ(p->ReadBlob(blob).value(), data);
  // Root 0 means no catalog and skips the range check.
  ASSERT_TRUE(p->SetCatalogRoot(0).ok());

  Bytes& file = *env.Contents("/db");
  // Page 1 starts at offset 4096 and keeps its checksum in bytes 4-7, so this flips a bit at
  // offset 4100.
  file[4096 + 4] ^= 1;  // page 1's checksum
  EXPECT_EQ(p->ReadPage(1).error().Message(),
            "kovra: veri bozuk: sayfa 1 saglama toplami tutmuyor");
  std::fill(file.begin() + 4096, file.begin() + 8192, 0);
  // A matching checksum lets the zeroed page pass the first check, so that the type check is what
  // refuses it.
  Put32(file.data() + 4096 + 4, Checksum(std::span<const uint8_t>(file).subspan(4096, 4096)));
  EXPECT_EQ(p->ReadPage(1).error().Message(), "kovra: veri bozuk: sayfa 1 bilinmeyen tur 0");
}

}  // namespace
}  // namespace kovra::storage
