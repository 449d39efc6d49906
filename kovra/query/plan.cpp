// The access plan of a selection and its run: which rows are read, in which order, and when
// reading stops. Every plan gives exactly what a full scan (partition by partition, key order),
// the where filter, a stable sort, offset and limit give: a plan only chooses the candidates and
// their order, and every candidate still meets every condition.
#include <algorithm>

#include "base/format.h"
#include "kovra/catalog/checks.h"
#include "kovra/query/query.h"

namespace kovra::query {

using table::Bytes;
using table::KeyOrder;
using table::Row;
using tavik::base::Errorf;

namespace {

using Access = Plan::Access;

const catalog::Index* IndexOn(const catalog::Schema& s, int field) {
  for (const catalog::Index& ix : s.indexes) {
    if (!ix.primary && ix.field == s.fields[size_t(field)].name) return &ix;
  }
  return nullptr;
}

// Whether the keys of a field's values sort like its comparison: every kind but a decimal, whose
// keys are its text (floats are stored without NaN and -0, so their keys agree too).
bool KeysSort(const catalog::Schema& s, int field) {
  return field >= 0 && s.fields[size_t(field)].type != "decimal";
}

Status MissingRow(const catalog::Index& ix) {
  return Errorf("%w: index %s points to a missing row", storage::ErrCorrupt, ix.name);
}

void StableSort(const std::vector<OrderKey>& keys, std::vector<Row>& rows) {
  if (keys.empty()) return;
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    return OrderCompare(keys, a.vals, b.vals) < 0;
  });
}

}  // namespace

int OrderCompare(const std::vector<OrderKey>& keys, const std::vector<Stored>& a,
                 const std::vector<Stored>& b) {
  for (const OrderKey& k : keys) {
    const int c = CompareValues(k.decimal, a[size_t(k.field)], b[size_t(k.field)]);
    if (c != 0) return k.desc ? -c : c;
  }
  return 0;
}

Plan FromQuery::Choose() const {
  Plan p;
  const catalog::Schema& s = *schema_;
  const int pk = s.PrimaryKey();
  auto fixed = [&](int field) {
    return std::any_of(conds_.begin(), conds_.end(), [&](const Cond& c) {
      return c.op == Op::kEq && c.field == field && !table::IsNull(c.vals[0]);
    });
  };
  // Keys on a field that an equality fixes tie on every matching row; nothing after the primary
  // key can tell two rows apart.
  for (const OrderKey& k : orders_) {
    if (fixed(k.field)) continue;
    p.orders.push_back(k);
    if (k.field == pk && KeysSort(s, pk)) break;
  }
  const bool by_pk = !p.orders.empty() && p.orders[0].field == pk && KeysSort(s, pk);
  const KeyOrder pk_order = !by_pk             ? KeyOrder::kScan
                            : p.orders[0].desc ? KeyOrder::kDescending
                                               : KeyOrder::kAscending;
  for (const Cond& c : conds_) {
    if (c.op == Op::kEq && pk >= 0 && c.field == pk && !table::IsNull(c.vals[0])) {
      p.access = Access::kKey;
      p.value = c.vals[0];
      p.ordered = true;
      return p;
    }
  }
  for (const Cond& c : conds_) {
    if (c.op != Op::kEq || table::IsNull(c.vals[0])) continue;
    if (const catalog::Index* ix = IndexOn(s, c.field)) {
      p.access = Access::kIndex;
      p.index = ix;
      p.value = c.vals[0];
      // One value's entries follow the row keys, which are the primary keys.
      p.key_order = pk_order;
      p.ordered = by_pk || p.orders.empty();
      return p;
    }
  }
  if (KeysSort(s, pk)) {
    for (const Cond& c : conds_) {
      if (c.op != Op::kIn || c.field != pk) continue;
      p.access = Access::kKeys;
      for (const Stored& v : c.vals) {
        if (!table::IsNull(v)) p.values.push_back(v);
      }
      auto less = [](const Stored& a, const Stored& b) { return Compare(a, b) < 0; };
      auto same = [](const Stored& a, const Stored& b) { return Compare(a, b) == 0; };
      std::sort(p.values.begin(), p.values.end(), less);
      p.values.erase(std::unique(p.values.begin(), p.values.end(), same), p.values.end());
      p.key_order = pk_order;
      p.ordered = by_pk || p.orders.empty();
      return p;
    }
    bool ranged = false;
    for (const Cond& c : conds_) {
      if (c.field != pk) continue;
      const bool lower = c.op == Op::kGt || c.op == Op::kGte;
      const bool upper = c.op == Op::kLt || c.op == Op::kLte;
      const bool null = table::IsNull(c.vals[0]);
      // Null is the lowest value: above it is every key, below it none.
      if ((upper || c.op == Op::kEq) && null) {
        p.access = Access::kNone;
        p.ordered = true;
        return p;
      }
      if (!lower && !upper) continue;
      ranged = true;
      if (null) continue;
      const bool incl = c.op == Op::kGte || c.op == Op::kLte;
      auto& end = lower ? p.range.lo : p.range.hi;
      const int cmp = end ? Compare(c.vals[0], end->value) : 0;
      if (!end || (lower ? cmp > 0 : cmp < 0) || (cmp == 0 && !incl)) {
        end = table::Bound{c.vals[0], incl};
      }
    }
    if (ranged || by_pk) {
      p.access = Access::kKeyRange;
      p.key_order = pk_order;
      p.ordered = by_pk || p.orders.empty();
      return p;
    }
  }
  if (!p.orders.empty() && limit_ >= 0 && !verify_) {
    const OrderKey& k = p.orders[0];
    const catalog::Field& f = s.fields[size_t(k.field)];
    const catalog::Index* ix = IndexOn(s, k.field);
    // Comparisons of the field with a value bound the entries to read: a row outside them
    // cannot match, nor can a null, so a page from a key starts there.
    table::ValueRange range;
    for (const Cond& c : conds_) {
      const bool lower = c.op == Op::kGt || c.op == Op::kGte;
      if (!lower && c.op != Op::kLt && c.op != Op::kLte) continue;
      if (c.field != k.field || c.decimal || table::IsNull(c.vals[0])) continue;
      const bool incl = c.op == Op::kGte || c.op == Op::kLte;
      auto& end = lower ? range.lo : range.hi;
      const int cmp = end ? Compare(c.vals[0], end->value) : 0;
      if (!end || (lower ? cmp > 0 : cmp < 0) || (cmp == 0 && !incl)) {
        end = table::Bound{c.vals[0], incl};
      }
    }
    // Nulls are not indexed and sort first: an ascending read needs a field that holds none, or
    // a bound that no null passes.
    const bool no_nulls = !f.nullable || range.lo || range.hi;
    if (ix && KeysSort(s, k.field) && !catalog::IsPassword(f) && (k.desc || no_nulls)) {
      p.access = Access::kIndexOrder;
      p.index = ix;
      p.desc = k.desc;
      p.ordered = true;
      p.range = std::move(range);
      return p;
    }
  }
  p.access = Access::kScan;
  p.ordered = p.orders.empty();
  return p;
}

Status FromQuery::Candidates(table::Table& t, const Plan& p, const table::RowFn& fn,
                             bool with_keys) const {
  const bool partitioned = schema_->partition.has_value();
  switch (p.access) {
    case Access::kNone:
      return {};
    case Access::kKey: {
      auto row = t.GetByPK(p.value);
      if (!row) return row.error();
      if (!*row) return {};
      auto more = fn(**row);
      return more ? Status() : Status(more.error());
    }
    case Access::kKeys: {
      std::vector<Row> rows;
      for (size_t i = 0; i < p.values.size(); ++i) {
        const bool desc = p.key_order == KeyOrder::kDescending;
        auto row = t.GetByPK(p.values[desc ? p.values.size() - 1 - i : i]);
        if (!row) return row.error();
        if (*row) rows.push_back(std::move(**row));
      }
      if (p.key_order == KeyOrder::kScan && partitioned) {
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return a.part < b.part; });
      }
      for (const Row& r : rows) {
        auto more = fn(r);
        if (!more) return more.error();
        if (!*more) break;
      }
      return {};
    }
    case Access::kIndex: {
      const table::ValueRange one{table::Bound{p.value, true}, table::Bound{p.value, true}};
      Row row;
      if (p.index->unique) {
        // At most one entry: one descent finds it, unless it begins a later leaf.
        bool hit = false;
        int64_t part = 0;
        auto known = t.FirstIndexEntry(*p.index, p.value, [&](const table::IndexEntry& e) {
          hit = true;
          part = e.part;
          row.key.assign(e.row_key.begin(), e.row_key.end());
          return Status();
        });
        if (!known) return known.error();
        if (*known) {
          if (!hit) return {};
          const Bytes key = std::move(row.key);
          auto found = t.Fetch(part, key, row);
          if (!found) return found.error();
          if (!*found) return MissingRow(*p.index);
          auto more = fn(row);
          return more ? Status() : Status(more.error());
        }
      }
      if (p.key_order != KeyOrder::kScan || !partitioned) {
        const bool desc = p.key_order == KeyOrder::kDescending;
        bool missing = false;
        // The entries of one value come in row-key order (reversed for a descending read).
        table::Table::Fetcher fetch(t);
        auto st =
            t.ScanIndex(*p.index, one, desc, [&](const table::IndexEntry& e) -> Outcome<bool> {
              auto found = fetch.Fetch(e.part, e.row_key, row);
              if (!found) return found.error();
              if (!*found) {
                missing = true;
                return false;
              }
              return fn(row);
            });
        if (!st) return st;
        return missing ? MissingRow(*p.index) : Status();
      }
      // Entries follow the row keys across partitions; a scan goes partition by partition.
      std::vector<std::pair<int64_t, Bytes>> hits;
      auto st = t.ScanIndex(*p.index, one, false, [&](const table::IndexEntry& e) -> Outcome<bool> {
        hits.emplace_back(e.part, Bytes(e.row_key.begin(), e.row_key.end()));
        return true;
      });
      if (!st) return st;
      std::stable_sort(hits.begin(), hits.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [part, key] : hits) {
        auto found = t.Fetch(part, key, row);
        if (!found) return found.error();
        if (!*found) return MissingRow(*p.index);
        auto more = fn(row);
        if (!more) return more.error();
        if (!*more) break;
      }
      return {};
    }
    case Access::kKeyRange:
      return t.ScanKeys(p.range, p.key_order, fn, with_keys);
    case Access::kIndexOrder:
    case Access::kScan:
      break;
  }
  return t.Scan(fn);
}

Outcome<bool> FromQuery::IndexOrdered(table::Table& t, const Plan& p, size_t reach,
                                      std::vector<Row>& out) const {
  const int field = p.orders[0].field;
  const std::vector<OrderKey> later(p.orders.begin() + 1, p.orders.end());
  std::vector<std::pair<int64_t, Bytes>> group;
  Bytes value;
  bool agree = true, done = false;
  std::vector<Row> kept;
  Bytes key;
  // Rows that follow in the index mostly follow in the table too (a key taken from the same
  // sequence, a time): each is sought from where the one before was found.
  table::Table::Fetcher fetch(t);
  // One group of equal values: its rows in scan order, then by the later keys.
  auto flush = [&]() -> Status {
    std::sort(group.begin(), group.end());
    kept.clear();
    for (const auto& [part, row_key] : group) {
      Row row;
      auto found = fetch.Fetch(part, row_key, row);
      if (!found) return found.error();
      if (!*found) return MissingRow(*p.index);
      key.clear();
      const Stored& v = row.vals[size_t(field)];
      if (table::IsNull(v) || !table::AppendKey(v, key) || key != value) {
        agree = false;
        return {};
      }
      if (Matches(row.vals)) kept.push_back(std::move(row));
    }
    group.clear();
    StableSort(later, kept);
    for (Row& r : kept) {
      if (out.size() >= reach) break;
      out.push_back(std::move(r));
    }
    done = out.size() >= reach;
    return {};
  };
  if (reach == 0) return true;
  auto st = t.ScanIndex(*p.index, p.range, p.desc, [&](const table::IndexEntry& e) -> Outcome<bool> {
    const auto v = e.key.first(e.value_len);
    if (!group.empty() && !std::equal(v.begin(), v.end(), value.begin(), value.end())) {
      if (auto st = flush(); !st) return st.error();
      if (!agree || done) return false;
    }
    if (group.empty()) value.assign(v.begin(), v.end());
    group.emplace_back(e.part, Bytes(e.row_key.begin(), e.row_key.end()));
    return true;
  });
  if (!st) return st.error();
  if (agree && !done && !group.empty()) {
    if (auto st = flush(); !st) return st.error();
  }
  if (!agree) return false;
  if (!done && p.desc && schema_->fields[size_t(field)].nullable && !p.range.lo && !p.range.hi) {
    // Rows without a value are not indexed and come last (no bound lets a null through).
    kept.clear();
    auto nulls = t.Scan([&](const Row& row) -> Outcome<bool> {
      if (table::IsNull(row.vals[size_t(field)]) && Matches(row.vals)) kept.push_back(row);
      return true;
    });
    if (!nulls) return nulls.error();
    StableSort(later, kept);
    for (Row& r : kept) {
      if (out.size() >= reach) break;
      out.push_back(std::move(r));
    }
  }
  return true;
}

Status FromQuery::TopRows(table::Table& t, const Plan& p, size_t n, std::vector<Row>& out) const {
  if (n == 0) return {};
  struct Entry {
    uint64_t seq;
    Row row;
  };
  // A max-heap: its front is the last of the rows kept so far.
  std::vector<Entry> heap;
  auto before = [&](const Entry& a, const Entry& b) {
    const int c = OrderCompare(p.orders, a.row.vals, b.row.vals);
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  uint64_t seq = 0;
  auto st = Candidates(t, p, [&](const Row& row) -> Outcome<bool> {
    if (!Matches(row.vals)) return true;
    ++seq;
    if (heap.size() < n) {
      heap.push_back(Entry{seq, row});
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (OrderCompare(p.orders, row.vals, heap.front().row.vals) < 0) {
      // A later row goes before a kept one only when its keys are strictly lower.
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = Entry{seq, row};
      std::push_heap(heap.begin(), heap.end(), before);
    }
    return true;
  });
  if (!st) return st;
  std::sort_heap(heap.begin(), heap.end(), before);
  out.reserve(heap.size());
  for (Entry& e : heap) out.push_back(std::move(e.row));
  return {};
}

Outcome<std::vector<Row>> FromQuery::Matching(table::Table& t) {
  std::vector<Row> rows;
  const int64_t reach =
      limit_ < 0 ? -1 : (offset_ > INT64_MAX - limit_ ? INT64_MAX : offset_ + limit_);
  Plan p = Choose();
  auto collect = [&](int64_t enough) {
    return Candidates(t, p, [&](const Row& row) -> Outcome<bool> {
      if (!Matches(row.vals)) return true;
      rows.push_back(row);
      return enough < 0 || int64_t(rows.size()) < enough;
    });
  };
  if (verify_) {
    // Verification sees every selected row, before any sort, offset or limit.
    if (auto st = collect(-1); !st) return st.error();
    auto kept = ApplyVerify(std::move(rows));
    if (!kept) return kept.error();
    rows = std::move(*kept);
    StableSort(p.orders, rows);
  } else if (reach == 0) {
    // A limit of 0 selects nothing.
  } else if (p.access == Access::kIndexOrder) {
    auto agreed = IndexOrdered(t, p, size_t(reach), rows);
    if (!agreed) return agreed.error();
    if (!*agreed) {
      rows.clear();
      p.access = Access::kScan;
      if (auto st = TopRows(t, p, size_t(reach), rows); !st) return st.error();
    }
  } else if (p.ordered) {
    if (auto st = collect(reach); !st) return st.error();
  } else if (reach > 0) {
    if (auto st = TopRows(t, p, size_t(reach), rows); !st) return st.error();
  } else {
    if (auto st = collect(-1); !st) return st.error();
    StableSort(p.orders, rows);
  }
  if (offset_ > 0) {
    rows.erase(rows.begin(), rows.begin() + std::min<int64_t>(offset_, int64_t(rows.size())));
  }
  if (limit_ >= 0 && limit_ < int64_t(rows.size())) rows.resize(size_t(limit_));
  return rows;
}

Outcome<int64_t> FromQuery::CountMatching(table::Table& t) {
  const int64_t reach =
      limit_ < 0 ? -1 : (offset_ > INT64_MAX - limit_ ? INT64_MAX : offset_ + limit_);
  auto cut = [&](int64_t n) {
    n = std::max<int64_t>(0, n - offset_);
    return limit_ >= 0 ? std::min(n, limit_) : n;
  };
  // The order of the rows changes nothing in their number; a verification sees them all.
  if (verify_) {
    auto rows = Matching(t);
    if (!rows) return rows.error();
    return int64_t(rows->size());
  }
  if (reach == 0) return int64_t(0);
  Plan p = Choose();
  if (conds_.empty()) {
    // Every row: the table's count.
    auto n = t.Count();
    if (!n) return n.error();
    return cut(int64_t(std::min<uint64_t>(*n, uint64_t(INT64_MAX))));
  }
  p.ordered = true;
  p.orders.clear();
  if (p.key_order != KeyOrder::kScan) p.key_order = KeyOrder::kAscending;
  const bool by_entries = p.access == Access::kIndex && conds_.size() == 1 && !conds_[0].decimal;
  int64_t n = 0;
  Status st;
  if (by_entries) {
    // The one condition is the index's equality: its entries are the rows.
    const table::ValueRange one{table::Bound{p.value, true}, table::Bound{p.value, true}};
    st = t.ScanIndex(*p.index, one, false, [&](const table::IndexEntry&) -> Outcome<bool> {
      ++n;
      return reach < 0 || n < reach;
    });
  } else {
    st = Candidates(
        t, p,
        [&](const Row& row) -> Outcome<bool> {
          if (!Matches(row.vals)) return true;
          ++n;
          return reach < 0 || n < reach;
        },
        false);
  }
  if (!st) return st.error();
  return cut(n);
}

std::string FromQuery::PlanText() const {
  const Plan p = Choose();
  std::string s;
  const char* order = p.key_order == KeyOrder::kScan        ? "scan order"
                      : p.key_order == KeyOrder::kAscending ? "key order"
                                                            : "descending key order";
  switch (p.access) {
    case Access::kNone:
      return "nothing";
    case Access::kKey:
      s = "primary key";
      break;
    case Access::kKeys:
      s = std::string("primary-key list in ") + order;
      break;
    case Access::kIndex:
      s = "index " + p.index->name + " = value in " + order;
      break;
    case Access::kKeyRange:
      s = std::string(p.range.lo || p.range.hi ? "primary-key range" : "primary keys") + " in " +
          order;
      break;
    case Access::kIndexOrder:
      s = "index " + p.index->name + (p.desc ? " descending" : " ascending");
      break;
    case Access::kScan:
      s = "scan";
      break;
  }
  const int64_t reach =
      limit_ < 0 ? -1 : (offset_ > INT64_MAX - limit_ ? INT64_MAX : offset_ + limit_);
  if (verify_) return s + ", verify";
  if (p.ordered && reach >= 0) return s + tavik::base::Sprintf(", stop at %d", reach);
  if (p.ordered) return s;
  if (reach >= 0) return s + tavik::base::Sprintf(", top %d", reach);
  return s + ", sort";
}

}  // namespace kovra::query
