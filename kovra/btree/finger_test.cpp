// Fast paths of lookups, each against the plain algorithm over random inputs (fixed seeds):
// the word-wise key order, the searches of a node (eight-byte keys as numbers, the child search
// from a hint), and lookups that start at the finger branch instead of the root.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <random>

#include "kovra/btree/btree.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/store.h"
#include "kovra/storage/tx.h"

namespace kovra::btree {
namespace {

int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Keys over a tiny alphabet share long prefixes, so every word of the compare is reached.
TEST(Compare, OrdersLikeLexicographicBytes) {
  std::mt19937_64 rng(11);
  auto key = [&](const Bytes* like) {
    Bytes k = like ? *like : Bytes();
    if (like && !k.empty()) k.resize(rng() % (k.size() + 1));
    const size_t extra = rng() % 3 == 0 ? rng() % 40 : rng() % 10;
    for (size_t i = 0; i < extra; ++i) k.push_back(uint8_t("\x00\x01\x7f\x80\xff"[rng() % 5]));
    if (like && !k.empty() && rng() % 2) k[rng() % k.size()] ^= uint8_t(1 << (rng() % 8));
    return k;
  };
  for (int i = 0; i < 200000; ++i) {
    const Bytes a = key(nullptr);
    const Bytes b = key(&a);
    const int want = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? -1
                     : a == b                                                              ? 0
                                                                                           : 1;
    ASSERT_EQ(Sign(Compare(a, b)), want) << i;
    ASSERT_EQ(Sign(Compare(b, a)), -want) << i;
  }
}

// Keys of two bytes and of seven to nine (eight is the width searched as a number), so that
// equal keys, prefixes and both compares are met.
TEST(NodeSearch, FindsWhatOrderedBoundsFind) {
  std::mt19937_64 rng(12);
  auto key = [&] {
    Bytes k(rng() % 2 ? 2 : 7 + rng() % 3);
    for (auto& c : k) c = uint8_t(rng() % 4 == 0 ? rng() : rng() % 3);
    return k;
  };
  auto less = [](const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<Bytes> keys(rng() % 40);
    const bool eight = round % 4 == 1;  // every key of eight bytes
    for (auto& k : keys) {
      k = key();
      if (eight) k.resize(8);
    }
    std::sort(keys.begin(), keys.end(), less);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    NodeView v;
    for (const Bytes& k : keys) {
      NodeView::Ref r;
      r.key = k;
      v.cells.push_back(r);
    }
    if (round % 2) v.KeepWords();  // numbers when every key has eight bytes
    for (int probe = 0; probe < 60; ++probe) {
      Bytes k = rng() % 3 == 0 && !keys.empty() ? keys[rng() % keys.size()] : key();
      if (eight && rng() % 2) k.resize(8);
      const size_t below = size_t(std::lower_bound(keys.begin(), keys.end(), k, less) - keys.begin());
      const size_t upto = size_t(std::upper_bound(keys.begin(), keys.end(), k, less) - keys.begin());
      ASSERT_EQ(v.LeafPos(k), below) << round;
      ASSERT_EQ(v.ChildIndex(k), upto) << round;
      const size_t hint = rng() % (keys.size() + 3);  // past the end too
      ASSERT_EQ(v.ChildIndexNear(k, hint), upto) << round << " " << hint;
    }
  }
}

struct Db {
  storage::FaultEnv env;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<storage::Tx> tx;
  std::optional<storage::FileView> view;

  Db() {
    storage::StoreOptions o;
    o.FileSystem = &env;
    store = std::move(storage::Store::Open("/c", o).value());
  }
  void Begin(bool write) {
    tx = std::move(store->Begin(write).value());
    view.emplace(tx->File("t.db", write).value());
  }
  void Commit() {
    EXPECT_TRUE(tx->Commit().ok());
    view.reset();
    tx.reset();
  }
};

using Model = std::map<Bytes, Bytes>;

// Keys are an id, eight bytes big-endian as a table's int64 key, then `pad` bytes: long keys
// make branches of a dozen cells, so a few thousand keys give a tree of three levels.
Bytes Key(uint64_t id, size_t pad) {
  Bytes k(8 + pad, uint8_t(0x5a));
  for (int i = 0; i < 8; ++i) k[size_t(i)] = uint8_t(id >> (8 * (7 - i)));
  return k;
}

// What the plain descent gives: a tree opened afresh keeps no finger and no parse.
std::optional<Bytes> Plain(storage::Pages& pages, PageID root, const Bytes& key) {
  Tree fresh = Tree::Open(pages, root);
  auto got = fresh.Lookup(key);
  EXPECT_TRUE(got.ok());
  if (!got.ok() || !*got) return std::nullopt;
  return Bytes((*got)->begin(), (*got)->end());
}

// FindFirst's answer: whether the key's leaf has a key at or after it, and that entry.
using First = std::optional<std::pair<Bytes, Bytes>>;
First FirstOf(Tree& t, const Bytes& key) {
  First out;
  auto got = t.FindFirst(key, [&](std::span<const uint8_t> k, std::span<const uint8_t> v) {
    out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return Status();
  });
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.ok() && *got, out.has_value());
  return out;
}

// Runs of lookups (ascending, descending, random; present keys and misses) through one tree,
// interleaved with writes through it and through another tree over the same pages, which
// replace pages the finger stands on without the looking tree taking part. Each answer must be
// the model's and the plain descent's. With `keep`, the looking tree keeps its leaves and is
// itself never written, as a reader's; a cursor walk over kept leaves runs between the lookups.
class Finger : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(KeepLeaves, Finger, ::testing::Bool());

TEST_P(Finger, LookupsMatchThePlainDescentAcrossWrites) {
  const bool keep = GetParam();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(uint64_t(round) * 31 + (keep ? 7 : 0));
    // Eight-byte keys alone are searched as numbers in kept parses.
    const size_t pad = std::array<size_t, 3>{300, 40, 0}[size_t(round % 3)];
    const uint64_t span = std::array<uint64_t, 3>{6000, 40000, 400000}[size_t(round % 3)];
    Db db;
    db.Begin(true);
    const PageID root = Tree::Create(*db.view).value();
    Model model;
    {
      Tree w = Tree::Open(*db.view, root);
      std::vector<std::pair<Bytes, Bytes>> rows;
      for (uint64_t id = 0; id < span; id += 1 + rng() % 3) {
        rows.emplace_back(Key(id, pad), Bytes(rng() % 40, uint8_t(id)));
      }
      std::vector<Tree::Entry> entries;
      for (const auto& [k, v] : rows) entries.push_back({k, v});
      ASSERT_TRUE(w.PutSorted(entries, false).ok());
      for (auto& [k, v] : rows) model[k] = v;
    }
    Tree t = Tree::Open(*db.view, root);
    Tree other = Tree::Open(*db.view, root);
    if (keep) t.KeepLeaves();
    auto write = [&](Tree& by) {
      const uint64_t at = rng() % span;
      switch (rng() % 4) {
        case 0: {  // a run of new keys in one batch: splits under the finger
          std::vector<std::pair<Bytes, Bytes>> rows;
          for (uint64_t id = at; id < at + 40 && id < span; ++id) {
            Bytes k = Key(id, pad);
            if (!model.count(k)) rows.emplace_back(std::move(k), Bytes(rng() % 60, 1));
          }
          std::vector<Tree::Entry> entries;
          for (const auto& [k, v] : rows) entries.push_back({k, v});
          ASSERT_TRUE(by.PutSorted(entries, false).ok());
          for (auto& [k, v] : rows) model[k] = v;
          break;
        }
        case 1: {  // a value past the inline size: an overflow blob
          const Bytes v(by.MaxInline() + 1 + rng() % 3000, uint8_t(rng()));
          ASSERT_TRUE(by.Put(Key(at, pad), v).ok());
          model[Key(at, pad)] = v;
          break;
        }
        case 2: {  // says whether the key was there
          auto gone = by.Delete(Key(at, pad));
          ASSERT_TRUE(gone.ok());
          ASSERT_EQ(*gone, model.erase(Key(at, pad)) == 1);
          break;
        }
        default: {
          const Bytes v(rng() % 30, uint8_t(rng()));
          ASSERT_TRUE(by.Put(Key(at, pad), v).ok());
          model[Key(at, pad)] = v;
        }
      }
    };
    for (int run = 0; run < 120; ++run) {
      const int order = int(rng() % 3);  // ascending, descending, random
      const uint64_t stride = 1 + rng() % 120;
      const size_t n = 20 + rng() % 150;
      uint64_t id = order == 1 ? span - rng() % (span / 4) : rng() % (span / 4);
      for (size_t i = 0; i < n; ++i) {
        const Bytes k = Key(order == 2 ? rng() % (span + 50) : id, pad);
        auto got = t.Lookup(k);
        ASSERT_TRUE(got.ok());
        const auto it = model.find(k);
        ASSERT_EQ(got->has_value(), it != model.end()) << run << " " << i;
        if (*got) {
          ASSERT_EQ(Bytes((*got)->begin(), (*got)->end()), it->second);
        }
        ASSERT_EQ(Plain(*db.view, root, k), it == model.end() ? std::nullopt
                                                              : std::optional<Bytes>(it->second));
        if (i % 3 == 0) {
          // The first entry at or after the key, as a fresh tree's plain descent finds it.
          const First first = FirstOf(t, k);
          Tree fresh = Tree::Open(*db.view, root);
          ASSERT_EQ(first, FirstOf(fresh, k)) << run << " " << i;
          if (first) {
            const auto at = model.lower_bound(k);
            ASSERT_TRUE(at != model.end());
            ASSERT_EQ(first->first, at->first);
            ASSERT_EQ(first->second, at->second);
          }
        }
        if (order == 0) id += stride;
        if (order == 1) id = id > stride ? id - stride : 0;
        if (rng() % 25 == 0) write(keep || rng() % 2 ? other : t);
        if (::testing::Test::HasFatalFailure()) return;
      }
      if (keep && run % 10 == 9) {
        // As an index read: from a key downwards over kept leaves, the tree's lookups (which
        // parse leaves into the same slots) between the cursor's steps.
        Cursor c(t);
        const Bytes from = Key(rng() % span, pad);
        ASSERT_TRUE(c.SeekLE(from).ok());
        auto down = model.upper_bound(from);
        for (int step = 0; step < 200; ++step) {
          ASSERT_EQ(c.Valid(), down != model.begin());
          if (!c.Valid()) break;
          --down;
          ASSERT_EQ(Bytes(c.Key().begin(), c.Key().end()), down->first);
          ASSERT_TRUE(t.Lookup(Key(rng() % span, pad)).ok());
          if (step == 3) {
            // Every leaf read twice: each is parsed into its slot, the cursor's among them.
            size_t i = 0;
            for (const auto& [k, v] : model) {
              if (i++ % 7) continue;
              ASSERT_TRUE(t.Lookup(k).ok());
              ASSERT_TRUE(t.Lookup(k).ok());
            }
          }
          ASSERT_TRUE(c.Prev().ok());
        }
      }
      if (run % 40 == 39) {
        // A new transaction: every page is read afresh and the finger's parse is stale.
        db.Commit();
        db.Begin(true);
        t = Tree::Open(*db.view, root);
        other = Tree::Open(*db.view, root);
        if (keep) t.KeepLeaves();
      }
    }
  }
}

}  // namespace
}  // namespace kovra::btree
