#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/quote.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/tx.h"

namespace kovra::storage {
namespace {

StoreOptions Opt(uint32_t page_size, int mode = kOpenOrCreate, uint64_t checkpoint = 0) {
  StoreOptions o;
  o.PageSize = page_size;
  o.Mode = mode;
  o.CheckpointBytes = checkpoint;
  return o;
}

StoreOptions Keyed(Bytes key, std::optional<Info> info = std::nullopt) {
  StoreOptions o;
  o.Key = std::move(key);
  o.NewInfo = std::move(info);
  return o;
}

std::unique_ptr<Store> MustOpen(FaultEnv& env, StoreOptions opt = {},
                                const std::string& dir = "/c") {
  opt.FileSystem = &env;
  auto s = Store::Open(dir, std::move(opt));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

Bytes Leaf(size_t size, uint8_t fill) {
  Bytes p(size, fill);
  std::fill(p.begin(), p.begin() + 16, 0);
  p[0] = uint8_t(PageType::kLeaf);
  return p;
}

TEST(Store, CreatesContainerAndRefusesWhatIsNotOne) {
  FaultEnv env;
  auto s = MustOpen(env, Opt(8192));
  const Info in = s->GetInfo();
  EXPECT_EQ(in.Format, 2);
  EXPECT_EQ(in.PageSize, 8192);
  EXPECT_EQ(in.ContainerID.size(), 32u);
  EXPECT_EQ(env.Stat("/c/kovra.lock").value(), FileKind::kFile);
  s.reset();
  s = MustOpen(env, Opt(4096));  // an existing container keeps its size
  EXPECT_EQ(s->PhysicalPageSize(), 8192u);
  s.reset();

  auto err = [&](const std::string& dir, StoreOptions opt) {
    opt.FileSystem = &env;
    auto r = Store::Open(dir, opt);
    return r.ok() ? std::string("ok") : r.error().Message();
  };
  EXPECT_EQ(err("/c", Opt(5000)),
            "kovra: gecersiz sayfa boyutu 5000 (4096..65536 arasi, ikinin kuvveti)");
  EXPECT_NE(err("/c", Opt(0, kCreate)).find("create /c"), std::string::npos);
  EXPECT_NE(err("/none", Opt(0, kOpenExisting)).find("open /none"), std::string::npos);
  ASSERT_TRUE(env.MakeDir("/other", 0700).ok());
  ASSERT_TRUE(env.Open("/other/x", {.create = true}).ok());
  EXPECT_EQ(err("/other", {}), "kovra: dosya bir Kovra veritabani degil: /other has no kovra.toml");
  EXPECT_EQ(env.Stat("/other/kovra.lock").value(), FileKind::kFile);
  EXPECT_EQ(err("/other/x", {}), "kovra: single-file (v1) database: /other/x");
  ASSERT_TRUE(env.MakeDir("/mac", 0700).ok());
  ASSERT_TRUE(env.Open("/mac/.DS_Store", {.create = true}).ok());
  EXPECT_EQ(err("/mac", {}), "ok");
  // A creation killed before its information file was renamed into place can be redone.
  ASSERT_TRUE(env.MakeDir("/cut", 0700).ok());
  ASSERT_TRUE(env.Open("/cut/kovra.toml.tmp", {.create = true}).ok());
  EXPECT_EQ(err("/cut", {}), "ok");
}

TEST(Info, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: fine
  };
  const std::vector<Case> cases = {
      {"format = 2\npage_size = 4096\n", ""},
      {"format=\"2\"\n  page_size = \"4096\"\r\n# note\n\n", ""},
      {"format = 1\npage_size = 4096\n",
       "kovra: desteklenmeyen format surumu: container format 1, supported 2"},
      {"page_size = 4096\n", "kovra: veri bozuk: kovra.toml has no format"},
      {"format = 2\npage_size = 5000\n", "kovra: veri bozuk: kovra.toml has an invalid page_size"},
      {"format = 2\npage_size = 4096\njunk\n", "kovra: veri bozuk: kovra.toml: bad line \"junk\""},
      {"format = 2\npage_size = 4096\nencryption = \"x\"\n",
       "kovra: veri bozuk: kovra.toml is encrypted but has no container_id or wrapped_key"},
      {"format = 2\npage_size = 4096\nkdf_memory = 99999999999\n",
       "kovra: veri bozuk: kovra.toml has out-of-range kdf parameters"},
  };
  for (const Case& c : cases) {
    auto r = ParseInfo(c.text);
    EXPECT_EQ(r.ok() ? std::string() : r.error().Message(), c.error) << c.text;
  }
  Info in;
  in.Format = 2;
  in.PageSize = 4096;
  in.ContainerID = "ab";
  in.Encryption = "xchacha20poly1305";
  in.KeySource = "passphrase";
  in.WrappedKey = "w\"k";
  in.KDFMemory = 65536;
  auto back = ParseInfo(InfoText(in));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->KDFMemory, 65536);
  EXPECT_EQ(back->ContainerID, "ab");
  EXPECT_NE(InfoText(in).find("kdf = \"argon2id\"\n"), std::string::npos);
}

TEST(Store, TransactionRules) {
  FaultEnv env;
  auto s = MustOpen(env);
  auto w = s->Begin(true);
  ASSERT_TRUE(w.ok());
  auto second = s->Begin(true);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "kovra: a write transaction is already open");
  auto r = s->Begin(false);
  ASSERT_TRUE(r.ok());

  auto missing = (*r)->File("catalog.db", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ((*r)->File("../x.db", true).error().Message(), "kovra: invalid file path \"../x.db\"");

  auto v = (*w)->File("catalog.db", true);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->PageCount(), 1u);
  std::vector<PageID> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(v->Allocate(PageType::kLeaf).value());
  EXPECT_EQ(ids.front(), 1u);
  ASSERT_TRUE(v->Free(4).ok());
  ASSERT_TRUE(v->Free(7).ok());
  EXPECT_EQ(v->Free(7).error().Message(), "kovra: gecersiz sayfa: sayfa 7 zaten bos");
  EXPECT_EQ(v->Free(0).error().Message(), "kovra: gecersiz sayfa: sayfa 0 baslik sayfasidir");
  EXPECT_EQ(v->Allocate(PageType::kLeaf).value(), 7u);
  EXPECT_EQ(v->Allocate(PageType::kLeaf).value(), 4u);
  EXPECT_EQ(v->ReadPage(9).error().Message(),
            "kovra: gecersiz sayfa: catalog.db sayfa 9 yok (sayfa sayisi 9)");
  EXPECT_EQ(v->WritePage(2, Bytes(4095)).error().Message(),
            "kovra: gecersiz sayfa: sayfa 4095 bayt, beklenen 4096");
  Bytes free_type(4096);
  free_type[0] = 1;
  EXPECT_EQ(v->WritePage(2, free_type).error().Message(),
            "kovra: gecersiz sayfa: yazilamayan sayfa turu freelist");
  EXPECT_FALSE(v->SetRoot(9).ok());
  ASSERT_TRUE(v->SetRoot(8).ok());
  ASSERT_TRUE(v->WritePage(2, Leaf(4096, 0xAB)).ok());

  auto rv = (*r)->File("catalog.db", false);
  EXPECT_FALSE(rv.ok());  // not committed yet
  ASSERT_TRUE((*w)->Commit().ok());
  EXPECT_TRUE(Is((*w)->Commit().error(), ErrTxDone));
  EXPECT_TRUE(Is(v->ReadPage(2).error(), ErrTxDone));

  rv = (*r)->File("catalog.db", false);
  ASSERT_TRUE(rv.ok());
  EXPECT_EQ(rv->Root(), 8u);
  EXPECT_EQ(rv->ReadPage(2).value()[100], 0xAB);
  EXPECT_EQ(rv->Allocate(PageType::kLeaf).error().Message(), "kovra: read-only transaction");
  EXPECT_EQ(rv->SetRoot(0).error().Message(), "kovra: read-only transaction");
  (*r)->Rollback();

  // Only reading, or setting a root to its own value, writes nothing.
  const uint64_t wal = s->Stats().WALBytes;
  auto w2 = s->Begin(true);
  ASSERT_TRUE(w2.ok());
  auto v2 = (*w2)->File("catalog.db", false);
  ASSERT_TRUE(v2->ReadPage(2).ok());
  ASSERT_TRUE(v2->SetRoot(8).ok());
  ASSERT_TRUE((*w2)->Commit().ok());
  EXPECT_EQ(s->Stats().WALBytes, wal);
  EXPECT_EQ(s->Files(""), std::vector<std::string>{"catalog.db"});
}

TEST(Store, CommitIsOneWriteAndOneFlushAndThresholdCheckpoints) {
  FaultEnv env;
  auto s = MustOpen(env, Opt(0, 0, 64 * 1024));
  bool first_fold = true, first_of_log = true;
  for (int round = 0; round < 20; ++round) {
    auto w = s->Begin(true);
    auto v = (*w)->File("schemas/t/p0.db", true);
    ASSERT_TRUE(v.ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(v->Allocate(PageType::kLeaf).ok());
    env.ResetCounts();
    ASSERT_TRUE((*w)->Commit().ok());
    s->WaitFold();  // the store's thread folds the log once it passes the threshold
    if (env.Count(FaultEnv::Op::kWrite, "p0.db") == 0) {
      EXPECT_EQ(env.Count(FaultEnv::Op::kWrite, "wal.log"), 1u);
      EXPECT_EQ(env.Count(FaultEnv::Op::kSync, "wal.log"), 1u);
      // The first commit of a log generation records beside the log that it holds commits;
      // no other commit writes anything else.
      EXPECT_EQ(env.Count(FaultEnv::Op::kWrite), first_of_log ? 2u : 1u);
      EXPECT_EQ(env.Count(FaultEnv::Op::kSync), first_of_log ? 2u : 1u);
      EXPECT_EQ(env.Count(FaultEnv::Op::kWrite, "kovra.state"), first_of_log ? 1u : 0u);
      first_of_log = false;
    } else {
      first_of_log = true;
      // This commit reached the threshold: the log was folded into the file and reset.
      EXPECT_EQ(s->Stats().WALBytes, kWalHeader);
      // The first one also made the new directories durable before the log forgot the pages.
      EXPECT_EQ(env.Count(FaultEnv::Op::kSyncDir, "/c/schemas"), first_fold ? 2u : 0u);
      first_fold = false;
    }
  }
  EXPECT_EQ(s->Files("schemas/"), std::vector<std::string>{"schemas/t/p0.db"});
  auto r = s->Begin(false);
  auto v = (*r)->File("schemas/t/p0.db", false);
  EXPECT_EQ(v->PageCount(), 61u);
  r->reset();
  ASSERT_TRUE(s->RemoveFiles({"schemas/t/p0.db"}).ok());
  EXPECT_EQ(env.Stat("/c/schemas").value(), FileKind::kMissing);
  EXPECT_EQ(env.Stat("/c").value(), FileKind::kDir);
  EXPECT_EQ(s->RemoveFiles({"/abs.db"}).error().Message(), "kovra: invalid file path \"/abs.db\"");
  ASSERT_TRUE(s->Close().ok());
  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(Is(s->Checkpoint().error(), ErrClosed));
}

// While open, the log runs on in zeros past its valid bytes; a clean close leaves none of them,
// also when there is nothing for its checkpoint to fold (the log's only file was removed).
TEST(Store, CleanCloseLeavesNoZerosInTheLog) {
  for (bool remove : {false, true}) {
    FaultEnv env;
    auto s = MustOpen(env);
    for (int round = 0; round < 2; ++round) {
      auto w = s->Begin(true);
      auto v = (*w)->File("schemas/t/p0.db", true);
      ASSERT_TRUE(v.ok());
      ASSERT_TRUE(v->Allocate(PageType::kLeaf).ok());
      ASSERT_TRUE((*w)->Commit().ok());
    }
    const Bytes& log = *env.Contents("/c/wal.log");
    const uint64_t valid = s->Stats().WALBytes;
    ASSERT_GT(log.size(), valid);
    EXPECT_EQ(std::count(log.begin() + valid, log.end(), 0), ptrdiff_t(log.size() - valid));
    if (remove) {
      ASSERT_TRUE(s->RemoveFiles({"schemas/t/p0.db"}).ok());
    }
    ASSERT_TRUE(s->Close().ok());
    EXPECT_EQ(env.Contents("/c/wal.log")->size(), kWalHeader) << remove;
  }
}

// A checkpoint keeps the log's length for the next generation: its commits overwrite the old
// frames in place and leave the file's size alone, the pages read back are the new ones, and
// a clean close cuts the log to its header.
TEST(Store, CheckpointKeepsTheLogForTheNextGeneration) {
  FaultEnv env;
  StoreOptions opt;
  opt.CheckpointBytes = 64 << 10;
  auto s = MustOpen(env, opt);
  auto commit = [&](PageID n, uint8_t fill) {
    auto w = s->Begin(true);
    auto v = (*w)->File("t.db", true);
    ASSERT_TRUE(v.ok());
    while (v->PageCount() <= n) ASSERT_TRUE(v->Allocate(PageType::kLeaf).ok());
    ASSERT_TRUE(v->WritePage(n, Leaf(4096, fill)).ok());
    ASSERT_TRUE((*w)->Commit().ok());
    s->WaitFold();
  };
  for (uint8_t i = 1; i <= 20; ++i) commit(i, i);  // past the threshold: a checkpoint
  ASSERT_LT(s->Stats().WALBytes, uint64_t(64 << 10));
  const size_t kept = env.Contents("/c/wal.log")->size();
  ASSERT_GT(kept, size_t(64 << 10));
  for (uint8_t i = 1; i <= 5; ++i) {
    commit(i, uint8_t(100 + i));
    EXPECT_EQ(env.Contents("/c/wal.log")->size(), kept) << int(i);
  }
  auto r = s->Begin(false);
  auto v = (*r)->File("t.db", false);
  ASSERT_TRUE(v.ok());
  for (PageID n = 1; n <= 20; ++n) {
    auto page = v->ReadPage(n);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)[100], n <= 5 ? 100 + n : n) << n;
  }
  r->reset();
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(env.Contents("/c/wal.log")->size(), kWalHeader);
}

// A view shares the page without a copy; whatever is written or committed afterwards, the
// bytes it holds stay those it was given, in plain and encrypted containers and with the cache
// on or off.
TEST(Store, ViewsKeepTheirBytes) {
  struct Case {
    bool encrypted;
    int64_t cache;
  } cases[] = {{false, 0}, {true, 0}, {false, -1}};
  for (const Case& c : cases) {
    FaultEnv env;
    StoreOptions o;
    o.CacheSize = c.cache;
    if (c.encrypted) {
      Info in;
      in.Encryption = "xchacha20poly1305";
      in.KeySource = "passphrase";
      in.WrappedKey = "w";
      o = Keyed(Bytes(32, 9), in);
      o.CacheSize = c.cache;
    }
    auto s = MustOpen(env, std::move(o));
    const size_t size = s->PageSize();
    auto w = s->Begin(true);
    auto v = (*w)->File("catalog.db", true);
    const PageID id = v->Allocate(PageType::kLeaf).value();
    ASSERT_TRUE(v->WritePage(id, Leaf(size, 1)).ok());
    auto own = v->ViewPage(id).value();  // the writer's own page
    ASSERT_TRUE(v->WritePage(id, Leaf(size, 2)).ok());
    EXPECT_EQ((*own)[100], 1);
    EXPECT_EQ(v->ViewPage(id).value()->at(100), 2);
    // A page lent for change in place is the writer's own: copied while a view holds it, the
    // same buffer once none does.
    auto held = v->ViewPage(id).value();
    Bytes* lent = v->MutablePage(id).value();
    (*lent)[100] = 5;
    EXPECT_EQ((*held)[100], 2);
    held.reset();
    EXPECT_EQ(v->MutablePage(id).value(), lent);
    (*lent)[101] = 6;
    EXPECT_EQ(v->ViewPage(id).value()->at(100), 5);
    EXPECT_EQ(v->ViewPage(id).value()->at(101), 6);
    (*lent)[100] = 2;
    ASSERT_TRUE((*w)->Commit().ok());

    auto r = s->Begin(false);
    auto rv = (*r)->File("catalog.db", false);
    auto seen = rv->ViewPage(id).value();
    const Bytes copy = *seen;
    EXPECT_EQ(copy[100], 2);
    EXPECT_EQ(StoredChecksum(copy), Checksum(copy));
    EXPECT_EQ(rv->MutablePage(id).error().Message(), "kovra: read-only transaction");
    auto w2 = s->Begin(true);
    auto v2 = (*w2)->File("catalog.db", false);
    *v2->MutablePage(id).value() = Leaf(size, 3);  // a committed page is copied first
    EXPECT_EQ(*seen, copy);
    ASSERT_TRUE((*w2)->Commit().ok());
    ASSERT_TRUE(s->Checkpoint().ok());
    EXPECT_EQ(*seen, copy) << c.encrypted << " " << c.cache;
    EXPECT_EQ(rv->ViewPage(id).value()->at(100), 3);  // the next read sees the new commit
    Bytes mine = rv->ReadPage(id).value();            // a private copy, as before
    mine[100] = 9;
    EXPECT_EQ(rv->ViewPage(id).value()->at(100), 3);
    EXPECT_EQ(rv->ViewPage(0).error().Message(),
              "kovra: gecersiz sayfa: sayfa 0 baslik sayfasidir");
    (*r)->Rollback();
    EXPECT_TRUE(Is(rv->ViewPage(id).error(), ErrTxDone));
  }
}

TEST(Store, EncryptedContainerNeedsItsKey) {
  FaultEnv env;
  const Bytes key(32, 9);
  Info in;
  in.Encryption = "xchacha20poly1305";
  in.KeySource = "passphrase";
  in.WrappedKey = "w";
  {
    auto s = MustOpen(env, Keyed(key, in));
    EXPECT_EQ(s->PageSize(), 4096u - 40);
    auto w = s->Begin(true);
    auto v = (*w)->File("catalog.db", true);
    const PageID id = v->Allocate(PageType::kLeaf).value();
    ASSERT_TRUE(v->WritePage(id, Leaf(4056, 5)).ok());
    ASSERT_TRUE((*w)->Commit().ok());
    ASSERT_TRUE(s->Close().ok());
  }
  StoreOptions plain;
  plain.FileSystem = &env;
  auto no_key = Store::Open("/c", plain);
  EXPECT_EQ(no_key.error().Message(), "kovra: the container is encrypted and no key was given");
  auto s = MustOpen(env, Keyed(Bytes(32, 8)));
  auto r = s->Begin(false);
  auto v = (*r)->File("catalog.db", false);
  ASSERT_TRUE(v.ok());
  auto page = v->ReadPage(1);
  ASSERT_FALSE(page.ok());
  EXPECT_NE(page.error().Message().find("failed authentication"), std::string::npos);
  r->reset();
  s.reset();
  s = MustOpen(env, Keyed(key));
  r = s->Begin(false);
  EXPECT_EQ((*r)->File("catalog.db", false)->ReadPage(1).value()[100], 5);
}

TEST(Store, ValidPaths) {
  for (const char* good : {"catalog.db", "schemas/users/p0.db", "a.b/c.db"}) {
    EXPECT_TRUE(Store::ValidPath(good).ok()) << good;
  }
  for (const char* bad :
       {"", "/x.db", "a/../b.db", "a//b.db", "./a.db", "a/./b.db", "a.txt", "a/", "a.db/"}) {
    EXPECT_EQ(Store::ValidPath(bad).error().Message(),
              "kovra: invalid file path " + tavik::base::Quote(bad))
        << bad;
  }
}

TEST(Store, CacheOffCountsEveryReadAsAMiss) {
  FaultEnv env;
  StoreOptions o = Opt(0);
  o.CacheSize = -1;
  auto s = MustOpen(env, o);
  {
    auto w = s->Begin(true);
    auto v = (*w)->File("catalog.db", true);
    ASSERT_TRUE(v->Allocate(PageType::kLeaf).ok());
    ASSERT_TRUE((*w)->Commit().ok());
  }
  auto r = s->Begin(false);
  auto v = (*r)->File("catalog.db", false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(v->ReadPage(1).ok());
  const StoreStats st = s->Stats();
  EXPECT_EQ(st.CachePages, 0u);
  EXPECT_EQ(st.CacheHits, 0u);
  EXPECT_GE(st.CacheMiss, 4u);  // the header and three page reads
  EXPECT_EQ(st.WALPages, 2u);
}

// The store's reads drive the cache's size: pages written in one commit and then read again
// and again make it grow from its start until they are all held.
TEST(Store, CacheGrowsToHoldWhatReadsReturnTo) {
  FaultEnv env;
  auto s = MustOpen(env, Opt(0));
  constexpr PageID kPages = 1500;
  {
    auto w = s->Begin(true);
    auto v = (*w)->File("catalog.db", true);
    for (PageID i = 0; i < kPages; ++i) {
      const PageID id = v->Allocate(PageType::kLeaf).value();
      ASSERT_TRUE(v->WritePage(id, Leaf(s->PageSize(), uint8_t(id))).ok());
    }
    ASSERT_TRUE((*w)->Commit().ok());
  }
  EXPECT_LE(s->Stats().CachePages, PageCache::kStartPages);
  StoreStats before;
  for (int pass = 0; pass < 3; ++pass) {
    before = s->Stats();
    auto r = s->Begin(false);
    auto v = (*r)->File("catalog.db", false);
    for (PageID id = 1; id <= kPages; ++id) {
      auto page = v->ViewPage(id);
      ASSERT_TRUE(page.ok());
      ASSERT_EQ((*page)->at(100), uint8_t(id));
    }
  }
  EXPECT_EQ(s->Stats().CacheMiss, before.CacheMiss);  // the last pass hit every page
  EXPECT_GE(s->Stats().CacheHits, before.CacheHits + kPages);
  EXPECT_GE(s->Stats().CachePages, kPages);
}

// A commit that reads again the pages of a large commit that the cache let go (and that the
// checkpoint between them read back from the log) grows the cache: the next commit of as many
// pages finds room for them all.
TEST(Store, ReadingAgainEvictedPagesGrowsTheCache) {
  FaultEnv env;
  auto s = MustOpen(env, Opt(0));
  constexpr PageID kPages = 1000;
  for (int round = 0; round < 2; ++round) {
    auto w = s->Begin(true);
    auto v = (*w)->File("catalog.db", true);
    for (PageID id = 1; id <= kPages; ++id) {
      if (round == 0) {
        ASSERT_EQ(v->Allocate(PageType::kLeaf).value(), id);
        ASSERT_TRUE(v->WritePage(id, Leaf(s->PageSize(), uint8_t(id))).ok());
      } else {
        auto page = v->MutablePage(id);
        ASSERT_TRUE(page.ok());
        (**page)[100] = uint8_t(id + round);
      }
    }
    ASSERT_TRUE((*w)->Commit().ok());
    if (round == 0) {
      EXPECT_LE(s->Stats().CachePages, PageCache::kStartPages);
      ASSERT_TRUE(s->Checkpoint().ok());
    }
  }
  EXPECT_GE(s->Stats().CachePages, kPages);
}

// A store that only appends, as a table whose rows go to the end of its tree: every commit
// rewrites the few pages of the tree's right edge (reading them first, as writes do) and adds
// two pages, and readers read the edge and the newest page. Between two checkpoints more pages
// are added than the cache starts with; those left behind are read again only by the checkpoint
// copying them out of the log, which is no read of the workload: the cache stays at its start,
// and every read of the edge is a hit.
TEST(Store, AppendsWithCheckpointsKeepTheCacheAtItsStart) {
  FaultEnv env;
  auto s = MustOpen(env, Opt(0));
  constexpr PageID kEdge = 4;
  {
    auto w = s->Begin(true);
    auto v = (*w)->File("t.db", true);
    for (PageID id = 1; id <= kEdge; ++id) {
      ASSERT_EQ(v->Allocate(PageType::kLeaf).value(), id);
      ASSERT_TRUE(v->WritePage(id, Leaf(s->PageSize(), 1)).ok());
    }
    ASSERT_TRUE((*w)->Commit().ok());
  }
  const uint64_t missed = s->Stats().CacheMiss;
  uint64_t checkpoints = 0, log = 0;
  PageID last = kEdge;
  // Folds run beside the writers and lag on a busy machine: commit until five have passed.
  for (int commit = 0; commit < 3000 || (checkpoints < 5 && commit < 60000); ++commit) {
    auto w = s->Begin(true);
    auto v = (*w)->File("t.db", false);
    for (PageID id = 1; id <= kEdge; ++id) {
      auto page = v->MutablePage(id);
      ASSERT_TRUE(page.ok());
      (**page)[100] = uint8_t(commit);
    }
    for (int i = 0; i < 2; ++i) {
      last = v->Allocate(PageType::kLeaf).value();
      ASSERT_TRUE(v->WritePage(last, Leaf(s->PageSize(), uint8_t(last))).ok());
    }
    ASSERT_TRUE((*w)->Commit().ok());
    checkpoints += s->Stats().WALBytes < log;
    log = s->Stats().WALBytes;
    auto r = s->Begin(false);
    auto rv = (*r)->File("t.db", false);
    for (PageID id : {PageID(1), PageID(2), PageID(3), PageID(4), last - 1, last}) {
      ASSERT_TRUE(rv->ViewPage(id).ok());
    }
  }
  ASSERT_GE(checkpoints, 5u);
  EXPECT_EQ(s->CacheCapacity(), PageCache::kStartPages);
  EXPECT_EQ(s->Stats().CacheMiss, missed);
}

// A commit that passes the checkpoint threshold with more pages than the cache holds: the
// checkpoint copies them from the commit instead of reading the log, and the data file ends up
// with exactly them.
TEST(Store, CheckpointAfterALargeCommitCopiesItsPages) {
  FaultEnv env;
  constexpr PageID kPages = 1000;
  auto s = MustOpen(env, Opt(0, kOpenOrCreate, 1));
  {
    auto w = s->Begin(true);
    auto v = (*w)->File("catalog.db", true);
    for (PageID id = 1; id <= kPages; ++id) {
      ASSERT_EQ(v->Allocate(PageType::kLeaf).value(), id);
      ASSERT_TRUE(v->WritePage(id, Leaf(s->PageSize(), uint8_t(id * 7))).ok());
    }
    env.ResetCounts();
    ASSERT_TRUE((*w)->Commit().ok());
  }
  s->WaitFold();
  EXPECT_EQ(env.Count(FaultEnv::Op::kRead, "wal.log"), 0u);
  EXPECT_LT(s->Stats().WALPages, kPages);  // checkpointed
  ASSERT_TRUE(s->Close().ok());
  s = MustOpen(env, Opt(0));
  auto r = s->Begin(false);
  auto v = (*r)->File("catalog.db", false);
  for (PageID id = 1; id <= kPages; ++id) {
    auto page = v->ReadPage(id);
    ASSERT_TRUE(page.ok()) << id;
    ASSERT_EQ((*page)[100], uint8_t(id * 7)) << id;
  }
}

TEST(Store, KeyInfoAndForeignDataFiles) {
  FaultEnv env;
  Info enc;
  enc.Encryption = "xchacha20poly1305";
  enc.KeySource = "passphrase";
  enc.WrappedKey = "old";
  {
    auto s = MustOpen(env, Keyed(Bytes(32, 1), enc));
    Info next = s->GetInfo();
    next.WrappedKey = "new";
    next.KeySource = "keychain";
    next.KeyRef = "kovra/x";
    next.ContainerID = "ignored";
    ASSERT_TRUE(s->SetKeyInfo(next).ok());
    EXPECT_EQ(s->GetInfo().WrappedKey, "new");
  }
  auto in = ReadInfo(env, "/c");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->KeyRef, "kovra/x");
  EXPECT_NE(in->ContainerID, "ignored");

  FaultEnv plain_env;
  auto plain = MustOpen(plain_env, Opt(4096), "/p");
  EXPECT_EQ(plain->SetKeyInfo(Info()).error().Message(), "kovra: the container is not encrypted");
  plain.reset();
  Header h;
  h.PageCount = 1;
  h.PageSize = 8192;
  ASSERT_TRUE(
      plain_env.Open("/p/big.db", {.create = true}).value()->WriteAt(0, HeaderPage(h, 8192)).ok());
  h.PageSize = 4096;
  h.FeatureFlags = 1;
  h.ReservedTail = 40;
  ASSERT_TRUE(plain_env.Open("/p/sealed.db", {.create = true})
                  .value()
                  ->WriteAt(0, HeaderPage(h, 4096))
                  .ok());
  plain = MustOpen(plain_env, Opt(4096), "/p");
  auto tx = plain->Begin(false);
  EXPECT_EQ((*tx)->File("big.db", false).error().Message(),
            "kovra: veri bozuk: big.db page size 8192, container 4096");
  EXPECT_EQ((*tx)->File("sealed.db", false).error().Message(),
            "kovra: veri bozuk: sealed.db encryption does not match the container");
}

// The lock is held per open, so a second open in this process and one in another process are
// both refused; a killed holder's lock is gone.
TEST(Store, LockExcludesHandlesAndProcesses) {
  const std::string dir = testing::TempDir() + "/kovra_lock_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  auto first = Store::Open(dir, {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = Store::Open(dir, {});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrLocked));

  auto child_open = [&]() {
    const pid_t pid = fork();
    if (pid == 0) {
      auto s = Store::Open(dir, {});
      _exit(s.ok() ? 0 : Is(s.error(), ErrLocked) ? 3 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(child_open(), 3);
  first->reset();
  EXPECT_EQ(child_open(), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    auto s = Store::Open(dir, {});
    char c = s.ok() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(Is(Store::Open(dir, {}).error(), ErrLocked));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(Store::Open(dir, {}).ok());
  close(ready[0]);
  close(ready[1]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra::storage
