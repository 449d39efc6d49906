/*
 * Carries out the writes of a table: inserts, updates and deletes, and builds an index or checks
 * existing rows when a schema changes. A write first fills, converts and validates the values,
 * hashes passwords and works out the partition and row key; then it looks for duplicates, and
 * after that it changes the trees. Rows live in one tree per partition, while secondary indexes
 * have a tree each across all partitions, whose entries are the encoded value followed by the row
 * key, with the partition as content. These trees, and the row count and counters in Meta, must
 * change together, so the order of steps in each method matters.
 */
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <unordered_set>

#include "base/format.h"
#include "kovra/catalog/checks.h"
#include "kovra/catalog/errcode.h"
#include "kovra/table/coerce.h"
#include "kovra/table/table.h"

namespace kovra::table {

using tavik::base::Errorf;
namespace errcode = kovra::errcode;

namespace {

// Marks errors from converting or validating a value. Errors from filling a value that was not
// given go out without this code.
Error CheckFailed(const Error& e) { return errcode::Wrap(errcode::kCheckFailed, e); }

// Gives a value as a counter can use it. Unsigned numbers above INT64_MAX become INT64_MAX, so
// that they push a counter to its end and do not turn negative; null and other kinds give nothing
// and leave the counter alone.
std::optional<int64_t> IntOf(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v))
    return *u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(*u);
  return std::nullopt;
}

// The content of an index entry: it tells a lookup which partition holds the row, which the
// entry's key does not say.
Bytes PartValue(int64_t part) {
  Bytes b;
  PutVarint(b, part);
  return b;
}

// Whether two stored values make the same key bytes (-0.0 and 0.0 do not).
bool SameKey(const Value& a, const Value& b) {
  // Nulls have no index entry, so two nulls leave nothing to change, while a null against a value
  // means one entry to add or remove. Values that cannot be encoded count as different, so the
  // caller's later steps meet the error and report it.
  if (IsNull(a) || IsNull(b)) return IsNull(a) && IsNull(b);
  Bytes ka, kb;
  return AppendKey(a, ka).ok() && AppendKey(b, kb).ok() && ka == kb;
}

}  // namespace

// Makes a random GUID, in lower case: 36 characters with hyphens or 32 without.
std::string NewGUID(bool hyphens) {
  uint8_t b[16];
  // getrandom may deliver fewer bytes than asked for or be interrupted, so the loop goes on from
  // where it stands until all 16 are there.
  for (size_t got = 0; got < sizeof b;) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += size_t(n);
  }
  // The upper half of byte 6 becomes the version 4, so 0xAB turns into 0x4B. The top two bits of
  // byte 8 become 10, so 0xFF turns into 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// Makes the value of a field that an insert leaves out. The first rule that applies wins:
// autoincrement, then a GUID, then null if there is no default or it is null, then the clock, then
// the default's literal.
Result<Value> Table::Fill(const catalog::Field& f, Meta& meta) {
  if (f.autoincrement) {
    auto it = meta.counter.find(f.id);
    // The counter holds the next number to give. One that is absent or not positive starts at 1.
    const int64_t next = it == meta.counter.end() || it->second <= 0 ? 1 : it->second;
    // A counter past the type's range fails like an explicit value would, never wraps.
    const auto range = catalog::IntRangeOf(f.type);
    if (catalog::IsInt(f.type) && (next < range.min || next > range.max)) {
      return Errorf("%s: %d does not fit %s", f.name, next, f.type);
    }
    // At INT64_MAX the counter stays where it is, because adding one would overflow.
    meta.counter[f.id] = next == INT64_MAX ? next : next + 1;
    if (catalog::IsUnsigned(f.type)) return Value(uint64_t(next));
    return Value(next);
  }
  const bool guid_default = f.default_value && f.default_value->func == "guid";
  if (f.guid || guid_default) return Value(NewGUID(f.type == "guid"));
  if (!f.default_value || f.default_value->null) return Value();
  if (f.default_value->func == "now") return Value(TemporalValue(f.type, hooks_.clock()));
  // The literal goes through the same conversion as a given value, so a default is stored in the
  // same form.
  return Coerce(f, Value(f.default_value->literal));
}

// Both callers run this after validation, so the field's checks see the text as given and not its
// hash. Without a `changed` list all password fields are treated, as for an insert; with one,
// fields the update did not give are skipped and keep their stored hash.
Status Table::HashPasswords(std::vector<Value>& values, const std::vector<bool>* changed) {
  const auto& fs = schema_->fields;
  for (size_t i = 0; i < fs.size(); ++i) {
    if (!catalog::IsPassword(fs[i]) || IsNull(values[i])) continue;
    if (changed && !(*changed)[i]) continue;
    auto* text = std::get_if<std::string>(&values[i]);
    if (!text) continue;
    // Text that is already a hash is stored as it is; hashing it again would make the password
    // unusable.
    if (hooks_.is_hash && hooks_.is_hash(*text)) continue;
    // With no hash function the write fails, so plain text is not stored in its place.
    if (!hooks_.hash) {
      return Errorf("%s: %v", fs[i].name, Error("no password hashing is configured"));
    }
    auto h = hooks_.hash(fs[i], *text);
    if (!h.ok()) return Errorf("%s: %v", fs[i].name, h.error());
    values[i] = std::move(*h);
  }
  return Status();
}

// Names the primary index if the schema lists one, otherwise the key field. Needs a primary key,
// since it reads fields[pk_]; callers test pk_ first.
Error Table::TooLong(const Error& cause) const {
  std::string name = schema_->fields[pk_].name;
  for (const auto& ix : schema_->indexes) {
    if (ix.primary) name = ix.name;
  }
  return Errorf("%s: value is too long to index (%v)", name, cause);
}

// A partition's tree knows just its own keys, so a duplicate has to be sought in each partition
// that could hold the value. That is one partition if the primary key is also the partition field,
// otherwise all of them.
Status Table::CheckPK(const Value& value, const Bytes& key) {
  auto parts = Candidates(value);
  if (!parts.ok()) return parts.error();
  auto row = GetKey(*parts, key);
  if (!row.ok()) return row.error();
  if (*row) {
    const auto& f = schema_->fields[pk_];
    return errcode::Wrap(errcode::kUniqueViolation,
                         Errorf("%s: duplicate primary key %s", f.name, Display(f, value)));
  }
  return Status();
}

namespace {

// The index trees of a table, reached through its private cache.
using TreeOf = std::function<Result<btree::Tree*>(const catalog::Index&)>;
// Whether a secondary index at position i of the schema's list is left out of a step.
using SkipIndex = std::function<bool(size_t)>;

// Looks for another row with the same value in each unique index. Give own_key for an update, so
// that the row's own entry is no conflict; with null, any entry with the value is one.
Status CheckUniqueOf(const catalog::Schema& schema, const TreeOf& tree_of,
                     const std::vector<Value>& values, const Bytes* own_key,
                     const SkipIndex& skip) {
  for (size_t n = 0; n < schema.indexes.size(); ++n) {
    const auto& ix = schema.indexes[n];
    // The primary key has no entries of this kind; CheckPK looks after it.
    if (!ix.unique || ix.primary || (skip && skip(n))) continue;
    int place = -1;
    const catalog::Field* f = schema.FindField(ix.field, &place);
    // Null has no entry and so cannot conflict: any number of rows may hold null in a unique
    // field.
    if (!f || IsNull(values[place])) continue;
    auto prefix = EncodeKey(values[place]);
    if (!prefix.ok()) return prefix.error();
    auto t = tree_of(ix);
    if (!t.ok()) return t.error();
    bool conflict = false;
    // Entries of one value differ in the row key at their end, so they are found by the value's
    // bytes as a prefix. For 'a@x' in row 1 the entry is the key of 'a@x' followed by the key of
    // 1. This relies on no value's encoding being the start of another's.
    auto st = (*t)->ScanPrefix(*prefix, [&](auto key, auto) -> Result<bool> {
      // What follows the value is the row key. The row's own entry lets the scan go on, and the
      // first foreign one settles the matter and ends it.
      auto rest = key.subspan(prefix->size());
      if (own_key && std::equal(rest.begin(), rest.end(), own_key->begin(), own_key->end())) {
        return true;
      }
      conflict = true;
      return false;
    });
    if (!st.ok()) return st;
    if (conflict) {
      return errcode::Wrap(errcode::kUniqueViolation,
                           Errorf("%s: value %s already exists (unique index %s)", f->name,
                                  Display(*f, values[place]), ix.name));
    }
  }
  return Status();
}

// Writes the row's entry into each secondary index that is not skipped. Put replaces an entry that
// is already there, so uniqueness has to be checked beforehand.
Status IndexAddOf(const catalog::Schema& schema, const TreeOf& tree_of, int64_t part,
                  const Bytes& key, const std::vector<Value>& values, const SkipIndex& skip) {
  const Bytes pv = PartValue(part);
  Bytes entry;
  for (size_t n = 0; n < schema.indexes.size(); ++n) {
    const auto& ix = schema.indexes[n];
    if (ix.primary || (skip && skip(n))) continue;
    int place = -1;
    if (!schema.FindField(ix.field, &place) || IsNull(values[place])) continue;
    entry.clear();
    if (auto st = AppendKey(values[place], entry); !st.ok()) return st;
    entry.insert(entry.end(), key.begin(), key.end());
    auto t = tree_of(ix);
    if (!t.ok()) return t.error();
    if (auto st = (*t)->Put(entry, pv); !st.ok()) {
      // A value may be valid for its field and still too long for a tree key; the message then
      // names the index that could not take it.
      if (storage::Is(st.error(), btree::ErrKeyTooLarge)) {
        return Errorf("%s: value is too long to index (%v)", ix.name, st.error());
      }
      return st;
    }
  }
  return Status();
}

// The entries are rebuilt from the values given, so these must be the values the row was stored
// with. With others, the real entries would stay behind.
Status IndexRemoveOf(const catalog::Schema& schema, const TreeOf& tree_of, const Bytes& key,
                     const std::vector<Value>& values, const SkipIndex& skip) {
  Bytes entry;
  for (size_t n = 0; n < schema.indexes.size(); ++n) {
    const auto& ix = schema.indexes[n];
    if (ix.primary || (skip && skip(n))) continue;
    int place = -1;
    if (!schema.FindField(ix.field, &place) || IsNull(values[place])) continue;
    entry.clear();
    if (auto st = AppendKey(values[place], entry); !st.ok()) return st;
    entry.insert(entry.end(), key.begin(), key.end());
    auto t = tree_of(ix);
    if (!t.ok()) return t.error();
    // An entry that is already gone is no error, which lets the same row be deleted twice.
    if (auto gone = (*t)->Delete(entry); !gone.ok()) return gone.error();
  }
  return Status();
}

}  // namespace

Status Table::CheckUnique(const std::vector<Value>& values, const Bytes* own_key) {
  return CheckUniqueOf(
      *schema_, [this](const catalog::Index& ix) { return IndexTree(ix); }, values, own_key,
      nullptr);
}

Status Table::IndexAdd(int64_t part, const Bytes& key, const std::vector<Value>& values) {
  return IndexAddOf(
      *schema_, [this](const catalog::Index& ix) { return IndexTree(ix); }, part, key, values,
      nullptr);
}

// The partition is not needed to find an entry, as it is the entry's content and not part of its
// key.
Status Table::IndexRemove(int64_t, const Bytes& key, const std::vector<Value>& values) {
  return IndexRemoveOf(
      *schema_, [this](const catalog::Index& ix) { return IndexTree(ix); }, key, values, nullptr);
}

// Turns an insert's values into what is stored, in place, and returns the partition and the row
// key. It also moves the counters in meta, which the caller has to save through MetaChanged.
Result<std::pair<int64_t, Bytes>> Table::Prepare(std::vector<Value>& values, Meta& meta) {
  const auto& fs = schema_->fields;
  // A list that is too short is filled up with missing values, and one that is too long is cut to
  // the number of fields.
  values.resize(fs.size(), Value(Missing{}));
  for (size_t i = 0; i < fs.size(); ++i) {
    const auto& f = fs[i];
    if (IsMissing(values[i])) {
      auto v = Fill(f, meta);
      if (!v.ok()) return v.error();
      values[i] = std::move(*v);
    } else {
      auto v = Coerce(f, values[i]);
      if (!v.ok()) return CheckFailed(v.error());
      values[i] = std::move(*v);
    }
    // Filled values are validated like given ones, so a default that breaks a check is refused
    // too.
    if (Error e = Validate(f, values[i])) return CheckFailed(e);
    // A given number moves the counter past itself: with the counter at 2, a 10 makes it 11, while
    // a 5 against 12 changes nothing. Later fills then do not run into it.
    if (f.autoincrement) {
      if (auto n = IntOf(values[i])) {
        auto it = meta.counter.find(f.id);
        const int64_t counter = it == meta.counter.end() || it->second <= 0 ? 1 : it->second;
        if (*n >= counter) meta.counter[f.id] = *n == INT64_MAX ? *n : *n + 1;
      }
    }
  }
  if (auto st = HashPasswords(values, nullptr); !st.ok()) return st.error();
  auto part = PartitionOf(values);
  if (!part.ok()) return part.error();
  // Without a primary key the rows are numbered, and the number is the row key. No duplicate check
  // is needed for it.
  if (pk_ < 0) {
    Bytes key = EncodeKey(Value(meta.next_row)).value();
    meta.next_row++;
    return std::pair(*part, std::move(key));
  }
  auto k = EncodeKey(values[pk_]);
  if (!k.ok()) return k.error();
  return std::pair(*part, std::move(*k));
}

// All checks come before the first tree write, and a partition is created after them, so a refused
// row leaves neither entries nor an empty partition behind.
Result<Row> Table::Insert(std::vector<Value> values) {
  Meta local;
  auto meta = MetaForChange(local);
  if (!meta.ok()) return meta.error();
  auto prepared = Prepare(values, **meta);
  if (!prepared.ok()) return prepared.error();
  auto& [part, key] = *prepared;
  if (pk_ >= 0) {
    if (auto st = CheckPK(values[pk_], key); !st.ok()) return st.error();
  }
  if (auto st = CheckUnique(values, nullptr); !st.ok()) return st.error();
  auto rec = EncodeRecord(*schema_, values);
  if (!rec.ok()) return rec.error();
  auto t = Tree(part, true);
  if (!t.ok()) return t.error();
  // A tree without a primary key has short numbers as keys, so just a primary key value can be too
  // long here.
  if (auto st = (*t)->Insert(key, *rec); !st.ok()) {
    if (pk_ >= 0 && storage::Is(st.error(), btree::ErrKeyTooLarge)) return TooLong(st.error());
    return st.error();
  }
  if (auto st = IndexAdd(part, key, values); !st.ok()) return st.error();
  (*meta)->rows++;
  if (auto st = MetaChanged(**meta); !st.ok()) return st.error();
  // The row holds the final values, with generated ones and password hashes. Update and Delete
  // need exactly this partition, key and values later.
  return Row{part, std::move(key), std::move(values)};
}

// Needs the row's partition, key and values as they are stored now; they tell where the old row
// and its index entries are. Missing changes, and fields beyond the end of the list, keep the old
// value.
Result<Row> Table::Update(int64_t old_part, const Bytes& old_key,
                          const std::vector<Value>& old_values, const std::vector<Value>& changes) {
  const auto& fs = schema_->fields;
  std::vector<Value> values = old_values;
  // Old values that end before the last field get null for the rest.
  values.resize(fs.size());
  std::vector<bool> changed(fs.size(), false);
  for (size_t i = 0; i < fs.size() && i < changes.size(); ++i) {
    if (IsMissing(changes[i])) continue;
    const auto& f = fs[i];
    if (int(i) == pk_ && (f.autoincrement || f.guid)) {
      return Errorf("%s: generated primary keys cannot be changed", f.name);
    }
    auto v = Coerce(f, changes[i]);
    if (!v.ok()) return CheckFailed(v.error());
    if (Error e = Validate(f, *v)) return CheckFailed(e);
    values[i] = std::move(*v);
    changed[i] = true;
  }
  if (auto st = HashPasswords(values, &changed); !st.ok()) return st.error();
  auto part = PartitionOf(values);
  if (!part.ok()) return part.error();
  Bytes key = old_key;
  if (pk_ >= 0 && changed[pk_]) {
    auto k = EncodeKey(values[pk_]);
    if (!k.ok()) return k.error();
    // A key that was given but encodes the same is no change. Without this test CheckPK would find
    // the row itself and report a duplicate.
    if (*k != old_key) {
      key = std::move(*k);
      if (auto st = CheckPK(values[pk_], key); !st.ok()) return st.error();
    }
  }
  // An index entry that the update leaves as it was (same value, row key and partition) is
  // neither removed nor added again, so a page that does not change is not written; nor is it
  // checked for uniqueness, since only the row itself can hold that entry.
  const TreeOf tree_of = [this](const catalog::Index& ix) { return IndexTree(ix); };
  std::vector<bool> same(schema_->indexes.size(), false);
  // The partition counts too: an entry with the same value and row key still has to be rewritten
  // when its row moves, because the partition is its content.
  if (*part == old_part && key == old_key) {
    for (size_t n = 0; n < same.size(); ++n) {
      int place = -1;
      if (!schema_->FindField(schema_->indexes[n].field, &place)) continue;
      same[n] = !changed[place] || SameKey(values[place], old_values[place]);
    }
  }
  const SkipIndex skip = [&same](size_t n) { return bool(same[n]); };
  // The old key is passed because the row's entries are still in place. A row that moves to
  // another partition keeps its unique value and must not conflict with itself.
  if (auto st = CheckUniqueOf(*schema_, tree_of, values, &old_key, skip); !st.ok()) {
    return st.error();
  }
  // Removing has to come before adding. If just the partition changes, the old and the new entry
  // have the same key, and removing last would delete the new one.
  if (auto st = IndexRemoveOf(*schema_, tree_of, old_key, old_values, skip); !st.ok()) {
    return st.error();
  }
  // A row that moves would otherwise stay in its old place as a second copy. If it stays, Put
  // below overwrites it.
  if (*part != old_part || key != old_key) {
    auto t = Tree(old_part, false);
    if (!t.ok()) return t.error();
    if (*t) {
      if (auto gone = (*t)->Delete(old_key); !gone.ok()) return gone.error();
    }
  }
  auto rec = EncodeRecord(*schema_, values);
  if (!rec.ok()) return rec.error();
  auto t = Tree(*part, true);
  if (!t.ok()) return t.error();
  if (auto st = (*t)->Put(key, *rec); !st.ok()) {
    if (pk_ >= 0 && storage::Is(st.error(), btree::ErrKeyTooLarge)) return TooLong(st.error());
    return st.error();
  }
  if (auto st = IndexAddOf(*schema_, tree_of, *part, key, values, skip); !st.ok()) {
    return st.error();
  }
  // An update neither adds nor removes a row, so the count in Meta is not touched.
  return Row{*part, std::move(key), std::move(values)};
}

// Takes the partition, key and values as read from the table, because the index entries are found
// through the values.
Status Table::Delete(int64_t part, const Bytes& key, const std::vector<Value>& values) {
  if (auto st = IndexRemove(part, key, values); !st.ok()) return st;
  auto t = Tree(part, false);
  if (!t.ok()) return t.error();
  // A row that was read came from an existing partition, so a missing one means damaged data.
  if (!*t) {
    return Errorf("%w: partition %d of %s is missing", storage::ErrCorrupt, part, schema_->name);
  }
  if (auto gone = (*t)->Delete(key); !gone.ok()) return gone.error();
  Meta local;
  auto meta = MetaForChange(local);
  if (!meta.ok()) return meta.error();
  // The count is unsigned; at zero it stays there and does not wrap when a row is deleted again.
  if ((*meta)->rows > 0) (*meta)->rows--;
  return MetaChanged(**meta);
}

namespace {

// Keys in one block, sorted and without repeats for Tree::DeleteSorted.
class KeyBlock {
 public:
  void Clear() {
    block_.clear();
    marks_.clear();
  }
  Bytes& Block() { return block_; }
  // The key is the block's bytes from `at` on.
  void Mark(size_t at) { marks_.emplace_back(at, block_.size() - at); }
  // Spans are made here and not in Mark, since a growing block may move its bytes; until then keys
  // are kept as offset and length. The result holds until the block is changed or Sorted is called
  // again, and the marks are used up by the call.
  std::span<const std::span<const uint8_t>> Sorted() {
    spans_.clear();
    for (const auto& [at, len] : marks_) spans_.emplace_back(block_.data() + at, len);
    marks_.clear();
    auto less = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
      return btree::Compare(a, b) < 0;
    };
    // Rows that arrive in key order, as from a scan, save the sort.
    if (!std::is_sorted(spans_.begin(), spans_.end(), less)) {
      std::sort(spans_.begin(), spans_.end(), less);
    }
    // After sorting, equal keys are neighbours, so a row given twice leaves one key.
    spans_.erase(std::unique(spans_.begin(), spans_.end(),
                             [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
                               return btree::Compare(a, b) == 0;
                             }),
                 spans_.end());
    return spans_;
  }

 private:
  Bytes block_;
  std::vector<std::pair<size_t, size_t>> marks_;
  std::vector<std::span<const uint8_t>> spans_;
};

}  // namespace

// Deletes tree by tree instead of row by row, so each tree gets its keys in one sorted pass. No
// rows is a success without any change, and a single row goes through Delete.
Status Table::DeleteRows(std::span<const Row> rows) {
  if (rows.size() < 2) {
    for (const Row& r : rows) {
      if (auto st = Delete(r.part, r.key, r.vals); !st.ok()) return st;
    }
    return Status();
  }
  KeyBlock keys;
  for (const auto& ix : schema_->indexes) {
    int place = -1;
    if (ix.primary || !schema_->FindField(ix.field, &place)) continue;
    keys.Clear();
    for (const Row& r : rows) {
      if (IsNull(r.vals[place])) continue;
      // Note the position before appending: value and row key together form one entry, which
      // starts here.
      const size_t at = keys.Block().size();
      if (auto st = AppendKey(r.vals[place], keys.Block()); !st.ok()) return st;
      keys.Block().insert(keys.Block().end(), r.key.begin(), r.key.end());
      keys.Mark(at);
    }
    auto t = IndexTree(ix);
    if (!t.ok()) return t.error();
    if (auto gone = (*t)->DeleteSorted(keys.Sorted()); !gone.ok()) return gone.error();
  }
  // Each partition that occurs is visited once, with the keys of just its own rows.
  std::vector<int64_t> parts;
  for (const Row& r : rows) parts.push_back(r.part);
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  for (int64_t part : parts) {
    keys.Clear();
    for (const Row& r : rows) {
      if (r.part != part) continue;
      const size_t at = keys.Block().size();
      keys.Block().insert(keys.Block().end(), r.key.begin(), r.key.end());
      keys.Mark(at);
    }
    auto t = Tree(part, false);
    if (!t.ok()) return t.error();
    if (!*t) {
      return Errorf("%w: partition %d of %s is missing", storage::ErrCorrupt, part, schema_->name);
    }
    if (auto gone = (*t)->DeleteSorted(keys.Sorted()); !gone.ok()) return gone.error();
  }
  // The count falls by the number of rows given, but not below zero: with a count of 3, five rows
  // leave 0.
  Meta local;
  auto meta = MetaForChange(local);
  if (!meta.ok()) return meta.error();
  (*meta)->rows -= std::min<uint64_t>((*meta)->rows, rows.size());
  return MetaChanged(**meta);
}

// Creates a tree for the index and fills it from the rows. The new root page goes into `index`, so
// pass the entry of the schema that will be used afterwards, not a copy.
Status BuildIndex(storage::Tx& tx, const catalog::Schema& schema, catalog::Index& index) {
  // The rows are stored by their primary key already, so there is no second tree to fill.
  if (index.primary) return Status();
  int place = -1;
  const catalog::Field* f = schema.FindField(index.field, &place);
  if (!f) return Errorf("index %s: no field %s", index.name, index.field);
  auto idx = tx.File("indexes.db", true);
  if (!idx.ok()) return idx.error();
  auto root = btree::Tree::Create(*idx);
  if (!root.ok()) return root.error();
  index.root = *root;
  auto tree = btree::Tree::Open(*idx, *root);
  // Encoded values met so far, filled for a unique index alone. It holds each distinct value once,
  // so it grows with the table.
  std::unordered_set<std::string> seen;
  auto table = Table::Open(tx, schema);
  // The scan reads the partitions' trees while the entries go to indexes.db, so writing does not
  // disturb the reading.
  return table.Scan([&](const Row& row) -> Result<bool> {
    const Value& v = row.vals[place];
    if (IsNull(v)) return true;
    Bytes entry;
    if (auto st = AppendKey(v, entry); !st.ok()) return st.error();
    // At this point the entry is still the bare value. Once the row key is appended, no two
    // entries would be equal and a repeat would go unnoticed.
    if (index.unique && !seen.emplace(entry.begin(), entry.end()).second) {
      return Errorf("cannot create unique index %s: value %s appears more than once in %s",
                    index.name, Display(*f, v), f->name);
    }
    entry.insert(entry.end(), row.key.begin(), row.key.end());
    if (auto st = tree.Put(entry, PartValue(row.part)); !st.ok()) {
      if (storage::Is(st.error(), btree::ErrKeyTooLarge)) {
        return Errorf("%s: a value is too long to index", f->name);
      }
      return st.error();
    }
    return true;
  });
}

// Tests stored rows against the rules in `schema` for the named fields and stops at the first
// value that breaks one.
Status CheckRows(storage::Tx& tx, const catalog::Schema& schema,
                 const std::set<std::string, std::less<>>& fields) {
  auto table = Table::Open(tx, schema);
  return table.Scan([&](const Row& row) -> Result<bool> {
    for (size_t i = 0; i < schema.fields.size(); ++i) {
      const auto& f = schema.fields[i];
      // A stored password is a hash, so rules meant for the plain text cannot be tested on it.
      if (!fields.count(f.name) || catalog::IsPassword(f)) continue;
      if (Error e = Validate(f, row.vals[i])) {
        return Errorf("existing row %s violates the change: %v", table.DescribeRow(row.vals), e);
      }
    }
    return true;
  });
}

}  // namespace kovra::table
