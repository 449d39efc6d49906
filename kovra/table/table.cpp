/*
 * Reads a schema's rows out of B-trees: one file of rows per partition, one shared file for the
 * secondary index trees, and a meta page in the catalog file that holds the row count. A
 * primary-key read narrows the value to candidate partitions, encodes it and looks the key up in
 * each; an index read collects matching entries and then fetches their rows by the same key
 * lookup. Trees come from a read memo, a write memo or the transaction itself, and callers only
 * borrow the pointers. Changes to the meta page are written at once, or in a batch stay in memory
 * until FlushMeta.
 */
#include "kovra/table/table.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "kovra/password/password.h"
#include "kovra/table/coerce.h"
#include "kovra/table/read_memo.h"
#include "kovra/table/write_memo.h"

namespace kovra::table {

using storage::ErrCorrupt;
using tavik::base::Errorf;

namespace {

constexpr const char* kCatalogFile = "catalog.db";
constexpr const char* kIndexFile = "indexes.db";

// The place stays -1 unless FindField sets it; Table takes a negative place to mean that there is
// no such field.
int FieldPlace(const catalog::Schema& s, std::string_view name) {
  int place = -1;
  s.FindField(name, &place);
  return place;
}

}  // namespace

// The new page numbers go only into the caller's `schema`, which has to be kept for the pages to
// be found again. A failure partway leaves the schema partly filled in.
Status Create(storage::Tx& tx, catalog::Schema& schema) {
  auto cat = tx.File(kCatalogFile, true);
  if (!cat.ok()) return cat.error();
  auto page = cat->Allocate(storage::PageType::kTableMeta);
  if (!page.ok()) return page.error();
  if (auto st = WriteMeta(*cat, *page, Meta{}); !st.ok()) return st;
  schema.meta_page = *page;
  // Zero means there is no single-file tree, so ScanLegacy finds nothing for this schema.
  schema.root_page = 0;
  // The index file is asked for only when there is a secondary index, since a primary one gets no
  // tree here.
  bool any = false;
  for (const auto& ix : schema.indexes) any = any || !ix.primary;
  if (!any) return Status();
  auto idx = tx.File(kIndexFile, true);
  if (!idx.ok()) return idx.error();
  for (auto& ix : schema.indexes) {
    if (ix.primary) continue;
    auto root = btree::Tree::Create(*idx);
    if (!root.ok()) return root.error();
    ix.root = *root;
  }
  return Status();
}

// Partition trees are not freed page by page: their files are named in the result instead.
Result<std::vector<std::string>> Drop(storage::Tx& tx, const catalog::Schema& schema) {
  if (schema.meta_page != 0) {
    auto cat = tx.File(kCatalogFile, false);
    if (!cat.ok()) return cat.error();
    if (auto st = cat->Free(schema.meta_page); !st.ok()) return st.error();
  }
  for (const auto& ix : schema.indexes) {
    if (auto st = FreeIndex(tx, ix); !st.ok()) return st.error();
  }
  return tx.Files(SchemaDir(schema.id));
}

Status FreeIndex(storage::Tx& tx, const catalog::Index& index) {
  // Primary indexes and those without a root own no tree, so Drop can pass every index without
  // sorting them out first.
  if (index.root == 0 || index.primary) return Status();
  auto idx = tx.File(kIndexFile, false);
  if (!idx.ok()) return Errorf("index %s: %w", index.name, idx.error());
  return btree::Tree::Open(*idx, index.root).Free();
}

Table::Table(storage::Tx& tx, const catalog::Schema& schema, Hooks hooks, ReadMemo* memo,
             WriteMemo* write_memo)
    : tx_(&tx), schema_(&schema), hooks_(std::move(hooks)), memo_(memo), write_memo_(write_memo) {
  pk_ = schema.PrimaryKey();
  if (schema.partition) part_field_ = FieldPlace(schema, schema.partition->field);
  if (!hooks_.clock) hooks_.clock = catalog::Now;
  if (!hooks_.is_hash) hooks_.is_hash = password::IsHash;
}

Table Table::Open(storage::Tx& tx, const catalog::Schema& schema, Hooks hooks, ReadMemo* memo,
                  WriteMemo* write_memo) {
  return Table(tx, schema, std::move(hooks), memo, write_memo);
}

std::vector<int64_t> Table::Partitions() {
  const std::string dir = SchemaDir(schema_->id);
  std::vector<int64_t> out;
  for (const std::string& path : tx_->Files(dir)) {
    std::string_view s(path);
    s.remove_prefix(dir.size());
    if (s.size() < 4 || s.front() != 'p' || !s.ends_with(".db")) continue;
    // Takes off the leading p and the three characters of .db: "p-12.db" has 7 characters, so 3
    // are kept, giving "-12".
    s = s.substr(1, s.size() - 4);
    if (s.empty() || s.front() == '+') continue;
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The digits must fill the whole name and fit 64 bits; "p12x.db" is skipped, not read as
    // partition 12.
    if (ec == std::errc() && ptr == s.data() + s.size()) out.push_back(n);
  }
  // Sorted as numbers, because sorted as text p10 would come before p2.
  std::sort(out.begin(), out.end());
  return out;
}

Result<storage::FileView*> Table::CatalogFile() {
  if (!catalog_) {
    auto f = tx_->File(kCatalogFile, false);
    if (!f.ok()) return f.error();
    catalog_ = std::make_unique<storage::FileView>(*f);
  }
  return catalog_.get();
}

Result<Meta> Table::ReadMetaPage() {
  auto cat = CatalogFile();
  if (!cat.ok()) return cat.error();
  return ReadMeta(**cat, schema_->meta_page);
}

Status Table::WriteMetaPage(const Meta& m) {
  auto cat = CatalogFile();
  if (!cat.ok()) return cat.error();
  return WriteMeta(**cat, schema_->meta_page, m);
}

// Outside a batch the result points into `local`, which must outlive its use, and MetaChanged has
// to follow to write it. In a batch the first call reads the page and later calls return the same
// kept copy, so changes add up in memory.
Result<Meta*> Table::MetaForChange(Meta& local) {
  if (batch_meta_ && meta_) return &*meta_;
  auto m = ReadMetaPage();
  if (!m.ok()) return m.error();
  if (!batch_meta_) {
    local = std::move(*m);
    return &local;
  }
  meta_ = std::move(*m);
  return &*meta_;
}

// In a batch there is nothing to do, as the change was made in the kept copy itself.
Status Table::MetaChanged(const Meta& m) { return batch_meta_ ? Status() : WriteMetaPage(m); }

Status Table::FlushMeta() {
  if (!meta_) return Status();
  Status st = WriteMetaPage(*meta_);
  // The kept copy is let go even when the write failed, so a second flush would do nothing. Batch
  // mode stays on, and the next change reads the page afresh.
  meta_.reset();
  return st;
}

Result<uint64_t> Table::Count() {
  // In a batch the page lags behind, so the kept copy gives the count.
  if (meta_) return meta_->rows;
  auto m = ReadMetaPage();
  if (!m.ok()) return m.error();
  return m->rows;
}

Result<int64_t> Table::PartitionOf(const std::vector<Value>& values) const {
  if (part_field_ < 0) return int64_t(0);
  const auto& f = schema_->fields[part_field_];
  const Value& v = values[part_field_];
  if (IsNull(v)) return Errorf("%s is the partition key and cannot be null", f.name);
  int64_t n = 0;
  if (auto* i = std::get_if<int64_t>(&v)) {
    n = *i;
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    // Values above INT64_MAX are clamped, so they all share the partition that INT64_MAX falls in.
    n = *u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(*u);
  } else {
    return Errorf("%s: unsupported partition key value", f.name);
  }
  const auto& p = *schema_->partition;
  if (p.period <= 0) return int64_t(0);
  // Floor division in 128 bits: the difference of two int64 values may not fit 64.
  const __int128 d = __int128(n) - p.start;
  // C++ division rounds toward zero, so a negative difference with a remainder needs one less.
  // With start 0 and period 10, -1 gives 0 and is corrected to -1, while -10 divides evenly and
  // stays -1.
  __int128 q = d / p.period;
  if (d % p.period != 0 && d < 0) --q;
  return int64_t(q);
}

// A null tree without an error means that the partition does not exist; callers skip it. With
// `create`, a missing partition gets its file and an empty tree.
Result<btree::Tree*> Table::Tree(int64_t part, bool create) {
  if (memo_ && !create) {
    for (const auto& [n, tree] : memo_parts_) {
      if (n == part) return tree;
    }
    const std::string path = PartitionFile(schema_->id, part);
    btree::Tree* tree = nullptr;
    if (memo_->Exists(path)) {
      auto t = memo_->Tree(path, 1);
      if (!t.ok()) return t.error();
      tree = *t;
    }
    // A missing partition is remembered as null too, so it is looked for only once.
    memo_parts_.emplace_back(part, tree);
    return tree;
  }
  // A partition created in this statement lives in parts_; the write memo has every other.
  if (auto it = parts_.find(part); it != parts_.end()) return &*it->second->tree;
  if (write_memo_) {
    for (const auto& [n, tree] : memo_parts_) {
      if (n == part) return tree;
    }
    auto t = write_memo_->Partition(schema_->id, part);
    if (!t.ok()) return t.error();
    if (*t) {
      memo_parts_.emplace_back(part, *t);
      return *t;
    }
    // When creating, a partition the write memo lacks falls through to be made below and kept in
    // parts_.
    if (!create) return static_cast<btree::Tree*>(nullptr);
  }
  const std::string path = PartitionFile(schema_->id, part);
  const bool exists = tx_->Exists(path);
  if (!exists && !create) return static_cast<btree::Tree*>(nullptr);
  auto f = tx_->File(path, !exists);
  if (!f.ok()) return f.error();
  auto p = std::make_unique<Part>(Part{*f, std::nullopt});
  if (!exists) {
    auto root = btree::Tree::Create(p->view);
    if (!root.ok()) return root.error();
    // The root's page number is recorded nowhere: every partition tree is opened at page 1, so a
    // new one must land there.
    if (*root != 1) return Errorf("%w: %s root is page %d", ErrCorrupt, path, *root);
  }
  // The tree is opened on the view inside the heap-allocated Part, so both keep their addresses
  // when the Table is moved.
  p->tree.emplace(btree::Tree::Open(p->view, 1));
  btree::Tree* t = &*p->tree;
  parts_.emplace(part, std::move(p));
  return t;
}

// Only trees opened directly on the transaction are kept in index_trees_; with a memo, the memo is
// asked each time.
Result<btree::Tree*> Table::IndexTree(const catalog::Index& index) {
  if (auto it = index_trees_.find(index.name); it != index_trees_.end()) return &it->second;
  if (memo_ || write_memo_) {
    auto t = memo_ ? memo_->Tree(kIndexFile, index.root) : write_memo_->Index(index.root);
    if (!t.ok()) return Errorf("index %s: %w", index.name, t.error());
    return *t;
  }
  if (!indexes_) {
    auto f = tx_->File(kIndexFile, false);
    if (!f.ok()) return Errorf("index %s: %w", index.name, f.error());
    indexes_ = std::make_unique<storage::FileView>(*f);
  }
  auto [it, _] = index_trees_.emplace(index.name, btree::Tree::Open(*indexes_, index.root));
  return &it->second;
}

Result<Row> Table::Decode(int64_t part, std::span<const uint8_t> key,
                          std::span<const uint8_t> rec) {
  Row row{part, Bytes(key.begin(), key.end()), {}};
  if (auto st = DecodeRecordInto(*schema_, Layout(), rec, row.vals); !st.ok()) return st.error();
  return row;
}

Status Table::Scan(const RowFn& fn) {
  Row row;  // one row reused for every record, keeping its memory
  for (int64_t part : Partitions()) {
    auto t = Tree(part, false);
    if (!t.ok()) return t.error();
    if (!*t) continue;
    // A walk that fn ended returns success just like one that reached the end; the flag keeps the
    // next partitions from being read.
    bool stopped = false;
    auto st = (*t)->Scan(std::nullopt, [&](auto key, auto rec) -> Result<bool> {
      // Each record overwrites the same row, so fn must copy whatever it wants to keep after
      // returning.
      if (auto st = DecodeRecordInto(*schema_, Layout(), rec, row.vals); !st.ok()) return st.error();
      row.part = part;
      row.key.assign(key.begin(), key.end());
      auto more = fn(row);
      if (more.ok() && !*more) stopped = true;
      return more;
    });
    if (!st.ok() || stopped) return st;
  }
  return Status();
}

// Without partitioning all rows are in partition 0. When the primary key is itself the partition
// field, its value names one partition; when another field is, the key says nothing about the
// place and every partition has to be tried.
Result<std::vector<int64_t>> Table::Candidates(const Value& value) {
  if (part_field_ < 0) return std::vector<int64_t>{0};
  if (part_field_ != pk_) return Partitions();
  // PartitionOf picks its value by field place, hence a full-width row with only that place
  // filled.
  std::vector<Value> vals(schema_->fields.size());
  vals[part_field_] = value;
  auto p = PartitionOf(vals);
  if (!p.ok()) return p.error();
  return std::vector<int64_t>{*p};
}

Result<std::optional<Row>> Table::GetKey(std::span<const int64_t> parts,
                                         std::span<const uint8_t> key) {
  std::optional<Row> out;
  for (int64_t part : parts) {
    auto t = Tree(part, false);
    if (!t.ok()) return t.error();
    if (!*t) continue;
    // The record is decoded straight from the page.
    auto rec = (*t)->Lookup(key);
    if (!rec.ok()) return rec.error();
    if (!*rec) continue;
    auto row = Decode(part, key, **rec);
    if (!row.ok()) return row.error();
    out.emplace(std::move(*row));
    // The first partition that holds the key settles the search.
    break;
  }
  return out;
}

Result<std::optional<Row>> Table::GetByPK(const Value& value) {
  // A table without a primary key, or a null value, gives no row rather than an error.
  if (pk_ < 0 || IsNull(value)) return std::optional<Row>();
  auto parts = Candidates(value);
  if (!parts.ok()) return parts.error();
  auto key = EncodeKey(value);
  if (!key.ok()) return key.error();
  return GetKey(*parts, *key);
}

Status Table::LookupIndex(std::string_view name, const Value& value, const RowFn& fn) {
  const catalog::Index* ix = schema_->FindIndex(name);
  // An unknown name, a primary index or a null value visits no rows and still succeeds.
  if (!ix || ix->primary || IsNull(value)) return Status();
  auto prefix = EncodeKey(value);
  if (!prefix.ok()) return prefix.error();
  auto t = IndexTree(*ix);
  if (!t.ok()) return t.error();
  // Entries are gathered first so that fn may write to the table while rows are visited.
  std::vector<std::pair<int64_t, Bytes>> hits;
  // An entry's key is the encoded value followed by the row's key, and its content is the
  // partition number as one varint that must fill it exactly. Cutting off the prefix leaves the
  // row key.
  auto st = (*t)->ScanPrefix(*prefix, [&](auto key, auto val) -> Result<bool> {
    auto [part, n] = Varint(val);
    if (n == 0 || n != val.size()) {
      return Errorf("%w: index %s entry has no partition", ErrCorrupt, ix->name);
    }
    hits.emplace_back(part, Bytes(key.begin() + prefix->size(), key.end()));
    return true;
  });
  if (!st.ok()) return st;
  for (auto& [part, key] : hits) {
    // The entry names the partition, so just that one is searched, whatever field partitions the
    // table.
    auto row = GetKey({&part, 1}, key);
    if (!row.ok()) return row.error();
    if (!*row) return Errorf("%w: index %s points to a missing row", ErrCorrupt, ix->name);
    auto more = fn(**row);
    if (!more.ok()) return more.error();
    if (!*more) break;
  }
  return Status();
}

std::string Table::DescribeRow(const std::vector<Value>& values) const {
  const auto& fs = schema_->fields;
  if (pk_ >= 0) return fs[pk_].name + "=" + Display(fs[pk_], values[pk_]);
  std::string out = "(";
  // Without a primary key the first two fields stand for the row, which keeps messages short.
  for (size_t i = 0; i < fs.size() && i < 2; ++i) {
    if (i) out += ", ";
    out += fs[i].name + "=" + Display(fs[i], values[i]);
  }
  return out + ")";
}

// Has no Table behind it and works on the pages directly. The walk runs through the whole tree
// unless decoding or `fn` fails, as `fn` has no other way to stop it.
Status ScanLegacy(storage::Pages& pages, const catalog::Schema& schema,
                  const std::function<Status(const std::vector<Value>&)>& fn) {
  if (schema.root_page == 0) return Status();
  auto tree = btree::Tree::Open(pages, schema.root_page);
  return tree.Scan(std::nullopt, [&](auto, auto rec) -> Result<bool> {
    auto vals = DecodeRecord(schema, rec);
    if (!vals.ok()) return vals.error();
    if (auto st = fn(*vals); !st.ok()) return st.error();
    return true;
  });
}

}  // namespace kovra::table
