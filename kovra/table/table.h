#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kovra/btree/btree.h"
#include "kovra/catalog/catalog.h"
#include "kovra/storage/tx.h"
#include "kovra/table/codec.h"
#include "kovra/table/value.h"

namespace kovra::table {

using tavik::base::Error;
using tavik::base::Result;
using tavik::base::Status;

// One row as the read paths return it: where it lives, its key and its values in field order.
struct Row {
  int64_t part = 0;
  Bytes key;
  std::vector<Value> vals;

  bool operator==(const Row&) const = default;
};

// What a table takes from its database: a clock, password hashing and the encoded-hash test
// (unset: the system clock, no hashing, and the password package's test).
struct Hooks {
  std::function<catalog::Instant()> clock;
  std::function<Result<std::string>(const catalog::Field&, std::string_view)> hash;
  std::function<bool(std::string_view)> is_hash;
};

class ReadMemo;   // read_memo.h
class WriteMemo;  // write_memo.h

// A row visitor: whether to go on, or an error that ends the walk.
using RowFn = std::function<Result<bool>(const Row&)>;
// A visitor of rows read in place (partition, key, values in field order): the key, a text or
// bytes views the stored record and lasts only for the call.
using RowViewFn = std::function<Result<bool>(int64_t part, std::span<const uint8_t> key,
                                             std::span<const ValueView> vals)>;

// One end of a range of stored values, included or not.
struct Bound {
  Value value;
  bool inclusive = true;
};
// The values between two bounds; an absent bound leaves that side open.
struct ValueRange {
  std::optional<Bound> lo, hi;
};

// The order of a ranged read: partition by partition, each in key order (a scan's order), or
// key order, or its reverse, over all partitions at once.
enum class KeyOrder { kScan, kAscending, kDescending };

// An index entry as an ordered index read sees it: the entry's key, the encoded indexed value
// (its first bytes), the row's partition and key.
struct IndexEntry {
  std::span<const uint8_t> key;
  size_t value_len = 0;
  int64_t part = 0;
  std::span<const uint8_t> row_key;
};
using EntryFn = std::function<Result<bool>(const IndexEntry&)>;

// Allocates the schema's meta page and its secondary index trees; sets MetaPage and Roots.
Status Create(storage::Tx& tx, catalog::Schema& schema);
// Frees the meta page and index trees; returns the schema's files for removal after commit.
Result<std::vector<std::string>> Drop(storage::Tx& tx, const catalog::Schema& schema);
// A new secondary index over the existing rows; sets its Root.
Status BuildIndex(storage::Tx& tx, const catalog::Schema& schema, catalog::Index& index);
// Frees a secondary index's tree.
Status FreeIndex(storage::Tx& tx, const catalog::Index& index);
// Validates the named fields of every stored row again after they were tightened.
Status CheckRows(storage::Tx& tx, const catalog::Schema& schema,
                 const std::set<std::string, std::less<>>& fields);
// Rows of the single-file layout: the tree at the schema's RootPage.
Status ScanLegacy(storage::Pages& pages, const catalog::Schema& schema,
                  const std::function<Status(const std::vector<Value>&)>& fn);

// A schema's rows opened within one transaction; lives no longer than the transaction and
// the schema it was opened with.
class Table {
 public:
  // A read-only transaction may bring a read memo, a write transaction a write memo: the
  // table's trees then come from the memo.
  static Table Open(storage::Tx& tx, const catalog::Schema& schema, Hooks hooks = {},
                    ReadMemo* memo = nullptr, WriteMemo* write_memo = nullptr);

  Table(Table&&) = default;
  Table& operator=(Table&&) = default;

  // Partition numbers that have a file, ascending; the meta page's row count.
  std::vector<int64_t> Partitions();
  Result<uint64_t> Count();

  // Partition by partition in key order; fn must not write to this table while it runs.
  Status Scan(const RowFn& fn);
  Result<std::optional<Row>> GetByPK(const Value& value);
  Status LookupIndex(std::string_view index, const Value& value, const RowFn& fn);
  // The rows whose primary-key value lies in `range` (every row without bounds), in `order`;
  // keys must sort like the values (not a decimal key). Without `with_keys` the rows come
  // without their key (a read has no use for it; a write has).
  Status ScanKeys(const ValueRange& range, KeyOrder order, const RowFn& fn, bool with_keys = true);
  // ScanKeys for a reader that needs no value of its own: nothing is copied out of the records.
  Status ScanKeyViews(const ValueRange& range, KeyOrder order, const RowViewFn& fn);
  // The entries of a secondary index whose value lies in `range`, in index order or reversed.
  Status ScanIndex(const catalog::Index& index, const ValueRange& range, bool descending,
                   const EntryFn& fn);
  // The first entry of `value` in a secondary index, found by one descent without a cursor:
  // fn sees it when there is one. False when the descent cannot tell (the entry would begin a
  // later leaf): ScanIndex then reads it.
  Result<bool> FirstIndexEntry(const catalog::Index& index, const Value& value,
                               const std::function<Status(const IndexEntry&)>& fn);
  // The row under `key` in partition `part`, decoded into `row`; false when there is none.
  Result<bool> Fetch(int64_t part, std::span<const uint8_t> key, Row& row);
  // Fetch for rows asked for mostly in ascending key order (the rows of an index read, when
  // they lie in key order too): a key above the one before in the same partition is sought
  // forward from where that one was, in its leaf when it is there, instead of by a descent.
  // Any other key is fetched as Fetch does. The table must not change while one is in use.
  class Fetcher {
   public:
    explicit Fetcher(Table& t) : t_(&t) {}
    Result<bool> Fetch(int64_t part, std::span<const uint8_t> key, Row& row);

   private:
    Table* t_;
    btree::Tree* tree_ = nullptr;
    int64_t part_ = 0;
    std::optional<btree::Cursor> c_;
    Bytes last_;
    bool has_last_ = false;
  };

  // Values in field order; Missing entries are filled (insert) or kept (update).
  Result<Row> Insert(std::vector<Value> values);
  // The first row of a batch that cannot be inserted: its place in the batch and why.
  struct Failure {
    size_t row = 0;
    Error error;
  };
  // Inserts the rows as Insert would, one after another, up to the first that fails; nothing
  // of the batch is written unless every row can be. Each tree takes its share of the rows
  // sorted, leaf by leaf (Tree::PutSorted), and presence is checked in key order. The stored
  // rows go to `stored` when given.
  Result<std::optional<Failure>> InsertBatch(std::vector<std::vector<Value>> rows,
                                             std::vector<Row>* stored);
  Result<Row> Update(int64_t part, const Bytes& key, const std::vector<Value>& old_values,
                     const std::vector<Value>& changes);
  Status Delete(int64_t part, const Bytes& key, const std::vector<Value>& values);
  // Delete of every row as Delete one row after another would, but each tree (every index's,
  // every partition's) takes its keys sorted and reads and writes each leaf once.
  Status DeleteRows(std::span<const Row> rows);
  // Whether changes touch nothing but the rows' own records: no key, partition, indexed or
  // password field. Such an update of many rows can go through UpdateRecords.
  bool RecordOnly(const std::vector<Value>& changes) const;
  // Update of every row with changes that are RecordOnly, as Update one row after another
  // would do it: the changed values are coerced and checked once, and each tree's leaves are
  // rewritten once. The new rows, in the order given.
  Result<std::vector<Row>> UpdateRecords(std::vector<Row> rows, const std::vector<Value>& changes);
  // The pieces of UpdateRecords for a caller that encodes each record as its row streams by:
  // the changes coerced and checked (field place and value), and the new records written, each
  // tree's leaves once.
  using RecordChange = std::vector<std::pair<size_t, Value>>;
  Result<RecordChange> CheckRecordChange(const std::vector<Value>& changes) const;
  // New records for rows of the table, with their partitions and keys: the keys and records
  // lie in one block, so that a statement rewriting many rows allocates nothing per row.
  class Rewrites {
   public:
    // The row `key` of partition `part`, whose new record `encode(Bytes&)` appends to the
    // block; nothing is added when it fails.
    template <class Encode>
    Status Add(int64_t part, std::span<const uint8_t> key, const Encode& encode) {
      const size_t at = block_.size();
      block_.insert(block_.end(), key.begin(), key.end());
      if (auto st = encode(block_); !st.ok()) {
        block_.resize(at);
        return st;
      }
      items_.push_back({part, at, key.size(), block_.size()});
      return Status();
    }
    size_t size() const { return items_.size(); }
    // `fn(part, key, record)` for each row in the order added, until it fails.
    template <class Fn>
    Status Each(const Fn& fn) const {
      const std::span<const uint8_t> block(block_);
      for (const Item& it : items_) {
        Status st = fn(it.part, block.subspan(it.key, it.key_len),
                       block.subspan(it.key + it.key_len, it.end - it.key - it.key_len));
        if (!st.ok()) return st;
      }
      return Status();
    }

   private:
    friend class Table;
    struct Item {
      int64_t part;
      size_t key, key_len, end;  // the key at [key, key + key_len), the record up to end
    };
    std::vector<Item> items_;
    Bytes block_;
  };
  Status PutRecords(const Rewrites& rewrites);
  // From here on the meta page stays in memory across inserts and deletes and is written once,
  // by FlushMeta: a statement that writes many rows reads and writes it once.
  void BatchMeta() { batch_meta_ = true; }
  Status FlushMeta();

  // The partition of a row's values.
  Result<int64_t> PartitionOf(const std::vector<Value>& values) const;
  // "id=5" or "(a=1, b=x)".
  std::string DescribeRow(const std::vector<Value>& values) const;

 private:
  struct Part {
    storage::FileView view;
    std::optional<btree::Tree> tree;
  };
  Table(storage::Tx& tx, const catalog::Schema& schema, Hooks hooks, ReadMemo* memo,
        WriteMemo* write_memo);

  Result<btree::Tree*> Tree(int64_t part, bool create);
  Result<btree::Tree*> IndexTree(const catalog::Index& index);
  Result<storage::FileView*> CatalogFile();
  Result<Meta> ReadMetaPage();
  // The meta page to change: the kept one in a batch, else a fresh copy in `local`.
  Result<Meta*> MetaForChange(Meta& local);
  Status MetaChanged(const Meta& m);
  Status WriteMetaPage(const Meta& m);
  Result<std::vector<int64_t>> Candidates(const Value& value);
  // The partitions that can hold primary keys in `range`, ascending.
  std::vector<int64_t> PartitionsFor(const ValueRange& range);
  Result<std::optional<Row>> GetKey(std::span<const int64_t> parts, std::span<const uint8_t> key);
  // The records of ScanKeys, each handed to `emit(part, key, record)` before the walk moves.
  template <class Emit>
  Status WalkKeys(const ValueRange& range, KeyOrder order, const Emit& emit);
  Result<Row> Decode(int64_t part, std::span<const uint8_t> key, std::span<const uint8_t> rec);
  // The schema's record layout, worked out on first use.
  const RecordLayout& Layout() {
    if (!layout_) layout_.emplace(*schema_);
    return *layout_;
  }
  Result<Value> Fill(const catalog::Field& field, Meta& meta);
  // A row to insert as it is before the checks against stored rows: filled, coerced, validated,
  // hashed; its partition and key.
  Result<std::pair<int64_t, Bytes>> Prepare(std::vector<Value>& values, Meta& meta);
  size_t MaxKey();
  Status HashPasswords(std::vector<Value>& values, const std::vector<bool>* changed);
  Status CheckPK(const Value& value, const Bytes& key);
  Status CheckUnique(const std::vector<Value>& values, const Bytes* own_key);
  Status IndexAdd(int64_t part, const Bytes& key, const std::vector<Value>& values);
  Status IndexRemove(int64_t part, const Bytes& key, const std::vector<Value>& values);
  Error TooLong(const Error& cause) const;

  storage::Tx* tx_;
  const catalog::Schema* schema_;
  Hooks hooks_;
  ReadMemo* memo_ = nullptr;
  WriteMemo* write_memo_ = nullptr;
  std::vector<std::pair<int64_t, btree::Tree*>> memo_parts_;  // partitions found through a memo
  int pk_ = -1;
  int part_field_ = -1;
  std::map<int64_t, std::unique_ptr<Part>> parts_;
  std::unique_ptr<storage::FileView> catalog_;
  std::unique_ptr<storage::FileView> indexes_;
  std::map<std::string, btree::Tree, std::less<>> index_trees_;
  bool batch_meta_ = false;
  std::optional<Meta> meta_;  // kept in a batch
  std::optional<RecordLayout> layout_;
};

// A fresh random identifier: 36 characters with hyphens, else 32 hexadecimal digits.
std::string NewGUID(bool hyphens);

}  // namespace kovra::table
