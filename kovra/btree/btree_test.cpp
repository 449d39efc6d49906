#include "kovra/btree/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "kovra/storage/blob.h"
#include "kovra/storage/fault_env.h"
#include "kovra/storage/le.h"
#include "kovra/storage/tx.h"

namespace kovra::btree {
namespace {

using storage::FaultEnv;
using storage::FileView;
using storage::Is;
using storage::Store;
using storage::Tx;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Fill(size_t n, uint8_t c) { return Bytes(n, c); }

struct Db {
  FaultEnv env;
  std::unique_ptr<Store> store;
  std::unique_ptr<Tx> tx;
  std::optional<FileView> view;

  void Open() {
    storage::StoreOptions o;
    o.FileSystem = &env;
    auto s = Store::Open("/c", o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store = std::move(*s);
  }
  void Begin() {
    tx = std::move(store->Begin(true).value());
    view.emplace(tx->File("t.db", true).value());
  }
  void Commit() {
    ASSERT_TRUE(tx->Commit().ok());
    view.reset();
    tx.reset();
  }
  // Opens the store and a transaction, and makes an empty tree in it.
  PageID NewTree() {
    Open();
    Begin();
    return Tree::Create(*view).value();
  }
};

// Checks order, separator bounds and the leaf chain; returns the keys in order.
std::vector<Bytes> CheckTree(storage::Pages& pages, PageID root) {
  std::vector<Bytes> keys;
  std::vector<PageID> leaves;
  std::function<void(PageID, const Bytes*, const Bytes*)> walk = [&](PageID id, const Bytes* lo,
                                                                     const Bytes* hi) {
    auto page = pages.ReadPage(id);
    ASSERT_TRUE(page.ok());
    auto v = ParseNode(*page, id);
    ASSERT_TRUE(v.ok());
    // Cells spliced into a page leave it byte for byte as a full encoding of the node would
    // (but for the checksum field, which the store fills in).
    Bytes canon = Node::From(*v).Encode(pages.PageSize());
    std::fill(page->begin() + 4, page->begin() + 8, 0);
    EXPECT_EQ(*page, canon) << "page " << id;
    for (size_t i = 0; i < v->cells.size(); ++i) {
      const auto k = v->cells[i].key;
      if (i) {
        EXPECT_LT(Compare(v->cells[i - 1].key, k), 0);
      }
      if (lo) {
        EXPECT_GE(Compare(k, *lo), 0);
      }
      if (hi) {
        EXPECT_LT(Compare(k, *hi), 0);
      }
    }
    if (v->leaf) {
      leaves.push_back(id);
      for (const auto& c : v->cells) keys.emplace_back(c.key.begin(), c.key.end());
      return;
    }
    std::vector<Bytes> seps;
    for (const auto& c : v->cells) seps.emplace_back(c.key.begin(), c.key.end());
    for (size_t i = 0; i <= seps.size(); ++i) {
      walk(v->Kid(i), i ? &seps[i - 1] : lo, i < seps.size() ? &seps[i] : hi);
    }
  };
  walk(root, nullptr, nullptr);
  std::vector<PageID> chain;
  for (PageID id = leaves.front(); id != 0 && chain.size() <= leaves.size();) {
    chain.push_back(id);
    auto page = pages.ReadPage(id);
    id = storage::Get64(page->data() + 18);
  }
  EXPECT_EQ(chain, leaves);
  return keys;
}

// What a tree holds: its node pages and its values' blob pages, which with the header page
// and the free pages must make up the whole file; and its leaves left empty beside a sibling
// under the same branch, which a delete merges away.
struct Shape {
  size_t pages = 0;
  size_t empty_beside = 0;
};
Shape ShapeOf(storage::Pages& pages, PageID root) {
  Shape s;
  std::function<void(PageID)> walk = [&](PageID id) {
    ++s.pages;
    auto v = ParseNode(pages.ReadPage(id).value(), id).value();
    if (v.leaf) {
      for (const auto& c : v.cells) {
        for (PageID at = c.ovf; at != 0; ++s.pages) {
          at = storage::Get64(pages.ReadPage(at)->data() + 16);
        }
      }
      return;
    }
    for (size_t i = 0; i <= v.cells.size(); ++i) {
      auto kid = ParseNode(pages.ReadPage(v.Kid(i)).value(), v.Kid(i)).value();
      if (kid.leaf && kid.cells.empty() && !v.cells.empty()) ++s.empty_beside;
      walk(v.Kid(i));
    }
  };
  walk(root);
  return s;
}

// Pages that are never lent for change in place: every change writes a changed copy.
class Unlent final : public storage::Pages {
 public:
  explicit Unlent(storage::Pages& p) : p_(&p) {}
  Result<PageID> Allocate(storage::PageType t) override { return p_->Allocate(t); }
  Status Free(PageID id) override { return p_->Free(id); }
  uint64_t PageCount() const override { return p_->PageCount(); }
  size_t PageSize() const override { return p_->PageSize(); }
  Result<Bytes> ReadPage(PageID id) override { return p_->ReadPage(id); }
  Result<storage::PageRef> ViewPage(PageID id) override { return p_->ViewPage(id); }
  Status WritePage(PageID id, std::span<const uint8_t> page) override {
    return p_->WritePage(id, page);
  }

 private:
  storage::Pages* p_;
};

class TreeModel : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(LentAndUnlent, TreeModel, ::testing::Bool());

TEST_P(TreeModel, MatchesAnOrderedMapThroughSplitsDeletesAndReopen) {
  Db db;
  db.Open();
  db.Begin();
  std::optional<Unlent> unlent;
  auto pages = [&]() -> storage::Pages& {
    if (GetParam()) return *db.view;
    unlent.emplace(*db.view);
    return *unlent;
  };
  const PageID root = Tree::Create(*db.view).value();
  std::map<Bytes, Bytes> model;
  std::mt19937_64 rng(42);
  const size_t max_key = Tree::Open(*db.view, root).MaxKey();
  const size_t max_inline = Tree::Open(*db.view, root).MaxInline();
  const std::vector<size_t> value_sizes = {0, 1, 30, max_inline, max_inline + 1, 9000};
  auto random_key = [&] {
    const size_t len = rng() % 8 == 0 ? 1 + rng() % max_key : 1 + rng() % 12;
    Bytes k(len);
    for (auto& c : k) c = uint8_t("abcdefgh\x00\xff"[rng() % 10]);
    return k;
  };
  // Batches of random keys, then runs of keys in ascending and in descending order (at the
  // tree's edges and from a random key within it: splits at a node's end or start), then
  // mostly deletes, in random order and in key order (merges of nodes left under a third full).
  for (int batch = 0; batch < 16; ++batch) {
    Tree t = Tree::Open(pages(), root);
    const int pattern = batch < 4 ? 0 : batch % 4;
    // A run goes at the tree's edge (above or below every other key) or from a random key;
    // half the runs have long keys, so that their branches hold a few cells and split too.
    const uint8_t edge = pattern == 1 ? 0xFF : 0x00;
    Bytes run = rng() % 2 ? Bytes(2, edge) : random_key();
    run.resize(std::min(run.size(), size_t(4)));
    if (rng() % 2) run.resize(max_key - 4 - rng() % 200, run.empty() ? edge : run.back());
    uint32_t counter = pattern == 2 ? 0xFFFFFFFFu : 0;
    Bytes next_delete = random_key();  // where deletes in key order go on
    for (int op = 0; op < 250; ++op) {
      int what = int(rng() % 10);
      Bytes key = random_key();
      if (pattern == 1 || pattern == 2) {
        // A run: the prefix, then a big-endian counter that rises or falls.
        key = run;
        counter = pattern == 1 ? counter + 1 + uint32_t(rng() % 3) : counter - 1 - uint32_t(rng() % 3);
        for (int b = 0; b < 4; ++b) key.push_back(uint8_t(counter >> (24 - 8 * b)));
        what = rng() % 8 == 0 ? 7 : 3;
      } else if (pattern == 3 && !model.empty()) {
        what = rng() % 6 == 0 ? 3 : 9;
        if (rng() % 2) {
          // Deletes in key order from a random key on, as a range delete makes them.
          auto at = model.lower_bound(next_delete);
          if (at == model.end()) at = model.begin();
          key = next_delete = at->first;
        } else {
          auto near = model.lower_bound(key);
          key = near == model.end() ? model.begin()->first : near->first;
        }
      }
      if (what >= 6 && !model.empty() && pattern == 0) {
        auto near = model.lower_bound(key);
        key = near == model.end() ? model.begin()->first : near->first;
      }
      if (what < 7) {
        // A lookup first, as an update does: the write then starts from the branches that the
        // lookup parsed.
        if (rng() % 2) {
          auto got = t.Get(key);
          ASSERT_TRUE(got.ok());
          EXPECT_EQ(got->has_value(), model.count(key) > 0);
        }
        Bytes val = Fill(value_sizes[rng() % value_sizes.size()], uint8_t(rng()));
        ASSERT_TRUE(t.Put(key, val).ok());
        model[key] = val;
      } else if (what < 8) {
        auto st = t.Insert(key, B("x"));
        EXPECT_EQ(Is(st.error(), ErrKeyExists), model.count(key) > 0);
        if (st.ok()) model[key] = B("x");
      } else {
        auto found = t.Delete(key);
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(*found, model.erase(key) > 0);
      }
    }
    EXPECT_EQ(t.Root(), root);
    std::vector<Bytes> keys = CheckTree(*db.view, root);
    // No page is lost or kept twice: the tree's pages and the free ones make up the file.
    const Shape shape = ShapeOf(*db.view, root);
    EXPECT_EQ(shape.pages + db.view->FreePages() + 1, db.view->PageCount()) << batch;
    EXPECT_EQ(shape.empty_beside, 0u) << batch;
    std::vector<Bytes> want;
    for (const auto& [k, v] : model) want.push_back(k);
    ASSERT_EQ(keys, want);
    // A range scan from a random key matches the model, values included.
    const Bytes from = random_key();
    auto it = model.lower_bound(from);
    int seen = 0;
    ASSERT_TRUE(t.Scan(from, [&](auto k, auto v) -> Result<bool> {
                   EXPECT_TRUE(it != model.end());
                   EXPECT_EQ(Bytes(k.begin(), k.end()), it->first);
                   EXPECT_EQ(Bytes(v.begin(), v.end()), it->second);
                   ++it;
                   return ++seen < 50;
                 }).ok());
    // Cursors from a random key, both ways, agree with the model too (deleted keys leave
    // empty leaves to pass over).
    {
      Cursor c(t);
      const Bytes at = random_key();
      ASSERT_TRUE(c.SeekGE(at).ok());
      auto up = model.lower_bound(at);
      for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(c.Valid(), up != model.end());
        if (!c.Valid()) break;
        EXPECT_EQ(Bytes(c.Key().begin(), c.Key().end()), up->first);
        auto v = c.Value();
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(Bytes(v->begin(), v->end()), up->second);
        ++up;
        ASSERT_TRUE(c.Next().ok());
      }
      ASSERT_TRUE(c.SeekLE(at).ok());
      auto down = model.upper_bound(at);
      for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(c.Valid(), down != model.begin());
        if (!c.Valid()) break;
        --down;
        EXPECT_EQ(Bytes(c.Key().begin(), c.Key().end()), down->first);
        ASSERT_TRUE(c.Prev().ok());
      }
      auto walk = [&](Status start, bool forward) {
        std::vector<Bytes> keys;
        EXPECT_TRUE(start.ok());
        while (c.Valid()) {
          keys.emplace_back(c.Key().begin(), c.Key().end());
          if (!(forward ? c.Next() : c.Prev()).ok()) break;
        }
        return keys;
      };
      const std::vector<Bytes> forward = walk(c.First(), true);
      std::vector<Bytes> backward = walk(c.Last(), false);
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(forward, want);
      EXPECT_EQ(backward, want);
    }
    if (batch % 3 == 2) {
      db.Commit();
      if (batch == 11) {
        ASSERT_TRUE(db.store->Close().ok());
        db.store.reset();
        db.Open();
      }
      db.Begin();
    }
  }
  Tree t = Tree::Open(pages(), root);
  for (const auto& [k, v] : model) {
    auto got = t.Get(k);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, v);
  }
  // Lookups nested in a scan and in another lookup of the same tree see their own nodes.
  auto next = model.begin();
  ASSERT_TRUE(t.Scan(std::nullopt, [&](auto k, auto v) -> Result<bool> {
                 EXPECT_EQ(Bytes(k.begin(), k.end()), next->first);
                 const auto other =
                     std::next(next) == model.end() ? model.begin() : std::next(next);
                 auto found = t.Find(other->first, [&](std::span<const uint8_t> got) {
                   EXPECT_EQ(Bytes(got.begin(), got.end()), other->second);
                   auto inner = t.Find(B("absent key"), [](auto) { return Status(); });
                   EXPECT_TRUE(inner.ok() && !*inner);
                   return Status();
                 });
                 EXPECT_TRUE(found.ok() && *found);
                 EXPECT_EQ(Bytes(v.begin(), v.end()), next->second);
                 ++next;
                 return true;
               }).ok());
  EXPECT_TRUE(next == model.end());
  EXPECT_EQ(t.Find(B("absent key"), [](auto) { return Error("called"); }).value(), false);
  EXPECT_EQ(t.Find(model.begin()->first, [](auto) { return Error("stop"); }).error().Message(),
            "stop");
  // Deleting every key (from the first, so nodes merge with their right siblings, or from the
  // last, so they merge into their left ones) brings the tree back to its root, a leaf: every
  // other page is free.
  std::vector<Bytes> all;
  for (const auto& [k, v] : model) all.push_back(k);
  if (GetParam()) std::reverse(all.begin(), all.end());
  for (const Bytes& k : all) ASSERT_TRUE(t.Delete(k).value());
  ASSERT_TRUE(CheckTree(*db.view, root).empty());
  EXPECT_EQ(ShapeOf(*db.view, root).pages, 1u);
  EXPECT_EQ(db.view->FreePages(), db.view->PageCount() - 2);
  // Freeing the tree gives back every page it used.
  ASSERT_TRUE(t.Free().ok());
  EXPECT_EQ(db.view->FreePages(), db.view->PageCount() - 1);
}

// Sorted batches, of small and large keys and values, into trees of any shape, give what one
// put after another gives: the same keys and values, and a well-formed tree.
TEST(Tree, SortedBatchesMatchOnePutAfterAnother) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 6; ++round) {
    Db db;
    const PageID root = db.NewTree();
    Tree t = Tree::Open(*db.view, root);
    std::map<Bytes, Bytes> model;
    const size_t max_key = t.MaxKey();
    auto key = [&] {
      // Long keys make branches of a few cells, so batches add levels of them.
      const size_t len = round % 3 == 2 ? max_key - rng() % 4 : 1 + rng() % 10;
      Bytes k(len);
      for (auto& c : k) c = uint8_t("abcdefgh\x00\xff"[rng() % 10]);
      return k;
    };
    for (int batch = 0; batch < 8; ++batch) {
      const bool replace = rng() % 2;
      std::map<Bytes, Bytes> add;
      const size_t n = rng() % 3 == 0 ? 1 + rng() % 5 : 50 + rng() % 600;
      for (size_t i = 0; i < n; ++i) {
        Bytes k = key();
        if (!replace && model.count(k)) continue;
        if (replace && !model.empty() && rng() % 4 == 0)
          k = model.lower_bound(k) == model.end() ? model.begin()->first
                                                  : model.lower_bound(k)->first;
        const size_t vlen = rng() % 20 == 0 ? 1500 + rng() % 3000 : rng() % 60;
        add[k] = Fill(vlen, uint8_t(rng()));
      }
      std::vector<Tree::Entry> entries;
      for (const auto& [k, v] : add) entries.push_back({k, v});
      ASSERT_TRUE(t.PutSorted(entries, replace).ok());
      for (const auto& [k, v] : add) model[k] = v;
      std::vector<Bytes> want;
      for (const auto& [k, v] : model) want.push_back(k);
      ASSERT_EQ(CheckTree(*db.view, root), want) << round << " " << batch;
      for (const auto& [k, v] : add) ASSERT_EQ(t.Get(k).value().value(), v);
      // Single puts still work on a tree built by batches.
      const Bytes k = key();
      ASSERT_TRUE(t.Put(k, B("one")).ok());
      model[k] = B("one");
    }
    // A batch that repeats a present key without replace fails.
    std::vector<Tree::Entry> again{{model.begin()->first, model.begin()->second}};
    EXPECT_TRUE(Is(t.PutSorted(again, false).error(), ErrKeyExists));
  }
}

// Sorted batches of deletes (scattered keys, absent keys among them, dense ranges as a range
// delete gives, a whole tree) leave what one delete after another leaves: the same keys and
// values, a well-formed tree with no empty leaf beside a sibling, and every page of a deleted
// node or value free; each batch counts the keys that were there.
TEST(Tree, SortedDeletesMatchOneDeleteAfterAnother) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 8; ++round) {
    Db db;
    db.Open();
    db.Begin();
    std::optional<Unlent> unlent;
    storage::Pages* pages = &*db.view;
    if (round % 2) pages = &unlent.emplace(*db.view);
    const PageID root = Tree::Create(*db.view).value();
    Tree t = Tree::Open(*pages, root);
    std::map<Bytes, Bytes> model;
    const size_t max_key = t.MaxKey();
    auto key = [&] {
      const size_t len = round % 4 == 3 ? max_key - rng() % 8 : 1 + rng() % 10;
      Bytes k(len);
      for (auto& c : k) c = uint8_t("abcdefgh\x00\xff"[rng() % 10]);
      return k;
    };
    for (int i = 0; i < 3000; ++i) {
      const size_t vlen = rng() % 16 == 0 ? 1500 + rng() % 3000 : rng() % 40;
      Bytes k = key();
      Bytes v = Fill(vlen, uint8_t(rng()));
      ASSERT_TRUE(t.Put(k, v).ok());
      model[k] = v;
    }
    for (int batch = 0; batch < 12 && !model.empty(); ++batch) {
      std::set<Bytes> gone;
      const int kind = batch == 11 ? 3 : int(rng() % 3);
      if (kind == 0) {
        // Scattered keys, a third of them absent.
        for (int i = 0; i < 200; ++i) {
          Bytes k = key();
          auto near = model.lower_bound(k);
          gone.insert(rng() % 3 == 0 || near == model.end() ? k : near->first);
        }
      } else if (kind == 1) {
        // A range: every key from a random one on.
        auto it = model.lower_bound(key());
        for (size_t i = 0, n = 1 + rng() % 600; i < n && it != model.end(); ++i, ++it) {
          gone.insert(it->first);
        }
      } else if (kind == 2) {
        // One key, or a few.
        for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i) gone.insert(key());
      } else {
        for (const auto& [k, v] : model) gone.insert(k);
      }
      std::vector<std::span<const uint8_t>> keys(gone.begin(), gone.end());
      size_t there = 0;
      for (const Bytes& k : gone) there += model.erase(k);
      auto found = t.DeleteSorted(keys);
      ASSERT_TRUE(found.ok()) << found.error().Message();
      EXPECT_EQ(*found, there) << round << " " << batch;
      std::vector<Bytes> want;
      for (const auto& [k, v] : model) want.push_back(k);
      ASSERT_EQ(CheckTree(*db.view, root), want) << round << " " << batch;
      const Shape shape = ShapeOf(*db.view, root);
      EXPECT_EQ(shape.pages + db.view->FreePages() + 1, db.view->PageCount()) << round;
      EXPECT_EQ(shape.empty_beside, 0u) << round << " " << batch;
      for (int i = 0; i < 20 && !model.empty(); ++i) {
        auto it = model.lower_bound(key());
        if (it == model.end()) it = model.begin();
        ASSERT_EQ(t.Get(it->first).value().value(), it->second);
      }
      if (batch == 5) {
        db.Commit();
        db.Begin();
        pages = &*db.view;
        if (round % 2) pages = &unlent.emplace(*db.view);
        t = Tree::Open(*pages, root);
      }
    }
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(ShapeOf(*db.view, root).pages, 1u);
    EXPECT_EQ(db.view->FreePages(), db.view->PageCount() - 2);
  }
}

// Cells of 1262, 1535, 1262 and 1300 bytes: the half-way point leaves 4107 bytes on the right,
// more than a 4 KiB page holds, so the split must move one cell further.
TEST(Tree, SplitFindsAPointWhereBothHalvesFit) {
  Db db;
  const PageID root = db.NewTree();
  Tree t = Tree::Open(*db.view, root);
  auto key = [](char c) { return Fill(510, uint8_t(c)); };
  ASSERT_TRUE(t.Insert(key('a'), Fill(747, 1)).ok());
  ASSERT_TRUE(t.Insert(key('c'), Fill(747, 3)).ok());
  ASSERT_TRUE(t.Insert(key('d'), Fill(785, 4)).ok());
  auto st = t.Insert(key('b'), Fill(1020, 2));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(CheckTree(*db.view, root).size(), 4u);
  EXPECT_EQ(t.Get(key('b')).value().value(), Fill(1020, 2));
}

// Keys that arrive in ascending order, over the whole tree or at the end of each of many runs
// (an index of (topic, id) filled in id order), fill their pages: a page left behind by a split
// gets no more keys, so a split in the middle alone would leave it half empty for good. So do
// keys in descending order (runs -1 and -50), at the start of each page. Random keys (runs 0)
// share a full leaf's cells with a sibling that has room before splitting it.
TEST(Tree, InsertsFillTheirPages) {
  struct Case {
    int runs;
    size_t key_len;  // long keys make branches of a few cells, which split too
  };
  // Long keys differ only in their last bytes, so their separators are long too.
  for (const Case c : {Case{1, 12}, Case{50, 12}, Case{0, 12}, Case{-1, 12}, Case{-50, 12},
                       Case{1, 200}, Case{-1, 200}}) {
    Db db;
    const PageID root = db.NewTree();
    Tree t = Tree::Open(*db.view, root);
    const int n = 20000;
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      Bytes key(c.key_len);  // big-endian, so bytes order as numbers do
      const uint32_t run = c.runs ? uint32_t(i % std::abs(c.runs)) : uint32_t(i * 2654435761u);
      const uint64_t at = c.runs < 0 ? uint64_t(n - i) : uint64_t(i);
      for (int b = 0; b < 4; ++b) key[size_t(b)] = uint8_t(run >> (24 - 8 * b));
      for (int b = 0; b < 8; ++b) key[c.key_len - 8 + size_t(b)] = uint8_t(at >> (56 - 8 * b));
      const Bytes val = Fill(20 + size_t(i % 7), 1);
      ASSERT_TRUE(t.Insert(key, val).ok());
      bytes += UvarintLen(key.size()) + key.size() + 1 + 1 + val.size();
    }
    EXPECT_EQ(CheckTree(*db.view, root).size(), size_t(n));
    const double full = double(bytes) / double(db.view->PageSize() - 26);
    const bool one = c.runs == 1 || c.runs == -1;
    if (c.key_len == 12) {
      // One ascending or descending run packs its pages; runs and random keys keep them four
      // fifths full, where splits in the middle alone leave about half (runs) or two thirds
      // (random).
      EXPECT_LT(double(db.view->PageCount()), full * (one ? 1.04 : 1.22) + 3) << c.runs;
      continue;
    }
    // Branches too: keys at either end leave the pages behind them full (as full as cells of
    // 200 bytes and more let them be).
    const auto f = t.Measure().value();
    const double payload = double(db.view->PageSize() - 16);
    EXPECT_LT(double(f.leaves), full * 1.08 + 3) << c.runs;
    EXPECT_GT(f.branches, 20u);
    EXPECT_LT(double(f.branches), double(f.branch_bytes) / payload * 1.15 + 2) << c.runs;
  }
}

// A branch keeps the shortest separator that parts two leaves: an index's entries (a text
// value, then the row's key) differ within their first dozen bytes, so its branches hold three
// times the children that whole keys would give them; the keys of an integer key's tree stay
// whole. Whether leaves split (keys in order), share cells with a sibling (keys in no order)
// or come from sorted batches.
TEST(Tree, BranchesKeepShortSeparators) {
  const uint32_t n = 20000;
  auto text_key = [](uint32_t id) {
    const std::string email = "user" + std::to_string(10000000 + id) + "@example.com";
    Bytes k(email.begin(), email.end());
    k.push_back(0);
    k.push_back(1);
    for (int b = 0; b < 8; ++b) k.push_back(uint8_t(uint64_t(id) >> (56 - 8 * b)));
    return k;
  };
  auto int_key = [](uint32_t id) {  // 256 apart: neighbours differ before their last byte
    Bytes k(8);
    for (int b = 0; b < 8; ++b) k[size_t(b)] = uint8_t(uint64_t(id) << 8 >> (56 - 8 * b));
    k[0] ^= 0x80;
    return k;
  };
  for (const bool text : {true, false}) {
    for (const int how : {0, 1, 2}) {  // in order, scrambled, sorted batches
      Db db;
      const PageID root = db.NewTree();
      Tree t = Tree::Open(*db.view, root);
      std::map<Bytes, Bytes> model;
      const uint32_t step = how == 1 ? 7919 : 1;
      std::vector<Tree::Entry> batch;
      std::map<Bytes, Bytes> pending;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = i * step % n + 1;
        const Bytes k = text ? text_key(id) : int_key(id);
        const Bytes v = Fill(1 + id % 3, uint8_t(id));
        model[k] = v;
        if (how != 2) {
          ASSERT_TRUE(t.Insert(k, v).ok());
          continue;
        }
        pending[k] = v;
        if (pending.size() == 1000) {
          for (const auto& [pk, pv] : pending) batch.push_back({pk, pv});
          ASSERT_TRUE(t.PutSorted(batch, false).ok());
          batch.clear();
          pending.clear();
        }
      }
      std::vector<Bytes> want;
      for (const auto& [k, v] : model) want.push_back(k);
      ASSERT_EQ(CheckTree(*db.view, root), want) << text << how;
      for (const auto& [k, v] : model) ASSERT_EQ(t.Get(k).value().value(), v);
      size_t seps = 0, longest = 0, shortest = SIZE_MAX;
      std::function<void(PageID)> walk = [&](PageID id) {
        auto v = ParseNode(db.view->ReadPage(id).value(), id).value();
        if (v.leaf) return;
        for (const auto& c : v.cells) {
          ++seps;
          longest = std::max(longest, c.key.size());
          shortest = std::min(shortest, c.key.size());
        }
        for (size_t i = 0; i <= v.cells.size(); ++i) walk(v.Kid(i));
      };
      walk(root);
      ASSERT_GT(seps, 50u) << text << how;
      // At most "user" and the eight digits of the 36-byte key; the integer keys whole.
      EXPECT_LE(longest, text ? 12u : 8u) << text << how;
      EXPECT_GE(shortest, 8u) << text << how;
      if (!text) {
        EXPECT_EQ(shortest, 8u) << how;
      }
      if (text) {
        // Cells of at most 21 bytes: a branch for every 190 leaves or so.
        const auto f = t.Measure().value();
        const double payload = double(db.view->PageSize() - 16);
        EXPECT_LE(double(f.branches), double(f.leaves) * 21 / payload + 2) << how;
      }
    }
  }
}

// Deletes give their pages back for the file's next pages: nodes left under a third full are
// merged with a sibling, whether the keys go in random order, in key order (a range delete)
// or in reverse; new keys then fill the freed pages before the file grows; and with every key
// gone the tree is its root again.
TEST(Tree, DeletesGiveTheirPagesBack) {
  for (int order : {0, 1, -1}) {
    Db db;
    const PageID root = db.NewTree();
    Tree t = Tree::Open(*db.view, root);
    const uint32_t n = 20000;
    auto key = [](uint32_t k) {
      Bytes key(8, 'k');
      for (int b = 0; b < 4; ++b) key[size_t(b)] = uint8_t(k >> (24 - 8 * b));
      return key;
    };
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < n; ++i) keys.push_back(i * 2654435761u);
    for (uint32_t k : keys) ASSERT_TRUE(t.Insert(key(k), Fill(30, 1)).ok());
    const uint64_t grown = db.view->PageCount();
    if (order != 0) std::sort(keys.begin(), keys.end());
    if (order < 0) std::reverse(keys.begin(), keys.end());
    const size_t gone = n * 9 / 10;
    for (size_t i = 0; i < gone; ++i) ASSERT_TRUE(t.Delete(key(keys[i])).value());
    const size_t payload = db.view->PageSize() - 16;
    const auto f = t.Measure().value();
    const size_t left = (n - gone) * (1 + 8 + 1 + 1 + 30);
    // Under a third full only where a merge would not fit five sixths of a page.
    EXPECT_LE(f.leaves, 3 * left / payload + 3) << order;
    EXPECT_EQ(f.leaves + f.branches + db.view->FreePages() + 1, grown) << order;
    EXPECT_EQ(ShapeOf(*db.view, root).empty_beside, 0u) << order;
    // As many new keys again reuse the freed pages.
    for (size_t i = 0; i < gone; ++i) ASSERT_TRUE(t.Insert(key(keys[i] + 1), Fill(30, 2)).ok());
    EXPECT_LE(db.view->PageCount(), grown + grown / 8) << order;
    std::set<Bytes> now;
    for (size_t i = 0; i < n; ++i) now.insert(key(i < gone ? keys[i] + 1 : keys[i]));
    const std::vector<Bytes> want(now.begin(), now.end());
    ASSERT_EQ(CheckTree(*db.view, root), want) << order;
    for (const Bytes& k : want) ASSERT_TRUE(t.Delete(k).value());
    EXPECT_EQ(db.view->FreePages(), db.view->PageCount() - 2) << order;
  }
}

// Batches of keys in no order reach most leaves of the tree each time, and later smaller ones
// a few leaves apart; the leaves they reach, with the few between, are packed together, so the
// pages stay nearly full instead of two thirds or half.
TEST(Tree, ScatteredBatchesFillTheirPages) {
  Db db;
  const PageID root = db.NewTree();
  Tree t = Tree::Open(*db.view, root);
  const uint32_t n = 40000;
  size_t bytes = 0;
  for (uint32_t first = 0, batch = 4000; first < n; first += batch) {
    if (first >= 20000) batch = 250;
    std::map<Bytes, Bytes> add;
    for (uint32_t i = first; i < first + batch; ++i) {
      const uint32_t k = i * 2654435761u;
      Bytes key(4);
      for (int b = 0; b < 4; ++b) key[size_t(b)] = uint8_t(k >> (24 - 8 * b));
      add[key] = Fill(20 + i % 7, 1);
      bytes += 1 + key.size() + 1 + 1 + add[key].size();
    }
    std::vector<Tree::Entry> entries;
    for (const auto& [k, v] : add) entries.push_back({k, v});
    ASSERT_TRUE(t.PutSorted(entries, false).ok());
  }
  EXPECT_EQ(CheckTree(*db.view, root).size(), size_t(n));
  const double full = double(bytes) / double(db.view->PageSize() - 26);
  EXPECT_LT(double(db.view->PageCount()), full * 1.08 + 3);
}

// Batches spread over the whole tree give every branch new kids each time: the branches' pages
// stay at least half full, where a full page and a page of the few kids left over each time
// would pile up.
TEST(Tree, ScatteredBatchesKeepBranchesFilled) {
  Db db;
  const PageID root = db.NewTree();
  Tree t = Tree::Open(*db.view, root);
  const uint32_t n = 60000, batch = 1500;
  for (uint32_t first = 0; first < n; first += batch) {
    std::map<Bytes, Bytes> add;
    for (uint32_t i = first; i < first + batch; ++i) {
      const uint32_t k = i * 2654435761u;
      Bytes key(40, 'k');
      for (int b = 0; b < 4; ++b) key[size_t(b)] = uint8_t(k >> (24 - 8 * b));
      add[key] = Fill(8, 1);
    }
    std::vector<Tree::Entry> entries;
    for (const auto& [k, v] : add) entries.push_back({k, v});
    ASSERT_TRUE(t.PutSorted(entries, false).ok());
  }
  ASSERT_EQ(CheckTree(*db.view, root).size(), size_t(n));
  size_t branches = 0, bytes = 0;
  std::function<void(PageID)> walk = [&](PageID id) {
    auto page = db.view->ReadPage(id);
    ASSERT_TRUE(page.ok());
    auto v = ParseNode(*page, id);
    ASSERT_TRUE(v.ok());
    if (v->leaf) return;
    ++branches;
    bytes += Node::From(*v).Size();
    for (size_t i = 0; i <= v->cells.size(); ++i) walk(v->Kid(i));
  };
  walk(root);
  const size_t payload = db.view->PageSize() - 16;
  EXPECT_GT(branches, 4u);
  EXPECT_LE(branches, 2 * ((bytes + payload - 1) / payload) + 1) << bytes << " bytes";
}

TEST(Tree, LimitsAndEdges) {
  Db db;
  const PageID root = db.NewTree();
  Tree t = Tree::Open(*db.view, root);
  EXPECT_EQ(t.MaxKey(), 510u);
  EXPECT_EQ(t.MaxInline(), 1020u);
  EXPECT_TRUE(t.Put(Fill(510, 'k'), B("v")).ok());
  auto big = t.Put(Fill(511, 'k'), B("v"));
  EXPECT_EQ(big.error().Message(), "btree: key too large: 511 bytes, limit 510");
  EXPECT_TRUE(Is(big.error(), ErrKeyTooLarge));
  EXPECT_EQ(t.Put({}, B("v")).error().Message(), "btree: empty key");

  // maxInline stays in the leaf; one byte more goes to a blob, freed again when replaced.
  const uint64_t before = db.view->PageCount();
  ASSERT_TRUE(t.Put(B("in"), Fill(1020, 1)).ok());
  EXPECT_EQ(db.view->PageCount(), before);
  ASSERT_TRUE(t.Put(B("out"), Fill(1021, 2)).ok());
  EXPECT_EQ(db.view->PageCount(), before + 1);
  ASSERT_TRUE(t.Put(B("out"), B("short")).ok());
  EXPECT_EQ(db.view->FreePages(), 1u);
  const uint64_t pages = db.view->PageCount();
  EXPECT_TRUE(Is(t.Insert(B("in"), Fill(5000, 1)).error(), ErrKeyExists));
  EXPECT_EQ(db.view->PageCount(), pages);
  EXPECT_EQ(db.view->FreePages(), 1u);

  int visits = 0;
  ASSERT_TRUE(t.ScanPrefix(B("o"), [&](auto k, auto) -> Result<bool> {
                 EXPECT_EQ(Bytes(k.begin(), k.end()), B("out"));
                 ++visits;
                 return true;
               }).ok());
  EXPECT_EQ(visits, 1);
  auto stop = t.Scan(std::nullopt, [](auto, auto) -> Result<bool> { return Error("stop"); });
  EXPECT_EQ(stop.error().Message(), "stop");
}

TEST(Blob, ChainsAndDamage) {
  Db db;
  db.Open();
  db.Begin();
  FileView& v = *db.view;
  const size_t room = v.PageSize() - 28;
  for (size_t len : {size_t(0), room, room + 1, 3 * room + 5}) {
    const uint64_t before = v.PageCount();
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i * 7);
    const PageID first = storage::WriteBlob(v, data).value();
    EXPECT_EQ(v.PageCount() - before, std::max<size_t>(1, (len + room - 1) / room)) << len;
    EXPECT_EQ(storage::ReadBlob(v, first).value(), data);
  }
  EXPECT_TRUE(storage::ReadBlob(v, 0).value().empty());
  EXPECT_TRUE(storage::FreeBlob(v, 0).ok());

  // A chain whose last page links back to its first.
  const PageID first = storage::WriteBlob(v, Bytes(2 * room, 1)).value();
  Bytes last = v.ReadPage(first + 1).value();
  storage::Put64(last.data() + 16, first);
  ASSERT_TRUE(v.WritePage(first + 1, last).ok());
  EXPECT_EQ(storage::ReadBlob(v, first).error().Message(),
            "kovra: veri bozuk: blob chain " + std::to_string(first) + " loops");
  EXPECT_TRUE(Is(storage::FreeBlob(v, first).error(), storage::ErrCorrupt));
  storage::Put64(last.data() + 16, v.PageCount());
  ASSERT_TRUE(v.WritePage(first + 1, last).ok());
  EXPECT_EQ(
      storage::ReadBlob(v, first).error().Message(),
      "kovra: veri bozuk: blob chain points to missing page " + std::to_string(v.PageCount()));
}

// Damaged nodes: bad counts, cycles, cells running past the page.
TEST(Tree, CorruptNodesAreErrorsNotHangs) {
  Db db;
  const PageID root = db.NewTree();
  Tree t = Tree::Open(*db.view, root);
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(t.Put(B("key" + std::to_string(i)), Fill(40, 1)).ok());
  Bytes page = db.view->ReadPage(root).value();
  ASSERT_EQ(page[0], uint8_t(storage::PageType::kBranch));
  // A lookup first: the parsed root it keeps must not stand in for the damaged one below.
  ASSERT_TRUE(t.Get(B("key1")).value().has_value());

  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  const std::vector<Case> cases = {
      {"count past the cells", [](Bytes& p) { storage::Put16(p.data() + 16, 60000); }},
      {"child is the root", [&](Bytes& p) { storage::Put64(p.data() + 18, root); }},
      {"key length past the page",
       [](Bytes& p) {
         p[26] = 0xFF;
         p[27] = 0x7F;
       }},
  };
  for (const Case& c : cases) {
    Bytes bad = page;
    c.edit(bad);
    ASSERT_TRUE(db.view->WritePage(root, bad).ok());
    auto got = t.Get(B("key1"));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(Is(got.error(), storage::ErrCorrupt)) << c.name << ": " << got.error().Message();
    EXPECT_FALSE(t.Scan(std::nullopt, [](auto, auto) -> Result<bool> { return true; }).ok())
        << c.name;
  }
  ASSERT_TRUE(db.view->WritePage(root, page).ok());

  // The last leaf links back to the first: a scan stops once it has hopped more leaves than
  // the file has pages.
  auto v = ParseNode(page, root).value();
  const PageID first = v.Kid(0);
  PageID last = first;
  for (PageID id = first; id != 0;) {
    last = id;
    id = storage::Get64(db.view->ReadPage(id).value().data() + 18);
  }
  Bytes leaf = db.view->ReadPage(last).value();
  storage::Put64(leaf.data() + 18, first);
  ASSERT_TRUE(db.view->WritePage(last, leaf).ok());
  auto loop = t.Scan(std::nullopt, [](auto, auto) -> Result<bool> { return true; });
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "kovra: veri bozuk: leaf chain loops");
}

}  // namespace
}  // namespace kovra::btree
