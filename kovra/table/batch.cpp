// Inserting many rows at once: every row is made as Insert makes it, then all are checked
// against the stored rows and each other in key order, and only then written, each tree's share
// sorted and merged into its leaves once.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "base/format.h"
#include "kovra/catalog/checks.h"
#include "kovra/catalog/errcode.h"
#include "kovra/table/coerce.h"
#include "kovra/table/table.h"

namespace kovra::table {

using tavik::base::Errorf;
namespace errcode = kovra::errcode;

namespace {

// Whether a tree holds a key, or a key beginning with a prefix, asked for keys in ascending
// order: one cursor walks the tree forward.
class Probe {
 public:
  // `alone`: the only key this probe is asked about (a one-row batch), found by one descent
  // that parses no whole node, where a cursor would parse each node it passes.
  Result<bool> Has(btree::Tree& t, std::span<const uint8_t> key, bool prefix, bool alone) {
    if (alone && !c_) {
      if (!prefix) return t.Find(key, [](std::span<const uint8_t>) { return Status(); });
      bool starts = false;
      auto found = t.FindFirst(key, [&](std::span<const uint8_t> k, std::span<const uint8_t>) {
        starts = k.size() >= key.size() && std::equal(key.begin(), key.end(), k.begin());
        return Status();
      });
      if (!found.ok()) return found.error();
      // Nothing at or after the key in its leaf: the next leaf may begin with it.
      if (*found) return starts;
    }
    if (exhausted_) return false;
    if (!c_) c_.emplace(t);
    if (auto st = c_->SeekForward(key); !st.ok()) return st.error();
    if (!c_->Valid()) {
      exhausted_ = true;  // every later key lies past the last one too
      return false;
    }
    const auto k = c_->Key();
    if (prefix) return k.size() >= key.size() && std::equal(key.begin(), key.end(), k.begin());
    return btree::Compare(k, key) == 0;
  }

 private:
  std::optional<btree::Cursor> c_;
  bool exhausted_ = false;
};

// A sorted batch into a tree; one entry goes by the single-key path, one descent that changes
// the leaf in place where it fits instead of merging a parsed leaf.
Status PutEntries(btree::Tree& t, std::span<const btree::Tree::Entry> entries, bool replace) {
  if (entries.size() == 1) {
    return replace ? t.Put(entries[0].key, entries[0].value)
                   : t.Insert(entries[0].key, entries[0].value);
  }
  return t.PutSorted(entries, replace);
}

Bytes PartBytes(int64_t part) {
  Bytes b;
  PutVarint(b, part);
  return b;
}

// Index entries made row by row in key order, put in the order of their values (the first
// `lens[i]` bytes of entry i): the rows of one value keep their order. That is the entries' own
// order when no value's bytes begin another's; the caller checks it.
void GroupByValue(std::vector<std::pair<Bytes, size_t>>& entries,
                  const std::vector<uint32_t>& lens) {
  constexpr uint32_t kEnd = UINT32_MAX;
  std::unordered_map<std::string_view, uint32_t> group_of;
  std::vector<std::string_view> values;
  std::vector<uint32_t> first, last, next(entries.size(), kEnd);
  for (uint32_t e = 0; e < entries.size(); ++e) {
    const std::string_view v(reinterpret_cast<const char*>(entries[e].first.data()), lens[e]);
    auto [it, fresh] = group_of.try_emplace(v, uint32_t(values.size()));
    if (fresh) {
      values.push_back(v);
      first.push_back(e);
      last.push_back(e);
    } else {
      next[last[it->second]] = e;
      last[it->second] = e;
    }
  }
  std::vector<uint32_t> groups(values.size());
  std::iota(groups.begin(), groups.end(), uint32_t(0));
  std::sort(groups.begin(), groups.end(),
            [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
  std::vector<std::pair<Bytes, size_t>> out;
  out.reserve(entries.size());
  for (uint32_t g : groups) {
    for (uint32_t e = first[g]; e != kEnd; e = next[e]) out.push_back(std::move(entries[e]));
  }
  entries = std::move(out);
}

Error TooLarge(size_t size, size_t max) {
  return Errorf("%w: %d bytes, limit %d", btree::ErrKeyTooLarge, size, max);
}

}  // namespace

size_t Table::MaxKey() {
  auto cat = CatalogFile();
  return cat.ok() ? ((*cat)->PageSize() - 16) / 8 : 0;
}

Result<std::optional<Table::Failure>> Table::InsertBatch(std::vector<std::vector<Value>> rows,
                                                         std::vector<Row>* stored) {
  Meta local;
  auto meta = MetaForChange(local);
  if (!meta.ok()) return meta.error();
  struct Made {
    int64_t part = 0;
    Bytes key;
    std::vector<Value> values;
  };
  std::vector<Made> made;
  made.reserve(rows.size());
  // The first failing check of each row that fails; the batch stops at the lowest such row.
  std::map<size_t, Error> failed;
  auto fail = [&](size_t row, Error e) { failed.emplace(row, std::move(e)); };
  for (size_t r = 0; r < rows.size(); ++r) {
    auto p = Prepare(rows[r], **meta);
    if (!p.ok()) {
      fail(r, p.error());
      break;  // no later row is reached
    }
    made.push_back(Made{p->first, std::move(p->second), std::move(rows[r])});
  }
  const size_t n = made.size();
  auto by_key = [](const Bytes& a, const Bytes& b) { return btree::Compare(a, b) < 0; };

  // Primary keys: present in a partition that may hold the key, or given by an earlier row.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  if (pk_ >= 0) {
    auto key_order = [&](size_t a, size_t b) { return by_key(made[a].key, made[b].key); };
    if (!std::is_sorted(order.begin(), order.end(), key_order)) {
      std::stable_sort(order.begin(), order.end(), key_order);
    }
    const catalog::Field& f = schema_->fields[size_t(pk_)];
    std::map<int64_t, Probe> probes;
    for (size_t k = 0; k < n; ++k) {
      const Made& m = made[order[k]];
      bool dup = k > 0 && made[order[k - 1]].key == m.key;
      if (!dup) {
        auto parts = Candidates(m.values[size_t(pk_)]);
        if (!parts.ok()) return parts.error();
        for (int64_t part : *parts) {
          auto t = Tree(part, false);
          if (!t.ok()) return t.error();
          if (!*t) continue;
          auto has = probes[part].Has(**t, m.key, false, n == 1);
          if (!has.ok()) return has.error();
          if ((dup = *has)) break;
        }
      }
      if (dup) {
        fail(order[k],
             errcode::Wrap(errcode::kUniqueViolation, Errorf("%s: duplicate primary key %s", f.name,
                                                             Display(f, m.values[size_t(pk_)]))));
      }
    }
  }
  // Unique indexes, in the schema's order: a stored entry or an earlier row with the value.
  std::map<const catalog::Index*, std::vector<size_t>> rows_by_value;  // rows with a value
  for (const catalog::Index& ix : schema_->indexes) {
    if (!ix.unique || ix.primary) continue;
    int place = -1;
    const catalog::Field* f = schema_->FindField(ix.field, &place);
    if (!f) continue;
    std::vector<std::pair<Bytes, size_t>> vals;
    for (size_t r = 0; r < n; ++r) {
      const Value& v = made[r].values[size_t(place)];
      if (IsNull(v)) continue;
      auto k = EncodeKey(v);
      if (!k.ok()) return k.error();
      vals.emplace_back(std::move(*k), r);
    }
    std::stable_sort(vals.begin(), vals.end(),
                     [&](const auto& a, const auto& b) { return by_key(a.first, b.first); });
    std::vector<size_t>& by_value = rows_by_value[&ix];
    for (const auto& v : vals) by_value.push_back(v.second);
    auto t = IndexTree(ix);
    if (!t.ok()) return t.error();
    Probe probe;
    for (size_t k = 0; k < vals.size(); ++k) {
      bool dup = k > 0 && vals[k - 1].first == vals[k].first;
      if (!dup) {
        auto has = probe.Has(**t, vals[k].first, true, vals.size() == 1);
        if (!has.ok()) return has.error();
        dup = *has;
      }
      if (dup) {
        const size_t r = vals[k].second;
        fail(r, errcode::Wrap(errcode::kUniqueViolation,
                              Errorf("%s: value %s already exists (unique index %s)", f->name,
                                     Display(*f, made[r].values[size_t(place)]), ix.name)));
      }
    }
  }
  // Keys too long for their trees: the row's key, then each index's entry.
  const size_t max_key = MaxKey();
  for (size_t r = 0; r < n && pk_ >= 0; ++r) {
    if (made[r].key.size() > max_key) fail(r, TooLong(TooLarge(made[r].key.size(), max_key)));
  }
  struct IndexRows {
    const catalog::Index* ix;
    std::vector<std::pair<Bytes, size_t>> entries;  // entry key, row
  };
  std::vector<IndexRows> indexes;
  for (const catalog::Index& ix : schema_->indexes) {
    if (ix.primary) continue;
    int place = -1;
    if (!schema_->FindField(ix.field, &place)) continue;
    IndexRows& ir = indexes.emplace_back(IndexRows{&ix, {}});
    // The rows in the order of their values when the unique check sorted them, else in key
    // order, to be grouped by value: either way mostly the entries' order, without a sort.
    const auto sorted = rows_by_value.find(&ix);
    const std::vector<size_t>& rows = sorted != rows_by_value.end() ? sorted->second : order;
    std::vector<uint32_t> lens;
    for (size_t r : rows) {
      const Value& v = made[r].values[size_t(place)];
      if (IsNull(v)) continue;
      Bytes entry;
      if (auto st = AppendKey(v, entry); !st.ok()) return st.error();
      lens.push_back(uint32_t(entry.size()));
      entry.insert(entry.end(), made[r].key.begin(), made[r].key.end());
      if (entry.size() > max_key) {
        fail(r, Errorf("%s: value is too long to index (%v)", ix.name,
                       TooLarge(entry.size(), max_key)));
      }
      ir.entries.emplace_back(std::move(entry), r);
    }
    if (sorted == rows_by_value.end()) GroupByValue(ir.entries, lens);
  }
  if (!failed.empty())
    return std::optional<Failure>(Failure{failed.begin()->first, failed.begin()->second});

  // Every row can go in: each partition's rows and each index's entries, sorted.
  std::map<int64_t, std::vector<size_t>> by_part;
  for (size_t r : order) by_part[made[r].part].push_back(r);
  for (const auto& [part, rs] : by_part) {
    std::vector<Bytes> recs;
    recs.reserve(rs.size());
    std::vector<btree::Tree::Entry> entries;
    entries.reserve(rs.size());
    for (size_t r : rs) {
      auto rec = EncodeRecord(*schema_, made[r].values);
      if (!rec.ok()) return rec.error();
      recs.push_back(std::move(*rec));
      entries.push_back({made[r].key, recs.back()});
    }
    auto t = Tree(part, true);
    if (!t.ok()) return t.error();
    if (auto st = PutEntries(**t, entries, false); !st.ok()) return st.error();
  }
  for (IndexRows& ir : indexes) {
    auto entry_order = [&](const auto& a, const auto& b) { return by_key(a.first, b.first); };
    if (!std::is_sorted(ir.entries.begin(), ir.entries.end(), entry_order)) {
      std::sort(ir.entries.begin(), ir.entries.end(), entry_order);
    }
    std::vector<Bytes> parts;
    parts.reserve(ir.entries.size());
    std::vector<btree::Tree::Entry> entries;
    entries.reserve(ir.entries.size());
    for (const auto& [entry, r] : ir.entries) {
      parts.push_back(PartBytes(made[r].part));
      entries.push_back({entry, parts.back()});
    }
    auto t = IndexTree(*ir.ix);
    if (!t.ok()) return t.error();
    if (auto st = PutEntries(**t, entries, true); !st.ok()) return st.error();
  }
  (*meta)->rows += n;
  if (auto st = MetaChanged(**meta); !st.ok()) return st.error();
  if (stored) {
    for (Made& m : made) stored->push_back(Row{m.part, std::move(m.key), std::move(m.values)});
  }
  return std::optional<Failure>();
}

bool Table::RecordOnly(const std::vector<Value>& changes) const {
  const auto& fs = schema_->fields;
  for (size_t i = 0; i < fs.size() && i < changes.size(); ++i) {
    if (IsMissing(changes[i])) continue;
    if (int(i) == pk_ || int(i) == part_field_ || catalog::IsPassword(fs[i])) return false;
    for (const catalog::Index& ix : schema_->indexes) {
      if (ix.field == fs[i].name) return false;
    }
  }
  return true;
}

Result<Table::RecordChange> Table::CheckRecordChange(const std::vector<Value>& changes) const {
  const auto& fs = schema_->fields;
  RecordChange set;
  for (size_t i = 0; i < fs.size() && i < changes.size(); ++i) {
    if (IsMissing(changes[i])) continue;
    auto v = Coerce(fs[i], changes[i]);
    if (!v.ok()) return errcode::Wrap(errcode::kCheckFailed, v.error());
    if (Error e = Validate(fs[i], *v)) return errcode::Wrap(errcode::kCheckFailed, e);
    set.emplace_back(i, std::move(*v));
  }
  return set;
}

Result<std::vector<Row>> Table::UpdateRecords(std::vector<Row> rows,
                                              const std::vector<Value>& changes) {
  if (rows.empty()) return rows;
  // The same changes for every row: coerced and checked as the first row's update would.
  auto set = CheckRecordChange(changes);
  if (!set.ok()) return set.error();
  Rewrites rewrites;
  for (Row& row : rows) {
    row.vals.resize(schema_->fields.size());
    for (const auto& [i, v] : *set) row.vals[i] = v;
    auto st = rewrites.Add(row.part, row.key,
                           [&](Bytes& out) { return AppendRecord(*schema_, row.vals, {}, out); });
    if (!st.ok()) return st.error();
  }
  if (auto st = PutRecords(rewrites); !st.ok()) return st.error();
  return rows;
}

Status Table::PutRecords(const Rewrites& rewrites) {
  using Item = Rewrites::Item;
  const Bytes& block = rewrites.block_;
  auto key_of = [&](const Item& it) {
    return std::span<const uint8_t>(block.data() + it.key, it.key_len);
  };
  std::map<int64_t, std::vector<const Item*>> by_part;
  for (const Item& it : rewrites.items_) by_part[it.part].push_back(&it);
  for (auto& [part, items] : by_part) {
    // Rows mostly come from a read in key order, already sorted.
    auto by_key = [&](const Item* a, const Item* b) {
      return btree::Compare(key_of(*a), key_of(*b)) < 0;
    };
    if (!std::is_sorted(items.begin(), items.end(), by_key))
      std::stable_sort(items.begin(), items.end(), by_key);
    std::vector<btree::Tree::Entry> entries;
    entries.reserve(items.size());
    for (const Item* it : items) {
      const size_t rec = it->key + it->key_len;
      entries.push_back({key_of(*it), std::span<const uint8_t>(block.data() + rec, it->end - rec)});
    }
    auto t = Tree(part, true);
    if (!t.ok()) return t.error();
    if (auto st = (*t)->PutSorted(entries, true); !st.ok()) return st;
  }
  return Status();
}

}  // namespace kovra::table
