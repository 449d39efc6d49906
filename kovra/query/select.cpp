// Row selection: the where filter and the field comparisons (the access plan, the sort, offset
// and limit are in plan.cpp).
#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/format.h"
#include "kovra/query/query.h"
#include "kovra/table/coerce.h"

namespace kovra::query {

namespace {

// Uses only <, so it also orders bools (false before true) and sizes. Values that are neither less
// nor greater count as equal, which is why NaN must not reach it.
template <class T>
int Three(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// NaN sorts above the numbers and equal to itself: for a NaN against 1.0, Three(true, false) gives
// 1. Without this step NaN would compare equal to whatever it meets, and the order would no longer
// be consistent.
int CompareFloat(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return Three(na, nb);
  return Three(a, b);
}

int CompareBytes(std::string_view a, std::string_view b) {
  // compare may return a value of any size, so only its sign is kept. Bytes compare as unsigned,
  // and a text that is a prefix of another comes first.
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

// The views point into s, which must outlive the result. "-007.50" becomes neg, "7" and "5"; "5."
// and ".5" are accepted. An exponent fails the digit checks, and so does a second dot, since it
// falls into the fraction.
std::optional<Decimal> ReadDecimal(std::string_view s) {
  Decimal d;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    d.neg = s.front() == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  d.ip = s.substr(0, dot);
  d.fp = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // Tested before the zeros are stripped: "0" also ends with both parts empty but is a valid
  // number, while "", "-" and "." have no digits at all.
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
  // Without leading zeros the longer integer part is the larger number: 12 beats 9 by length,
  // though as text it would come first.
  if (a.ip.size() != b.ip.size()) return Three(a.ip.size(), b.ip.size());
  if (int c = CompareBytes(a.ip, b.ip)) return c;
  return CompareBytes(a.fp, b.fp);  // without trailing zeros, text order is numeric order
}

std::optional<int> CompareDecimal(std::string_view x, std::string_view y) {
  auto a = ReadDecimal(x), b = ReadDecimal(y);
  if (!a || !b) return std::nullopt;
  // Zero carries no sign after ReadDecimal, so differing signs settle the order, and "-0.0"
  // against "0" goes on to compare as equal.
  if (a->neg != b->neg) return a->neg ? -1 : 1;
  const int c = CompareMagnitude(*a, *b);
  // Among negatives the larger magnitude is the smaller number: -2 against -3 gives -1 by
  // magnitude, hence 1.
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
    // Operators with no ordering test end here; Matches handles kIn itself and does not ask for
    // it.
    default:
      return false;
  }
}

}  // namespace

// A total order by sign: -1, 0 or 1. Nulls equal each other and come before other values.
int Compare(const Stored& a, const Stored& b) {
  const bool an = table::IsNull(a), bn = table::IsNull(b);
  // The negation puts null first: a null a against a set b is Three(false, true), which is -1.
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
  // Values of different alternatives are ordered by the bytes of their text, not by numeric value.
  return CompareBytes(table::PlainText(a), table::PlainText(b));
}

int CompareField(const catalog::Field& field, const Stored& a, const Stored& b) {
  return CompareValues(field.type == "decimal", a, b);
}

// Decimals are held as strings, so "1.50" and "1.5" are equal here but differ as bytes. If either
// side is not a string or does not read as a decimal, the plain order of Compare decides.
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

// The conditions are joined by and: the first that fails rejects the row, and a query without
// conditions accepts it. vals must reach as far as the highest field a condition names.
bool FromQuery::Matches(const std::vector<Stored>& vals) const {
  for (const Cond& c : conds_) {
    const bool f = c.decimal;
    const Stored& v = vals[c.field];
    const bool vnull = table::IsNull(v);
    switch (c.op) {
      case Op::kEq:
        // Equality with null is a test for null, matching null fields and nothing else.
        if (table::IsNull(c.vals[0])) {
          if (!vnull) return false;
        } else if (vnull || CompareValues(f, v, c.vals[0]) != 0) {
          return false;
        }
        break;
      case Op::kNe:
        // A null field passes != 5, because null and a value never compare equal; != null keeps
        // just the fields that are set.
        if (CompareValues(f, v, c.vals[0]) == 0) return false;
        break;
      case Op::kIn:
        // A null field is rejected even when the list itself contains null.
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

// Copies just the fields that conditions read into probe, which the caller reuses from row to row.
// The other slots are not refreshed, so probe is no copy of the row.
bool FromQuery::MatchesViews(std::span<const table::ValueView> vals,
                             std::vector<Stored>& probe) const {
  if (conds_.empty()) return true;
  probe.resize(vals.size());
  for (const Cond& c : conds_) probe[c.field] = table::Own(vals[c.field]);
  return Matches(probe);
}

Outcome<StatementResult> FromQuery::RunSelect(table::Table& t) {
  const Plan p = Choose();
  auto cols = Projections();
  // Candidates that arrive in their final order go straight into the answer, without a list
  // of rows in between. A projection error waits for the selection, which may fail first.
  if (!verify_ && cols && p.ordered && p.access != Plan::Access::kIndexOrder) {
    Answer a(*schema_, std::move(*cols), answers_, sink_);
    // The cap keeps a very large limit from reserving memory for rows that may not exist.
    if (limit_ > 0) a.Reserve(size_t(std::min<int64_t>(limit_, 1024)));
    // A negative left means no limit; zero means no rows, and neither scan runs.
    int64_t skip = offset_, left = limit_;
    // Rows of a key range, read straight into the answer: their texts are not copied out of
    // the records, since nothing keeps them past the row (a condition reads its own copies).
    if (left != 0 && p.access == Plan::Access::kKeyRange && a.TakesViews()) {
      std::vector<Stored> probe;
      auto st = t.ScanKeyViews(p.range, p.key_order,
                               [&](int64_t, std::span<const uint8_t>,
                                   std::span<const table::ValueView> vals) -> Outcome<bool> {
                                 if (!MatchesViews(vals, probe)) return true;
                                 // The offset counts matching rows only, so this comes after the
                                 // filter.
                                 if (skip > 0) {
                                   --skip;
                                   return true;
                                 }
                                 a.Add(vals);
                                 // The result says whether to go on. With a limit of 2, the first
                                 // row leaves 1 and continues, the second leaves 0 and stops the
                                 // scan, so no further row is read.
                                 return left < 0 || --left > 0;
                               });
      if (!st) return st.error();
      // Keeps the row-by-row scan below from adding the same rows again.
      left = 0;
    }
    if (left != 0) {
      auto st = Candidates(
          t, p,
          [&](const table::Row& row) -> Outcome<bool> {
            if (!Matches(row.vals)) return true;
            if (skip > 0) {
              --skip;
              return true;
            }
            a.Add(row.vals);
            return left < 0 || --left > 0;
          },
          false);
      if (!st) return st.error();
    }
    StatementResult r = a.Finish("");
    r.Message = std::to_string(r.RowsAffected) + " row(s)";
    return r;
  }
  auto rows = Matching(t);
  if (!rows) return rows.error();
  return Output(*rows, std::to_string(rows->size()) + " row(s)");
}

}  // namespace kovra::query
