#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kovra/storage/page.h"

namespace kovra::btree {

using storage::Bytes;
using storage::Error;
using storage::PageID;
using storage::Result;
using storage::Status;

constexpr size_t kNodeHead = 26;  // page head, cell count, link

// One cell's value in a leaf: inline bytes, or the first page and length of an overflow blob.
struct Cell {
  Bytes inline_value;
  PageID ovf = 0;
  uint32_t ovf_len = 0;
};

// A node page parsed in place: spans into the page bytes, nothing copied.
struct NodeView {
  struct Ref {
    std::span<const uint8_t> key;
    std::span<const uint8_t> value;  // leaf, inline
    PageID ovf = 0;                  // leaf, overflow; branch: child
    uint32_t ovf_len = 0;
    uint32_t end = 0;  // offset just after the cell in its page
  };
  bool leaf = false;
  PageID link = 0;  // leaf: next leaf; branch: leftmost child
  std::vector<Ref> cells;
  // Every key as a big-endian number when every key has eight bytes (an integer primary key's
  // tree), for a parse that is kept and searched many times: its searches then read this
  // dense list instead of a cell and the page's bytes at each step. Empty otherwise; a parse
  // clears it.
  std::vector<uint64_t> words;

  // Fills `words` when every key has eight bytes.
  void KeepWords();

  // Cells whose key is <= `key` (branch: the child index to descend to).
  size_t ChildIndex(std::span<const uint8_t> key) const;
  // The same, searched in widening steps from `hint`: fewer compares for a key that falls
  // near the hint (the child of the key before it, in a run of keys in order).
  size_t ChildIndexNear(std::span<const uint8_t> key, size_t hint) const;
  // The first cell whose key is >= `key`.
  size_t LeafPos(std::span<const uint8_t> key) const;
  PageID Kid(size_t i) const { return i == 0 ? link : cells[i - 1].ovf; }
};

// Parses node page `id`; a page that is not a well-formed node gives ErrCorrupt.
Result<NodeView> ParseNode(std::span<const uint8_t> page, PageID id);
// The same into `out`, reusing its cell list's memory.
Status ParseNodeInto(std::span<const uint8_t> page, PageID id, NodeView& out);

// Where a key falls in a node page, found in one pass that checks every cell as ParseNode
// does but keeps no list: what a change of one cell needs.
struct Slot {
  bool leaf = false;
  PageID link = 0;
  size_t count = 0;
  // Leaf: the first cell whose key is >= the key; branch: the cells whose key is <= the key.
  size_t pos = 0;
  bool present = false;  // leaf: cell `pos` holds the key
  uint32_t start = 0;    // where cell `pos` begins (`used` when pos == count)
  uint32_t end = 0;      // where it ends (== start when absent)
  uint32_t used = 0;     // just after the last cell
  PageID kid = 0;        // branch: the child to descend to
  NodeView::Ref cell;    // leaf, pos < count: cell `pos`
};
Status Locate(std::span<const uint8_t> page, PageID id, std::span<const uint8_t> key, Slot& out);

// The cells of a leaf that a batch of deletes removes: each one's bytes and overflow blob.
struct Drop {
  uint32_t start = 0, end = 0;
  PageID ovf = 0;
};
// What a leaf holds and which of its cells have keys among `keys` (ascending, absent ones
// passed over), found in one pass over the cells with Locate's checks. Not a leaf: ErrCorrupt.
struct LeafDrops {
  size_t count = 0;   // cells before the drop
  uint32_t used = 0;  // just after the last cell
  std::vector<Drop> drops;
};
Status LocateAll(std::span<const uint8_t> page, PageID id,
                 std::span<const std::span<const uint8_t>> keys, LeafDrops& out);
// Writes leaf `page` without the cells `d.drops` to `out`, which is the page itself (changed
// in place) or a zeroed buffer of its size; head bytes 1-15 zeroed as an encoded node has them.
void DropLeafCells(std::span<const uint8_t> page, const LeafDrops& d, uint8_t* out);

// A leaf value as a cell stores it: inline bytes, or an overflow blob's first page and length.
struct CellValue {
  std::span<const uint8_t> inline_value;
  PageID ovf = 0;
  uint32_t ovf_len = 0;
};

// The page with its bytes [start, end) replaced by one leaf cell (key, value) or, without a
// value, by nothing, and its count set to `count`; head bytes 1-15 zeroed as an encoded node
// has them. Empty when the node would no longer fit `page`'s size.
Bytes SpliceLeaf(std::span<const uint8_t> page, const Slot& at, size_t count,
                 std::span<const uint8_t> key, const CellValue* value);
// The same change made in `page` itself (a page that nothing else sees); false, leaving the
// page as it was, when the node would no longer fit.
bool SpliceLeafInPlace(Bytes& page, const Slot& at, size_t count, std::span<const uint8_t> key,
                       const CellValue* value);
// The branch page with the cell (key, child) put in at `at.start`.
Bytes SpliceBranch(std::span<const uint8_t> page, const Slot& at, std::span<const uint8_t> key,
                   PageID child);

// The cells of a leaf as bytes, back to back, with the end of each: a leaf that no longer fits
// its page is shared with a sibling or split by copying runs of cells, without decoding them.
struct LeafCells {
  Bytes bytes;
  std::vector<uint32_t> ends;

  size_t Count() const { return ends.size(); }
  size_t Start(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  // The key of cell i.
  std::span<const uint8_t> Key(size_t i) const;
  // Appends cells [from, to) of `other`.
  void Append(const LeafCells& other, size_t from, size_t to);
};
// The cells of leaf page `page` as parsed into `v`; with a slot and a cell, the cells with
// [at.start, at.end) replaced by `cell` (a new cell, or a changed one).
LeafCells CellsOf(std::span<const uint8_t> page, const NodeView& v);
LeafCells CellsWith(std::span<const uint8_t> page, const NodeView& v, const Slot& at,
                    std::span<const uint8_t> cell);
// A leaf page of `page_size` bytes holding cells [from, to) of `c`, linked to `next`.
Bytes LeafPage(size_t page_size, const LeafCells& c, size_t from, size_t to, PageID next);
// The bytes of one leaf cell; their count; the cell written at `p`.
Bytes LeafCell(std::span<const uint8_t> key, const CellValue& value);
size_t LeafCellSize(std::span<const uint8_t> key, const CellValue& value);
void WriteLeafCell(uint8_t* p, std::span<const uint8_t> key, const CellValue& value);
// The branch page with the key of cell `i` (parsed into `v`) replaced by `key`; empty when the
// node would no longer fit `page`'s size.
Bytes ReplaceBranchKey(std::span<const uint8_t> page, const NodeView& v, size_t i,
                       std::span<const uint8_t> key);

// The node page without its cell `i` (parsed into `v`): in a branch, the key and the child
// after it.
Bytes DropCell(std::span<const uint8_t> page, const NodeView& v, size_t i);

// A node held for change.
struct Node {
  bool leaf = true;
  PageID next = 0;
  std::vector<Bytes> keys;
  std::vector<Cell> vals;    // leaf
  std::vector<PageID> kids;  // branch: keys.size() + 1

  static Node From(const NodeView& v);
  size_t CellSize(size_t i) const;
  size_t Size() const;  // 10 plus every cell
  // The page image of the node; the caller checks that it fits.
  Bytes Encode(size_t page_size) const;
};

// Byte-wise order of two keys: below 0, 0 or above 0.
inline int Compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n >= 8) {
    // Eight bytes at a time as big-endian words, without a call; the last word may overlap
    // the one before it, whose bytes are then known to be equal. Keys that share a prefix (an
    // index value's entries, nearby row keys) are told apart in a word or two.
    for (size_t i = 0;;) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
      if (i + 8 >= n) break;
      i = std::min(i + 8, n - 8);
    }
  } else if (n) {
    if (int c = std::memcmp(a.data(), b.data(), n)) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
size_t UvarintLen(uint64_t x);

// The separator a branch keeps between two leaves: the shortest start of `right` (the right
// leaf's first key) that sorts above `left` (the left leaf's last key), so a branch page holds
// more children when keys share long beginnings (an index's text values); but no shorter than
// eight bytes, so that the keys of an integer key's tree stay whole and its branches keep their
// word lists. Any key above `left` and not above `right` routes both leaves' keys as before.
std::span<const uint8_t> Separator(std::span<const uint8_t> left, std::span<const uint8_t> right);

}  // namespace kovra::btree
