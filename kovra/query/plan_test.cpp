// The access plan of each kind of statement, asked of the query state: which rows it reads, in
// which order, and whether it sorts, keeps a top list or stops early. What the plans return is
// the differential test's business (query_diff_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "kovra/kovql/parser.h"
#include "kovra/kovra/db.h"
#include "kovra/query/query.h"

namespace kovra::query {
namespace {

namespace fs = std::filesystem;

TEST(QueryPlan, EachStatementTakesItsPlan) {
  std::string tmpl = (fs::temp_directory_path() / "kovra-plan-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  auto db = DB::Open(dir + "/db");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  for (const char* create : {
           "create_schema('n').fields({id: {type: int64, primary_key: true}, topic: {type: "
           "string, max_length: 40, index: true}, slug: {type: string, max_length: 40, nullable: "
           "false, index: {unique: true}}, body: {type: text}, score: {type: decimal, precision: "
           "8, scale: 2, index: true}, created: {type: int64}}).commit()",
           "create_schema('d').fields({k: {type: decimal, precision: 8, scale: 2, primary_key: "
           "true}, v: {type: int32}}).commit()",
           "create_schema('p').fields({id: {type: int64, primary_key: true}, at: {type: int64, "
           "nullable: false}}).set_partition({at: {period: 10, start: 0}}).commit()",
           "create_schema('r').fields({a: {type: int32, index: true}, b: {type: int32}}).commit()",
       }) {
    auto made = (*db)->Exec({}, create);
    ASSERT_FALSE(made.error) << made.error.Message();
  }
  auto schemas = (*db)->Schemas();
  ASSERT_TRUE(schemas.ok());
  struct Case {
    const char* statement;
    const char* plan;
  };
  const Case cases[] = {
      // Equalities on the primary key and on an index, as the Part's own plans.
      {"from('n').where({id: 5})", "primary key"},
      {"from('n').where({topic: 'a', id: 5})", "primary key"},
      {"from('n').where({topic: 'a'})", "index idx_topic = value in scan order"},
      {"from('n').where({slug: 's'}).limit(1)", "index idx_slug = value in scan order, stop at 1"},
      // An index equality ordered by the primary key reads the value's entries in that order.
      {"from('n').where({topic: 'a'}).order({id: 'desc'}).limit(50)",
       "index idx_topic = value in descending key order, stop at 50"},
      {"from('n').where({topic: 'a'}).order({topic: 'asc'}).order({id: 'asc'})",
       "index idx_topic = value in key order"},
      {"from('n').where({topic: 'a'}).order({created: 'asc'}).limit(5)",
       "index idx_topic = value in scan order, top 5"},
      // Primary-key lists and ranges.
      {"from('n').where({id: {in: [3, 1, 2]}})", "primary-key list in scan order"},
      {"from('n').where({id: {in: [3, 1]}}).order({id: 'desc'})",
       "primary-key list in descending key order"},
      {"from('n').where({id: {gte: 10, lt: 20}})", "primary-key range in scan order"},
      {"from('n').where({id: {gt: 10}}).order({id: 'desc'}).limit(5)",
       "primary-key range in descending key order, stop at 5"},
      {"from('n').where({id: {gte: 10}}).order({body: 'asc'}).limit(5)",
       "primary-key range in scan order, top 5"},
      {"from('n').where({id: {gte: 1, lt: 100}}).update({body: 'x'})",
       "primary-key range in scan order"},
      {"from('n').where({id: {lt: null}})", "nothing"},
      {"from('n').where({id: {gt: null}}).limit(3)", "primary keys in scan order, stop at 3"},
      // An order on the primary key reads in key order and stops at offset + limit.
      {"from('n').order({id: 'desc'}).limit(50)",
       "primary keys in descending key order, stop at 50"},
      {"from('n').order({id: 'asc'}).offset(10).limit(5)", "primary keys in key order, stop at 15"},
      {"from('n').order({id: 'asc'}).order({body: 'desc'})", "primary keys in key order"},
      {"from('p').order({id: 'desc'}).limit(5)", "primary keys in descending key order, stop at 5"},
      // An order on an indexed field: descending always (nulls come last), ascending only on a
      // field that holds no null; a decimal's keys do not sort like its numbers.
      {"from('n').order({topic: 'desc'}).limit(10)", "index idx_topic descending, stop at 10"},
      {"from('n').order({slug: 'asc'}).offset(2).limit(10)",
       "index idx_slug ascending, stop at 12"},
      {"from('n').order({topic: 'asc'}).limit(10)", "scan, top 10"},
      {"from('n').order({score: 'desc'}).limit(3)", "scan, top 3"},
      {"from('n').order({topic: 'desc'})", "scan, sort"},
      // Everything else scans.
      {"from('n').order({body: 'asc'})", "scan, sort"},
      {"from('n').where({body: 'x'}).limit(3)", "scan, stop at 3"},
      {"from('n').limit(0)", "scan, stop at 0"},
      {"from('n')", "scan"},
      {"from('d').where({k: 1.5})", "primary key"},
      {"from('d').where({k: {gt: 1}})", "scan"},
      {"from('d').order({k: 'asc'}).limit(3)", "scan, top 3"},
      {"from('r').where({a: 1}).order({b: 'desc'})", "index idx_a = value in scan order, sort"},
      {"from('r').order({a: 'desc'}).limit(2)", "index idx_a descending, stop at 2"},
  };
  for (const Case& c : cases) {
    auto sts = kovql::Parse(c.statement);
    ASSERT_TRUE(sts.ok() && sts->size() == 1) << c.statement;
    const kovql::Statement& st = sts->front();
    const catalog::Schema* schema = nullptr;
    for (const auto& s : *schemas) {
      if (s.name == st.head.elems[0].text) schema = &s;
    }
    ASSERT_NE(schema, nullptr) << c.statement;
    query::FromQuery q(*schema, "", query::Env{catalog::Now, {}, {}, {}});
    auto parsed = q.Parse(st, {});
    ASSERT_TRUE(parsed) << c.statement << ": " << parsed.error().Message();
    EXPECT_EQ(q.PlanText(), c.plan) << c.statement;
  }
  ASSERT_TRUE((*db)->Close().ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra::query
