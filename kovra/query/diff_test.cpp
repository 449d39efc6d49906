// Random schemas (primary keys of several kinds, unsigned among them, or none, partitioned or not,
// with and without indexes), random rows with ties and nulls, and random from() statements (where,
// order, offset, limit; selects, updates and deletes), answered by the engine through whatever plan
// it takes and by a naive evaluator written here: the rows in scan order (partition by partition,
// key order), filtered, stably sorted, cut. Any difference fails with the seed; the seeds are
// fixed, so a failure repeats, and KOVRA_DIFF_SEEDS=n runs n seeds instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <span>
#include <type_traits>

#include "base/format.h"
#include "kovra/kovql/parser.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/rows_testing.h"
#include "kovra/query/diff_testing.h"
#include "kovra/query/query.h"

namespace kovra::query {
namespace {
namespace fs = std::filesystem;
using tavik::base::Sprintf;
using diff_testing::Differential;

// The plans a run went through, by kind (the plan text up to its numbers and names).
std::map<std::string, int>& PlansSeen() {
  static std::map<std::string, int> seen;
  return seen;
}

std::string PlanKind(std::string text) {
  if (const size_t comma = text.find(','); comma != std::string::npos) text.resize(comma);
  if (text.starts_with("index ")) text = "index" + text.substr(text.find(' ', 6));
  return text;
}

std::string PlanOf(DB& db, const std::string& script, const std::vector<Param>& params) {
  auto schemas = db.Schemas();
  if (!schemas.ok() || schemas->empty()) return "?";
  auto sts = kovql::Parse(script);
  if (!sts.ok() || sts->empty()) return "?";
  const kovql::Statement& st = sts->front();
  std::string alias;
  if (st.head.elems.size() == 2) alias = st.head.elems[1].text;
  query::FromQuery q(schemas->front(), alias, query::Env{catalog::Now, {}, {}, {}});
  if (!q.Parse(st, params)) return "?";
  return q.PlanText();
}

TEST(QueryDifferential, EveryPlanAgreesWithANaiveEvaluator) {
  std::string tmpl = (fs::temp_directory_path() / "kovra-diff-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  uint32_t seeds = 40;
  if (const char* n = std::getenv("KOVRA_DIFF_SEEDS")) seeds = uint32_t(std::atoi(n));
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    Differential d(seed);
    d.MakeSchema();
    d.MakeRows(d.Pick(120));
    const std::string path = dir + Sprintf("/db%d", seed);
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // The twin takes every change without .get(): an update that only rewrites records then
    // streams (no rows kept), and must leave the same rows as the main one's full selection.
    auto twin = DB::Open(path + "-twin");
    ASSERT_TRUE(twin.ok()) << twin.error().Message();
    // The other takes every change with its rows kept for later, and must answer, once they are
    // packed, as the main one did at once.
    auto later = DB::Open(path + "-later");
    ASSERT_TRUE(later.ok()) << later.error().Message();
    auto packed_later = [&](const std::string& what, const StatementResult& at_once,
                            const std::vector<std::vector<Cell>>& values,
                            const std::string& script, const std::vector<Param>& params) {
      auto kept = (*later)->Exec({}, script, params, Answers::kLater);
      ASSERT_FALSE(kept.error) << what << " (later): " << kept.error.Message();
      StatementResult k = kept.results.at(0);
      ASSERT_TRUE(k.Later) << what << " (later)";
      ASSERT_TRUE(k.Cells.Empty()) << what << " (later)";
      ASSERT_EQ(k.Columns, at_once.Columns) << what << " (later)";
      ASSERT_EQ(k.Message, at_once.Message) << what << " (later)";
      ASSERT_EQ(k.RowsAffected, at_once.RowsAffected) << what << " (later)";
      ASSERT_TRUE(Realize(k).ok()) << what << " (later)";
      ASSERT_EQ(k.Cells.Unpack(), values) << what << " (later)";
    };
    std::vector<Param> params;
    const std::string insert = d.InsertScript(params);
    for (auto* one : {&*db, &*twin}) {
      auto made = (*one)->Exec({}, d.CreateScript());
      ASSERT_FALSE(made.error) << d.CreateScript() << ": " << made.error.Message();
      auto filled = (*one)->Exec({}, insert, params);
      ASSERT_FALSE(filled.error) << "seed " << seed << ": " << filled.error.Message();
    }
    {
      auto made = (*later)->Exec({}, d.CreateScript());
      ASSERT_FALSE(made.error) << d.CreateScript() << ": " << made.error.Message();
      // The insert's rows, kept for later, are the rows given, in their order.
      auto filled = (*later)->Exec({}, insert + ".get()", params, Answers::kLater);
      ASSERT_FALSE(filled.error) << "seed " << seed << ": " << filled.error.Message();
      StatementResult k = filled.results.at(0);
      ASSERT_TRUE(k.Later && k.Cells.Empty()) << "seed " << seed;
      ASSERT_TRUE(Realize(k).ok()) << "seed " << seed;
      auto all = (*db)->Exec({}, "from('t').get()", {}, Answers::kPacked).results.at(0);
      ASSERT_EQ(k.Columns, all.Columns) << "seed " << seed;
      ASSERT_EQ(k.Cells.RowCount(), all.Cells.RowCount()) << "seed " << seed;
      auto given = k.Cells.Unpack(), stored = all.Cells.Unpack();
      std::sort(given.begin(), given.end());
      std::sort(stored.begin(), stored.end());
      ASSERT_EQ(given, stored) << "seed " << seed;
    }
    auto all_rows = [](DB& one) { return one.Exec({}, "from('t').get()").results.at(0).Values; };
    // A unique index's equality finds its one entry by a descent of its own: counted apart.
    std::vector<std::string> unique_plans;
    const auto schemas = (*db)->Schemas();
    ASSERT_TRUE(schemas.ok());
    for (const catalog::Index& ix : schemas->front().indexes) {
      if (ix.unique && !ix.primary) unique_plans.push_back("index " + ix.name + " = value");
    }
    for (int n = 0; n < 60; ++n) {
      auto q = d.RandomQuery();
      const std::string plan = PlanOf(**db, q.script, q.params);
      ++PlansSeen()[PlanKind(plan)];
      for (const std::string& u : unique_plans) {
        if (plan.starts_with(u + " ") && !q.values.empty()) ++PlansSeen()["unique index = value"];
      }
      const std::string what = Sprintf("seed %d: %s (%s)", seed, q.script, plan);
      auto got = (*db)->Exec({}, q.script, q.params);
      ASSERT_FALSE(got.error) << what << ": " << got.error.Message();
      const StatementResult& r = got.results.at(0);
      ASSERT_EQ(r.Columns, q.columns) << what;
      ASSERT_EQ(r.Values, q.values) << what;
      ASSERT_EQ(r.RowsAffected, int64_t(q.values.size())) << what;
      if (q.kind != "select") {
        const std::string quiet = q.script.substr(0, q.script.size() - std::strlen(".get()"));
        auto changed = (*twin)->Exec({}, quiet, q.params);
        ASSERT_FALSE(changed.error) << what << " (twin): " << changed.error.Message();
        ASSERT_EQ(changed.results.at(0).RowsAffected, r.RowsAffected) << what << " (twin)";
        ASSERT_EQ(all_rows(**twin), all_rows(**db)) << what << " (twin)";
        ASSERT_NO_FATAL_FAILURE(packed_later(what, r, q.values, q.script, q.params));
        ASSERT_EQ(all_rows(**later), all_rows(**db)) << what << " (later)";
      }
      if (q.kind == "select") {
        // Counted, the same statement answers with the same number and builds no rows.
        auto counted = (*db)->Exec({}, q.script, q.params, Answers::kCounts);
        ASSERT_FALSE(counted.error) << what << ": " << counted.error.Message();
        const StatementResult& c = counted.results.at(0);
        ASSERT_EQ(c.RowsAffected, int64_t(q.values.size())) << what << " (counted)";
        ASSERT_EQ(c.Message, r.Message) << what << " (counted)";
        ASSERT_TRUE(c.Rows.empty() && c.Values.empty()) << what << " (counted)";
        // As typed values alone, the same rows without their texts.
        auto typed = (*db)->Exec({}, q.script, q.params, Answers::kValues);
        ASSERT_FALSE(typed.error) << what << ": " << typed.error.Message();
        const StatementResult& t = typed.results.at(0);
        ASSERT_EQ(t.Columns, r.Columns) << what << " (values)";
        ASSERT_EQ(t.Values, r.Values) << what << " (values)";
        ASSERT_EQ(t.RowsAffected, r.RowsAffected) << what << " (values)";
        ASSERT_EQ(t.Message, r.Message) << what << " (values)";
        ASSERT_TRUE(t.Rows.empty()) << what << " (values)";
        // Packed, the same typed values in two blocks.
        auto packed = (*db)->Exec({}, q.script, q.params, Answers::kPacked);
        ASSERT_FALSE(packed.error) << what << ": " << packed.error.Message();
        const StatementResult& pk = packed.results.at(0);
        ASSERT_EQ(pk.Columns, r.Columns) << what << " (packed)";
        ASSERT_EQ(pk.Cells.Width(), r.Columns.size()) << what << " (packed)";
        ASSERT_EQ(pk.Cells.Unpack(), r.Values) << what << " (packed)";
        ASSERT_EQ(pk.RowsAffected, r.RowsAffected) << what << " (packed)";
        ASSERT_EQ(pk.Message, r.Message) << what << " (packed)";
        ASSERT_TRUE(pk.Rows.empty() && pk.Values.empty()) << what << " (packed)";
        // Handed to a sink row by row, the same cells, and the answer keeps none.
        struct Collect final : RowSink {
          std::vector<std::string> columns;
          std::vector<std::vector<Cell>> rows;
          int starts = 0;
          void Start(const std::vector<std::string>& c) override {
            columns = c;
            ++starts;
          }
          void Row(std::span<const CellView> cells) override { rows.push_back(OwnedCells(cells)); }
        } sink;
        auto handed = (*db)->Exec({}, q.script, q.params, sink);
        ASSERT_FALSE(handed.error) << what << ": " << handed.error.Message();
        const StatementResult& h = handed.results.at(0);
        ASSERT_EQ(sink.starts, 1) << what << " (sink)";
        ASSERT_EQ(sink.columns, r.Columns) << what << " (sink)";
        ASSERT_EQ(sink.rows, r.Values) << what << " (sink)";
        ASSERT_EQ(h.Columns, r.Columns) << what << " (sink)";
        ASSERT_EQ(h.RowsAffected, r.RowsAffected) << what << " (sink)";
        ASSERT_EQ(h.Message, r.Message) << what << " (sink)";
        ASSERT_TRUE(h.Cells.Empty() && h.Rows.empty() && h.Values.empty()) << what << " (sink)";
      }
    }
    ASSERT_TRUE((*db)->Close().ok());
    ASSERT_TRUE((*twin)->Close().ok());
    ASSERT_TRUE((*later)->Close().ok());
  }
  fs::remove_all(dir);
  // Every plan was taken: the comparison above covered each of them.
  for (const char* kind :
       {"nothing", "primary key", "primary-key list in scan order", "primary-key list in key order",
        "primary-key list in descending key order", "index = value in scan order",
        "index = value in key order", "index = value in descending key order",
        "primary-key range in scan order", "primary-key range in key order",
        "primary-key range in descending key order", "primary keys in key order",
        "primary keys in descending key order", "index ascending", "index descending", "scan",
        "unique index = value"}) {
    EXPECT_GT(PlansSeen()[kind], 0) << kind;
  }
}

}  // namespace
}  // namespace kovra::query
