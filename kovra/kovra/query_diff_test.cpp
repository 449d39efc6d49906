// Random schemas, rows and from() queries, answered by the engine and by a naive evaluator
// written here over the same rows; any difference fails. Seeds are fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/format.h"
#include "kovra/kovra/db.h"

namespace kovra {
namespace {
namespace fs = std::filesystem;

// Builds a random table from a seed, loads it into a database on disk, then runs random from()
// queries and compares columns, values and row count with an answer worked out in memory.
// Differential holds the generator, the fields and the rows; its schema must be made before its
// rows, and both before the insert script and the queries. Each query is generated together with
// its expected answer, so script text, parameters and model conditions must stay in step. The
// numeric value of a Kind also picks its type text in CreateScript.
enum class Kind { kInt, kText, kDecimal, kBool, kFloat };

struct FieldSpec {
  std::string name;
  Kind kind;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;
};

// A model value: decimals as hundredths, floats as quarters; null is lowest.
struct MV {
  // A fresh MV is null; whoever fills in a value must clear this too.
  bool null = true;
  int64_t i = 0;
  std::string s;
  double d = 0;
};

// Three-way comparison that puts null below every value and makes two nulls equal. Sorting and
// Holds both rest on it. Decimals and bools are kept in i, so they share the default case with
// ints.
int Cmp(Kind k, const MV& a, const MV& b) {
  if (a.null || b.null) return int(!a.null) - int(!b.null);
  switch (k) {
    case Kind::kText:
      // std::string compares bytes as unsigned, so "B" sorts before "a" and non-ASCII UTF-8 after
      // both.
      return a.s < b.s ? -1 : (a.s > b.s ? 1 : 0);
    case Kind::kFloat:
      return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
    default:
      return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  }
}

// The sign is written apart because the whole part alone can lose it: -5 gives a = 5 and "-0.05",
// while -5 / 100 is plain 0.
std::string DecimalText(int64_t cents) {
  const int64_t a = cents < 0 ? -cents : cents;
  return tavik::base::Sprintf("%s%d.%02d", cents < 0 ? "-" : "", a / 100, a % 100);
}

// Converts a model value to the cell expected in Result::Values. Decimals become text with both
// fraction digits, so 150 is "1.50" however the parameter was spelled when it was inserted.
Cell Typed(Kind k, const MV& v) {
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
  }
  return Cell();
}

// One where() condition. `field` is an index into the schema's fields; `vals` holds exactly one
// value, except for "in", where it holds none to three.
struct Cond {
  int field;
  std::string op;
  std::vector<MV> vals;
};

class Differential {
 public:
  explicit Differential(uint32_t seed) : rng_(seed) {}

  std::mt19937& rng() { return rng_; }
  // Uniform over 0 to n - 1, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // Field 0 is always the int64 key; two to six random fields follow it.
  void MakeSchema() {
    fields_.push_back({"id", Kind::kInt});
    const int n = 2 + Pick(5);
    for (int i = 0; i < n; ++i) {
      FieldSpec f{tavik::base::Sprintf("f%d", i), Kind(Pick(5))};
      f.nullable = Chance(50);
      const int ix = Pick(10);
      // Only ints and texts can be unique, since MakeRows knows how to keep just those two
      // distinct. A draw of 0 for a decimal or bool falls through to the plain index below; floats
      // get no index.
      f.unique = ix == 0 && (f.kind == Kind::kInt || f.kind == Kind::kText);
      f.indexed = !f.unique && ix < 4 && f.kind != Kind::kFloat;
      fields_.push_back(f);
    }
  }

  std::string CreateScript() const {
    std::string s = "create_schema('t').fields({id: {type: int64, primary_key: true}";
    for (size_t i = 1; i < fields_.size(); ++i) {
      const FieldSpec& f = fields_[i];
      // Indexed by Kind, so the order must match the enum's.
      static constexpr const char* kTypes[] = {
          "int32", "string, max_length: 20", "decimal, precision: 8, scale: 2", "bool", "float64"};
      s += ", " + f.name + ": {type: " + kTypes[int(f.kind)];
      if (f.nullable) s += ", nullable: true";
      if (f.unique) s += ", index: {unique: true}";
      if (f.indexed) s += ", index: true";
      s += "}";
    }
    return s + "}).commit()";
  }

  // Draws from small ranges so that equal values, and thus matches and sort ties, are frequent. A
  // null comes back only if allowed, 15 times in 100.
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
        // Hundredths from -500 to 501: multiples of a quarter, one in five of them moved up by
        // 0.01.
        v.i = (Pick(41) - 20) * 25 + (Chance(20) ? 1 : 0);
        break;
      case Kind::kBool:
        v.i = Pick(2);
        break;
      case Kind::kFloat:
        // Quarters are exact in binary, so floats can be compared with == throughout.
        v.d = (Pick(41) - 20) / 4.0;
        break;
    }
    return v;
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
        // Only multiples of 0.25 go as a double, because they are exact in binary; 0.26 would not
        // be and goes as text.
        if (Chance(30) && v.i % 25 == 0) return double(v.i) / 100;
        std::string text = DecimalText(v.i);
        if (Chance(50)) {
          while (text.back() == '0') text.pop_back();
          // Trimming zeros stops at the point, so 500 goes "5.00", "5.", "5", and 0 still ends as
          // "0".
          if (text.back() == '.') text.pop_back();
        }
        return text;
      }
      case Kind::kBool:
        return v.i != 0;
      case Kind::kFloat:
        return v.d;
    }
    return std::monostate{};
  }

  // Takes n ids from a shuffled -200 to 199, so keys are distinct and arrive out of key order. n
  // must not exceed 400.
  void MakeRows(int n) {
    std::vector<int64_t> ids(400);
    for (int64_t i = 0; i < 400; ++i) ids[size_t(i)] = i - 200;
    std::shuffle(ids.begin(), ids.end(), rng_);
    for (int r = 0; r < n; ++r) {
      std::vector<MV> row;
      MV id;
      id.null = false;
      id.i = ids[size_t(r)];
      row.push_back(id);
      for (size_t i = 1; i < fields_.size(); ++i) {
        const FieldSpec& f = fields_[i];
        MV v = RandomValue(f, f.nullable);
        // Distinct ids make these values distinct: id -7 gives -21, or "a#-7" for the text "a".
        // Nulls are left as they are, so a unique field may hold several.
        if (f.unique && !v.null) {
          if (f.kind == Kind::kInt) v.i = id.i * 3;
          if (f.kind == Kind::kText) v.s += "#" + std::to_string(id.i);
        }
        row.push_back(v);
      }
      rows_.push_back(std::move(row));
    }
  }

  // One insert_many of every row, values given as parameters.
  std::string InsertScript(std::vector<Param>& params) {
    std::string s = "from('t').insert_many([";
    for (size_t r = 0; r < rows_.size(); ++r) {
      s += r ? ", {" : "{";
      for (size_t i = 0; i < fields_.size(); ++i) {
        // Pushed before the name is written, so that params.size() is already this value's number,
        // counting from $1.
        params.push_back(AsParam(fields_[i], rows_[r][i]));
        s += tavik::base::Sprintf("%s%s: $%d", i ? ", " : "", fields_[i].name, params.size());
      }
      s += "}";
    }
    return s + "])";
  }

  struct Query {
    std::string script;
    std::vector<Param> params;
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> values;
  };

  // Writes the script clause by clause while recording the same choices in conds, orders, offset,
  // limit and cols, from which the expected answer is computed at the end.
  Query RandomQuery() {
    Query q;
    q.script = Chance(30) ? "from('t', 'x')" : "from('t')";
    // "from('t')" is 9 characters long, so anything longer is the form with alias x.
    const bool aliased = q.script.size() > 9;
    // Spells a field as bare, by table or, if there is an alias, by alias; all must name the same
    // column.
    auto ref = [&](int field) {
      const std::string& n = fields_[size_t(field)].name;
      if (aliased && Chance(30)) return "'x." + n + "'";
      if (Chance(20)) return "'t." + n + "'";
      return "'" + n + "'";
    };
    std::vector<Cond> conds;
    const int nconds = Pick(4);
    static constexpr const char* kOps[] = {"eq", "ne", "gt", "gte", "lt", "lte", "in"};
    for (int c = 0; c < nconds; ++c) {
      Cond cond{Pick(int(fields_.size())), kOps[Pick(7)], {}};
      const FieldSpec& f = fields_[size_t(cond.field)];
      // Values picked from stored rows hit the index and primary-key plans.
      auto value = [&]() {
        if (!rows_.empty() && Chance(50))
          return rows_[size_t(Pick(int(rows_.size())))][size_t(cond.field)];
        return RandomValue(f, true);
      };
      if (cond.op == "in") {
        // May be 0: an empty list must be accepted and match no row.
        const int n = Pick(4);
        std::string list;
        for (int k = 0; k < n; ++k) {
          cond.vals.push_back(value());
          q.params.push_back(AsParam(f, cond.vals.back()));
          list += tavik::base::Sprintf("%s$%d", k ? ", " : "", q.params.size());
        }
        q.script += ".where({" + ref(cond.field) + ": {in: [" + list + "]}})";
      } else {
        cond.vals.push_back(value());
        q.params.push_back(AsParam(f, cond.vals.back()));
        const std::string p = tavik::base::Sprintf("$%d", q.params.size());
        // Equality has a short form, {f: $1}, and a long one, {f: {eq: $1}}; both are tried.
        if (cond.op == "eq" && Chance(50)) {
          q.script += ".where({" + ref(cond.field) + ": " + p + "})";
        } else {
          q.script += ".where({" + ref(cond.field) + ": {" + cond.op + ": " + p + "}})";
        }
      }
      conds.push_back(std::move(cond));
    }
    // Field and descending flag, most significant first, in the order of the order() calls.
    std::vector<std::pair<int, bool>> orders;
    for (int k = Pick(3); k > 0; --k) {
      orders.emplace_back(Pick(int(fields_.size())), Chance(50));
      q.script += ".order({" + ref(orders.back().first) + ": '" +
                  (orders.back().second ? "desc" : "asc") + "'})";
    }
    // -1 means no limit() call; a limit of 0 is a real one and leaves no rows.
    int64_t offset = 0, limit = -1;
    if (Chance(40)) {
      offset = Pick(12);
      q.script += tavik::base::Sprintf(".offset(%d)", offset);
    }
    if (Chance(50)) {
      limit = Pick(15);
      q.script += tavik::base::Sprintf(".limit(%d)", limit);
    }
    std::vector<int> cols;
    if (Chance(50)) {
      std::string list;
      for (int k = 1 + Pick(3); k > 0; --k) {
        if (Chance(15)) {
          // '*' stands for every field in schema order and may sit beside named fields, so a
          // column can appear more than once.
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

    // The naive answer: rows in key order, filtered, stably sorted, cut, projected.
    std::vector<const std::vector<MV>*> rows;
    for (const auto& r : rows_) rows.push_back(&r);
    // The stable sort below keeps this order among ties, so the engine is held to ascending ids
    // wherever the order() fields are equal or absent.
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return (*a)[0].i < (*b)[0].i; });
    std::erase_if(rows, [&](auto* r) {
      return !std::all_of(conds.begin(), conds.end(), [&](const Cond& c) { return Holds(c, *r); });
    });
    std::stable_sort(rows.begin(), rows.end(), [&](auto* a, auto* b) {
      for (auto [field, desc] : orders) {
        const int c = Cmp(fields_[size_t(field)].kind, (*a)[size_t(field)], (*b)[size_t(field)]);
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return false;
    });
    // Clamped, as an offset may pass the end: offset 11 on 4 rows removes 4. The limit must come
    // after this, since it counts the rows that remain.
    rows.erase(rows.begin(), rows.begin() + std::min<int64_t>(offset, int64_t(rows.size())));
    if (limit >= 0 && limit < int64_t(rows.size())) rows.resize(size_t(limit));
    // Expected headings are bare field names, whichever way the script spelled the reference.
    for (int c : cols) q.columns.push_back(fields_[size_t(c)].name);
    for (auto* r : rows) {
      std::vector<Cell> out;
      for (int c : cols) out.push_back(Typed(fields_[size_t(c)].kind, (*r)[size_t(c)]));
      q.values.push_back(std::move(out));
    }
    return q;
  }

  // Decides whether a row meets one condition, including how nulls behave; RandomQuery keeps a row
  // only if all its conditions hold.
  bool Holds(const Cond& c, const std::vector<MV>& row) const {
    const Kind k = fields_[size_t(c.field)].kind;
    const MV& v = row[size_t(c.field)];
    if (c.op == "in") {
      // A null row value never matches, not even a null in the list.
      return !v.null && std::any_of(c.vals.begin(), c.vals.end(),
                                    [&](const MV& e) { return Cmp(k, v, e) == 0; });
    }
    const MV& w = c.vals[0];
    if (c.op == "eq") return w.null ? v.null : (!v.null && Cmp(k, v, w) == 0);
    // Null counts as different from any value, so a null row passes {ne: 3}, while {ne: null}
    // keeps just the non-null rows.
    if (c.op == "ne") return Cmp(k, v, w) != 0;
    // Null rows fail all four range operators. A null operand ranks lowest, so gt and gte then
    // accept every non-null row and lt and lte accept none.
    if (v.null) return false;
    const int r = Cmp(k, v, w);
    if (c.op == "gt") return r > 0;
    if (c.op == "gte") return r >= 0;
    if (c.op == "lt") return r < 0;
    return r <= 0;
  }

 private:
  // Every random choice draws from this one generator, so adding or reordering a draw changes all
  // that follows for a given seed.
  std::mt19937 rng_;
  std::vector<FieldSpec> fields_;
  // Each row has one value per entry of fields_, in the same order, with the id at 0.
  std::vector<std::vector<MV>> rows_;
};

TEST(QueryDifferential, EngineAgreesWithANaiveEvaluator) {
  std::string tmpl = (fs::temp_directory_path() / "kovra-diff-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string; each seed then gets its own new
  // database below that directory.
  const std::string dir = mkdtemp(tmpl.data());
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    Differential d(seed);
    d.MakeSchema();
    // Zero rows is possible, and then insert_many([]) must succeed too.
    d.MakeRows(d.Pick(80));
    const std::string path = dir + tavik::base::Sprintf("/db%d", seed);
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    auto made = (*db)->Exec({}, d.CreateScript());
    ASSERT_FALSE(made.error) << d.CreateScript() << ": " << made.error.Message();
    std::vector<Param> params;
    const std::string insert = d.InsertScript(params);
    auto filled = (*db)->Exec({}, insert, params);
    ASSERT_FALSE(filled.error) << "seed " << seed << ": " << filled.error.Message();
    for (int n = 0; n < 40; ++n) {
      auto q = d.RandomQuery();
      auto got = (*db)->Exec({}, q.script, q.params);
      ASSERT_FALSE(got.error) << "seed " << seed << ": " << q.script << ": " << got.error.Message();
      const Result& r = got.results.at(0);
      EXPECT_EQ(r.Columns, q.columns) << "seed " << seed << ": " << q.script;
      // Compares row order as well as content, so ties and default order are checked here.
      EXPECT_EQ(r.Values, q.values) << "seed " << seed << ": " << q.script;
      EXPECT_EQ(r.RowsAffected, int64_t(q.values.size()));
    }
  }
  // A failed ASSERT returns earlier, which leaves the databases on disk.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra
