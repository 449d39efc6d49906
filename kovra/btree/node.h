#pragma once

#include <cstdint>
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
  };
  bool leaf = false;
  PageID link = 0;  // leaf: next leaf; branch: leftmost child
  std::vector<Ref> cells;

  // Cells whose key is <= `key` (branch: the child index to descend to).
  size_t ChildIndex(std::span<const uint8_t> key) const;
  // The first cell whose key is >= `key`.
  size_t LeafPos(std::span<const uint8_t> key) const;
  PageID Kid(size_t i) const { return i == 0 ? link : cells[i - 1].ovf; }
};

// Parses node page `id`; a page that is not a well-formed node gives ErrCorrupt.
Result<NodeView> ParseNode(std::span<const uint8_t> page, PageID id);
// The same into `out`, reusing its cell list's memory.
Status ParseNodeInto(std::span<const uint8_t> page, PageID id, NodeView& out);

// A node held for change.
struct Node {
  bool leaf = true;
  PageID next = 0;
  std::vector<Bytes> keys;
  std::vector<Cell> vals;     // leaf
  std::vector<PageID> kids;   // branch: keys.size() + 1

  static Node From(const NodeView& v);
  size_t CellSize(size_t i) const;
  size_t Size() const;  // 10 plus every cell
  // The page image of the node; the caller checks that it fits.
  Bytes Encode(size_t page_size) const;
};

int Compare(std::span<const uint8_t> a, std::span<const uint8_t> b);
size_t UvarintLen(uint64_t x);

}  // namespace kovra::btree
