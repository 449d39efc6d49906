#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "kovra/btree/node.h"
#include "kovra/storage/pages.h"

namespace kovra::btree {

inline const Error ErrKeyExists = storage::Sentinel("btree: key exists");
inline const Error ErrKeyTooLarge = storage::Sentinel("btree: key too large");

// A scan visitor: returns whether to go on, or an error that ends the scan.
using Visitor =
    std::function<Result<bool>(std::span<const uint8_t> key, std::span<const uint8_t> value)>;
// Takes a value found by Find; the bytes are valid only during the call.
using ValueFn = std::function<Status(std::span<const uint8_t> value)>;

class Cursor;

// How full a tree's pages are. A node's bytes are its size as a page holds it (10 plus its
// cells); a page's payload is the page size less 16.
struct Fill {
  uint64_t leaves = 0, branches = 0;
  uint64_t leaf_bytes = 0, branch_bytes = 0;
  uint64_t overflow = 0;  // pages of the values' blobs
  uint64_t cells = 0;     // leaf cells
  int depth = 0;          // levels, the leaves' included
};

// An ordered map of byte-string keys to byte-string values stored in pages; its root page
// never moves, and values longer than a quarter of a page's payload live in blobs.
class Tree {
 public:
  // Allocates the root, an empty leaf.
  static Result<PageID> Create(storage::Pages& pages);
  static Tree Open(storage::Pages& pages, PageID root) { return Tree(pages, root); }

  PageID Root() const { return root_; }
  size_t MaxKey() const { return (pages_->PageSize() - 16) / 8; }
  size_t MaxInline() const { return (pages_->PageSize() - 16) / 4; }

  // The value of `key`, or nullopt when absent.
  Result<std::optional<Bytes>> Get(std::span<const uint8_t> key);
  // Whether `key` is present; when it is, fn sees its value without a copy.
  Result<bool> Find(std::span<const uint8_t> key, const ValueFn& fn);
  // The value of `key` without a copy, or nullopt when absent; the bytes stay valid until the
  // tree's next call.
  Result<std::optional<std::span<const uint8_t>>> Lookup(std::span<const uint8_t> key);
  // The first key >= `key` in the leaf where `key` belongs: fn sees it and its value without a
  // copy. False when that leaf has none (the key may then be the first of a later leaf). One
  // descent that builds no list of the leaf's cells, as a cursor does.
  using EntryFn =
      std::function<Status(std::span<const uint8_t> key, std::span<const uint8_t> value)>;
  Result<bool> FindFirst(std::span<const uint8_t> key, const EntryFn& fn);
  // Adds a key that must be absent (ErrKeyExists).
  Status Insert(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Adds the key or replaces its value.
  Status Put(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Whether the key was there. A node that falls under a third full, or is left empty, is
  // merged with a sibling under the same branch when the two fit one page with room to spare
  // (an empty one whenever they fit), and the page it leaves is freed for the file's next
  // allocation; a root branch left with one child takes that child's place.
  Result<bool> Delete(std::span<const uint8_t> key);
  // Deletes every key of `keys` (ascending, no key twice; absent keys are passed over) as
  // Delete one after another would, but each leaf is read once for all its keys and written
  // once: the keys a leaf holds go in one pass over its cells. How many were there.
  Result<size_t> DeleteSorted(std::span<const std::span<const uint8_t>> keys);
  // One key and its value of a batch.
  struct Entry {
    std::span<const uint8_t> key;
    std::span<const uint8_t> value;
  };
  // Adds every entry (keys ascending, no key twice), as Insert (or Put, with `replace`) one by
  // one would, but each leaf is read and written once: the batch's cells are merged with the
  // leaf's and packed into full pages. Keys must be checked (size, presence) beforehand: an
  // error leaves the tree part changed.
  Status PutSorted(std::span<const Entry> entries, bool replace);
  // Every key >= `from` (every key without it), ascending.
  Status Scan(std::optional<std::span<const uint8_t>> from, const Visitor& fn);
  // Every key that begins with `prefix`, ascending.
  Status ScanPrefix(std::span<const uint8_t> prefix, const Visitor& fn);
  // Frees every page of the tree, the root included.
  Status Free();
  // Walks every node (blobs are counted from their lengths, not read).
  Result<Fill> Measure();
  // Lookups keep the parses of the leaves they read twice, so a hot leaf is searched by halves
  // instead of cell by cell. Only for a tree that is never written: a kept page is shared,
  // so it could no longer be changed in place.
  void KeepLeaves() { keep_leaves_ = true; }
  // Forgets every page and parse it holds, as a tree opened afresh at `root` over the same
  // pages would, but keeps its slot tables: a reader's trees start over at every commit, and a
  // fresh tree's tables are allocations of some kilobytes each.
  void Reopen(PageID root);
  // The parses it keeps (for tests).
  size_t Parses() const;

 private:
  friend class Cursor;
  struct Split {
    Bytes sep;
    PageID right = 0;
  };
  // Lends the tree's spare cell list to one operation, so that lookups allocate nothing; an
  // operation nested inside a visitor finds it lent out and works with a list of its own.
  struct Spare {
    explicit Spare(NodeView& home) : home(home), v(std::move(home)) {}
    ~Spare() { home = std::move(v); }
    Spare(const Spare&) = delete;
    Spare& operator=(const Spare&) = delete;
    NodeView& home;
    NodeView v;
  };

  Tree(storage::Pages& pages, PageID root) : pages_(&pages), root_(root) {}

  static constexpr int kMaxDepth = 64;  // a descent reads at most 65 nodes
  static Error TooDeep();

  // A branch parsed before, with the page buffer it was parsed from; `seen` is a buffer that
  // a lookup went through once without parsing it.
  struct Parsed {
    PageID id = 0;  // of `page`
    storage::PageRef page;
    std::shared_ptr<NodeView> v;  // shared with cursors that hold it
    storage::PageRef seen;
  };
  // Parses branch `page` into `slot`, in a fresh view when a cursor still holds the old one.
  Status ParseInto(Parsed& slot, PageID id, const storage::PageRef& page);
  // The parse of branch `page` at `id`, from its slot when the slot holds that very buffer.
  Result<std::shared_ptr<const NodeView>> Branch(PageID id, const storage::PageRef& page);

  // Borrows page `id` into `page` and parses it into `v`.
  Status Read(PageID id, storage::PageRef& page, NodeView& v);
  // The node at `id` for a descent: a branch whose page is still the buffer it was parsed from
  // comes from `parsed_`, anything else is parsed into `scratch`. The result is valid until the
  // next call; a leaf is always `scratch`.
  Result<const NodeView*> Descend(PageID id, storage::PageRef& page, NodeView& scratch);
  // The slot of `key` in branch `id` from the parse that a lookup kept of the same buffer;
  // false when there is none.
  bool SlotFromParsed(PageID id, const storage::PageRef& page, std::span<const uint8_t> key,
                      Slot& at) const;
  Result<Bytes> Load(const NodeView::Ref& cell);
  Result<Cell> MakeCell(std::span<const uint8_t> value);
  Status Write(PageID id, const Node& n);
  // Where a node's new cell went: at its end (keys in ascending order), at its start (keys in
  // descending order) or elsewhere.
  enum class Edge { kNone, kEnd, kStart };
  // Where a cell put in at `pos` of a node of `count` cells lands.
  static Edge EdgeOf(size_t pos, size_t count) {
    return pos == count ? Edge::kEnd : pos == 0 ? Edge::kStart : Edge::kNone;
  }
  // An edge asks for the split that leaves the new cell nearly alone on its side, so the other
  // page, which the keys that follow will not reach, stays full.
  Result<std::optional<Split>> Store(PageID id, Node& n, Edge edge = Edge::kNone);
  // What a change below a branch leaves for the branch: a split to take in, or a leaf that
  // no longer fits (with whether its new cell went at its end), to share or split.
  struct Change {
    std::optional<Split> split;
    std::optional<LeafCells> over;
    PageID next = 0;          // the over-full leaf's link
    Edge edge = Edge::kNone;  // where its new cell went
  };
  static Change Up(std::optional<Split> split) {
    Change c;
    c.split = std::move(split);
    return c;
  }
  struct Shared {
    bool done = false;
    std::optional<Split> split;  // of the branch, when its new separator did not fit
  };
  Result<Change> PutAt(PageID id, std::span<const uint8_t> key, std::span<const uint8_t> value,
                       bool replace, int depth);
  // Shares the over-full leaf below branch `id` (at slot `at`) with a sibling.
  Result<Shared> Share(PageID id, std::span<const uint8_t> bytes, const Slot& at, Change& over);
  Result<std::optional<Split>> SplitLeaf(PageID id, const LeafCells& c, PageID next, Edge edge);
  // The batch of PutSorted below page `id`: the new right pages with their separators.
  Result<std::vector<Split>> BatchAt(PageID id, std::span<const Entry> entries, bool replace,
                                     int depth);
  // Appends the cells of leaf `v` (parsed from `page`) merged with the batch's entries.
  Status MergeLeaf(std::span<const uint8_t> page, const NodeView& v,
                   std::span<const Entry> entries, bool replace, LeafCells& cells);
  // The entries [from, to) of a batch that go to kid `kid` of a branch.
  struct KidShare {
    size_t kid = 0, from = 0, to = 0;
  };
  // The leaves under branch `v` from the first share's kid to the last's (ascending; kids
  // between without a share take nothing), merged with the entries and packed together over
  // as many pages as their bytes need: the pages after the first, with their separators.
  Result<std::vector<Split>> PackLeaves(const NodeView& v, std::span<const KidShare> shares,
                                        std::span<const Entry> entries, bool replace);
  // Writes a branch's cells and kids at `id`, more pages when they do not fit one: full pages,
  // or with `even` pages about equally full.
  Result<std::vector<Split>> PackBranch(PageID id, Node& n, bool even = false);
  // Writes the cell ranges `runs` to the pages `ids` (one each, in order, chained, the last
  // linked to `last_next`) and returns a separator for each page after the first.
  Result<std::vector<Split>> StoreLeafRuns(const LeafCells& cells,
                                           std::span<const std::pair<size_t, size_t>> runs,
                                           std::span<const PageID> ids, PageID last_next);
  // Puts a child's split into branch `id`.
  Result<std::optional<Split>> TakeSplit(PageID id, std::span<const uint8_t> bytes, const Slot& at,
                                         Split split);
  Status PutRoot(std::span<const uint8_t> key, std::span<const uint8_t> value, bool replace);
  Result<bool> InPlace(PageID id, storage::PageRef& page, const Slot& at, size_t count,
                       std::span<const uint8_t> key, const CellValue* value);
  Status FreeAt(PageID id, int depth);
  // What a delete below a branch leaves for it: whether the key was there, and whether the
  // node it changed is now under a third full (for the branch to merge it with a sibling).
  struct Removed {
    bool found = false;
    bool under = false;
  };
  Result<Removed> DeleteAt(PageID id, std::span<const uint8_t> key, int depth);
  // DeleteSorted below page `id`: the keys up to `bound` (all without one) that the leaf of
  // the first key holds go; how many keys that took, and what a delete leaves for the branch.
  struct RunRemoved {
    size_t found = 0, taken = 0;
    bool under = false;
  };
  Result<RunRemoved> DeleteRunAt(PageID id, std::span<const std::span<const uint8_t>> keys,
                                 const std::span<const uint8_t>* bound, int depth);
  // A node under a third of the payload asks its branch for a merge.
  static bool Under(size_t node_size, size_t payload) { return node_size * 3 < payload; }
  // Merges kid `pos` of branch `id` with a sibling when they fit; whether the branch is then
  // itself under a third full.
  Result<bool> MergeKid(PageID id, size_t pos);
  // A root branch of one child takes the child's page image; the child's page is freed.
  Status Collapse();
  Status MeasureAt(PageID id, int depth, Fill& f);

  // Descends to the leaf where `key` belongs: its page and the key's slot in it. Starts from
  // the finger when it can.
  Status Reach(std::span<const uint8_t> key, storage::PageRef& page, Slot& at);
  // The child of the finger branch to descend to for `key` (its index in `pos`), or 0 when
  // the finger cannot tell.
  PageID FromFinger(std::span<const uint8_t> key, size_t& pos);

  // Reuses the leaf slot of the last lookup when `page` is the very buffer it was found in.
  bool SlotFromFound(PageID id, const storage::PageRef& page, std::span<const uint8_t> key,
                     Slot& at) const;

  storage::Pages* pages_;
  PageID root_;
  NodeView spare_;
  // The leaf slot the last lookup found, with the buffer it was found in: a write of the same
  // key right after (an update's lookup, then its write) starts from it instead of reading the
  // leaf's cells again.
  struct Found {
    storage::PageRef page;
    PageID id = 0;
    Bytes key;
    Slot at;
  };
  Found found_;
  // The branch above the leaf of the last lookup, whose parse is in parsed_: lookups in key
  // order (the rows of an index read) mostly fall under it, and start there instead of at the
  // root. It is used only while its page is still the very buffer that was parsed, and only
  // for a key strictly between two of its separators: such a key lies within the branch's
  // own range wherever the branch now sits, so the plain descent would arrive at it too (a
  // branch page is never freed while its tree lives, nor its range changed without rewriting
  // it).
  PageID finger_ = 0;
  size_t finger_pos_ = 0;  // the child taken there
  // Lookup's hold on its result: the leaf page, or the overflow value read from its blob.
  storage::PageRef held_;
  Bytes held_value_;
  // The upper levels are read by every lookup; a page buffer never changes (a write replaces
  // it), so the same buffer is not parsed twice. Slots by page number, made at the first use;
  // enough that the second level of a table of some hundred thousand rows fits without two of
  // its branches taking turns in one slot.
  static constexpr size_t kParsedSlots = 64;
  Parsed& SlotOf(PageID id) {
    if (parsed_.empty()) parsed_.resize(kParsedSlots);
    return parsed_[id % kParsedSlots];
  }
  std::vector<Parsed> parsed_;
  // KeepLeaves: leaf parses by page number, apart from the branches'. A leaf read once is only
  // noted by its buffer's address (holding no page): the parse is made from the page itself.
  struct LeafParsed {
    storage::PageRef page;
    std::shared_ptr<NodeView> v;  // shared with cursors that hold it
    const void* seen = nullptr;
  };
  static constexpr size_t kLeafSlots = 256;
  bool keep_leaves_ = false;
  std::vector<LeafParsed> leaves_;
  // The slot of `key` in leaf `page` from its kept parse (made on the leaf's second read).
  Result<bool> LeafSlot(PageID id, const storage::PageRef& page, std::span<const uint8_t> key,
                        Slot& at);
  // KeepLeaves: the slot holding the kept parse of leaf `page`, made now when the leaf is read
  // the second time; null when it is not kept (yet).
  Result<LeafParsed*> KeptLeaf(PageID id, const storage::PageRef& page);
};

// A position in a tree that moves both ways, for reads in key order or its reverse from any
// key on; the tree must not change while the cursor is used. Keys and values stay valid until
// the cursor moves.
class Cursor {
 public:
  explicit Cursor(Tree& tree) : tree_(&tree) {}

  Status First();
  Status Last();
  // The first key >= `key`; the last key <= `key`.
  Status SeekGE(std::span<const uint8_t> key);
  Status SeekLE(std::span<const uint8_t> key);
  // SeekGE for a key not below the cursor's: within the current leaf when the key is not past
  // its last key, else by a descent. For keys visited in ascending order.
  Status SeekForward(std::span<const uint8_t> key);
  Status Next();
  Status Prev();

  bool Valid() const { return valid_; }
  std::span<const uint8_t> Key() const { return Cell().key; }
  // The value at the cursor; an overflow value is read from its blob.
  Result<std::span<const uint8_t>> Value();

 private:
  enum class Edge { kFirst, kLast, kKey };
  struct Level {
    PageID id = 0;
    storage::PageRef page;
    // The tree's parse (a branch's, or a kept leaf's), held while the cursor is here.
    std::shared_ptr<const NodeView> kept;
    NodeView leaf;
    size_t i = 0;  // branch: the child taken; leaf: the cell
    const NodeView& V() const { return kept ? *kept : leaf; }
  };
  const NodeView::Ref& Cell() const { return path_[depth_ - 1].V().cells[path_[depth_ - 1].i]; }
  // Reads from `id` at level `depth` down to a leaf along `edge`.
  Status Down(size_t depth, PageID id, Edge edge, std::span<const uint8_t> key);
  // To the first cell of the next non-empty leaf (forward) or the last of the previous one.
  Status Step(bool forward);

  Tree* tree_;
  std::vector<Level> path_;
  size_t depth_ = 0;
  bool valid_ = false;
  Bytes value_;
  Bytes edge_key_;  // the last key left behind at a leaf change, to check that keys keep order
};

}  // namespace kovra::btree
