/*
 * Reads, searches and rewrites the pages of a B-tree, whose cells lie packed in key order behind a
 * fixed head. A page is either parsed into a NodeView, whose refs point into the page's bytes and
 * die with them, or scanned once by Locate, which leaves in a Slot the byte range that the splice
 * functions then replace. When a leaf's cells must be laid out anew, LeafCells holds them as raw
 * bytes with their end offsets and LeafPage writes a range of them out. Node is the owning form:
 * From copies a view and Encode writes it back.
 */
#include "kovra/btree/node.h"

#include <algorithm>
#include <cstring>

#include "kovra/storage/le.h"

namespace kovra::btree {

using storage::ErrCorrupt;
using storage::Errorf;
using storage::Get16;
using storage::Get32;
using storage::Get64;
using storage::PageType;

namespace {

// uvarint = LEB128, at most 10 bytes
bool ReadUvarintSlow(std::span<const uint8_t> b, size_t& pos, uint64_t& out);

// Lengths in a node are nearly always below 128: one byte, read inline.
inline bool ReadUvarint(std::span<const uint8_t> b, size_t& pos, uint64_t& out) {
  // Each byte carries seven bits, lowest first, and its top bit says that another follows: 0xAC
  // 0x02 gives 0x2C | 2 << 7 = 300, through the second case. At the end of the page both cases
  // fail and the slow path returns false.
  if (pos < b.size() && b[pos] < 0x80) {
    out = b[pos++];
    return true;
  }
  // A record's length past 127 bytes takes two.
  if (pos + 1 < b.size() && b[pos + 1] < 0x80) {
    out = uint64_t(b[pos] & 0x7F) | uint64_t(b[pos + 1]) << 7;
    pos += 2;
    return true;
  }
  return ReadUvarintSlow(b, pos, out);
}

bool ReadUvarintSlow(std::span<const uint8_t> b, size_t& pos, uint64_t& out) {
  out = 0;
  for (int shift = 0, i = 0; i < 10; ++i, shift += 7) {
    if (pos >= b.size()) return false;
    const uint8_t c = b[pos++];
    // The tenth byte lands at shift 63, where a single bit is left, so a value above 1 would
    // overflow 64 bits.
    if (i == 9 && c > 1) return false;
    out |= uint64_t(c & 0x7F) << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

void PutUvarint(Bytes& out, uint64_t x) {
  while (x >= 0x80) {
    out.push_back(uint8_t(x) | 0x80);
    x >>= 7;
  }
  out.push_back(uint8_t(x));
}

// cell = klen key (leaf: 0 vlen value | 1 overflow(8) length(4)) | (branch: child(8)).
// False when the cell runs past the page or its flag is unknown.
inline bool ReadCell(std::span<const uint8_t> page, bool leaf, size_t& pos, NodeView::Ref& r) {
  uint64_t klen = 0;
  // The length is compared with the bytes left rather than added to `pos`, since a huge length
  // could wrap the sum. ReadUvarint leaves `pos` within the page, so the subtraction cannot wrap.
  if (!ReadUvarint(page, pos, klen) || klen > page.size() - pos) return false;
  r.key = page.subspan(pos, klen);
  pos += klen;
  // The ref may still hold a cell of an earlier parse, as ParseNodeInto reuses its list, so every
  // field is set anew.
  r.ovf = 0;
  r.ovf_len = 0;
  r.value = {};
  if (leaf) {
    if (pos >= page.size()) return false;
    const uint8_t flag = page[pos++];
    if (flag == 1) {
      if (page.size() - pos < 12) return false;
      r.ovf = Get64(page.data() + pos);
      r.ovf_len = Get32(page.data() + pos + 8);
      pos += 12;
    } else if (flag == 0) {
      uint64_t vlen = 0;
      if (!ReadUvarint(page, pos, vlen) || vlen > page.size() - pos) return false;
      r.value = page.subspan(pos, vlen);
      pos += vlen;
    } else {
      return false;
    }
  } else {
    if (page.size() - pos < 8) return false;
    // In a branch `ovf` holds the child's page id, in a leaf the id of an overflow blob.
    r.ovf = Get64(page.data() + pos);
    pos += 8;
  }
  r.end = uint32_t(pos);
  return true;
}

// Steps over one cell with ReadCell's checks, keeping nothing of it.
inline bool SkipCell(std::span<const uint8_t> page, bool leaf, size_t& pos) {
  // The tests must stay in step with ReadCell: Locate and LocateAll use both on one page, and
  // `pos` has to come out the same whichever of them passed a cell.
  uint64_t klen = 0;
  if (!ReadUvarint(page, pos, klen) || klen > page.size() - pos) return false;
  pos += klen;
  if (!leaf) {
    if (page.size() - pos < 8) return false;
    pos += 8;
    return true;
  }
  if (pos >= page.size()) return false;
  const uint8_t flag = page[pos++];
  if (flag == 1) {
    if (page.size() - pos < 12) return false;
    pos += 12;
    return true;
  }
  uint64_t vlen = 0;
  if (flag != 0 || !ReadUvarint(page, pos, vlen) || vlen > page.size() - pos) return false;
  pos += vlen;
  return true;
}

}  // namespace

// The shortest prefix of `right` that still sorts after `left`, but of at least eight bytes where
// `right` has them, so an eight-byte key stays whole and can be searched as a number. `left` must
// sort before `right`. With "abcdefghij1" and "abcdefghij2xyz" ten bytes agree, so the result is
// the eleven bytes "abcdefghij2". It is a view into `right`.
std::span<const uint8_t> Separator(std::span<const uint8_t> left, std::span<const uint8_t> right) {
  const size_t n = std::min(left.size(), right.size());
  size_t same = 0;
  while (same < n && left[same] == right[same]) ++same;
  return right.first(std::min(right.size(), std::max<size_t>(same + 1, 8)));
}

size_t UvarintLen(uint64_t x) {
  size_t n = 1;
  while (x >= 0x80) {
    x >>= 7;
    ++n;
  }
  return n;
}

namespace {

// A key's order against the keys of cells. An eight-byte key (an integer primary key) is held
// as a number, so that each cell of eight bytes costs one load and one compare.
uint64_t Word(std::span<const uint8_t> k) {
  // Swapping the bytes of a little-endian load makes the first byte the most significant, so
  // comparing the numbers orders the keys as their bytes do. The key must have at least eight
  // bytes.
  uint64_t x;
  std::memcpy(&x, k.data(), 8);
  return __builtin_bswap64(x);
}

class KeyOrder {
 public:
  KeyOrder(const NodeView& v, std::span<const uint8_t> key)
      : v_(v), key_(key), word_(key.size() == 8 ? Word(key) : 0),
        dense_(key.size() == 8 && !v.words.empty()) {}
  // Below 0, 0 or above 0 as the key of cell `i` sorts before, with or after the key.
  int operator()(size_t i) const {
    if (dense_) return v_.words[i] < word_ ? -1 : v_.words[i] > word_ ? 1 : 0;
    const std::span<const uint8_t> cell = v_.cells[i].key;
    if (key_.size() == 8 && cell.size() == 8) {
      const uint64_t x = Word(cell);
      return x < word_ ? -1 : x > word_ ? 1 : 0;
    }
    return Compare(cell, key_);
  }

 private:
  const NodeView& v_;
  std::span<const uint8_t> key_;
  uint64_t word_;
  bool dense_;
};

}  // namespace

// All or nothing: KeyOrder indexes `words` by cell number and takes an empty list to mean that
// there are no numbers, so one key of another length drops them all. Must be called again after
// the cells change.
void NodeView::KeepWords() {
  words.clear();
  for (const Ref& c : cells) {
    if (c.key.size() != 8) {
      words.clear();
      return;
    }
    words.push_back(Word(c.key));
  }
}

// An upper bound: the number of cells whose key is at or below the key. Result 0 means the child
// in `link`, result i the child of cell i - 1. With keys 10, 20, 30, a search for 20 gives 2,
// since a key equal to a separator belongs to the child on its right.
size_t NodeView::ChildIndex(std::span<const uint8_t> key) const {
  const KeyOrder order(*this, key);
  size_t lo = 0, hi = cells.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (order(mid) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Gives ChildIndex's answer but gallops outwards from the hint, so the cost grows with the
// distance from it and not with the node. When the hint is already right, at most two compares
// settle it. A hint past the end is allowed and starts the search at the end.
size_t NodeView::ChildIndexNear(std::span<const uint8_t> key, size_t hint) const {
  const KeyOrder order(*this, key);
  const size_t n = cells.size();
  // The answer is the first i with i == n or cells[i].key > key; `above(i)` says the latter.
  auto above = [&](size_t i) { return order(i) > 0; };
  size_t lo = 0, hi = n;  // the answer lies in [lo, hi]
  if (hint < n && !above(hint)) {
    // Upwards: each probe not above the key moves `lo` past it and doubles the step. From hint 10
    // with answer 15, the probes are 11, 13 and 17; the last is above, which leaves [14, 17] for
    // the halving below.
    lo = hint + 1;
    for (size_t step = 1;; step *= 2) {
      const size_t probe = lo + step - 1;
      if (probe >= n) break;
      if (above(probe)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    // Downwards, the mirror image: the answer is at most `hi`, since either the hinted cell is
    // above the key or `hi` is n. From hint 50 with answer 45, the probes 49 and 47 are above and
    // 43 is not, which leaves [44, 47].
    hi = std::min(hint, n);
    for (size_t step = 1;; step *= 2) {
      // Fewer than `step` cells remain below `hi`, so `lo` stays 0 and the halving covers them.
      if (hi < step) break;
      const size_t probe = hi - step;
      if (!above(probe)) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (above(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// A lower bound: the first cell whose key is at or after the key, or the number of cells if there
// is none. With keys 10, 20, 30, both 20 and 15 give 1, so the caller must compare the cell's key
// to know whether it is present.
size_t NodeView::LeafPos(std::span<const uint8_t> key) const {
  const KeyOrder order(*this, key);
  size_t lo = 0, hi = cells.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (order(mid) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Result<NodeView> ParseNode(std::span<const uint8_t> page, PageID id) {
  NodeView v;
  if (auto st = ParseNodeInto(page, id, v); !st.ok()) return st.error();
  return v;
}

// node = type head(15) count(2) link(8) cell*
Status ParseNodeInto(std::span<const uint8_t> page, PageID id, NodeView& v) {
  // Numbers left from the view's last page would be searched in place of the new cells, so they go
  // first. A caller that wants them calls KeepWords after the parse.
  v.words.clear();
  const PageType t = storage::TypeOf(page);
  if (t != PageType::kBranch && t != PageType::kLeaf) {
    v.cells.clear();
    return Errorf("%w: page %d is %s, not a btree node", ErrCorrupt, id, storage::String(t));
  }
  auto bad = [&] {
    // The list may be half overwritten by now, with refs into two different pages, so a failed
    // parse leaves no cells at all.
    v.cells.clear();
    return Errorf("%w: btree page %d is malformed", ErrCorrupt, id);
  };
  if (page.size() < kNodeHead) return bad();
  v.leaf = t == PageType::kLeaf;
  const size_t n = Get16(page.data() + 16);
  v.link = Get64(page.data() + 18);
  // Only a list shorter than any before it grows; every cell below n is overwritten.
  if (v.cells.size() < n) v.cells.resize(n);
  size_t pos = kNodeHead;
  for (size_t i = 0; i < n; ++i) {
    if (!ReadCell(page, v.leaf, pos, v.cells[i])) return bad();
  }
  // Cuts off refs of an earlier, longer node. Shrinking at the end rather than clearing at the
  // start spares building the refs again.
  v.cells.resize(n);
  return {};
}

// node = type head(15) count(2) link(8) cell*
Status Locate(std::span<const uint8_t> page, PageID id, std::span<const uint8_t> key, Slot& s) {
  // Finds the key's place in one pass without building a list of cells. For a key that is absent,
  // `start` equals `end`, so a splice there inserts; for one present in a leaf, the range covers
  // its cell, so a splice replaces or removes it. In a leaf with keys 10, 20, 30, the key 20 gives
  // pos 1 and present, while 25 gives pos 2 and an empty range before 30.
  const PageType t = storage::TypeOf(page);
  if (t != PageType::kBranch && t != PageType::kLeaf) {
    return Errorf("%w: page %d is %s, not a btree node", ErrCorrupt, id, storage::String(t));
  }
  auto bad = [&] { return Errorf("%w: btree page %d is malformed", ErrCorrupt, id); };
  if (page.size() < kNodeHead) return bad();
  s.leaf = t == PageType::kLeaf;
  s.count = Get16(page.data() + 16);
  s.link = Get64(page.data() + 18);
  s.present = false;
  // The link is the child for keys below the first separator; each cell at or below the key then
  // replaces it with its own child.
  s.kid = s.link;
  bool placed = false;
  size_t pos = kNodeHead;
  for (size_t i = 0; i < s.count; ++i) {
    if (placed) {
      // Keys ascend, so the first cell past the key decided; the rest is only checked.
      if (!SkipCell(page, s.leaf, pos)) return bad();
      continue;
    }
    const size_t start = pos;
    NodeView::Ref r;
    if (!ReadCell(page, s.leaf, pos, r)) return bad();
    const std::span<const uint8_t> k = r.key;
    const int c = Compare(k, key);
    // A leaf stops at an equal key, a branch goes past it, which matches LeafPos and ChildIndex.
    if (s.leaf ? c >= 0 : c > 0) {
      placed = true;
      s.pos = i;
      s.start = uint32_t(start);
      s.present = s.leaf && c == 0;
      s.end = s.present ? r.end : s.start;
      // Set even when the key is absent: it is then the next entry after it. When every cell sorts
      // before the key it is not written, so read it only if `pos` is below `count`.
      if (s.leaf) s.cell = r;
    } else if (!s.leaf) {
      s.kid = r.ovf;
    }
  }
  s.used = uint32_t(pos);
  if (!placed) {
    s.pos = s.count;
    s.start = s.end = s.used;
  }
  return {};
}

Status LocateAll(std::span<const uint8_t> page, PageID id,
                 std::span<const std::span<const uint8_t>> keys, LeafDrops& out) {
  // Merges the leaf's cells with `keys`, both ascending, and records the byte range of each cell
  // whose key is listed. Keys that the leaf lacks are passed over, as are repeats. For cells 10,
  // 20, 30 and keys 10, 25, 30, the drops are 10 and 30: 25 waits at cell 20 and is passed at cell
  // 30.
  const PageType t = storage::TypeOf(page);
  if (t != PageType::kLeaf) {
    return Errorf("%w: page %d is %s, not a btree leaf", ErrCorrupt, id, storage::String(t));
  }
  auto bad = [&] { return Errorf("%w: btree page %d is malformed", ErrCorrupt, id); };
  if (page.size() < kNodeHead) return bad();
  out.count = Get16(page.data() + 16);
  out.drops.clear();
  size_t pos = kNodeHead, k = 0;
  for (size_t i = 0; i < out.count; ++i) {
    const size_t start = pos;
    if (k == keys.size()) {
      // Past the last key the rest is only checked.
      if (!SkipCell(page, true, pos)) return bad();
      continue;
    }
    NodeView::Ref r;
    if (!ReadCell(page, true, pos, r)) return bad();
    int c = 0;
    while (k < keys.size() && (c = Compare(keys[k], r.key)) < 0) ++k;
    // The bound is tested again because the loop above may have run out of keys, with `c` left
    // from the last one.
    if (k < keys.size() && c == 0) {
      out.drops.push_back({uint32_t(start), r.end, r.ovf});
      ++k;
    }
  }
  out.used = uint32_t(pos);
  return {};
}

void DropLeafCells(std::span<const uint8_t> page, const LeafDrops& d, uint8_t* out) {
  // Closes the gaps by moving each kept run left; `out` may be the page itself. With used 100 and
  // drops [30, 40) and [60, 70), the run [40, 60) goes to 30 and [70, 100) to 50, then bytes 80 to
  // 99 are zeroed. There must be at least one drop. Bytes of `out` from `used` on are not touched.
  const uint8_t* in = page.data();
  if (out != in) {
    out[0] = in[0];
    std::memcpy(out + 18, in + 18, d.drops.front().start - 18);
  }
  size_t w = d.drops.front().start;
  for (size_t i = 0; i < d.drops.size(); ++i) {
    const size_t from = d.drops[i].end;
    const size_t to = i + 1 < d.drops.size() ? d.drops[i + 1].start : d.used;
    // The write position stays below the source, so working in place overwrites no run that is
    // still to be moved.
    std::memmove(out + w, in + from, to - from);
    w += to - from;
  }
  std::memset(out + w, 0, d.used - w);
  std::memset(out + 1, 0, 15);
  storage::Put16(out + 16, uint16_t(d.count - d.drops.size()));
}

namespace {

uint8_t* PutUvarintAt(uint8_t* p, uint64_t x) {
  while (x >= 0x80) {
    *p++ = uint8_t(x) | 0x80;
    x >>= 7;
  }
  *p++ = uint8_t(x);
  return p;
}

// The page with [at.start, at.end) replaced by `cell_len` bytes that `write` fills in.
template <class Write>
Bytes Splice(std::span<const uint8_t> page, const Slot& at, size_t count, size_t cell_len,
             Write write) {
  const size_t used = at.used - (at.end - at.start) + cell_len;
  // An empty result means that the cells no longer fit in the page, and nothing was written.
  if (used > page.size()) return {};
  Bytes out(page.size());
  out[0] = page[0];
  storage::Put16(out.data() + 16, uint16_t(count));
  // Starts at the link, so one copy takes the link and the cells before the slot. The head bytes 1
  // to 15 stay zero in the new page.
  std::memcpy(out.data() + 18, page.data() + 18, at.start - 18);
  write(out.data() + at.start);
  std::memcpy(out.data() + at.start + cell_len, page.data() + at.end, at.used - at.end);
  return out;
}

}  // namespace

size_t LeafCellSize(std::span<const uint8_t> key, const CellValue& value) {
  // Must equal what WriteLeafCell writes, byte for byte, as buffers and splices are sized by it.
  // An eight-byte key with a 200-byte value takes 1 + 8 + 1 + 2 + 200 = 212 bytes; with an
  // overflow blob it takes 1 + 8 + 1 + 12 = 22.
  size_t len = UvarintLen(key.size()) + key.size() + 1;
  return len + (value.ovf ? 12 : UvarintLen(value.inline_value.size()) + value.inline_value.size());
}

void WriteLeafCell(uint8_t* p, std::span<const uint8_t> key, const CellValue& value) {
  p = PutUvarintAt(p, key.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  p += key.size();
  if (value.ovf) {
    *p++ = 1;
    storage::Put64(p, value.ovf);
    storage::Put32(p + 8, value.ovf_len);
    return;
  }
  *p++ = 0;
  p = PutUvarintAt(p, value.inline_value.size());
  if (!value.inline_value.empty()) {
    std::memcpy(p, value.inline_value.data(), value.inline_value.size());
  }
}

namespace {}  // namespace

Bytes SpliceLeaf(std::span<const uint8_t> page, const Slot& at, size_t count,
                 std::span<const uint8_t> key, const CellValue* value) {
  // Without a value the slot's cell is taken out and nothing put in its place. `count` is the
  // number of cells afterwards, which the caller works out.
  const size_t len = value ? LeafCellSize(key, *value) : 0;
  return Splice(page, at, count, len, [&](uint8_t* p) {
    if (value) WriteLeafCell(p, key, *value);
  });
}

bool SpliceLeafInPlace(Bytes& page, const Slot& at, size_t count, std::span<const uint8_t> key,
                       const CellValue* value) {
  const size_t len = value ? LeafCellSize(key, *value) : 0;
  const size_t used = at.used - (at.end - at.start) + len;
  // Refused before the first write, so on false the page is unchanged.
  if (used > page.size()) return false;
  uint8_t* p = page.data();
  // The tail moves before the cell is written, as a longer cell would overwrite its start. `key`
  // and `value` must therefore not point into this page: their bytes could have moved by the time
  // they are copied.
  std::memmove(p + at.start + len, p + at.end, at.used - at.end);
  if (value) WriteLeafCell(p + at.start, key, *value);
  // A shorter page leaves old bytes behind its end; zeroing them gives what Splice builds in a
  // fresh page.
  if (used < at.used) std::memset(p + used, 0, at.used - used);
  std::memset(p + 1, 0, 15);
  storage::Put16(p + 16, uint16_t(count));
  return true;
}

Bytes SpliceBranch(std::span<const uint8_t> page, const Slot& at, std::span<const uint8_t> key,
                   PageID child) {
  // `at` comes from Locate on this branch, so its range is empty and the cell is inserted. The new
  // child lands just right of `at.kid` and takes the keys from `key` on.
  const size_t len = UvarintLen(key.size()) + key.size() + 8;
  return Splice(page, at, at.count + 1, len, [&](uint8_t* p) {
    p = PutUvarintAt(p, key.size());
    std::memcpy(p, key.data(), key.size());
    storage::Put64(p + key.size(), child);
  });
}

std::span<const uint8_t> LeafCells::Key(size_t i) const {
  // The result points into `bytes`, so an Append may invalidate it. A length that runs past the
  // cell gives an empty key.
  const std::span<const uint8_t> cell(bytes.data() + Start(i), ends[i] - Start(i));
  size_t pos = 0;
  uint64_t len = 0;
  if (!ReadUvarint(cell, pos, len) || len > cell.size() - pos) return {};
  return cell.subspan(pos, len);
}

void LeafCells::Append(const LeafCells& other, size_t from, size_t to) {
  // Also keeps `to - 1` below from wrapping when `to` is 0.
  if (from >= to) return;
  const size_t base = bytes.size();
  const size_t start = other.Start(from);
  bytes.insert(bytes.end(), other.bytes.begin() + start, other.bytes.begin() + other.ends[to - 1]);
  // Offsets are rebased from the other list to this one: with 50 bytes here and a copy starting at
  // 20, the ends 30 and 45 become 60 and 75.
  for (size_t i = from; i < to; ++i) ends.push_back(uint32_t(base + other.ends[i] - start));
}

LeafCells CellsOf(std::span<const uint8_t> page, const NodeView& v) {
  LeafCells c;
  const size_t used = v.cells.empty() ? kNodeHead : v.cells.back().end;
  c.bytes.assign(page.begin() + kNodeHead, page.begin() + used);
  c.ends.reserve(v.cells.size() + 1);
  // Ends count from the first cell, not from the start of the page, so the lists of several pages
  // can be joined.
  for (const auto& cell : v.cells) c.ends.push_back(cell.end - uint32_t(kNodeHead));
  return c;
}

LeafCells CellsWith(std::span<const uint8_t> page, const NodeView& v, const Slot& at,
                    std::span<const uint8_t> cell) {
  // The leaf's cells as they would be with `cell` put at the slot. No page size limits the list,
  // so it can hold more than one page does and be divided among several by LeafPage.
  LeafCells c;
  const size_t used = v.cells.empty() ? kNodeHead : v.cells.back().end;
  c.bytes.reserve(used - kNodeHead + cell.size());
  c.bytes.assign(page.begin() + kNodeHead, page.begin() + at.start);
  c.bytes.insert(c.bytes.end(), cell.begin(), cell.end());
  c.bytes.insert(c.bytes.end(), page.begin() + at.end, page.begin() + used);
  c.ends.reserve(v.cells.size() + 1);
  // Signed, as the new cell may be shorter than the old: 12 bytes in place of 20 move all later
  // ends back by 8.
  const int64_t shift = int64_t(cell.size()) - int64_t(at.end - at.start);
  for (size_t i = 0; i < at.pos; ++i) c.ends.push_back(v.cells[i].end - uint32_t(kNodeHead));
  c.ends.push_back(uint32_t(at.start - kNodeHead + cell.size()));
  // A present key's old cell is skipped, since the new one has taken its place.
  for (size_t i = at.present ? at.pos + 1 : at.pos; i < v.cells.size(); ++i) {
    c.ends.push_back(uint32_t(int64_t(v.cells[i].end) - int64_t(kNodeHead) + shift));
  }
  return c;
}

Bytes LeafPage(size_t page_size, const LeafCells& c, size_t from, size_t to, PageID next) {
  // The caller picks a range whose bytes fit behind the head; that is not checked here. An empty
  // range gives a leaf without cells.
  Bytes out(page_size);
  out[0] = uint8_t(PageType::kLeaf);
  storage::Put16(out.data() + 16, uint16_t(to - from));
  storage::Put64(out.data() + 18, next);
  if (from < to) {
    const size_t start = c.Start(from);
    std::memcpy(out.data() + kNodeHead, c.bytes.data() + start, c.ends[to - 1] - start);
  }
  return out;
}

Bytes LeafCell(std::span<const uint8_t> key, const CellValue& value) {
  Bytes out(LeafCellSize(key, value));
  WriteLeafCell(out.data(), key, value);
  return out;
}

Bytes ReplaceBranchKey(std::span<const uint8_t> page, const NodeView& v, size_t i,
                       std::span<const uint8_t> key) {
  // Swaps the separator of cell i and keeps its child. The new key must still sort between its
  // neighbours, and the result is empty if a longer key does not fit.
  Slot at;
  at.count = v.cells.size();
  at.start = i == 0 ? uint32_t(kNodeHead) : v.cells[i - 1].end;
  at.end = v.cells[i].end;
  at.used = v.cells.back().end;
  const PageID child = v.cells[i].ovf;
  const size_t len = UvarintLen(key.size()) + key.size() + 8;
  return Splice(page, at, at.count, len, [&](uint8_t* p) {
    p = PutUvarintAt(p, key.size());
    std::memcpy(p, key.data(), key.size());
    storage::Put64(p + key.size(), child);
  });
}

Bytes DropCell(std::span<const uint8_t> page, const NodeView& v, size_t i) {
  // In a branch the child of cell i goes with its key; the child in `link` cannot be dropped this
  // way.
  Slot at;
  at.count = v.cells.size();
  at.start = i == 0 ? uint32_t(kNodeHead) : v.cells[i - 1].end;
  at.end = v.cells[i].end;
  at.used = v.cells.back().end;
  return Splice(page, at, at.count - 1, 0, [](uint8_t*) {});
}

Node Node::From(const NodeView& v) {
  Node n;
  n.leaf = v.leaf;
  // The extra room lets one more cell be inserted without reallocating.
  n.keys.reserve(v.cells.size() + 1);
  if (v.leaf) {
    n.next = v.link;
    n.vals.reserve(v.cells.size() + 1);
  } else {
    n.kids.reserve(v.cells.size() + 2);
    // A branch has one child more than keys: kids[i] holds what sorts before keys[i], kids[i + 1]
    // what is at or after it.
    n.kids.push_back(v.link);
  }
  for (const auto& c : v.cells) {
    n.keys.emplace_back(c.key.begin(), c.key.end());
    if (v.leaf) {
      n.vals.push_back(Cell{Bytes(c.value.begin(), c.value.end()), c.ovf, c.ovf_len});
    } else {
      n.kids.push_back(c.ovf);
    }
  }
  return n;
}

size_t Node::CellSize(size_t i) const {
  const size_t k = keys[i].size();
  size_t s = UvarintLen(k) + k;
  if (!leaf) return s + 8;
  // Flag byte, page id and length: 1 + 8 + 4. These sizes must follow what Encode writes.
  if (vals[i].ovf != 0) return s + 13;
  const size_t v = vals[i].inline_value.size();
  return s + 1 + UvarintLen(v) + v;
}

size_t Node::Size() const {
  // Starts from 10 while Encode starts its cells at kNodeHead, so the encoded node fills Size() -
  // 10 + kNodeHead bytes. A comparison with the page size has to allow for that.
  size_t s = 10;
  for (size_t i = 0; i < keys.size(); ++i) s += CellSize(i);
  return s;
}

Bytes Node::Encode(size_t page_size) const {
  Bytes page;
  page.reserve(page_size);
  page.resize(kNodeHead);
  page[0] = uint8_t(leaf ? PageType::kLeaf : PageType::kBranch);
  storage::Put16(page.data() + 16, uint16_t(keys.size()));
  storage::Put64(page.data() + 18, leaf ? next : kids[0]);
  uint8_t num[12];
  for (size_t i = 0; i < keys.size(); ++i) {
    PutUvarint(page, keys[i].size());
    page.insert(page.end(), keys[i].begin(), keys[i].end());
    if (!leaf) {
      storage::Put64(num, kids[i + 1]);
      page.insert(page.end(), num, num + 8);
    } else if (vals[i].ovf != 0) {
      page.push_back(1);
      storage::Put64(num, vals[i].ovf);
      storage::Put32(num + 8, vals[i].ovf_len);
      page.insert(page.end(), num, num + 12);
    } else {
      page.push_back(0);
      PutUvarint(page, vals[i].inline_value.size());
      page.insert(page.end(), vals[i].inline_value.begin(), vals[i].inline_value.end());
    }
  }
  // Pads with zeros, but would also cut off the cells of a node larger than the page, so the node
  // must be split before it is encoded.
  page.resize(page_size);
  return page;
}

}  // namespace kovra::btree
