#include "kovra/storage/wal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kovra/storage/crc32c.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/le.h"

namespace kovra::storage {
namespace {

constexpr uint32_t kPage = 4096;
const std::string kPath = "/wal.log";

// frame = kind salt tx pathlen [path page imagelen image] crc
Bytes Frame(const Bytes& log, uint8_t kind, uint64_t tx, const std::string& path, PageID page,
            uint32_t image_len = kPage, uint16_t path_len_field = 0xFFFF) {
  Bytes f(19);
  f[0] = kind;
  std::copy(log.begin() + 8, log.begin() + 16, f.begin() + 1);
  Put64(f.data() + 9, tx);
  Put16(f.data() + 17, path_len_field != 0xFFFF ? path_len_field : uint16_t(path.size()));
  if (kind == 1) {
    for (char ch : path) f.push_back(uint8_t(ch));
    Bytes num(12);
    Put64(num.data(), page);
    Put32(num.data() + 8, image_len);
    f.insert(f.end(), num.begin(), num.end());
    f.resize(f.size() + image_len, uint8_t(tx));
  }
  Bytes crc(4);
  Put32(crc.data(), Crc32c(f));
  f.insert(f.end(), crc.begin(), crc.end());
  return f;
}

WalOptions Keep(uint64_t bytes) {
  WalOptions o;
  o.keep = bytes;
  return o;
}

struct Log {
  FaultEnv env;
  std::unique_ptr<Wal> wal;

  void Open(uint32_t page = kPage) {
    wal.reset();
    auto w = Wal::Open(env, kPath, page);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    wal = std::move(*w);
  }
  Status Commit(uint64_t tx, std::vector<std::pair<std::string, PageID>> pages) {
    std::vector<PageKey> keys;
    for (auto& [p, n] : pages) keys.push_back({p, n});
    Bytes image(kPage, uint8_t(tx));
    std::vector<WalImage> images;
    for (const PageKey& k : keys) images.push_back({&k, image});
    return wal->Append(tx, images);
  }
  Bytes& bytes() { return *env.Contents(kPath); }
  uint8_t ImageByte(const std::string& path, PageID n) {
    auto img = wal->Read(wal->index().at(PageKey{path, n}));
    return img.ok() ? (*img)[0] : 0;
  }
};

TEST(Wal, NewAndShortFilesGetAFreshHeader) {
  for (size_t len : {0, 23}) {
    Log log;
    if (len) {
      auto f = log.env.Open(kPath, {.create = true});
      ASSERT_TRUE((*f)->WriteAt(0, Bytes(len, 7)).ok());
    }
    log.Open();
    EXPECT_EQ(log.bytes().size(), kWalHeader);
    EXPECT_EQ(log.wal->size(), kWalHeader);
    EXPECT_EQ(log.wal->last_tx(), 0u);
  }
}

TEST(Wal, RecoveryIndexesCommittedTransactionsOnly) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> tail;  // appended after two committed transactions
    size_t extra_kept;                 // bytes of the tail that recovery keeps
    uint8_t page3;                     // the image byte page 3 must read
  };
  auto frame = [](Bytes& b, Bytes f) { b.insert(b.end(), f.begin(), f.end()); };
  const std::vector<Case> cases = {
      {"torn page frame", [](Bytes& b) { b.resize(b.size() + 100, 1); }, 0, 2},
      {"half a frame of tx 3",
       [&](Bytes& b) {
         Bytes f = Frame(b, 1, 3, "catalog.db", 3);
         f.resize(f.size() / 2);
         frame(b, f);
       },
       0, 2},
      {"tx 7 uncommitted, then tx 8 committed",
       [&](Bytes& b) {
         frame(b, Frame(b, 1, 7, "catalog.db", 3));
         frame(b, Frame(b, 1, 8, "catalog.db", 4));
         frame(b, Frame(b, 2, 8, "", 0));
       },
       2 * (35 + 10 + kPage) + 23, 2},
      {"commit frame with a path length",
       [&](Bytes& b) {
         frame(b, Frame(b, 1, 3, "catalog.db", 3));
         frame(b, Frame(b, 2, 3, "", 0, 0, 1));
       },
       0, 2},
      {"tx 3 whole but without its commit frame",
       [&](Bytes& b) { frame(b, Frame(b, 1, 3, "catalog.db", 3)); }, 0, 2},
      {"tx 3 committed with a changed image byte",
       [&](Bytes& b) {
         Bytes f = Frame(b, 1, 3, "catalog.db", 3);
         f[100] ^= 1;
         frame(b, f);
         frame(b, Frame(b, 2, 3, "", 0));
       },
       0, 2},
      {"tx 3 committed under another log's salt",
       [&](Bytes& b) {
         Bytes other = b;
         other[8] ^= 1;
         frame(b, Frame(other, 1, 3, "catalog.db", 3));
         frame(b, Frame(other, 2, 3, "", 0));
       },
       0, 2},
      {"image length not the page size",
       [&](Bytes& b) {
         frame(b, Frame(b, 1, 3, "catalog.db", 3, 100));
         frame(b, Frame(b, 2, 3, "", 0));
       },
       0, 2},
  };
  for (const Case& c : cases) {
    Log log;
    log.Open();
    ASSERT_TRUE(log.Commit(1, {{"catalog.db", 3}, {"catalog.db", 1}}).ok());
    ASSERT_TRUE(log.Commit(2, {{"catalog.db", 3}}).ok());
    // The tail lands where a later append would put it: over the zeros written ahead.
    const size_t good = log.wal->size();
    const size_t padded = log.bytes().size();
    ASSERT_GT(padded, good);
    Bytes b(log.bytes().begin(), log.bytes().begin() + good);
    c.tail(b);
    if (b.size() < padded) b.resize(padded, 0);
    log.bytes() = b;
    log.Open();
    EXPECT_EQ(log.wal->size(), good + c.extra_kept) << c.name;
    EXPECT_EQ(log.bytes().size(), good + c.extra_kept) << c.name;
    EXPECT_EQ(log.ImageByte("catalog.db", 3), c.page3) << c.name;
    EXPECT_EQ(log.ImageByte("catalog.db", 1), 1) << c.name;
    EXPECT_EQ(log.wal->index().count(PageKey{"catalog.db", 4}), c.extra_kept ? 1u : 0u) << c.name;
    EXPECT_EQ(log.wal->last_tx(), c.extra_kept ? 8u : 2u) << c.name;
  }
}

TEST(Wal, DamagedLastTransactionIsCutButDamageBeforeLaterCommitsIsAnError) {
  Log log;
  log.Open();
  ASSERT_TRUE(log.Commit(1, {{"catalog.db", 1}}).ok());
  const size_t after1 = log.wal->size();
  ASSERT_TRUE(log.Commit(2, {{"catalog.db", 2}, {"catalog.db", 3}}).ok());
  const Bytes whole = log.bytes();

  log.bytes()[after1 + 40] ^= 1;  // inside the last transaction: a torn tail
  log.Open();
  EXPECT_EQ(log.wal->size(), after1);
  EXPECT_EQ(log.wal->last_tx(), 1u);

  log.bytes() = whole;
  log.Open();
  ASSERT_TRUE(log.Commit(3, {{"catalog.db", 4}}).ok());
  const Bytes three = log.bytes();
  log.bytes()[after1 + 40] ^= 1;  // transaction 3 follows the damage
  const Bytes damaged = log.bytes();
  log.wal.reset();
  auto w = Wal::Open(log.env, kPath, kPage);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), ErrCorrupt));
  EXPECT_NE(w.error().Message().find("damaged at offset"), std::string::npos);
  EXPECT_EQ(log.bytes(), damaged);  // left as it is
}

TEST(Wal, LaterImageOfAPageWinsAndSurvivesReopen) {
  Log log;
  log.Open();
  ASSERT_TRUE(log.Commit(1, {{"catalog.db", 3}}).ok());
  ASSERT_TRUE(log.Commit(2, {{"catalog.db", 3}}).ok());
  EXPECT_EQ(log.ImageByte("catalog.db", 3), 2);
  log.Open();
  EXPECT_EQ(log.ImageByte("catalog.db", 3), 2);
  EXPECT_EQ(log.wal->last_tx(), 2u);
  ASSERT_TRUE(log.wal->Reset().ok());
  EXPECT_EQ(log.wal->size(), kWalHeader);
  EXPECT_TRUE(log.wal->index().empty());
  EXPECT_EQ(log.wal->last_tx(), 2u);
}

TEST(Wal, ResetCutsTheFileToItsHeaderUnderTheGivenSalt) {
  Log log;
  log.Open();
  ASSERT_TRUE(log.Commit(1, {{"catalog.db", 3}}).ok());
  ASSERT_TRUE(log.Commit(2, {{"catalog.db", 4}}).ok());
  EXPECT_EQ(log.wal->first_tx(), 1u);
  const Salt old = log.wal->salt();
  ASSERT_TRUE(log.wal->Reset().ok());
  EXPECT_EQ(log.bytes().size(), kWalHeader);
  EXPECT_NE(log.wal->salt(), old);
  EXPECT_EQ(log.wal->first_tx(), 0u);
  const Salt chosen = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(log.Commit(3, {{"catalog.db", 3}}).ok());
  ASSERT_TRUE(log.wal->Reset(chosen).ok());
  EXPECT_EQ(Bytes(log.bytes().begin() + 8, log.bytes().begin() + 16),
            Bytes(chosen.begin(), chosen.end()));
  log.Open();
  EXPECT_EQ(log.wal->salt(), chosen);
  EXPECT_TRUE(log.wal->index().empty());
  EXPECT_EQ(log.wal->last_tx(), 0u);
}

// A log that held a longer generation, was reset and got a shorter one, where every new
// transaction ends exactly where an old one did: cut at the reset, or kept whole so that the
// new frames overwrite the old ones in place. Power fails at every changing call, and
// unsynced writes are dropped, kept or torn: the reopened log holds every acknowledged
// commit, the one in flight wholly or not at all, and never a frame from before the reset.
TEST(Wal, ReusedLogAfterResetSurvivesPowerLossAtEveryChange) {
  for (const uint64_t keep : {uint64_t(0), uint64_t(1) << 20}) {
    using Pages = std::vector<std::pair<std::string, PageID>>;
    struct Step {
      uint64_t tx;  // 0 = reset
      Pages pages;
    };
    const std::vector<Step> steps = {
        {1, {{"a", 1}}}, {2, {{"a", 2}, {"b", 1}}}, {3, {{"b", 2}}},
        {0, {}},         {4, {{"a", 1}}},  // the same length as transaction 1
        {5, {{"c", 9}}},
    };
    using State = std::map<std::pair<std::string, PageID>, int>;
    // What the log holds once the first `done` steps are durable.
    auto expected = [&](size_t done) {
      State st;
      for (size_t i = 0; i < done; ++i) {
        if (steps[i].tx == 0) st.clear();
        for (const auto& key : steps[i].pages) st[key] = int(steps[i].tx);
      }
      return st;
    };
    auto run = [&](FaultEnv& env) -> size_t {
      auto w = Wal::Open(env, kPath, kPage, Keep(keep));
      if (!w.ok() || !env.SyncDir("/").ok()) return 0;
      Log log;
      log.wal = std::move(*w);
      for (size_t i = 0; i < steps.size(); ++i) {
        const Status st = steps[i].tx ? log.Commit(steps[i].tx, steps[i].pages) : log.wal->Reset();
        if (!st.ok()) return i;
      }
      return steps.size();
    };
    auto state = [](Log& log) {
      State st;
      for (const auto& [key, off] : log.wal->index()) {
        st[{key.path, key.page}] = log.ImageByte(key.path, key.page);
      }
      return st;
    };
    int64_t total = 1;
    for (;; ++total) {
      FaultEnv env;
      env.DieAfter(total);
      if (run(env) == steps.size()) break;
    }
    using Loss = FaultEnv::Loss;
    for (auto loss : {Loss::kDropAll, Loss::kKeepAll, Loss::kRandom}) {
      for (int64_t n = 0; n <= total; ++n) {
        for (uint64_t seed = 0; seed < (loss == Loss::kRandom ? 8u : 1u); ++seed) {
          Log log;
          log.env.DieAfter(n);
          const size_t acked = run(log.env);
          log.env.Crash(loss, seed);
          const std::string where = "keep " + std::to_string(keep) + " loss " +
                                    std::to_string(int(loss)) + " change " + std::to_string(n) +
                                    " seed " + std::to_string(seed);
          auto w = Wal::Open(log.env, kPath, kPage, Keep(keep));
          ASSERT_TRUE(w.ok()) << where << ": " << w.error().Message();
          log.wal = std::move(*w);
          const State got = state(log);
          if (acked == steps.size()) {
            EXPECT_EQ(got, expected(acked)) << where;
          } else {
            EXPECT_TRUE(got == expected(acked) || got == expected(acked + 1)) << where;
          }
          // The log keeps working over whatever the crash left behind, with the next id the
          // store would give, which may be the id of a torn transaction.
          const uint64_t next = log.wal->last_tx() + 1;
          ASSERT_TRUE(log.Commit(next, {{"d", 1}}).ok()) << where;
          State more = got;
          more[{"d", 1}] = int(next);
          log.Open();
          EXPECT_EQ(state(log), more) << where;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

// A reset that keeps the file leaves its length as it was: the next generation's commits
// overwrite the old frames in place, with no cut, no zeros and no change of size for their
// flush to record, and only the new generation is found at reopen; a clean trim still cuts it
// to the valid log. A kept length past the limit is cut to it.
TEST(Wal, KeptLogIsOverwrittenInPlace) {
  Log log;
  log.wal.reset();
  auto w = Wal::Open(log.env, kPath, kPage, Keep(256 << 10));
  ASSERT_TRUE(w.ok());
  log.wal = std::move(*w);
  for (uint64_t tx = 1; tx <= 20; ++tx) ASSERT_TRUE(log.Commit(tx, {{"a", tx}}).ok());
  const size_t grown = log.bytes().size();
  ASSERT_GT(grown, log.wal->size());
  ASSERT_TRUE(log.wal->Reset().ok());
  EXPECT_EQ(log.bytes().size(), grown);
  log.env.ResetCounts();
  for (uint64_t tx = 21; tx <= 30; ++tx) {
    ASSERT_TRUE(log.Commit(tx, {{"b", tx}}).ok());
    EXPECT_EQ(log.bytes().size(), grown) << tx;
  }
  EXPECT_EQ(log.env.Count(FaultEnv::Op::kTruncate), 0u);
  const uint64_t valid = log.wal->size();
  log.env.Crash(FaultEnv::Loss::kKeepAll);
  log.Open();
  EXPECT_EQ(log.wal->size(), valid);
  EXPECT_EQ(log.wal->index().size(), 10u);
  EXPECT_EQ(log.ImageByte("b", 25), 25);
  EXPECT_EQ(log.wal->index().count(PageKey{"a", 1}), 0u);
  // Past the limit, a reset cuts the file to it.
  for (uint64_t tx = 31; tx <= 120; ++tx) ASSERT_TRUE(log.Commit(tx, {{"c", tx}}).ok());
  ASSERT_GT(log.bytes().size(), size_t(256 << 10));
  log.wal.reset();
  w = Wal::Open(log.env, kPath, kPage, Keep(256 << 10));
  ASSERT_TRUE(w.ok());
  log.wal = std::move(*w);
  ASSERT_TRUE(log.wal->Reset().ok());
  EXPECT_EQ(log.bytes().size(), size_t(256 << 10));
  ASSERT_TRUE(log.Commit(121, {{"d", 1}}).ok());
  ASSERT_TRUE(log.wal->Trim().ok());
  EXPECT_EQ(log.bytes().size(), log.wal->size());
}

// The log grows in chunks of zeros that later commits overwrite in place. Power fails at every
// changing call of a run that pads, overwrites, crosses into a second chunk and resets; unsynced
// writes are dropped, kept, torn or cut: the reopened log holds the acknowledged commits (and
// the one in flight wholly or not at all), and the file is exactly the header and the frames a
// log grown frame by frame would hold, without a zero left behind.
TEST(Wal, PaddedLogSurvivesPowerLossAtEveryChange) {
  using Pages = std::vector<std::pair<std::string, PageID>>;
  struct Step {
    uint64_t tx;  // 0 = reset
    Pages pages;
  };
  Pages many;  // enough to pass the first 64 KiB chunk
  for (PageID n = 1; n <= 14; ++n) many.push_back({"m", n});
  const std::vector<Step> steps = {
      {1, {{"a", 1}}}, {2, {{"a", 2}, {"b", 1}}}, {3, many},       {4, {{"b", 2}}},
      {0, {}},         {5, {{"a", 1}}},           {6, {{"c", 9}}},
  };
  using State = std::map<std::pair<std::string, PageID>, int>;
  // The steps of the log generation left once the first `done` steps are durable.
  auto generation = [&](size_t done) {
    std::vector<Step> gen;
    for (size_t i = 0; i < done; ++i) {
      if (steps[i].tx == 0) gen.clear();
      if (steps[i].tx != 0) gen.push_back(steps[i]);
    }
    return gen;
  };
  auto expected = [&](size_t done) {
    State st;
    for (const Step& s : generation(done)) {
      for (const auto& key : s.pages) st[key] = int(s.tx);
    }
    return st;
  };
  // The header of `file` followed by the frames of the generation, back to back.
  auto frames = [&](const Bytes& file, size_t done) {
    Bytes out(file.begin(), file.begin() + kWalHeader);
    for (const Step& s : generation(done)) {
      for (const auto& [path, page] : s.pages) {
        const Bytes f = Frame(out, 1, s.tx, path, page);
        out.insert(out.end(), f.begin(), f.end());
      }
      const Bytes c = Frame(out, 2, s.tx, "", 0);
      out.insert(out.end(), c.begin(), c.end());
    }
    return out;
  };
  auto state = [](Log& log) {
    State st;
    for (const auto& [key, off] : log.wal->index()) {
      st[{key.path, key.page}] = log.ImageByte(key.path, key.page);
    }
    return st;
  };
  size_t widest = 0;
  auto run = [&](Log& log, bool check) -> size_t {
    auto w = Wal::Open(log.env, kPath, kPage);
    if (!w.ok() || !log.env.SyncDir("/").ok()) return 0;
    log.wal = std::move(*w);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Status st = steps[i].tx ? log.Commit(steps[i].tx, steps[i].pages) : log.wal->Reset();
      if (!st.ok()) return i;
      if (check && steps[i].tx != 0) {
        // While open, the file runs on in zeros to a chunk boundary past the valid log.
        const Bytes& b = log.bytes();
        widest = std::max(widest, b.size());
        EXPECT_EQ(b.size() % (64 << 10), 0u) << "step " << i;
        EXPECT_EQ(Bytes(b.begin(), b.begin() + log.wal->size()), frames(b, i + 1)) << "step " << i;
        EXPECT_EQ(std::count(b.begin() + log.wal->size(), b.end(), 0),
                  ptrdiff_t(b.size() - log.wal->size()))
            << "step " << i;
      }
    }
    return steps.size();
  };
  {
    Log log;
    ASSERT_EQ(run(log, true), steps.size());
    EXPECT_EQ(widest, 2u * (64 << 10));  // the third commit crossed into a second chunk
  }
  int64_t total = 1;
  for (;; ++total) {
    Log log;
    log.env.DieAfter(total);
    if (run(log, false) == steps.size()) break;
  }
  using Loss = FaultEnv::Loss;
  for (auto loss : {Loss::kDropAll, Loss::kKeepAll, Loss::kPrefix, Loss::kRandom}) {
    for (int64_t n = 0; n <= total; ++n) {
      const uint64_t seeds = loss == Loss::kRandom || loss == Loss::kPrefix ? 6 : 1;
      for (uint64_t seed = 0; seed < seeds; ++seed) {
        Log log;
        log.env.DieAfter(n);
        const size_t acked = run(log, false);
        log.env.Crash(loss, seed);
        const std::string where = "loss " + std::to_string(int(loss)) + " change " +
                                  std::to_string(n) + " seed " + std::to_string(seed);
        log.Open();
        if (::testing::Test::HasFatalFailure()) return;
        const State got = state(log);
        size_t done = acked;
        if (acked < steps.size() && got != expected(acked)) done = acked + 1;
        EXPECT_EQ(got, expected(done)) << where;
        EXPECT_EQ(log.bytes(), frames(log.bytes(), done)) << where;
        EXPECT_EQ(log.wal->size(), log.bytes().size()) << where;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(Wal, HeaderAndPageSizeErrors) {
  Log log;
  log.Open();
  ASSERT_TRUE(log.Commit(1, {{"catalog.db", 3}}).ok());
  log.wal.reset();
  auto w = Wal::Open(log.env, kPath, 8192);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(),
            "kovra: veri bozuk: write-ahead log page size 4096, container 8192");
  log.bytes()[3] ^= 1;
  w = Wal::Open(log.env, kPath, kPage);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "kovra: veri bozuk: write-ahead log header is invalid");
}

TEST(Wal, FailedAppendIsCutBackAndNextAppendReusesTheOffset) {
  for (auto op : {FaultEnv::Op::kWrite, FaultEnv::Op::kSync}) {
    Log log;
    log.Open();
    ASSERT_TRUE(log.env.SyncDir("/").ok());
    ASSERT_TRUE(log.Commit(1, {{"catalog.db", 3}}).ok());
    const size_t good = log.wal->size();
    log.env.FailAfter(op, 0, EIO);
    EXPECT_FALSE(log.Commit(2, {{"catalog.db", 3}}).ok());
    EXPECT_EQ(log.bytes().size(), good);  // the zeros written ahead go too
    EXPECT_EQ(log.wal->size(), good);
    EXPECT_EQ(log.ImageByte("catalog.db", 3), 1);
    log.env.Crash(FaultEnv::Loss::kKeepAll);
    log.Open();
    EXPECT_EQ(log.wal->last_tx(), 1u);
    EXPECT_EQ(log.ImageByte("catalog.db", 3), 1);
  }
}

}  // namespace
}  // namespace kovra::storage
