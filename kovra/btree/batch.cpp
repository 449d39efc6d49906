// Sorted batches: a batch of keys merged into the leaves it reaches, each leaf rewritten once,
// neighbouring leaves packed together, and the branches above rewritten over the new pages.
#include <algorithm>

#include "kovra/btree/btree.h"
#include "kovra/storage/blob.h"

namespace kovra::btree {

using storage::ErrCorrupt;
using storage::Errorf;
using storage::PageType;

Status Tree::PutSorted(std::span<const Entry> entries, bool replace) {
  for (const Entry& e : entries) {
    if (e.key.empty()) return Errorf("btree: empty key");
    if (e.key.size() > MaxKey()) {
      return Errorf("%w: %d bytes, limit %d", ErrKeyTooLarge, e.key.size(), MaxKey());
    }
  }
  if (entries.empty()) return {};
  auto splits = BatchAt(root_, entries, replace, 0);
  if (!splits.ok()) return splits.error();
  if (splits->empty()) return {};
  // The root keeps its page: what it holds moves to a new page, and the root becomes a branch
  // over it and the new pages (more levels when they do not fit one page).
  storage::PageRef buf;
  NodeView top;
  if (auto st = Read(root_, buf, top); !st.ok()) return st;
  auto moved = pages_->Allocate(top.leaf ? PageType::kLeaf : PageType::kBranch);
  if (!moved.ok()) return moved.error();
  if (auto st = pages_->WritePage(*moved, *buf); !st.ok()) return st;
  Node root;
  root.leaf = false;
  root.kids.push_back(*moved);
  for (Split& sp : *splits) {
    root.keys.push_back(std::move(sp.sep));
    root.kids.push_back(sp.right);
  }
  for (;;) {
    const size_t payload = pages_->PageSize() - 16;
    if (root.Size() <= payload) return Write(root_, root);
    // Too many kids for one page: a level of branches on new pages in between.
    auto page = pages_->Allocate(PageType::kBranch);
    if (!page.ok()) return page.error();
    auto more = PackBranch(*page, root);
    if (!more.ok()) return more.error();
    Node up;
    up.leaf = false;
    up.kids.push_back(*page);
    for (Split& sp : *more) {
      up.keys.push_back(std::move(sp.sep));
      up.kids.push_back(sp.right);
    }
    root = std::move(up);
  }
}

namespace {

// Cuts `cells` into about `pages` runs of even bytes (page j ends at the first cell that takes
// the bytes so far to j + 1 shares of them); false when a run would not fit a page.
bool EvenRuns(const LeafCells& cells, size_t pages, size_t payload,
              std::vector<std::pair<size_t, size_t>>& runs) {
  runs.clear();
  const size_t bytes = cells.bytes.size();
  for (size_t from = 0, j = 0; from < cells.Count(); ++j) {
    const size_t goal = bytes * (j + 1) / pages;
    size_t to = from + 1;
    while (to < cells.Count() && cells.ends[to - 1] < goal) ++to;
    if (10 + cells.ends[to - 1] - cells.Start(from) > payload) return false;
    runs.emplace_back(from, to);
    from = to;
  }
  return true;
}

}  // namespace

// Appends the cells of leaf `v` (parsed from `page`) merged in key order with the batch's
// entries to `cells`.
Status Tree::MergeLeaf(std::span<const uint8_t> page, const NodeView& v,
                       std::span<const Entry> entries, bool replace, LeafCells& cells) {
  std::vector<CellValue> values(entries.size());
  size_t added = 0;
  for (size_t e = 0; e < entries.size(); ++e) {
    if (entries[e].value.size() > MaxInline()) {
      auto first = storage::WriteBlob(*pages_, entries[e].value);
      if (!first.ok()) return first.error();
      values[e].ovf = *first;
      values[e].ovf_len = uint32_t(entries[e].value.size());
    } else {
      values[e].inline_value = entries[e].value;
    }
    added += LeafCellSize(entries[e].key, values[e]);
  }
  // Room grows at least twofold: a run of leaves merged one after another into the same cells
  // would otherwise move them all at each leaf.
  auto room = [](auto& vec, size_t more) {
    const size_t want = vec.size() + more;
    if (want > vec.capacity()) vec.reserve(std::max(want, vec.capacity() * 2));
  };
  room(cells.bytes, (v.cells.empty() ? 0 : v.cells.back().end - kNodeHead) + added);
  room(cells.ends, v.cells.size() + entries.size());
  size_t i = 0;
  // The leaf's cells [i, to), which lie back to back, copied at once.
  auto keep = [&](size_t to) {
    if (i >= to) return;
    const size_t start = i == 0 ? kNodeHead : v.cells[i - 1].end;
    const size_t base = cells.bytes.size();
    cells.bytes.insert(cells.bytes.end(), page.begin() + start, page.begin() + v.cells[to - 1].end);
    for (; i < to; ++i) cells.ends.push_back(uint32_t(base + v.cells[i].end - start));
  };
  for (size_t e = 0; e < entries.size(); ++e) {
    const std::span<const uint8_t> key = entries[e].key;
    const size_t at = i < v.cells.size() && Compare(v.cells[i].key, key) >= 0 ? i : v.LeafPos(key);
    keep(at);
    const bool present = at < v.cells.size() && Compare(v.cells[at].key, key) == 0;
    if (present) {
      if (!replace) return ErrKeyExists;
      if (v.cells[at].ovf != 0) {
        if (auto st = storage::FreeBlob(*pages_, v.cells[at].ovf); !st.ok()) return st.error();
      }
      ++i;
    }
    const size_t end = cells.bytes.size();
    cells.bytes.resize(end + LeafCellSize(key, values[e]));
    WriteLeafCell(cells.bytes.data() + end, key, values[e]);
    cells.ends.push_back(uint32_t(cells.bytes.size()));
  }
  keep(v.cells.size());
  return {};
}

Result<std::vector<Tree::Split>> Tree::BatchAt(PageID id, std::span<const Entry> entries,
                                               bool replace, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  storage::PageRef page;
  NodeView v;
  if (auto st = Read(id, page, v); !st.ok()) return st.error();
  const size_t payload = pages_->PageSize() - 16;
  if (!v.leaf) {
    // Each kid takes the entries that fall below the next separator; its new pages join here.
    std::vector<KidShare> shares;
    for (size_t from = 0; from < entries.size();) {
      const size_t kid = v.ChildIndex(entries[from].key);
      // The kid's entries run up to its right separator (the entries are sorted).
      size_t to = kid < v.cells.size() ? from + 1 : entries.size();
      while (to < entries.size() && Compare(v.cells[kid].key, entries[to].key) > 0) ++to;
      shares.push_back({kid, from, to});
      from = to;
    }
    // Leaves side by side that all take entries (keys in no order, a batch across the tree)
    // are packed together: pages split one by one would be left two thirds full.
    bool over_leaves = false;
    if (shares.size() >= 2) {
      auto kid = pages_->ViewPage(v.Kid(shares[0].kid));
      if (!kid.ok()) return kid.error();
      over_leaves = !(*kid)->empty() && (**kid)[0] == uint8_t(PageType::kLeaf);
    }
    std::vector<Split> splits;
    std::vector<size_t> after;  // the kid each split follows
    std::vector<bool> dropped(v.cells.size() + 1, false);  // kids merged into the one before
    bool merged = false;
    for (size_t k = 0; k < shares.size();) {
      size_t e = k + 1;
      // A leaf or two between that take nothing join the run: a batch spread thinly over the
      // tree (a few keys per leaf) would otherwise split each full leaf it reaches in two.
      while (over_leaves && e < shares.size() && shares[e].kid <= shares[e - 1].kid + 3) ++e;
      const KidShare& first = shares[k];
      Result<std::vector<Split>> below = std::vector<Split>();
      if (e - k >= 2) {
        below = PackLeaves(v, std::span<const KidShare>(shares).subspan(k, e - k), entries,
                           replace);
        for (size_t kid = first.kid + 1; kid <= shares[e - 1].kid; ++kid) dropped[kid] = true;
        merged = true;
      } else {
        below = BatchAt(v.Kid(first.kid), entries.subspan(first.from, first.to - first.from),
                        replace, depth + 1);
      }
      if (!below.ok()) return below.error();
      for (Split& sp : *below) {
        splits.push_back(std::move(sp));
        after.push_back(first.kid);
      }
      k = e;
    }
    if (splits.empty() && !merged) return std::vector<Split>();
    Node n = Node::From(v);  // the page's buffer stays as it was read, whatever the kids wrote
    page.reset();
    Node out;
    out.leaf = false;
    out.kids.push_back(n.kids[0]);
    size_t next = 0;
    for (size_t kid = 0; kid < n.kids.size(); ++kid) {
      if (kid > 0 && !dropped[kid]) {
        out.keys.push_back(std::move(n.keys[kid - 1]));
        out.kids.push_back(n.kids[kid]);
      }
      for (; next < splits.size() && after[next] == kid; ++next) {
        out.keys.push_back(std::move(splits[next].sep));
        out.kids.push_back(splits[next].right);
      }
    }
    // New kids only after the last one (keys arriving in ascending order): the pages stay full.
    // New kids among the old ones: the branch's pages are cut evenly, or every batch would
    // leave a page of a few kids behind a full one.
    const bool at_end =
        std::all_of(after.begin(), after.end(), [&](size_t kid) { return kid + 1 == n.kids.size(); });
    return PackBranch(id, out, !at_end);
  }
  // A leaf: its cells and the batch's, merged in key order.
  LeafCells cells;
  if (auto st = MergeLeaf(*page, v, entries, replace, cells); !st.ok()) return st.error();
  const PageID last_next = v.link;
  // The batch went in as one run between two cells of the leaf: where that run ends now.
  const bool block = v.LeafPos(entries.front().key) == v.LeafPos(entries.back().key);
  const size_t block_end = v.LeafPos(entries.back().key) + entries.size();
  page.reset();
  // Pages for the cells, the first at `id`, the others new and chained after it. The last leaf
  // of the tree (where ascending keys arrive) is packed full; a leaf within the tree spreads
  // its cells evenly over pages about fifteen sixteenths full, so keys that later fall between
  // its cells find room.
  std::vector<std::pair<size_t, size_t>> runs;  // cell ranges, one per page
  // Full pages over cells [from, end).
  auto greedy = [&](size_t from, size_t end) {
    while (from < end) {
      size_t to = from + 1;
      while (to < end && 10 + cells.ends[to] - cells.Start(from) <= payload) ++to;
      if (10 + cells.ends[to - 1] - cells.Start(from) > payload) return false;
      runs.emplace_back(from, to);
      from = to;
    }
    return true;
  };
  // Page j ends at the first cell that takes the bytes so far to j + 1 shares of them.
  auto even = [&](size_t pages) { return EvenRuns(cells, pages, payload, runs); };
  const size_t total = 10 + cells.bytes.size();
  const size_t fill = payload * 15 / 16;
  bool packed = total <= payload;
  if (packed) {
    runs.emplace_back(0, cells.Count());
  } else if (block) {
    // A run of keys that arrived together (the end of one value's entries in an index, say):
    // full pages up to the run's end, the cells after it on pages of their own, so the next
    // keys of the run find their page's end again.
    packed = greedy(0, block_end) && greedy(block_end, cells.Count());
  } else if (last_next != 0) {
    packed = even((total + fill - 1) / fill);
  }
  if (!packed) {
    runs.clear();
    if (!greedy(0, cells.Count())) {
      return Errorf("btree: node of %d bytes does not fit page %d", total, id);
    }
  }
  if (runs.empty()) runs.emplace_back(0, 0);
  std::vector<PageID> ids{id};
  for (size_t k = 1; k < runs.size(); ++k) {
    auto p = pages_->Allocate(PageType::kLeaf);
    if (!p.ok()) return p.error();
    ids.push_back(*p);
  }
  return StoreLeafRuns(cells, runs, ids, last_next);
}

Result<std::vector<Tree::Split>> Tree::PackLeaves(const NodeView& v,
                                                  std::span<const KidShare> shares,
                                                  std::span<const Entry> entries, bool replace) {
  LeafCells cells;
  std::vector<PageID> ids;
  PageID link = 0;
  size_t at = 0;  // the share of the kid, when it has one
  for (size_t kid = shares.front().kid; kid <= shares.back().kid; ++kid) {
    const PageID id = v.Kid(kid);
    storage::PageRef page;
    NodeView leaf;
    if (auto st = Read(id, page, leaf); !st.ok()) return st.error();
    if (!leaf.leaf) return Errorf("%w: btree page %d is malformed", ErrCorrupt, id);
    std::span<const Entry> mine;
    if (shares[at].kid == kid) {
      mine = entries.subspan(shares[at].from, shares[at].to - shares[at].from);
      ++at;
    }
    auto st = MergeLeaf(*page, leaf, mine, replace, cells);
    if (!st.ok()) return st.error();
    ids.push_back(id);
    link = leaf.link;
  }
  // Pages nearly full, with a thirty-second of each left for keys that later fall in between.
  const size_t payload = pages_->PageSize() - 16;
  const size_t room = (payload - 10) - (payload - 10) / 32;
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t pages = std::max<size_t>(1, (cells.bytes.size() + room - 1) / room);; ++pages) {
    if (EvenRuns(cells, pages, payload, runs)) break;
    if (pages >= cells.Count()) return Errorf("btree: leaf cells do not fit page %d", ids[0]);
  }
  // The leaves' own pages in order, then new ones; the ones left over are freed.
  while (ids.size() < runs.size()) {
    auto p = pages_->Allocate(PageType::kLeaf);
    if (!p.ok()) return p.error();
    ids.push_back(*p);
  }
  for (size_t k = runs.size(); k < ids.size(); ++k) {
    if (auto st = pages_->Free(ids[k]); !st.ok()) return st.error();
  }
  return StoreLeafRuns(cells, runs, ids, link);
}

Result<std::vector<Tree::Split>> Tree::StoreLeafRuns(
    const LeafCells& cells, std::span<const std::pair<size_t, size_t>> runs,
    std::span<const PageID> ids, PageID last_next) {
  std::vector<Split> splits;
  const size_t ps = pages_->PageSize();
  for (size_t k = 0; k < runs.size(); ++k) {
    const PageID next = k + 1 < runs.size() ? ids[k + 1] : last_next;
    auto st = pages_->StorePage(ids[k], LeafPage(ps, cells, runs[k].first, runs[k].second, next));
    if (!st.ok()) return st.error();
    if (k > 0) {
      const auto sep = Separator(cells.Key(runs[k].first - 1), cells.Key(runs[k].first));
      splits.push_back(Split{Bytes(sep.begin(), sep.end()), ids[k]});
    }
  }
  return splits;
}

// Fills each branch page as far as it goes, or with `even` to about the same size as the others;
// the cell after a page moves up as the separator, and its child becomes the next page's leftmost.
Result<std::vector<Tree::Split>> Tree::PackBranch(PageID id, Node& n, bool even) {
  const size_t payload = pages_->PageSize() - 16;
  size_t limit = payload;
  if (even) {
    size_t total = 10, widest = 0;
    for (size_t i = 0; i < n.keys.size(); ++i) {
      total += n.CellSize(i);
      widest = std::max(widest, n.CellSize(i));
    }
    const size_t pages = (total + payload - 1) / payload;
    if (pages > 1) limit = std::min(payload, (total + pages - 1) / pages + widest);
  }
  std::vector<Split> splits;
  PageID at = id;
  for (size_t from = 0;;) {
    size_t size = 10, to = from;  // cells [from, to) go on this page
    while (to < n.keys.size() && size + n.CellSize(to) <= limit) size += n.CellSize(to++);
    // The last page keeps a cell of its own rather than a lone child.
    if (to + 1 == n.keys.size() && to > from + 1) --to;
    if (to == from && to < n.keys.size()) {
      return Errorf("btree: node of %d bytes does not fit page %d", 10 + n.CellSize(to), at);
    }
    Node part;
    part.leaf = false;
    part.keys.assign(std::make_move_iterator(n.keys.begin() + from),
                     std::make_move_iterator(n.keys.begin() + to));
    part.kids.assign(n.kids.begin() + from, n.kids.begin() + to + 1);
    if (auto st = Write(at, part); !st.ok()) return st.error();
    if (to == n.keys.size()) return splits;
    auto page = pages_->Allocate(PageType::kBranch);
    if (!page.ok()) return page.error();
    splits.push_back(Split{std::move(n.keys[to]), *page});
    at = *page;
    from = to + 1;
  }
}

Result<size_t> Tree::DeleteSorted(std::span<const std::span<const uint8_t>> keys) {
  size_t found = 0;
  for (size_t i = 0; i < keys.size();) {
    auto run = DeleteRunAt(root_, keys.subspan(i), nullptr, 0);
    if (!run.ok()) return run.error();
    if (run->under) {
      if (auto st = Collapse(); !st.ok()) return st.error();
    }
    found += run->found;
    i += run->taken;
  }
  return found;
}

// Each run descends from the root through the kept parses of the branches: a merge below may
// have rewritten any branch on the way, and a fresh descent sees it as it is now.
Result<Tree::RunRemoved> Tree::DeleteRunAt(PageID id,
                                           std::span<const std::span<const uint8_t>> keys,
                                           const std::span<const uint8_t>* bound, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  auto page = pages_->ViewPage(id);
  if (!page.ok()) return page.error();
  if (storage::TypeOf(**page) == PageType::kBranch) {
    Parsed& slot = SlotOf(id);
    if (slot.page != *page) {
      if (auto st = ParseInto(slot, id, *page); !st.ok()) return st.error();
    }
    // Held here: a descent below may parse another branch into the same slot.
    std::shared_ptr<const NodeView> v = slot.v;
    const size_t pos = v->ChildIndex(keys.front());
    std::span<const uint8_t> kid_bound;
    if (pos < v->cells.size()) {
      kid_bound = v->cells[pos].key;
      bound = &kid_bound;
    }
    auto below = DeleteRunAt(v->Kid(pos), keys, bound, depth + 1);
    if (!below.ok() || !below->under) return below;
    v.reset();
    page->reset();  // the merge reads the branch again
    auto under = MergeKid(id, pos);
    if (!under.ok()) return under.error();
    below->under = *under;
    return below;
  }
  // The keys this leaf can hold: those below the bound (the first always is).
  size_t n = keys.size();
  if (bound) {
    n = size_t(std::lower_bound(keys.begin(), keys.end(), *bound,
                                [](std::span<const uint8_t> k, std::span<const uint8_t> b) {
                                  return Compare(k, b) < 0;
                                }) -
               keys.begin());
    n = std::max<size_t>(n, 1);
  }
  LeafDrops d;
  if (auto st = LocateAll(**page, id, keys.first(n), d); !st.ok()) return st.error();
  if (d.drops.empty()) return RunRemoved{0, n, false};
  size_t gone = 0;
  for (const Drop& drop : d.drops) {
    gone += drop.end - drop.start;
    if (drop.ovf == 0) continue;
    if (auto st = storage::FreeBlob(*pages_, drop.ovf); !st.ok()) return st.error();
  }
  // As Delete: a merge is asked for when the leaf falls under a third or is left empty.
  const size_t payload = pages_->PageSize() - 16;
  const size_t before = d.used - 16, after = before - gone;
  const bool under = depth > 0 && (d.drops.size() == d.count ||
                                   (Under(after, payload) && !Under(before, payload)));
  // Changed in the page itself when the store lends it, as InPlace does.
  if (found_.page == *page) found_.page.reset();
  page->reset();
  auto mutable_page = pages_->MutablePage(id);
  if (!mutable_page.ok()) return mutable_page.error();
  if (*mutable_page != nullptr) {
    DropLeafCells(**mutable_page, d, (*mutable_page)->data());
  } else {
    auto again = pages_->ViewPage(id);
    if (!again.ok()) return again.error();
    Bytes out((*again)->size());
    DropLeafCells(**again, d, out.data());
    again->reset();
    if (auto st = pages_->StorePage(id, std::move(out)); !st.ok()) return st.error();
  }
  return RunRemoved{d.drops.size(), n, under};
}

}  // namespace kovra::btree
