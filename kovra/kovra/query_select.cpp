// Row selection: the access plan, the where filter, the field comparisons, the stable sort and
// offset and limit.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/format.h"
#include "kovra/kovra/query_state.h"
#include "kovra/table/coerce.h"

namespace kovra::query {

namespace {

// Works out which rows a query returns and in what order. RunSelect calls Matching, which keeps
// just the first offset + limit rows through TopRows when there is a sort, a limit and no verify,
// and otherwise collects the matches, then verifies and sorts them as asked. Both ways take rows
// from Candidates, which narrows the read by at most one condition, so their callbacks must still
// run Matches on each row. Filter and sort share CompareValues, so equality in a condition and a
// tie in the order mean the same thing.
template <class T>
int Three(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// NaN ties with NaN and sorts after every number: for NaN against 1.0, Three(true, false) gives 1.
// With plain < a NaN would tie with all numbers, which breaks the consistent ordering
// std::stable_sort requires.
int CompareFloat(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return Three(na, nb);
  return Three(a, b);
}

int CompareBytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The parts of an exact decimal text: sign, integer digits without leading zeros, fraction
// digits without trailing zeros.
struct Decimal {
  bool neg = false;
  std::string_view ip;
  std::string_view fp;
};

// Accepts "5." and ".5" but not "", "-" or "."; a second dot fails as a non-digit in fp. "-007.50"
// gives neg, ip "7" and fp "5". The parts are views, so the text behind s must outlive them.
std::optional<Decimal> ReadDecimal(std::string_view s) {
  Decimal d;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    d.neg = s.front() == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  d.ip = s.substr(0, dot);
  d.fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (d.ip.empty() && d.fp.empty()) return std::nullopt;
  for (char c : d.ip) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : d.fp) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (!d.ip.empty() && d.ip.front() == '0') d.ip.remove_prefix(1);
  while (!d.fp.empty() && d.fp.back() == '0') d.fp.remove_suffix(1);
  if (d.ip.empty() && d.fp.empty()) d.neg = false;  // -0 is 0
  return d;
}

int CompareMagnitude(const Decimal& a, const Decimal& b) {
  // Without leading zeros the longer integer part is the larger number: "10" beats "9" by 2 digits
  // to 1, where byte order would say the reverse.
  if (a.ip.size() != b.ip.size()) return Three(a.ip.size(), b.ip.size());
  if (int c = CompareBytes(a.ip, b.ip)) return c;
  return CompareBytes(a.fp, b.fp);  // without trailing zeros, text order is numeric order
}

std::optional<int> CompareDecimal(std::string_view x, std::string_view y) {
  auto a = ReadDecimal(x), b = ReadDecimal(y);
  if (!a || !b) return std::nullopt;
  if (a->neg != b->neg) return a->neg ? -1 : 1;
  const int c = CompareMagnitude(*a, *b);
  // Of two negatives the larger magnitude is the lower number: for -3 against -2 the 1 becomes -1.
  return a->neg ? -c : c;
}

bool Holds(Op op, int c) {
  switch (op) {
    case Op::kEq:
      return c == 0;
    case Op::kNe:
      return c != 0;
    case Op::kGt:
      return c > 0;
    case Op::kGte:
      return c >= 0;
    case Op::kLt:
      return c < 0;
    case Op::kLte:
      return c <= 0;
    default:
      return false;
  }
}

}  // namespace

int Compare(const Stored& a, const Stored& b) {
  const bool an = table::IsNull(a), bn = table::IsNull(b);
  // Nulls tie with each other and sort before values: the flags are negated, so a null a gives
  // Three(false, true), which is -1.
  if (an || bn) return Three(!an, !bn);
  if (a.index() == b.index()) {
    if (auto* x = std::get_if<int64_t>(&a)) return Three(*x, std::get<int64_t>(b));
    if (auto* x = std::get_if<uint64_t>(&a)) return Three(*x, std::get<uint64_t>(b));
    if (auto* x = std::get_if<double>(&a)) return CompareFloat(*x, std::get<double>(b));
    if (auto* x = std::get_if<bool>(&a)) return Three(*x, std::get<bool>(b));
    if (auto* x = std::get_if<std::string>(&a)) return CompareBytes(*x, std::get<std::string>(b));
    if (auto* x = std::get_if<table::Binary>(&a)) {
      const auto& y = std::get<table::Binary>(b).bytes;
      const auto o = std::lexicographical_compare_three_way(x->bytes.begin(), x->bytes.end(),
                                                            y.begin(), y.end());
      return o < 0 ? -1 : (o > 0 ? 1 : 0);
    }
  }
  // Reached when the two hold different types, or share a type that has no branch above.
  return CompareBytes(table::PlainText(a), table::PlainText(b));
}

int CompareField(const catalog::Field& field, const Stored& a, const Stored& b) {
  return CompareValues(field.type == "decimal", a, b);
}

// "1.50" and "1.5" tie as decimals though their bytes differ. A null, or a text ReadDecimal
// refuses, falls through to Compare.
int CompareValues(bool decimal, const Stored& a, const Stored& b) {
  if (decimal) {
    const auto* x = std::get_if<std::string>(&a);
    const auto* y = std::get_if<std::string>(&b);
    if (x && y) {
      if (auto c = CompareDecimal(*x, *y)) return *c;
    }
  }
  return Compare(a, b);
}

// Every condition must hold, so a query with none matches every row. Operators other than kIn read
// vals[0], which must exist; an empty kIn list matches nothing.
bool FromQuery::Matches(const std::vector<Stored>& vals) const {
  for (const Cond& c : conds_) {
    const bool f = c.decimal;
    const Stored& v = vals[c.field];
    const bool vnull = table::IsNull(v);
    switch (c.op) {
      case Op::kEq:
        if (table::IsNull(c.vals[0])) {
          if (!vnull) return false;
        } else if (vnull || CompareValues(f, v, c.vals[0]) != 0) {
          return false;
        }
        break;
      case Op::kNe:
        // Compare sets null apart from values, so a null row passes against a value and fails
        // against null.
        if (CompareValues(f, v, c.vals[0]) == 0) return false;
        break;
      case Op::kIn:
        if (vnull || std::none_of(c.vals.begin(), c.vals.end(),
                                  [&](const Stored& e) { return CompareValues(f, v, e) == 0; })) {
          return false;
        }
        break;
      default:
        if (vnull || !Holds(c.op, CompareValues(f, v, c.vals[0]))) return false;
        break;
    }
  }
  return true;
}

// Tries an equality on the primary key, then the first equality on an indexed field, then a full
// scan. Equality with null never picks a lookup.
Status FromQuery::Candidates(table::Table& t, const table::RowFn& fn) const {
  const int pk = schema_->PrimaryKey();
  for (const Cond& c : conds_) {
    if (c.op == Op::kEq && c.field == pk && !table::IsNull(c.vals[0])) {
      auto row = t.GetByPK(c.vals[0]);
      if (!row) return row.error();
      if (!*row) return {};
      auto more = fn(**row);
      // There is no second row to go on to, so only an error from fn matters here, not its bool.
      return more ? Status() : Status(more.error());
    }
  }
  for (const Cond& c : conds_) {
    if (c.op != Op::kEq || table::IsNull(c.vals[0])) continue;
    const std::string& name = schema_->fields[c.field].name;
    for (const catalog::Index& ix : schema_->indexes) {
      if (!ix.primary && ix.field == name) return t.LookupIndex(ix.name, c.vals[0], fn);
    }
  }
  return t.Scan(fn);
}

Outcome<std::vector<table::Row>> FromQuery::Matching(table::Table& t) {
  std::vector<table::Row> rows;
  // How many leading rows the answer can reach, or -1 without a limit: offset 700 and limit 400
  // give 1100. Testing before adding avoids signed overflow.
  const int64_t reach =
      limit_ < 0 ? -1 : (offset_ > INT64_MAX - limit_ ? INT64_MAX : offset_ + limit_);
  // ApplyVerify returns its own set of rows, so none may be cut off before it has run.
  if (!orders_.empty() && !verify_ && reach >= 0) {
    if (auto st = TopRows(t, size_t(reach), rows); !st) {
      return st.error();
    }
  } else if (reach != 0 || verify_) {
    // Without a sort or a verify, the first offset + limit matches are the answer: stop there.
    const int64_t enough = orders_.empty() && !verify_ ? reach : -1;
    auto st = Candidates(t, [&](const table::Row& row) -> tavik::base::Result<bool> {
      if (!Matches(row.vals)) return true;
      rows.push_back(row);
      return enough < 0 || int64_t(rows.size()) < enough;
    });
    if (!st) return st.error();
    if (verify_) {
      auto kept = ApplyVerify(std::move(rows));
      if (!kept) return kept.error();
      rows = std::move(*kept);
    }
    if (!orders_.empty()) {
      // Stable, so ties stay in the order Candidates gave them, as seq ensures in TopRows.
      std::stable_sort(rows.begin(), rows.end(), [&](const table::Row& a, const table::Row& b) {
        return OrderCompare(a.vals, b.vals) < 0;
      });
    }
  }
  if (offset_ > 0) {
    // The min keeps the end iterator inside the vector: offset 10 over 3 rows erases 3.
    rows.erase(rows.begin(), rows.begin() + std::min<int64_t>(offset_, int64_t(rows.size())));
  }
  if (limit_ >= 0 && limit_ < int64_t(rows.size())) rows.resize(size_t(limit_));
  return rows;
}

// The first key that differs decides. A descending key flips the sign, which also moves nulls to
// the end.
int FromQuery::OrderCompare(const std::vector<Stored>& a, const std::vector<Stored>& b) const {
  for (const OrderKey& k : orders_) {
    const int c = CompareValues(k.decimal, a[k.field], b[k.field]);
    if (c != 0) return k.desc ? -c : c;
  }
  return 0;
}

// Holds at most n rows however many match. With n = 2 and ascending keys 5, 3, 4, 3, the 4
// replaces 5, then the second 3 replaces 4, leaving both 3s in arrival order.
Status FromQuery::TopRows(table::Table& t, size_t n, std::vector<table::Row>& out) const {
  // With n = 0 the heap would stay empty, and heap.front() below needs an element.
  if (n == 0) return {};
  struct Entry {
    uint64_t seq;
    table::Row row;
  };
  // A max-heap: its front is the last of the rows kept so far.
  std::vector<Entry> heap;
  auto before = [&](const Entry& a, const Entry& b) {
    const int c = OrderCompare(a.row.vals, b.row.vals);
    // Heap operations are not stable; seq breaks ties so that the latest of equal rows is at the
    // front and is evicted first.
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  uint64_t seq = 0;
  auto st = Candidates(t, [&](const table::Row& row) -> tavik::base::Result<bool> {
    if (!Matches(row.vals)) return true;
    ++seq;
    if (heap.size() < n) {
      heap.push_back(Entry{seq, row});
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (OrderCompare(row.vals, heap.front().row.vals) < 0) {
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

Outcome<Result> FromQuery::RunSelect(table::Table& t) {
  auto rows = Matching(t);
  if (!rows) return rows.error();
  // The count is of the rows left after offset and limit, not of all matches.
  return Output(*rows, std::to_string(rows->size()) + " row(s)");
}

}  // namespace kovra::query
