// Ordered reads: rows between primary-key bounds in key order or its reverse, the partitions'
// streams merged, and secondary-index entries between value bounds either way.
#include <cstring>

#include "base/format.h"
#include "kovra/catalog/types.h"
#include "kovra/table/table.h"

namespace kovra::table {

using storage::ErrCorrupt;
using tavik::base::Errorf;

namespace {

using Span = std::span<const uint8_t>;

bool StartsWith(Span k, const Bytes& p) {
  return k.size() >= p.size() && std::equal(p.begin(), p.end(), k.begin());
}

// The smallest byte string above every string that begins with `p`; none when `p` is all 0xFF.
std::optional<Bytes> After(Bytes p) {
  while (!p.empty() && p.back() == 0xFF) p.pop_back();
  if (p.empty()) return std::nullopt;
  ++p.back();
  return p;
}

// The encoded bounds of keys that begin with an encoded value (a row key is one whole value;
// an index key is the value followed by the row key). Encodings are prefix-free, so a key lies
// at or below an inclusive upper value exactly when it sorts below it or begins with it.
struct KeyBounds {
  std::optional<Bytes> lo, hi;
  bool lo_incl = true, hi_incl = true;

  bool AboveLo(Span k) const {
    if (!lo) return true;
    if (btree::Compare(k, *lo) < 0) return false;
    return lo_incl || !StartsWith(k, *lo);
  }
  bool BelowHi(Span k) const {
    if (!hi) return true;
    if (btree::Compare(k, *hi) < 0) return true;
    return hi_incl && StartsWith(k, *hi);
  }
};

Result<KeyBounds> Encode(const ValueRange& r) {
  KeyBounds b;
  if (r.lo) {
    auto k = EncodeKey(r.lo->value);
    if (!k.ok()) return k.error();
    b.lo = std::move(*k);
    b.lo_incl = r.lo->inclusive;
  }
  if (r.hi) {
    auto k = EncodeKey(r.hi->value);
    if (!k.ok()) return k.error();
    b.hi = std::move(*k);
    b.hi_incl = r.hi->inclusive;
  }
  return b;
}

// One tree read between bounds in one direction.
class Stream {
 public:
  Stream(btree::Tree& t, const KeyBounds& b, bool desc) : c_(t), b_(&b), desc_(desc) {}

  Status Start() {
    Status st;
    if (!desc_) {
      if (!b_->lo) {
        st = c_.First();
      } else if (b_->lo_incl) {
        st = c_.SeekGE(*b_->lo);
      } else if (auto after = After(*b_->lo)) {
        st = c_.SeekGE(*after);
      } else {
        valid_ = false;
        return {};
      }
    } else {
      std::optional<Bytes> top = b_->hi;
      if (top && b_->hi_incl) top = After(*top);
      st = top ? c_.SeekLE(*top) : c_.Last();
      // Only a key equal to the upper end itself can lie at or above it here.
      if (st.ok() && top && c_.Valid() && btree::Compare(c_.Key(), *top) >= 0) st = c_.Prev();
    }
    return Settle(st);
  }
  Status Advance() { return Settle(desc_ ? c_.Prev() : c_.Next()); }
  bool Valid() const { return valid_; }
  Span Key() const { return c_.Key(); }
  Result<Span> Value() { return c_.Value(); }

 private:
  Status Settle(Status st) {
    if (!st.ok()) return st;
    valid_ = c_.Valid() && (desc_ ? b_->AboveLo(c_.Key()) : b_->BelowHi(c_.Key()));
    return {};
  }

  btree::Cursor c_;
  const KeyBounds* b_;
  bool desc_;
  bool valid_ = false;
};

// How a field's values are encoded in index keys: one byte, eight, or escaped bytes ending in
// 0 1. Worked out once per read, not per entry.
enum class KeyWidth { kOne, kEight, kEscaped };

KeyWidth WidthOf(const catalog::Field& f) {
  if (f.type == "bool") return KeyWidth::kOne;
  if (catalog::IsInt(f.type) || catalog::IsTemporal(f.type) || f.type == "float32" ||
      f.type == "float64") {
    return KeyWidth::kEight;
  }
  return KeyWidth::kEscaped;
}

// The length of the encoded value at the front of an index key; 0 when the key does not hold
// one.
size_t ValueLength(KeyWidth w, Span key) {
  if (w == KeyWidth::kOne) return key.empty() ? 0 : 1;
  if (w == KeyWidth::kEight) return key.size() >= 8 ? 8 : 0;
  const uint8_t* p = key.data();
  const uint8_t* const end = key.data() + key.size();
  while (p + 1 < end) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - 1 - p)));
    if (!p) return 0;
    if (p[1] == 1) return size_t(p - key.data()) + 2;
    p += 2;  // an escaped zero byte
  }
  return 0;
}

}  // namespace

std::vector<int64_t> Table::PartitionsFor(const ValueRange& range) {
  // Every row of a schema without partitions lies in partition 0: no listing of its files.
  if (part_field_ < 0) return {0};
  std::vector<int64_t> parts = Partitions();
  if (part_field_ < 0 || part_field_ != pk_) return parts;
  // The key is the partition field: partitions ascend with it.
  std::vector<Value> vals(schema_->fields.size());
  auto partition = [&](const std::optional<Bound>& b) -> std::optional<int64_t> {
    if (!b) return std::nullopt;
    vals[size_t(part_field_)] = b->value;
    auto p = PartitionOf(vals);
    return p.ok() ? std::optional<int64_t>(*p) : std::nullopt;
  };
  const auto lo = partition(range.lo), hi = partition(range.hi);
  std::erase_if(parts, [&](int64_t p) { return (lo && p < *lo) || (hi && p > *hi); });
  return parts;
}

template <class Emit>
Status Table::WalkKeys(const ValueRange& range, KeyOrder order, const Emit& visit) {
  auto bounds = Encode(range);
  if (!bounds.ok()) return bounds.error();
  const bool desc = order == KeyOrder::kDescending;
  std::vector<int64_t> parts;
  std::vector<Stream> streams;
  for (int64_t part : PartitionsFor(range)) {
    auto t = Tree(part, false);
    if (!t.ok()) return t.error();
    if (!*t) continue;
    parts.push_back(part);
    streams.emplace_back(**t, *bounds, desc);
  }
  auto emit = [&](size_t i, bool& more) -> Status {
    auto rec = streams[i].Value();
    if (!rec.ok()) return rec.error();
    // The record stays where it is until the stream moves.
    auto go = visit(parts[i], streams[i].Key(), *rec);
    if (!go.ok()) return go.error();
    more = *go;
    // A walk that stops here reads no further.
    return more ? streams[i].Advance() : Status();
  };
  if (order == KeyOrder::kScan) {
    for (size_t i = 0; i < streams.size(); ++i) {
      if (auto st = streams[i].Start(); !st.ok()) return st;
      for (bool more = true; more && streams[i].Valid();) {
        if (auto st = emit(i, more); !st.ok()) return st;
        if (!more) return {};
      }
    }
    return {};
  }
  for (Stream& s : streams) {
    if (auto st = s.Start(); !st.ok()) return st;
  }
  // Few partitions: the next row is found by looking at each stream's head.
  for (bool more = true; more;) {
    size_t best = streams.size();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i].Valid()) continue;
      if (best == streams.size()) {
        best = i;
        continue;
      }
      const int c = btree::Compare(streams[i].Key(), streams[best].Key());
      if (desc ? c > 0 : c < 0) best = i;
    }
    if (best == streams.size()) return {};
    if (auto st = emit(best, more); !st.ok()) return st;
  }
  return {};
}

Status Table::ScanKeys(const ValueRange& range, KeyOrder order, const RowFn& fn, bool with_keys) {
  Row row;
  return WalkKeys(range, order, [&](int64_t part, Span key, Span rec) -> Result<bool> {
    if (auto st = DecodeRecordInto(*schema_, Layout(), rec, row.vals); !st.ok()) return st.error();
    row.part = part;
    if (with_keys) row.key.assign(key.begin(), key.end());
    return fn(row);
  });
}

Status Table::ScanKeyViews(const ValueRange& range, KeyOrder order, const RowViewFn& fn) {
  std::vector<ValueView> vals;
  return WalkKeys(range, order, [&](int64_t part, Span key, Span rec) -> Result<bool> {
    if (auto st = DecodeRecordViews(Layout(), rec, vals); !st.ok()) return st.error();
    return fn(part, key, vals);
  });
}

Status Table::ScanIndex(const catalog::Index& index, const ValueRange& range, bool descending,
                        const EntryFn& fn) {
  int place = -1;
  const catalog::Field* f = schema_->FindField(index.field, &place);
  if (!f || index.primary) return Status();
  auto bounds = Encode(range);
  if (!bounds.ok()) return bounds.error();
  auto t = IndexTree(index);
  if (!t.ok()) return t.error();
  const KeyWidth width = WidthOf(*f);
  Stream s(**t, *bounds, descending);
  if (auto st = s.Start(); !st.ok()) return st;
  for (; s.Valid();) {
    auto val = s.Value();
    if (!val.ok()) return val.error();
    auto [part, n] = Varint(*val);
    const size_t len = ValueLength(width, s.Key());
    if (n == 0 || n != val->size() || len == 0) {
      return Errorf("%w: index %s entry has no partition", ErrCorrupt, index.name);
    }
    auto go = fn(IndexEntry{s.Key(), len, part, s.Key().subspan(len)});
    if (!go.ok()) return go.error();
    if (!*go) return {};
    if (auto st = s.Advance(); !st.ok()) return st;
  }
  return {};
}

Result<bool> Table::FirstIndexEntry(const catalog::Index& index, const Value& value,
                                    const std::function<Status(const IndexEntry&)>& fn) {
  int place = -1;
  const catalog::Field* f = schema_->FindField(index.field, &place);
  if (!f || index.primary) return true;
  auto want = EncodeKey(value);
  if (!want.ok()) return want.error();
  auto t = IndexTree(index);
  if (!t.ok()) return t.error();
  return (*t)->FindFirst(*want, [&](Span key, Span val) -> Status {
    // Encodings are prefix-free: an entry of the value begins with its encoding.
    if (!StartsWith(key, *want)) return {};
    auto [part, n] = Varint(val);
    const size_t len = ValueLength(WidthOf(*f), key);
    if (n == 0 || n != val.size() || len == 0) {
      return Errorf("%w: index %s entry has no partition", ErrCorrupt, index.name);
    }
    return fn(IndexEntry{key, len, part, key.subspan(len)});
  });
}

Result<bool> Table::Fetch(int64_t part, std::span<const uint8_t> key, Row& row) {
  auto t = Tree(part, false);
  if (!t.ok()) return t.error();
  if (!*t) return false;
  auto rec = (*t)->Lookup(key);
  if (!rec.ok()) return rec.error();
  if (!*rec) return false;
  if (auto st = DecodeRecordInto(*schema_, Layout(), **rec, row.vals); !st.ok()) return st.error();
  row.part = part;
  row.key.assign(key.begin(), key.end());
  return true;
}

Result<bool> Table::Fetcher::Fetch(int64_t part, std::span<const uint8_t> key, Row& row) {
  if (!tree_ || part != part_) {
    auto t = t_->Tree(part, false);
    if (!t.ok()) return t.error();
    if (!*t) return false;
    tree_ = *t;
    part_ = part;
    c_.reset();
    has_last_ = false;
  }
  const bool forward = has_last_ && btree::Compare(key, last_) > 0;
  last_.assign(key.begin(), key.end());
  has_last_ = true;
  if (!forward) {
    // The cursor cannot go back: this key is looked up alone, the next one above it starts a
    // cursor again.
    c_.reset();
    return t_->Fetch(part, key, row);
  }
  Status st;
  if (!c_) {
    c_.emplace(*tree_);
    st = c_->SeekGE(key);
  } else {
    st = c_->SeekForward(key);
  }
  if (!st.ok()) return st.error();
  if (!c_->Valid() || btree::Compare(c_->Key(), key) != 0) return false;
  auto rec = c_->Value();
  if (!rec.ok()) return rec.error();
  if (auto st = DecodeRecordInto(*t_->schema_, t_->Layout(), *rec, row.vals); !st.ok()) {
    return st.error();
  }
  row.part = part;
  row.key.assign(key.begin(), key.end());
  return true;
}

}  // namespace kovra::table
