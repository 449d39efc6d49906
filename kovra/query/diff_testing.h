/*
 * Keeps a small in-memory model of one table and writes scripts for the engine together with the
 * answers they should give. A seed drives the random choices; MakeSchema comes first, then
 * MakeRows, and CreateScript and InsertScript turn the result into scripts. RandomQuery then
 * builds a statement and evaluates it over the model's rows by filtering, sorting and cutting. Its
 * updates and deletes also change those rows, so a caller must run the scripts in the order they
 * were made or later answers no longer match.
 */
#pragma once
// Random schemas, rows and from() statements with the answers a naive evaluator gives: the
// query engine's differential test checks the engine against them, and the server's checks
// that the same statements answer alike embedded and remote.

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "kovra/kovra/db.h"

namespace kovra::query::diff_testing {

using tavik::base::Sprintf;

// The order matters: MakeSchema casts a number from 0 to 5 to a Kind, and CreateScript uses the
// Kind as an index into its type names.
enum class Kind { kInt, kText, kDecimal, kBool, kFloat, kUint };

// One column of the table; MakeSchema never sets unique and indexed together.
struct FieldSpec {
  std::string name;
  Kind kind;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;
  bool pk = false;
};

// A model value: decimals as hundredths, floats as quarters; null is lowest.
struct MV {
  bool null = true;
  // Integers, decimals in hundredths (12.50 is 1250) and booleans as 0 or 1.
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;
  double d = 0;
};

inline int Three(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

inline int Cmp(Kind k, const MV& a, const MV& b) {
  // A null against a value gives 0 - 1 = -1, two nulls give 0, so nulls tie with each other.
  if (a.null || b.null) return int(!a.null) - int(!b.null);
  switch (k) {
    case Kind::kText:
      return Three(a.s, b.s);
    case Kind::kFloat:
      return Three(a.d, b.d);
    case Kind::kUint:
      return Three(a.u, b.u);
    // Integers, decimals and booleans all compare through i.
    default:
      return Three(a.i, b.i);
  }
}

// The sign is written apart because integer division would lose it: -5 gives "-", 0 and 05, so
// "-0.05", where -5 / 100 alone is 0.
inline std::string DecimalText(int64_t cents) {
  const int64_t a = cents < 0 ? -cents : cents;
  return Sprintf("%s%d.%02d", cents < 0 ? "-" : "", a / 100, a % 100);
}

// Gives the cell the engine should answer with. The type returned picks the variant's alternative,
// so a boolean must become a real bool and a decimal its text with two places.
inline Cell Typed(Kind k, const MV& v) {
  if (v.null) return Cell();
  switch (k) {
    case Kind::kInt:
      return v.i;
    case Kind::kText:
      return v.s;
    case Kind::kDecimal:
      return DecimalText(v.i);
    case Kind::kBool:
      return v.i != 0;
    case Kind::kFloat:
      return v.d;
    case Kind::kUint:
      return v.u;
  }
  return Cell();
}

// The operators other than "in" carry exactly one value; "in" carries none to three.
struct Cond {
  int field;
  std::string op;
  std::vector<MV> vals;
};

// The values in v stand in the order of fields_, with the id first.
struct ModelRow {
  uint64_t seq;  // insertion order: the key of a table without a primary key
  std::vector<MV> v;
};

// The seed alone does not fix a result: the calls and their arguments must also come in the same
// order, since they all draw from one generator.
class Differential {
 public:
  explicit Differential(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1; callers check that a list has entries before
  // picking from it.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  void MakeSchema() {
    // Repeated entries are weights: three in seven ids are integers, two text, one decimal and one
    // unsigned.
    static constexpr Kind kIdKinds[] = {Kind::kInt,  Kind::kInt,     Kind::kInt, Kind::kText,
                                        Kind::kText, Kind::kDecimal, Kind::kUint};
    FieldSpec id{"id", kIdKinds[Pick(7)]};
    id.pk = !Chance(20);
    // Without a primary key the id becomes an ordinary integer field, which may hold nulls and
    // duplicates.
    if (!id.pk) {
      id.kind = Kind::kInt;
      id.nullable = Chance(30);
      id.indexed = Chance(50);
    }
    fields_.push_back(id);
    const int n = 2 + Pick(5);
    for (int i = 0; i < n; ++i) {
      FieldSpec f{Sprintf("f%d", i), Kind(Pick(6))};
      // One draw settles both kinds of index: 0 or 1 asks for a unique one, 2 to 4 for a plain
      // one. A kind that cannot be unique here, such as a boolean, falls through to a plain index
      // on 0 or 1.
      const int ix = Pick(10);
      f.unique = ix < 2 && (f.kind == Kind::kInt || f.kind == Kind::kText || f.kind == Kind::kUint);
      f.indexed = !f.unique && ix < 5;
      f.nullable = Chance(f.indexed ? 35 : 50);
      fields_.push_back(f);
    }
    // Partitioned by the primary key or by an integer field that always has a value.
    if (Chance(40)) {
      std::vector<int> can;
      if (fields_[0].pk && fields_[0].kind == Kind::kInt) can.push_back(0);
      for (size_t i = 1; i < fields_.size(); ++i) {
        if (fields_[i].kind == Kind::kInt && !fields_[i].unique) can.push_back(int(i));
      }
      if (!can.empty()) {
        part_field_ = can[size_t(Pick(int(can.size())))];
        // Partition reads the integer without looking for null, so the chosen field must not be
        // nullable.
        fields_[size_t(part_field_)].nullable = false;
        part_period_ = 1 + Pick(40);
        part_start_ = Pick(21) - 10;
      }
    }
  }

  std::string CreateScript() const {
    std::string s = "create_schema('t').fields({";
    for (size_t i = 0; i < fields_.size(); ++i) {
      const FieldSpec& f = fields_[i];
      static constexpr const char* kTypes[] = {
          "int32", "string, max_length: 24", "decimal, precision: 8, scale: 2", "bool", "float64",
          "uint64"};
      // An integer id is declared int64, other integer fields int32.
      s += Sprintf("%s%s: {type: %s", i ? ", " : "", f.name,
                   i == 0 && f.kind == Kind::kInt ? "int64" : kTypes[int(f.kind)]);
      if (f.pk) s += ", primary_key: true";
      if (!f.pk) s += f.nullable ? ", nullable: true" : ", nullable: false";
      if (f.unique) s += ", index: {unique: true}";
      if (f.indexed) s += ", index: true";
      s += "}";
    }
    s += "})";
    if (part_field_ >= 0) {
      s += Sprintf(".set_partition({%s: {period: %d, start: %d}})",
                   fields_[size_t(part_field_)].name, part_period_, part_start_);
    }
    return s + ".commit()";
  }

  // The ranges are kept small so that rows tie, which puts the order among equal values to the
  // test.
  MV RandomValue(const FieldSpec& f, bool allow_null) {
    MV v;
    if (allow_null && Chance(15)) return v;
    v.null = false;
    switch (f.kind) {
      case Kind::kInt:
        v.i = Pick(21) - 10;
        break;
      case Kind::kText: {
        static constexpr const char* kTexts[] = {"", "a", "ab", "b", "B", "ba", "\xc3\xa7"};
        v.s = kTexts[Pick(7)];
        break;
      }
      case Kind::kDecimal:
        // Quarters from -5.00 to 5.00, one in five with a cent added: 3 * 25 + 1 is 0.76.
        v.i = (Pick(41) - 20) * 25 + (Chance(20) ? 1 : 0);
        break;
      case Kind::kBool:
        v.i = Pick(2);
        break;
      case Kind::kFloat:
        // Quarters are exact in binary, so values can be compared for equality without rounding.
        v.d = (Pick(41) - 20) / 4.0;
        break;
      case Kind::kUint:
        v.u = RandomUint();
        break;
    }
    return v;
  }

  // Small values and values at the edges of 32 bits and of the type's range: the key encoding
  // must order them as numbers.
  uint64_t RandomUint() {
    static constexpr uint64_t kMax = uint64_t(INT64_MAX);
    static constexpr uint64_t kUints[] = {
        0, 1, 2, 3, 7, 0xFFFFFFFF, 0x100000000, kMax - 1, kMax, kMax / 2, 0xFF, 0x100, 0x1FF};
    return kUints[Pick(int(std::size(kUints)))];
  }

  // A value for a condition: often one stored in some row, so that lookups find rows.
  MV CondValue(int field) {
    // The test for empty rows must come first, as Pick cannot choose among none. A stored value
    // may be null, even where the field was drawn long before.
    if (!rows_.empty() && Chance(50))
      return rows_[size_t(Pick(int(rows_.size())))].v[size_t(field)];
    return RandomValue(fields_[size_t(field)], true);
  }

  // The value as a parameter, in one of the forms a caller may use.
  Param AsParam(const FieldSpec& f, const MV& v) {
    if (v.null) return std::monostate{};
    switch (f.kind) {
      case Kind::kInt:
        return Chance(50) ? Param(v.i) : Param(std::to_string(v.i));
      case Kind::kText:
        return v.s;
      case Kind::kDecimal: {
        // Only multiples of 0.25 go as a double, being exact in binary; 0.76 would not be, and
        // goes as text.
        if (Chance(30) && v.i % 25 == 0) return double(v.i) / 100;
        std::string text = DecimalText(v.i);
        // Half the texts lose their trailing zeros: "1.50" becomes "1.5", and "2.00" becomes "2."
        // and then "2". The point stops the loop, so zeros before it stay.
        if (Chance(50)) {
          while (text.back() == '0') text.pop_back();
          if (text.back() == '.') text.pop_back();
        }
        return text;
      }
      case Kind::kBool:
        return v.i != 0;
      case Kind::kFloat:
        return v.d;
      case Kind::kUint:
        // The bound keeps the cast to a signed integer from changing the value.
        if (Chance(30) && v.u <= uint64_t(INT64_MAX)) return int64_t(v.u);
        return Chance(50) ? Param(v.u) : Param(std::to_string(v.u));
    }
    return std::monostate{};
  }

  // Takes at most 400 rows, because each row uses up one of the 400 shuffled ids.
  void MakeRows(int n) {
    std::vector<int64_t> ids(400);
    for (int64_t i = 0; i < 400; ++i) ids[size_t(i)] = i - 200;
    std::shuffle(ids.begin(), ids.end(), rng_);
    static constexpr const char* kHeads[] = {"", "a", "ab", "b", "B", "\xc3\xa7"};
    for (int r = 0; r < n; ++r) {
      ModelRow row{next_seq_++, {}};
      MV id;
      id.null = false;
      const FieldSpec& idf = fields_[0];
      if (!idf.pk) {
        id = RandomValue(idf, idf.nullable);
      } else if (idf.kind == Kind::kText) {
        // No head contains a digit, so distinct numbers keep the keys distinct whichever head is
        // drawn: "ab17" and "a18".
        id.s = kHeads[Pick(6)] + std::to_string(ids[size_t(r)] + 200);
      } else if (idf.kind == Kind::kDecimal) {
        id.i = ids[size_t(r)] * 7;
      } else if (idf.kind == Kind::kUint) {
        // Spread over the whole range, so keys differ in every byte.
        id.u = uint64_t(ids[size_t(r)] + 200) * (uint64_t(INT64_MAX) / 400);
      } else {
        id.i = ids[size_t(r)];
      }
      row.v.push_back(id);
      for (size_t i = 1; i < fields_.size(); ++i) {
        const FieldSpec& f = fields_[i];
        MV v = RandomValue(f, f.nullable);
        // Values built from the row's sequence number cannot collide, as in 3, 6, 9 for integers
        // or "b#4" for text. Nulls are left as drawn and may repeat.
        if (f.unique && !v.null) {
          if (f.kind == Kind::kInt) v.i = int64_t(row.seq) * 3;
          if (f.kind == Kind::kUint) v.u = row.seq * (uint64_t(1) << 40);
          if (f.kind == Kind::kText) v.s += "#" + std::to_string(row.seq);
        }
        row.v.push_back(v);
      }
      rows_.push_back(std::move(row));
    }
  }

  // One insert_many of every row, values given as parameters; some lists hold a comment, which
  // the fast read of parameter objects leaves to the full parser.
  std::string InsertScript(std::vector<Param>& params) {
    std::string s = Chance(30) ? "from('t').insert_many([### full ### " : "from('t').insert_many([";
    for (size_t r = 0; r < rows_.size(); ++r) {
      s += r ? ", {" : "{";
      for (size_t i = 0; i < fields_.size(); ++i) {
        // The value is pushed before its placeholder is written, so the new size is its one-based
        // number, and numbering continues after parameters the caller already had.
        params.push_back(AsParam(fields_[i], rows_[r].v[i]));
        s += Sprintf("%s%s: $%d", i ? ", " : "", fields_[i].name, params.size());
      }
      s += "}";
    }
    return s + "])";
  }

  // The script and params go to the engine; columns and values are the answer expected back.
  struct Query {
    std::string script;
    std::vector<Param> params;
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> values;
    std::string kind;  // select, update or delete
  };

  // Builds the script clause by clause while recording the same choices as data, then evaluates
  // that data. A new clause therefore needs both halves, or the model answers a different
  // statement from the one sent.
  Query RandomQuery() {
    Query q;
    q.script = Chance(30) ? "from('t', 'x')" : "from('t')";
    // The form without an alias is nine characters long, so a longer one has the alias x.
    const bool aliased = q.script.size() > 9;
    auto ref = [&](int field) {
      const std::string& n = fields_[size_t(field)].name;
      if (aliased && Chance(30)) return "'x." + n + "'";
      if (Chance(20)) return "'t." + n + "'";
      return "'" + n + "'";
    };
    // The key and the indexed fields are asked about more often: they choose the plans.
    auto pick_field = [&]() {
      if (Chance(35)) return 0;
      std::vector<int> indexed;
      for (size_t i = 1; i < fields_.size(); ++i) {
        if (fields_[i].indexed || fields_[i].unique) indexed.push_back(int(i));
      }
      if (!indexed.empty() && Chance(40)) return indexed[size_t(Pick(int(indexed.size())))];
      return Pick(int(fields_.size()));
    };
    std::vector<Cond> conds;
    const int nconds = Pick(4);
    static constexpr const char* kOps[] = {"eq", "ne", "gt", "gte", "lt", "lte", "in"};
    for (int c = 0; c < nconds; ++c) {
      // Braces evaluate their members from left to right, so the field is drawn before the
      // operator.
      Cond cond{pick_field(), kOps[Pick(7)], {}};
      const FieldSpec& f = fields_[size_t(cond.field)];
      if (cond.op == "in") {
        // An empty list is possible and matches no row.
        const int n = Pick(4);
        std::string list;
        for (int k = 0; k < n; ++k) {
          cond.vals.push_back(CondValue(cond.field));
          q.params.push_back(AsParam(f, cond.vals.back()));
          list += Sprintf("%s$%d", k ? ", " : "", q.params.size());
        }
        q.script += ".where({" + ref(cond.field) + ": {in: [" + list + "]}})";
      } else {
        cond.vals.push_back(CondValue(cond.field));
        q.params.push_back(AsParam(f, cond.vals.back()));
        const std::string p = Sprintf("$%d", q.params.size());
        if (cond.op == "eq" && Chance(50)) {
          q.script += ".where({" + ref(cond.field) + ": " + p + "})";
        } else {
          q.script += ".where({" + ref(cond.field) + ": {" + cond.op + ": " + p + "}})";
        }
      }
      conds.push_back(std::move(cond));
    }
    // The first entry is the main sort key and a second one breaks its ties; the same field may
    // appear twice.
    std::vector<std::pair<int, bool>> orders;
    for (int k = Pick(3); k > 0; --k) {
      orders.emplace_back(pick_field(), Chance(50));
      q.script += ".order({" + ref(orders.back().first) + ": '" +
                  (orders.back().second ? "desc" : "asc") + "'})";
    }
    // A limit of -1 means none was given, while 0 is a real limit that leaves no rows.
    int64_t offset = 0, limit = -1;
    if (Chance(40)) {
      offset = Pick(12);
      q.script += Sprintf(".offset(%d)", offset);
    }
    if (Chance(60)) {
      limit = Pick(15);
      q.script += Sprintf(".limit(%d)", limit);
    }
    // Now and then the selection changes the rows it finds.
    q.kind = "select";
    int set_field = -1;
    MV set_value;
    if (Chance(12)) {
      q.kind = Chance(50) ? "update" : "delete";
      if (conds.empty()) q.script += ".all()";
      if (q.kind == "update") {
        std::vector<int> can;
        for (size_t i = 1; i < fields_.size(); ++i) {
          // One value is set on all the rows found, which would make duplicates in a unique field.
          // The loop starts at 1 to leave the id alone too.
          if (!fields_[i].unique) can.push_back(int(i));
        }
        if (can.empty()) {
          q.kind = "delete";
        } else {
          set_field = can[size_t(Pick(int(can.size())))];
          const FieldSpec& f = fields_[size_t(set_field)];
          set_value = RandomValue(f, f.nullable);
          q.params.push_back(AsParam(f, set_value));
          q.script += Sprintf(".update({%s: $%d})", f.name, q.params.size());
        }
      }
      if (q.kind == "delete") q.script += ".delete()";
    }
    std::vector<int> cols;
    if (q.kind == "select" && Chance(50)) {
      std::string list;
      for (int k = 1 + Pick(3); k > 0; --k) {
        if (Chance(15)) {
          // A star stands for all fields in their order and may sit beside named ones, so columns
          // can repeat in the answer.
          list += std::string(list.empty() ? "" : ", ") + "'*'";
          for (size_t i = 0; i < fields_.size(); ++i) cols.push_back(int(i));
          continue;
        }
        cols.push_back(Pick(int(fields_.size())));
        list += (list.empty() ? "" : ", ") + ref(cols.back());
      }
      q.script += ".fields(" + list + ")";
    } else {
      for (size_t i = 0; i < fields_.size(); ++i) cols.push_back(int(i));
    }
    q.script += ".get()";

    // The naive answer: rows in scan order, filtered, stably sorted, cut, projected.
    std::vector<ModelRow*> rows;
    // These pointers go into rows_, so nothing may add or remove model rows until the answer is
    // finished.
    for (auto& r : rows_) rows.push_back(&r);
    std::sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return ScanBefore(*a, *b); });
    std::erase_if(rows, [&](auto* r) {
      return !std::all_of(conds.begin(), conds.end(),
                          [&](const Cond& c) { return Holds(c, r->v); });
    });
    // Stability keeps ties in scan order. Descending turns the comparison round but not the ties,
    // and puts nulls last.
    std::stable_sort(rows.begin(), rows.end(), [&](auto* a, auto* b) {
      for (auto [field, desc] : orders) {
        const int c = Cmp(fields_[size_t(field)].kind, a->v[size_t(field)], b->v[size_t(field)]);
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return false;
    });
    // The offset is held to the number of rows and applied before the limit: of 10 rows, offset 8
    // and limit 5 leave 2.
    rows.erase(rows.begin(), rows.begin() + std::min<int64_t>(offset, int64_t(rows.size())));
    if (limit >= 0 && limit < int64_t(rows.size())) rows.resize(size_t(limit));
    // Done after the selection and before the projection, so the answer shows the new value while
    // the conditions and order used the old one.
    if (q.kind == "update") {
      for (auto* r : rows) r->v[size_t(set_field)] = set_value;
    }
    for (int c : cols) q.columns.push_back(fields_[size_t(c)].name);
    for (auto* r : rows) {
      std::vector<Cell> out;
      for (int c : cols) out.push_back(Typed(fields_[size_t(c)].kind, r->v[size_t(c)]));
      q.values.push_back(std::move(out));
    }
    // Comes last because the answer still shows the deleted rows. The sequence numbers are
    // gathered first, since erasing moves rows and the pointers would no longer tell which ones
    // were meant.
    if (q.kind == "delete") {
      std::set<uint64_t> gone;
      for (auto* r : rows) gone.insert(r->seq);
      std::erase_if(rows_, [&](const ModelRow& r) { return gone.count(r.seq) > 0; });
    }
    return q;
  }

  bool Holds(const Cond& c, const std::vector<MV>& row) const {
    const Kind k = fields_[size_t(c.field)].kind;
    const MV& v = row[size_t(c.field)];
    if (c.op == "in") {
      // A null field never matches a list, even one that holds a null.
      return !v.null && std::any_of(c.vals.begin(), c.vals.end(),
                                    [&](const MV& e) { return Cmp(k, v, e) == 0; });
    }
    const MV& w = c.vals[0];
    // Equality with a null parameter finds the nulls.
    if (c.op == "eq") return w.null ? v.null : (!v.null && Cmp(k, v, w) == 0);
    // Null counts as different from any value, so a null row passes "ne 5" but not "ne null".
    if (c.op == "ne") return Cmp(k, v, w) != 0;
    // A null field fails the four ordering operators. Against a null parameter a field with a
    // value compares as 1, so gt and gte hold and lt and lte do not.
    if (v.null) return false;
    const int r = Cmp(k, v, w);
    if (c.op == "gt") return r > 0;
    if (c.op == "gte") return r >= 0;
    if (c.op == "lt") return r < 0;
    return r <= 0;
  }

 private:
  int64_t Partition(const ModelRow& r) const {
    if (part_field_ < 0) return 0;
    const int64_t d = r.v[size_t(part_field_)].i - part_start_;
    // Rounds down, where plain division would round towards zero and join the periods around the
    // start. With period 10 and start 0, -1 and -10 both give -1, and -11 gives -2.
    return d >= 0 ? d / part_period_ : -((-d + part_period_ - 1) / part_period_);
  }
  // Scan order: partition by partition, each in key order (the key's bytes: a decimal key is
  // its text, a table without a primary key keeps insertion order).
  bool ScanBefore(const ModelRow& a, const ModelRow& b) const {
    const int64_t pa = Partition(a), pb = Partition(b);
    if (pa != pb) return pa < pb;
    const FieldSpec& id = fields_[0];
    if (!id.pk) return a.seq < b.seq;
    // Strings compare by unsigned bytes, so "B" comes before "a" and the two-byte letter after
    // both.
    if (id.kind == Kind::kText) return a.v[0].s < b.v[0].s;
    // Text order differs from number order: "10.50" comes before "9.10".
    if (id.kind == Kind::kDecimal) return DecimalText(a.v[0].i) < DecimalText(b.v[0].i);
    if (id.kind == Kind::kUint) return a.v[0].u < b.v[0].u;
    return a.v[0].i < b.v[0].i;
  }

  // One draw more or less anywhere shifts the draws that follow it, so a seed then stands for
  // another case.
  std::mt19937 rng_;
  std::vector<FieldSpec> fields_;
  // The table as it should stand after the changes so far, in insertion order; scan order is
  // worked out for each query.
  std::vector<ModelRow> rows_;
  uint64_t next_seq_ = 1;
  // An index into fields_, or -1 for a table without partitions.
  int part_field_ = -1;
  int64_t part_period_ = 1, part_start_ = 0;
};

// The plan the engine takes for a statement, asked of the query state directly.

}  // namespace kovra::query::diff_testing
