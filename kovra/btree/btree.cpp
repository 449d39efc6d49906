#include "kovra/btree/btree.h"

#include <algorithm>

#include "kovra/storage/blob.h"

namespace kovra::btree {

using storage::ErrCorrupt;
using storage::Errorf;
using storage::PageType;

Error Tree::TooDeep() { return Errorf("%w: btree too deep (cycle?)", ErrCorrupt); }

Result<PageID> Tree::Create(storage::Pages& pages) {
  auto id = pages.Allocate(PageType::kLeaf);
  if (!id.ok()) return id.error();
  Node empty;
  if (auto st = pages.StorePage(*id, empty.Encode(pages.PageSize())); !st.ok()) return st.error();
  return *id;
}

Status Tree::Read(PageID id, storage::PageRef& page, NodeView& v) {
  auto p = pages_->ViewPage(id);
  if (!p.ok()) return p.error();
  page = std::move(*p);
  return ParseNodeInto(*page, id, v);
}

Status Tree::ParseInto(Parsed& slot, PageID id, const storage::PageRef& page) {
  slot.page = nullptr;
  if (!slot.v || slot.v.use_count() > 1) slot.v = std::make_shared<NodeView>();
  if (auto st = ParseNodeInto(*page, id, *slot.v); !st.ok()) return st;
  slot.v->KeepWords();
  slot.id = id;
  slot.page = page;
  return {};
}

void Tree::Reopen(PageID root) {
  root_ = root;
  found_ = Found{};
  finger_ = 0;
  finger_pos_ = 0;
  held_.reset();
  held_value_.clear();
  // The parses go too: kept in every slot, they would add up to the whole table's worth.
  for (Parsed& slot : parsed_) slot = Parsed{};
  for (LeafParsed& slot : leaves_) slot = LeafParsed{};
}

size_t Tree::Parses() const {
  return size_t(std::count_if(parsed_.begin(), parsed_.end(),
                              [](const Parsed& s) { return s.page || s.seen; }) +
                std::count_if(leaves_.begin(), leaves_.end(),
                              [](const LeafParsed& s) { return s.page != nullptr; }));
}

Result<std::shared_ptr<const NodeView>> Tree::Branch(PageID id, const storage::PageRef& page) {
  Parsed& slot = SlotOf(id);
  if (slot.page != page) {
    if (auto st = ParseInto(slot, id, page); !st.ok()) return st.error();
  }
  return std::shared_ptr<const NodeView>(slot.v);
}

Result<const NodeView*> Tree::Descend(PageID id, storage::PageRef& page, NodeView& scratch) {
  auto p = pages_->ViewPage(id);
  if (!p.ok()) return p.error();
  Parsed& slot = SlotOf(id);
  if (slot.page == *p) return slot.v.get();
  page = std::move(*p);
  if (storage::TypeOf(*page) != PageType::kBranch) {
    if (auto st = ParseNodeInto(*page, id, scratch); !st.ok()) return st.error();
    return &scratch;
  }
  // A branch is parsed straight into its slot, which keeps it for later descents.
  if (auto st = ParseInto(slot, id, page); !st.ok()) return st.error();
  return slot.v.get();
}

Result<Bytes> Tree::Load(const NodeView::Ref& cell) {
  if (cell.ovf == 0) return Bytes(cell.value.begin(), cell.value.end());
  auto blob = storage::ReadBlob(*pages_, cell.ovf);
  if (!blob.ok()) return blob.error();
  if (uint32_t(blob->size()) != cell.ovf_len) {
    return Errorf("%w: overflow value length %d, expected %d", ErrCorrupt, uint32_t(blob->size()),
                  cell.ovf_len);
  }
  return blob;
}

Result<std::optional<Bytes>> Tree::Get(std::span<const uint8_t> key) {
  std::optional<Bytes> out;
  auto found = Find(key, [&](std::span<const uint8_t> v) {
    out.emplace(v.begin(), v.end());
    return Status();
  });
  if (!found.ok()) return found.error();
  return out;
}

// A branch is kept parsed from the second descent through the same buffer on; a single lookup
// (one statement's) locates its way down without building a list of cells.
Status Tree::Reach(std::span<const uint8_t> key, storage::PageRef& page, Slot& at) {
  PageID parent = 0;  // the parsed branch just passed, and the child taken there
  size_t pos = 0;
  PageID id = finger_ ? FromFinger(key, pos) : 0;
  if (id != 0) {
    parent = finger_;
  } else {
    id = root_;
  }
  for (int read = 0; read <= kMaxDepth; ++read) {
    auto p = pages_->ViewPage(id);
    if (!p.ok()) return p.error();
    page = std::move(*p);
    Parsed& slot = SlotOf(id);
    if (slot.page != page && slot.seen == page && storage::TypeOf(*page) == PageType::kBranch) {
      if (auto st = ParseInto(slot, id, page); !st.ok()) return st;
    }
    if (slot.page == page) {
      parent = id;
      pos = slot.v->ChildIndex(key);
      id = slot.v->Kid(pos);
      continue;
    }
    auto kept = keep_leaves_ ? LeafSlot(id, page, key, at) : Result<bool>(false);
    if (!kept.ok()) return kept.error();
    if (!*kept) {
      if (auto st = Locate(*page, id, key, at); !st.ok()) return st;
    }
    if (!at.leaf) {
      slot.seen = page;
      parent = 0;
      id = at.kid;
      continue;
    }
    finger_ = parent;
    finger_pos_ = pos;
    if (!keep_leaves_) {
      found_.page = page;
      found_.id = id;
      found_.key.assign(key.begin(), key.end());
      found_.at = at;
    }
    return {};
  }
  return TooDeep();
}

PageID Tree::FromFinger(std::span<const uint8_t> key, size_t& pos) {
  const Parsed& slot = SlotOf(finger_);
  if (slot.id != finger_ || !slot.page) return 0;
  auto p = pages_->ViewPage(finger_);
  // An error is left to the descent from the root, which meets it again or reports it.
  if (!p.ok() || *p != slot.page) return 0;
  const NodeView& v = *slot.v;
  pos = v.ChildIndexNear(key, finger_pos_);
  return pos == 0 || pos >= v.cells.size() ? 0 : v.Kid(pos);
}

Result<bool> Tree::Find(std::span<const uint8_t> key, const ValueFn& fn) {
  storage::PageRef page;  // holds the value's bytes while fn runs
  Slot at;
  if (auto st = Reach(key, page, at); !st.ok()) return st.error();
  if (!at.present) return false;
  Status st;
  if (at.cell.ovf == 0) {
    st = fn(at.cell.value);
  } else {
    auto val = Load(at.cell);
    if (!val.ok()) return val.error();
    st = fn(*val);
  }
  if (!st.ok()) return st.error();
  return true;
}

Result<std::optional<std::span<const uint8_t>>> Tree::Lookup(std::span<const uint8_t> key) {
  Slot at;
  if (auto st = Reach(key, held_, at); !st.ok()) return st.error();
  if (!at.present) return std::optional<std::span<const uint8_t>>();
  if (at.cell.ovf == 0) return std::optional<std::span<const uint8_t>>(at.cell.value);
  auto val = Load(at.cell);
  if (!val.ok()) return val.error();
  held_value_ = std::move(*val);
  return std::optional<std::span<const uint8_t>>(held_value_);
}

Result<Tree::LeafParsed*> Tree::KeptLeaf(PageID id, const storage::PageRef& page) {
  if (!keep_leaves_ || storage::TypeOf(*page) != storage::PageType::kLeaf) return nullptr;
  if (leaves_.empty()) leaves_.resize(kLeafSlots);
  LeafParsed& slot = leaves_[id % kLeafSlots];
  if (slot.page != page) {
    if (slot.seen != page.get()) {
      slot.seen = page.get();
      return nullptr;
    }
    slot.page = nullptr;
    if (!slot.v || slot.v.use_count() > 1) slot.v = std::make_shared<NodeView>();
    if (auto st = ParseNodeInto(*page, id, *slot.v); !st.ok()) return st.error();
    slot.v->KeepWords();
    slot.page = page;
  }
  return &slot;
}

Result<bool> Tree::LeafSlot(PageID id, const storage::PageRef& page,
                            std::span<const uint8_t> key, Slot& at) {
  auto slot = KeptLeaf(id, page);
  if (!slot.ok()) return slot.error();
  if (!*slot) return false;
  // What Locate gives, from the parse.
  const NodeView& v = *(*slot)->v;
  const size_t n = v.cells.size();
  at.leaf = true;
  at.link = v.link;
  at.count = n;
  at.kid = v.link;
  at.pos = v.LeafPos(key);
  at.used = uint32_t(n == 0 ? kNodeHead : v.cells[n - 1].end);
  at.start = uint32_t(at.pos == 0 ? kNodeHead : v.cells[at.pos - 1].end);
  at.present = at.pos < n && Compare(v.cells[at.pos].key, key) == 0;
  at.end = at.present ? v.cells[at.pos].end : at.start;
  if (at.pos < n) at.cell = v.cells[at.pos];
  return true;
}

Result<bool> Tree::FindFirst(std::span<const uint8_t> key, const EntryFn& fn) {
  PageID id = root_;
  Slot at;
  for (int read = 0; read <= kMaxDepth; ++read) {
    auto p = pages_->ViewPage(id);
    if (!p.ok()) return p.error();
    const storage::PageRef page = std::move(*p);
    // Branches and kept leaves as Reach reads them: a branch passed twice is parsed and then
    // searched by halves, as is a leaf read twice by a tree that keeps its leaves.
    Parsed& slot = SlotOf(id);
    if (slot.page != page && slot.seen == page && storage::TypeOf(*page) == PageType::kBranch) {
      if (auto st = ParseInto(slot, id, page); !st.ok()) return st.error();
    }
    if (slot.page == page) {
      id = slot.v->Kid(slot.v->ChildIndex(key));
      continue;
    }
    auto kept = keep_leaves_ ? LeafSlot(id, page, key, at) : Result<bool>(false);
    if (!kept.ok()) return kept.error();
    if (!*kept) {
      if (auto st = Locate(*page, id, key, at); !st.ok()) return st.error();
    }
    if (!at.leaf) {
      slot.seen = page;
      id = at.kid;
      continue;
    }
    if (at.pos == at.count) return false;
    Status st;
    if (at.cell.ovf == 0) {
      st = fn(at.cell.key, at.cell.value);
    } else {
      auto val = Load(at.cell);
      if (!val.ok()) return val.error();
      st = fn(at.cell.key, *val);
    }
    if (!st.ok()) return st.error();
    return true;
  }
  return TooDeep();
}

Result<Cell> Tree::MakeCell(std::span<const uint8_t> value) {
  Cell c;
  if (value.size() > MaxInline()) {
    auto first = storage::WriteBlob(*pages_, value);
    if (!first.ok()) return first.error();
    c.ovf = *first;
    c.ovf_len = uint32_t(value.size());
  } else {
    c.inline_value.assign(value.begin(), value.end());
  }
  return c;
}

Status Tree::Write(PageID id, const Node& n) {
  const size_t payload = pages_->PageSize() - 16;
  if (n.Size() > payload) {
    return Errorf("btree: node of %d bytes does not fit page %d", n.Size(), id);
  }
  return pages_->StorePage(id, n.Encode(pages_->PageSize()));
}

namespace {

// Where to cut a node of `cells` cells, the sizes of cells [0, i) in prefix[i], so that both
// halves fit `payload`: the first cell at which half the size is reached, else the nearest cut
// that fits; a branch's cell at the cut moves up. `fit` tells whether any cut fits (when none
// does, the wanted cut is returned).
size_t Cut(const std::vector<size_t>& prefix, bool leaf, size_t payload, std::optional<size_t> want,
           bool* fit) {
  const size_t cells = prefix.size() - 1;
  auto fits = [&](size_t s) {
    const size_t left = 10 + prefix[s];
    const size_t right = 10 + prefix[cells] - prefix[leaf ? s : s + 1];
    return s >= 1 && s < cells && left <= payload && right <= payload;
  };
  size_t s = cells - 1;
  if (want) {
    s = *want;
  } else {
    const size_t half = (10 + prefix[cells]) / 2;
    for (size_t i = 0; i + 1 < cells; ++i) {
      if (10 + prefix[i + 1] >= half) {
        s = i;
        break;
      }
    }
  }
  if (s < 1) s = 1;
  *fit = true;
  if (fits(s)) return s;
  for (size_t d = 1; d < cells; ++d) {
    if (s >= d && fits(s - d)) return s - d;
    if (s + d < cells && fits(s + d)) return s + d;
  }
  *fit = false;
  return s;
}

std::vector<size_t> Prefix(const Node& n) {
  std::vector<size_t> prefix(n.keys.size() + 1, 0);
  for (size_t i = 0; i < n.keys.size(); ++i) prefix[i + 1] = prefix[i] + n.CellSize(i);
  return prefix;
}

}  // namespace

// Writes the node, splitting it when it does not fit. The split point is the first cell at
// which half the node's size is reached, or, for a cell added at the end, the point that leaves
// the last cell alone on the right (at the start, the first alone on the left): keys that
// arrive in ascending (descending) order then fill their pages instead of leaving every page
// half empty. When a half would still not fit there (large cells next to each other), the
// nearest point at which both halves fit is taken instead.
Result<std::optional<Tree::Split>> Tree::Store(PageID id, Node& n, Edge edge) {
  const size_t payload = pages_->PageSize() - 16;
  const size_t total = n.Size();
  if (total <= payload) {
    if (auto st = Write(id, n); !st.ok()) return st.error();
    return std::optional<Split>();
  }
  const size_t cells = n.keys.size();
  std::optional<size_t> want;
  if (edge != Edge::kNone && cells >= (n.leaf ? 2u : 3u)) {
    want = edge == Edge::kStart ? 1 : n.leaf ? cells - 1 : cells - 2;
  }
  bool fit = false;
  // Without a cut that fits, the halves' own writes report the size.
  const size_t s = Cut(Prefix(n), n.leaf, payload, want, &fit);
  Node right;
  right.leaf = n.leaf;
  Bytes sep = n.keys[s];
  if (n.leaf) {
    right.keys.assign(std::make_move_iterator(n.keys.begin() + s),
                      std::make_move_iterator(n.keys.end()));
    right.vals.assign(std::make_move_iterator(n.vals.begin() + s),
                      std::make_move_iterator(n.vals.end()));
    right.next = n.next;
    n.keys.resize(s);
    n.vals.resize(s);
  } else {
    right.keys.assign(std::make_move_iterator(n.keys.begin() + s + 1),
                      std::make_move_iterator(n.keys.end()));
    right.kids.assign(n.kids.begin() + s + 1, n.kids.end());
    n.keys.resize(s);
    n.kids.resize(s + 1);
  }
  auto page = pages_->Allocate(n.leaf ? PageType::kLeaf : PageType::kBranch);
  if (!page.ok()) return page.error();
  if (n.leaf) n.next = *page;
  if (auto st = Write(*page, right); !st.ok()) return st.error();
  if (auto st = Write(id, n); !st.ok()) return st.error();
  return std::optional<Split>(Split{std::move(sep), *page});
}

bool Tree::SlotFromParsed(PageID id, const storage::PageRef& page, std::span<const uint8_t> key,
                          Slot& at) const {
  if (parsed_.empty()) return false;
  const Parsed& slot = parsed_[id % kParsedSlots];
  if (slot.page != page || slot.v->leaf) return false;
  const NodeView& v = *slot.v;
  at.leaf = false;
  at.link = v.link;
  at.count = v.cells.size();
  at.pos = v.ChildIndex(key);
  at.kid = v.Kid(at.pos);
  at.present = false;
  at.used = v.cells.empty() ? uint32_t(kNodeHead) : v.cells.back().end;
  at.start = at.end = at.pos == 0 ? uint32_t(kNodeHead) : v.cells[at.pos - 1].end;
  return true;
}

bool Tree::SlotFromFound(PageID id, const storage::PageRef& page, std::span<const uint8_t> key,
                         Slot& at) const {
  if (found_.page != page || found_.id != id || Compare(found_.key, key) != 0) return false;
  at = found_.at;
  return true;
}

// A change of one cell is written by splicing the cell into a copy of the page; only a node
// that no longer fits is decoded into a Node. A leaf below a branch hands it up, for the branch
// to share its cells with a sibling or split it; the root splits at once.
Result<Tree::Change> Tree::PutAt(PageID id, std::span<const uint8_t> key,
                                 std::span<const uint8_t> value, bool replace, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  auto page = pages_->ViewPage(id);
  if (!page.ok()) return page.error();
  std::span<const uint8_t> bytes(**page);
  Slot at;
  if (!SlotFromParsed(id, *page, key, at) && !SlotFromFound(id, *page, key, at)) {
    if (auto st = Locate(bytes, id, key, at); !st.ok()) return st.error();
  }
  if (at.leaf) {
    if (at.present && !replace) return ErrKeyExists;
    CellValue cell;
    if (value.size() > MaxInline()) {
      auto first = storage::WriteBlob(*pages_, value);
      if (!first.ok()) return first.error();
      cell.ovf = *first;
      cell.ovf_len = uint32_t(value.size());
    } else {
      cell.inline_value = value;
    }
    if (at.present && at.cell.ovf != 0) {
      if (auto st = storage::FreeBlob(*pages_, at.cell.ovf); !st.ok()) return st.error();
    }
    const size_t count = at.present ? at.count : at.count + 1;
    if (auto done = InPlace(id, *page, at, count, key, &cell); !done.ok() || *done) {
      if (!done.ok()) return done.error();
      return Change();
    }
    bytes = std::span<const uint8_t>(**page);
    if (Bytes out = SpliceLeaf(bytes, at, count, key, &cell); !out.empty()) {
      if (auto st = pages_->StorePage(id, std::move(out)); !st.ok()) return st.error();
      return Change();
    }
    auto view = ParseNode(bytes, id);
    if (!view.ok()) return view.error();
    Change over;
    over.over = CellsWith(bytes, *view, at, LeafCell(key, cell));
    over.next = view->link;
    if (!at.present) over.edge = EdgeOf(at.pos, at.count);
    if (depth > 0) return over;
    auto split = SplitLeaf(id, *over.over, over.next, over.edge);
    if (!split.ok()) return split.error();
    return Up(std::move(*split));
  }
  auto below = PutAt(at.kid, key, value, replace, depth + 1);
  if (!below.ok()) return below.error();
  std::optional<Split> split = std::move(below->split);
  if (below->over) {
    auto shared = Share(id, bytes, at, *below);
    if (!shared.ok()) return shared.error();
    if (shared->done) return Up(std::move(shared->split));
    auto s = SplitLeaf(at.kid, *below->over, below->next, below->edge);
    if (!s.ok()) return s.error();
    split = std::move(*s);
  }
  if (!split) return Change();
  auto done = TakeSplit(id, bytes, at, std::move(*split));
  if (!done.ok()) return done.error();
  return Up(std::move(*done));
}

// A leaf that no longer fits gives cells to a sibling under the same branch when the sibling
// has room, so that pages that no key reaches any more (the left halves of earlier splits) fill
// up instead of staying half empty; the two are cut where their bytes halve, and the separator
// between them becomes the right one's first key. A cell added at the end (keys arriving in
// ascending order) splits instead, leaving its full page behind.
Result<Tree::Shared> Tree::Share(PageID id, std::span<const uint8_t> bytes, const Slot& at,
                                 Change& over) {
  if (over.edge == Edge::kEnd) return Shared();
  const size_t payload = pages_->PageSize() - 16;
  auto branch = ParseNode(bytes, id);
  if (!branch.ok()) return branch.error();
  for (const bool left_side : {true, false}) {
    if (left_side ? at.pos == 0 : at.pos >= branch->cells.size()) continue;
    const PageID sib_id = branch->Kid(left_side ? at.pos - 1 : at.pos + 1);
    auto page = pages_->ViewPage(sib_id);
    if (!page.ok()) return page.error();
    auto sib_view = ParseNode(**page, sib_id);
    if (!sib_view.ok()) return sib_view.error();
    if (!sib_view->leaf) continue;
    const size_t sib_used = sib_view->cells.empty() ? kNodeHead : sib_view->cells.back().end;
    if (sib_used - 16 + payload / 16 > payload) continue;
    const LeafCells sib = CellsOf(**page, *sib_view);
    const LeafCells& first = left_side ? sib : *over.over;
    const LeafCells& second = left_side ? *over.over : sib;
    LeafCells all;
    all.bytes.reserve(first.bytes.size() + second.bytes.size());
    all.Append(first, 0, first.Count());
    all.Append(second, 0, second.Count());
    std::vector<size_t> prefix(all.Count() + 1, 0);
    for (size_t i = 0; i < all.Count(); ++i) prefix[i + 1] = all.ends[i];
    bool fit = false;
    const size_t cut = Cut(prefix, true, payload, std::nullopt, &fit);
    if (!fit) continue;
    const PageID left_id = left_side ? sib_id : at.kid;
    const PageID right_id = left_side ? at.kid : sib_id;
    const PageID right_next = left_side ? over.next : sib_view->link;
    const size_t ps = pages_->PageSize();
    if (auto st = pages_->StorePage(left_id, LeafPage(ps, all, 0, cut, right_id)); !st.ok()) {
      return st.error();
    }
    if (auto st = pages_->StorePage(right_id, LeafPage(ps, all, cut, all.Count(), right_next));
        !st.ok()) {
      return st.error();
    }
    const auto sep = cut > 0 ? Separator(all.Key(cut - 1), all.Key(cut)) : all.Key(cut);
    const size_t slot = left_side ? at.pos - 1 : at.pos;
    if (Bytes out = ReplaceBranchKey(bytes, *branch, slot, sep); !out.empty()) {
      if (auto st = pages_->StorePage(id, std::move(out)); !st.ok()) return st.error();
      return Shared{true, std::nullopt};
    }
    Node b = Node::From(*branch);
    b.keys[slot].assign(sep.begin(), sep.end());
    auto split = Store(id, b);
    if (!split.ok()) return split.error();
    return Shared{true, std::move(*split)};
  }
  return Shared();
}

// Splits a leaf that no longer fits its page (held as cells) in two: the left half stays at
// `id`, the right one goes to a new page.
Result<std::optional<Tree::Split>> Tree::SplitLeaf(PageID id, const LeafCells& c, PageID next,
                                                   Edge edge) {
  const size_t payload = pages_->PageSize() - 16;
  const size_t n = c.Count();
  std::vector<size_t> prefix(n + 1, 0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = c.ends[i];
  std::optional<size_t> want;
  if (edge != Edge::kNone && n >= 2) want = edge == Edge::kStart ? 1 : n - 1;
  bool fit = false;
  const size_t s = Cut(prefix, true, payload, want, &fit);
  auto page = pages_->Allocate(PageType::kLeaf);
  if (!page.ok()) return page.error();
  // Without a cut that fits, the half that does not is reported as its write would be.
  if (const size_t right = 10 + prefix[n] - prefix[s]; right > payload) {
    return Errorf("btree: node of %d bytes does not fit page %d", right, *page);
  }
  if (const size_t left = 10 + prefix[s]; left > payload) {
    return Errorf("btree: node of %d bytes does not fit page %d", left, id);
  }
  const size_t ps = pages_->PageSize();
  if (auto st = pages_->StorePage(*page, LeafPage(ps, c, s, n, next)); !st.ok()) return st.error();
  if (auto st = pages_->StorePage(id, LeafPage(ps, c, 0, s, *page)); !st.ok()) return st.error();
  const auto sep = s > 0 ? Separator(c.Key(s - 1), c.Key(s)) : c.Key(s);
  return std::optional<Split>(Split{Bytes(sep.begin(), sep.end()), *page});
}

Result<std::optional<Tree::Split>> Tree::TakeSplit(PageID id, std::span<const uint8_t> bytes,
                                                   const Slot& at, Split split) {
  if (Bytes out = SpliceBranch(bytes, at, split.sep, split.right); !out.empty()) {
    if (auto st = pages_->StorePage(id, std::move(out)); !st.ok()) return st.error();
    return std::optional<Split>();
  }
  auto view = ParseNode(bytes, id);
  if (!view.ok()) return view.error();
  Node n = Node::From(*view);
  n.keys.insert(n.keys.begin() + at.pos, std::move(split.sep));
  n.kids.insert(n.kids.begin() + at.pos + 1, split.right);
  return Store(id, n, EdgeOf(at.pos, at.count));
}

// A leaf change made in the page itself, when the store lends it and the node still fits: no
// copy of the page per changed cell. `page` is let go first, so that the writer's own copy is
// seen by nothing else; the leaf slot found by the last lookup lets go of it too.
Result<bool> Tree::InPlace(PageID id, storage::PageRef& page, const Slot& at, size_t count,
                           std::span<const uint8_t> key, const CellValue* value) {
  const size_t len =
      value ? UvarintLen(key.size()) + key.size() + 1 +
                  (value->ovf ? 12
                              : UvarintLen(value->inline_value.size()) + value->inline_value.size())
            : 0;
  if (at.used - (at.end - at.start) + len > page->size()) return false;
  if (found_.page == page) found_.page.reset();
  page.reset();
  auto mutable_page = pages_->MutablePage(id);
  if (!mutable_page.ok()) return mutable_page.error();
  if (*mutable_page != nullptr) return SpliceLeafInPlace(**mutable_page, at, count, key, value);
  // Not lent: the caller writes a changed copy of the page, read again.
  auto again = pages_->ViewPage(id);
  if (!again.ok()) return again.error();
  page = std::move(*again);
  return false;
}

Status Tree::PutRoot(std::span<const uint8_t> key, std::span<const uint8_t> value, bool replace) {
  if (key.empty()) return Errorf("btree: empty key");
  if (key.size() > MaxKey())
    return Errorf("%w: %d bytes, limit %d", ErrKeyTooLarge, key.size(), MaxKey());
  auto change = PutAt(root_, key, value, replace, 0);
  if (!change.ok()) return change.error();
  std::optional<Split>& split = change->split;
  if (!split) return {};
  // The root keeps its page: its left half moves to a new page under a new root branch.
  storage::PageRef buf;
  NodeView left;
  if (auto st = Read(root_, buf, left); !st.ok()) return st;
  auto page = pages_->Allocate(left.leaf ? PageType::kLeaf : PageType::kBranch);
  if (!page.ok()) return page.error();
  if (auto st = pages_->WritePage(*page, *buf); !st.ok()) return st;
  Node root;
  root.leaf = false;
  root.kids = {*page, split->right};
  root.keys.push_back(std::move(split->sep));
  return Write(root_, root);
}

Status Tree::Insert(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  return PutRoot(key, value, false);
}

Status Tree::Put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  return PutRoot(key, value, true);
}

Result<bool> Tree::Delete(std::span<const uint8_t> key) {
  auto gone = DeleteAt(root_, key, 0);
  if (!gone.ok()) return gone.error();
  if (gone->under) {
    if (auto st = Collapse(); !st.ok()) return st.error();
  }
  return gone->found;
}

Result<Tree::Removed> Tree::DeleteAt(PageID id, std::span<const uint8_t> key, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  const size_t payload = pages_->PageSize() - 16;
  auto page = pages_->ViewPage(id);
  if (!page.ok()) return page.error();
  std::span<const uint8_t> bytes(**page);
  Slot at;
  // A branch passed twice is parsed, as lookups parse it, and searched by halves from then on:
  // a delete of many rows passes the same few branches for each (a branch a merge rewrote is
  // a new buffer, parsed anew).
  Parsed& slot = SlotOf(id);
  if (slot.page != *page && slot.seen == *page && storage::TypeOf(bytes) == PageType::kBranch) {
    if (auto st = ParseInto(slot, id, *page); !st.ok()) return st.error();
  }
  std::optional<size_t> pos;  // in a branch, the child the key is under
  if (slot.page == *page && !slot.v->leaf) {
    pos = slot.v->ChildIndex(key);
    at.kid = slot.v->Kid(*pos);
  } else {
    if (auto st = Locate(bytes, id, key, at); !st.ok()) return st.error();
    if (!at.leaf) {
      slot.seen = *page;
      pos = at.pos;
    }
  }
  if (pos) {
    auto below = DeleteAt(at.kid, key, depth + 1);
    if (!below.ok() || !below->under) return below;
    page->reset();  // the merge reads the branch again
    auto under = MergeKid(id, *pos);
    if (!under.ok()) return under.error();
    return Removed{true, *under};
  }
  if (!at.present) return Removed{};
  if (at.cell.ovf != 0) {
    if (auto st = storage::FreeBlob(*pages_, at.cell.ovf); !st.ok()) return st.error();
  }
  // A merge is tried when the leaf falls under a third and when it is left empty, not at each
  // delete in between: a sibling too full then is tried again when it falls under a third too.
  const size_t before = at.used - 16, after = before - (at.end - at.start);
  const bool under =
      depth > 0 && (at.count == 1 || (Under(after, payload) && !Under(before, payload)));
  auto done = InPlace(id, *page, at, at.count - 1, key, nullptr);
  if (!done.ok()) return done.error();
  if (!*done) {
    bytes = std::span<const uint8_t>(**page);
    if (auto st = pages_->StorePage(id, SpliceLeaf(bytes, at, at.count - 1, key, nullptr));
        !st.ok()) {
      return st.error();
    }
  }
  return Removed{true, under};
}

// Two neighbours under one branch become one page, the left one's; a branch pair takes the
// separator between them down. The pair must fit in five sixths of a page, so that the next
// inserts do not split it again at once; a node left empty goes whenever the pair fits. The
// right sibling is tried first: deletes in key order (a range delete) then move the next
// leaf's cells into the page they emptied, which they wrote anyway, and free that leaf,
// rather than rewrite the full leaf before it for its link.
Result<bool> Tree::MergeKid(PageID id, size_t pos) {
  const size_t payload = pages_->PageSize() - 16;
  auto viewed = pages_->ViewPage(id);
  if (!viewed.ok()) return viewed.error();
  storage::PageRef page = std::move(*viewed);
  if (storage::TypeOf(*page) != PageType::kBranch) return false;
  // The branch's parse is usually kept from the descent's lookups.
  auto parsed = Branch(id, page);
  if (!parsed.ok()) return parsed.error();
  const NodeView& v = **parsed;
  if (pos > v.cells.size()) return false;
  NodeView kid_view;
  storage::PageRef kid_page;
  if (auto st = Read(v.Kid(pos), kid_page, kid_view); !st.ok()) return st.error();
  const bool empty = kid_view.cells.empty();
  for (const bool left_side : {false, true}) {
    if (left_side ? pos == 0 : pos >= v.cells.size()) continue;
    const size_t li = left_side ? pos - 1 : pos;  // the pair is kids li and li + 1
    const PageID sib_id = v.Kid(left_side ? pos - 1 : pos + 1);
    storage::PageRef sib_page;
    NodeView sib_view;
    if (auto st = Read(sib_id, sib_page, sib_view); !st.ok()) return st.error();
    if (sib_view.leaf != kid_view.leaf) continue;
    const NodeView& lv = left_side ? sib_view : kid_view;
    const NodeView& rv = left_side ? kid_view : sib_view;
    auto used = [](const NodeView& n) {
      return size_t(n.cells.empty() ? kNodeHead : n.cells.back().end) - kNodeHead;
    };
    // A branch pair takes the separator down as a cell over the right one's leftmost child.
    const std::span<const uint8_t> sep = v.cells[li].key;
    const size_t size =
        10 + used(lv) + used(rv) + (lv.leaf ? 0 : UvarintLen(sep.size()) + sep.size() + 8);
    if (size > (empty ? payload : payload * 5 / 6)) continue;
    const PageID left_id = v.Kid(li), right_id = v.Kid(li + 1);
    Bytes merged_page;
    std::pair<PageID, PageID> merged_kids;  // a branch pair's children at the seam
    if (lv.leaf) {
      // Leaves are joined as runs of cell bytes, as Share moves them.
      LeafCells all = CellsOf(left_side ? *sib_page : *kid_page, lv);
      all.Append(CellsOf(left_side ? *kid_page : *sib_page, rv), 0, rv.cells.size());
      merged_page = LeafPage(pages_->PageSize(), all, 0, all.Count(), rv.link);
    } else {
      Node merged = Node::From(lv);
      Node right = Node::From(rv);
      merged.keys.emplace_back(sep.begin(), sep.end());
      for (auto& k : right.keys) merged.keys.push_back(std::move(k));
      for (PageID k : right.kids) merged.kids.push_back(k);
      merged_kids = {merged.kids[lv.cells.size()], merged.kids[lv.cells.size() + 1]};
      merged_page = merged.Encode(pages_->PageSize());
    }
    // The branch loses the separator and the right one's child, its cell li.
    Bytes up = DropCell(*page, v, li);
    const size_t cell = v.cells[li].end - (li == 0 ? kNodeHead : v.cells[li - 1].end);
    const size_t up_size = v.cells.back().end - 16 - cell;
    sib_page.reset();
    kid_page.reset();
    page.reset();
    if (auto st = pages_->StorePage(left_id, std::move(merged_page)); !st.ok()) return st.error();
    if (auto st = pages_->Free(right_id); !st.ok()) return st.error();
    if (auto st = pages_->StorePage(id, std::move(up)); !st.ok()) return st.error();
    if (!lv.leaf) {
      // A branch of one child could not merge that child when it was left empty; beside the
      // other branch's children now, an empty leaf at the seam merges.
      const size_t seam = lv.cells.size();
      for (size_t at : {seam + 1, seam}) {
        storage::PageRef leaf_page;
        NodeView leaf;
        if (auto st = Read(at == seam ? merged_kids.first : merged_kids.second, leaf_page, leaf);
            !st.ok()) {
          return st.error();
        }
        if (!leaf.leaf || !leaf.cells.empty()) continue;
        leaf_page.reset();
        if (auto st = MergeKid(left_id, at); !st.ok()) return st.error();
        break;
      }
    }
    return Under(up_size, payload);
  }
  return false;
}

Status Tree::Collapse() {
  for (int read = 0; read <= kMaxDepth; ++read) {
    storage::PageRef page;
    NodeView v;
    if (auto st = Read(root_, page, v); !st.ok()) return st;
    if (v.leaf || !v.cells.empty()) return {};
    // The only child: a branch, or the only leaf (so no leaf links to it).
    const PageID kid = v.link;
    storage::PageRef child;
    NodeView cv;
    if (auto st = Read(kid, child, cv); !st.ok()) return st;
    if (auto st = pages_->WritePage(root_, *child); !st.ok()) return st;
    child.reset();
    if (auto st = pages_->Free(kid); !st.ok()) return st;
  }
  return TooDeep();
}

Status Tree::Scan(std::optional<std::span<const uint8_t>> from, const Visitor& fn) {
  Spare s(spare_);
  NodeView* v = &s.v;  // every leaf is parsed here
  storage::PageRef page;
  PageID id = root_;
  for (int read = 0;; ++read) {
    auto node = Descend(id, page, s.v);
    if (!node.ok()) return node.error();
    if ((*node)->leaf) break;
    if (read >= kMaxDepth) return TooDeep();
    id = from ? (*node)->Kid((*node)->ChildIndex(*from)) : (*node)->link;
  }
  size_t pos = from ? v->LeafPos(*from) : 0;
  const uint64_t limit = pages_->PageCount();
  for (uint64_t hops = 0;;) {
    for (; pos < v->cells.size(); ++pos) {
      const NodeView::Ref& cell = v->cells[pos];
      Result<bool> go = false;
      if (cell.ovf == 0) {
        go = fn(cell.key, cell.value);
      } else {
        auto val = Load(cell);
        if (!val.ok()) return val.error();
        go = fn(cell.key, *val);
      }
      if (!go.ok()) return go.error();
      if (!*go) return {};
    }
    if (v->link == 0) return {};
    if (++hops > limit) return Errorf("%w: leaf chain loops", ErrCorrupt);
    id = v->link;
    if (auto st = Read(id, page, *v); !st.ok()) return st;
    if (!v->leaf) return Errorf("%w: btree page %d is malformed", ErrCorrupt, id);
    pos = 0;
  }
}

Status Tree::ScanPrefix(std::span<const uint8_t> prefix, const Visitor& fn) {
  return Scan(prefix,
              [&](std::span<const uint8_t> k, std::span<const uint8_t> val) -> Result<bool> {
                if (k.size() < prefix.size() || Compare(k.first(prefix.size()), prefix) != 0)
                  return false;
                return fn(k, val);
              });
}

Status Tree::FreeAt(PageID id, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  storage::PageRef page;
  NodeView view;
  if (auto st = Read(id, page, view); !st.ok()) return st;
  const NodeView* v = &view;
  for (size_t i = 0; i < v->cells.size() + (v->leaf ? 0 : 1); ++i) {
    if (v->leaf) {
      if (v->cells[i].ovf == 0) continue;
      if (auto st = storage::FreeBlob(*pages_, v->cells[i].ovf); !st.ok()) return st;
    } else if (auto st = FreeAt(v->Kid(i), depth + 1); !st.ok()) {
      return st;
    }
  }
  return pages_->Free(id);
}

Status Tree::Free() { return FreeAt(root_, 0); }

Status Tree::MeasureAt(PageID id, int depth, Fill& f) {
  if (depth > kMaxDepth) return TooDeep();
  storage::PageRef page;
  NodeView v;
  if (auto st = Read(id, page, v); !st.ok()) return st;
  f.depth = std::max(f.depth, depth + 1);
  const uint64_t bytes = (v.cells.empty() ? kNodeHead : v.cells.back().end) - 16;
  if (v.leaf) {
    ++f.leaves;
    f.leaf_bytes += bytes;
    f.cells += v.cells.size();
    const uint64_t per = pages_->PageSize() - 28;
    for (const auto& c : v.cells) {
      if (c.ovf != 0) f.overflow += std::max<uint64_t>(1, (c.ovf_len + per - 1) / per);
    }
    return {};
  }
  ++f.branches;
  f.branch_bytes += bytes;
  for (size_t i = 0; i <= v.cells.size(); ++i) {
    if (auto st = MeasureAt(v.Kid(i), depth + 1, f); !st.ok()) return st;
  }
  return {};
}

Result<Fill> Tree::Measure() {
  Fill f;
  if (auto st = MeasureAt(root_, 0, f); !st.ok()) return st.error();
  return f;
}

Status Cursor::Down(size_t depth, PageID id, Edge edge, std::span<const uint8_t> key) {
  for (;; ++depth) {
    if (depth > size_t(Tree::kMaxDepth)) return Tree::TooDeep();
    if (path_.size() <= depth) path_.resize(depth + 1);
    Level& l = path_[depth];
    l.id = id;
    auto page = tree_->pages_->ViewPage(id);
    if (!page.ok()) return page.error();
    l.page = std::move(*page);
    l.kept.reset();
    if (storage::TypeOf(*l.page) == PageType::kBranch) {
      // Branches come from the tree's parses, kept across lookups and statements.
      auto b = tree_->Branch(id, l.page);
      if (!b.ok()) return b.error();
      l.kept = std::move(*b);
    } else if (auto kept = tree_->KeptLeaf(id, l.page); !kept.ok()) {
      return kept.error();
    } else if (*kept) {
      // So do the leaves of a tree that keeps them: an index read that starts at the same
      // value's entries again parses none.
      l.kept = (*kept)->v;
    } else if (auto st = ParseNodeInto(*l.page, id, l.leaf); !st.ok()) {
      return st;
    }
    const size_t n = l.V().cells.size();
    if (l.V().leaf) {
      depth_ = depth + 1;
      l.i = edge == Edge::kFirst ? 0 : edge == Edge::kLast ? n : l.V().LeafPos(key);
      return {};
    }
    l.i = edge == Edge::kFirst ? 0 : edge == Edge::kLast ? n : l.V().ChildIndex(key);
    id = l.V().Kid(l.i);
  }
}

// Climbs to the nearest branch that has a child beyond the one taken, then goes down its edge;
// empty leaves (left by deletes) are passed over. Keys must keep their order across leaves.
Status Cursor::Step(bool forward) {
  const Level& from = path_[depth_ - 1];
  if (!from.V().cells.empty()) {
    const auto k = forward ? from.V().cells.back().key : from.V().cells.front().key;
    edge_key_.assign(k.begin(), k.end());
  }
  for (;;) {
    size_t d = depth_ - 1;
    bool found = false;
    while (d > 0 && !found) {
      Level& b = path_[--d];
      if (forward && b.i < b.V().cells.size()) {
        ++b.i;
        found = true;
      } else if (!forward && b.i > 0) {
        --b.i;
        found = true;
      }
    }
    if (!found) {
      valid_ = false;
      return {};
    }
    const Level& b = path_[d];
    if (auto st = Down(d + 1, b.V().Kid(b.i), forward ? Edge::kFirst : Edge::kLast, {}); !st.ok()) {
      return st;
    }
    Level& leaf = path_[depth_ - 1];
    if (leaf.V().cells.empty()) continue;
    leaf.i = forward ? 0 : leaf.V().cells.size() - 1;
    const int c = Compare(leaf.V().cells[leaf.i].key, edge_key_);
    if (!edge_key_.empty() && (forward ? c <= 0 : c >= 0)) {
      valid_ = false;
      return Errorf("%w: btree page %d is malformed", ErrCorrupt, leaf.id);
    }
    valid_ = true;
    return {};
  }
}

Status Cursor::First() {
  edge_key_.clear();
  if (auto st = Down(0, tree_->root_, Edge::kFirst, {}); !st.ok()) return st;
  valid_ = !path_[depth_ - 1].V().cells.empty();
  return valid_ ? Status() : Step(true);
}

Status Cursor::Last() {
  edge_key_.clear();
  if (auto st = Down(0, tree_->root_, Edge::kLast, {}); !st.ok()) return st;
  Level& leaf = path_[depth_ - 1];
  valid_ = !leaf.V().cells.empty();
  if (!valid_) return Step(false);
  leaf.i = leaf.V().cells.size() - 1;
  return {};
}

Status Cursor::SeekGE(std::span<const uint8_t> key) {
  edge_key_.clear();
  if (auto st = Down(0, tree_->root_, Edge::kKey, key); !st.ok()) return st;
  const Level& leaf = path_[depth_ - 1];
  valid_ = leaf.i < leaf.V().cells.size();
  return valid_ ? Status() : Step(true);
}

Status Cursor::SeekLE(std::span<const uint8_t> key) {
  edge_key_.clear();
  if (auto st = Down(0, tree_->root_, Edge::kKey, key); !st.ok()) return st;
  Level& leaf = path_[depth_ - 1];
  if (leaf.i < leaf.V().cells.size() && Compare(leaf.V().cells[leaf.i].key, key) == 0) {
    valid_ = true;
    return {};
  }
  if (leaf.i > 0) {
    --leaf.i;
    valid_ = true;
    return {};
  }
  return Step(false);
}

Status Cursor::SeekForward(std::span<const uint8_t> key) {
  if (valid_) {
    Level& leaf = path_[depth_ - 1];
    if (Compare(leaf.V().cells.back().key, key) >= 0) {
      size_t lo = leaf.i, hi = leaf.V().cells.size();
      while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (Compare(leaf.V().cells[mid].key, key) < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      leaf.i = lo;
      return {};
    }
  }
  return SeekGE(key);
}

Status Cursor::Next() {
  if (!valid_) return {};
  Level& leaf = path_[depth_ - 1];
  if (++leaf.i < leaf.V().cells.size()) return {};
  --leaf.i;
  return Step(true);
}

Status Cursor::Prev() {
  if (!valid_) return {};
  Level& leaf = path_[depth_ - 1];
  if (leaf.i > 0) {
    --leaf.i;
    return {};
  }
  return Step(false);
}

Result<std::span<const uint8_t>> Cursor::Value() {
  const NodeView::Ref& cell = Cell();
  if (cell.ovf == 0) return cell.value;
  auto v = tree_->Load(cell);
  if (!v.ok()) return v.error();
  value_ = std::move(*v);
  return std::span<const uint8_t>(value_);
}

}  // namespace kovra::btree
