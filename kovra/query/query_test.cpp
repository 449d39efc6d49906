/*
 * Runs statements as text against a real database in a temporary directory and checks their
 * answers, messages, error codes and the rows left behind. The fixture opens the database, creates
 * one shared schema and offers small helpers that run a script and return its outcome, its last
 * result, its error text or its first column. Many tests first load the same five rows and then
 * state results that follow from those values, so a change to the schema or to those rows moves
 * expectations all over the file. Two databases, two answer forms or two spellings of one script
 * are compared where both must agree. The last test needs no database and calls the comparison
 * functions directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/format.h"
#include "kovra/kovra/db.h"
#include "kovra/query/query.h"
#include "kovra/table/coerce.h"

namespace kovra::query {
namespace {
namespace fs = std::filesystem;
using tavik::base::Sprintf;

// A very small argon2id cost, which keeps the tests that hash passwords quick. It is also the
// ceiling for hashes handed in ready-made: the planted-hash test relies on a memory cost of 64
// being within it and 128 being above it.
constexpr password::Params kFast{.Memory = 64, .Time = 1, .Threads = 1};

// Column order matters here: tests read cells by position (1 is email, 3 is age, 7 is pw), and the
// unknown-field messages list the names in this order. The autoincrement id lets the tests insert
// without one and then address rows as 1, 2, 3. email is unique, while name has a plain index and
// may be null, so the two kinds of index can be told apart.
constexpr const char* kSchema =
    "create_schema('users').fields({id: {type: int64, primary_key: true, autoincrement: true}, "
    "email: {type: string, max_length: 200, index: {unique: true}}, name: {type: string, "
    "nullable: true, index: true}, age: {type: int32, nullable: true, check: {min: 0, max: 150}}, "
    "price: {type: decimal, precision: 10, scale: 2, nullable: true}, born: {type: date, "
    "nullable: true}, stamp: {type: int64, nullable: true}, pw: {type: string, max_length: 200, "
    "nullable: true, check: password_hash()}}).commit()";

// GoogleTest builds a new fixture object for each TEST_F, so a test starts with its own directory,
// an empty users table and ids counting from 1.
class QueryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp early, and GoogleTest then skips the test body but still
  // calls TearDown, which copes with a db_ that was not set.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovra-query-XXXXXX").string();
    // mkdtemp replaces the six X characters inside tmpl's own buffer and returns a pointer to it,
    // which is why tmpl is not const; dir_ takes a copy that outlives it.
    dir_ = mkdtemp(tmpl.data());
    auto db = DB::Open(dir_ + "/db");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    // Set before the first statement, so that hashing and the decision to keep a ready-made hash
    // use this cost from the start.
    db_->SetPasswordParams(kFast);
    Must(kSchema);
  }
  void TearDown() override {
    // The handle goes first, so the database is gone before its files are deleted under it.
    db_.reset();
    fs::remove_all(dir_);
  }

  // Hands back the whole outcome, for tests that look at the error code or need to see that a
  // failed script gave no results.
  RunOutcome Run(std::string_view script, const std::vector<Param>& params = {}) {
    return db_->Exec({}, script, params);
  }
  // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value. After a failure the test therefore goes on, with the last result there is or a default
  // one, and a later at() on its rows may throw. For a script of several statements only the last
  // result is returned.
  StatementResult Must(std::string_view script, const std::vector<Param>& params = {}) {
    auto out = Run(script, params);
    EXPECT_FALSE(out.error) << script << ": " << out.error.Message();
    return out.results.empty() ? StatementResult{} : out.results.back();
  }
  // Success gives the text "no error", so a script that was expected to be refused but ran shows
  // up as a plain mismatch of texts.
  std::string Fail(std::string_view script, const std::vector<Param>& params = {}) {
    auto out = Run(script, params);
    return out.error ? out.error.Message() : "no error";
  }
  // The first column of every row.
  std::vector<std::string> Col(std::string_view script) {
    std::vector<std::string> out;
    // Reading the member Rows straight from the returned temporary is fine in a range-for: binding
    // to a data member keeps the whole temporary alive until the loop ends.
    for (const auto& row : Must(script).Rows) out.push_back(row.at(0));
    return out;
  }
  // In a new table a to e get the ids 1 to 5. The gaps are what later tests lean on: b has no
  // name, c no price and d no age. The ties matter too: a and d share the name ayse, and a and c
  // share the age 30.
  void Five() {
    Must(
        "from('users').insert_many([{email: 'a', name: 'ayse', age: 30, price: '10.5'}, "
        "{email: 'b', name: null, age: 25, price: '9.75'}, {email: 'c', name: 'cem', age: 30}, "
        "{email: 'd', name: 'ayse', age: null, price: '100'}, {email: 'e', name: 'eda', age: 41, "
        "price: '-3'}])");
  }

  // TearDown removes this directory with everything in it, so a test may open a further database
  // below it, as the answered-later test does.
  std::string dir_;
  std::unique_ptr<DB> db_;
};

// Pins the exact text and position of refusals, from the shape of a step through its field names
// and values to the rules for a whole statement. Positions are part of the contract here, so a
// change that merely moves the reported node fails this test.
TEST_F(QueryTest, StepAndOperatorMessages) {
  Five();
  // The prefix is 13 characters long, so the dot is at column 14 and the step name at column 15.
  // An argument of .limit( then starts at 21, which is where the message for .limit(1.5) points.
  const std::string u = "from('users')";
  struct Case {
    std::string script;
    std::string want;
    std::vector<Param> params = {};
  };
  // Some cases need a second look. The parameter 2^63 is one more than an int64_t can hold and
  // must be refused as negative. verify is refused beside name, whose index is not unique, and
  // beside a null email, because neither pins down one row. A null that reaches pw through {eq:
  // $1} is refused, although the literal null tests in AccessPlansStillApplyEveryCondition are
  // accepted.
  const std::vector<Case> cases = {
      {"from()",
       "line 1, col 1: from('schema'[, 'alias']) takes a schema name and an optional alias"},
      {"from('users', 'u', 'x')",
       "line 1, col 1: from('schema'[, 'alias']) takes a schema name and an optional alias"},
      {"from(users)", "line 1, col 6: schema name must be a string"},
      {"from('nope')", "line 1, col 6: schema 'nope' does not exist"},
      {"from('users', u)", "line 1, col 15: alias must be a string"},
      {u + ".limit(1, 2)", "line 1, col 15: .limit(n) takes one number"},
      {u + ".offset()", "line 1, col 15: .offset(n) takes one number"},
      {u + ".offset(-1)", "line 1, col 15: .offset() cannot be negative"},
      {u + ".limit(1.5)", "line 1, col 21: .limit() takes a whole number"},
      {u + ".limit('3')", "line 1, col 21: .limit() takes a whole number"},
      {u + ".limit($1)", "line 1, col 15: .limit() cannot be negative", {uint64_t(1) << 63}},
      {u + ".insert_one()", "line 1, col 15: insert_one needs values: insert_one({name: 'Zorun'})"},
      {u + ".insert_many([], [])",
       "line 1, col 15: insert_many takes one list: insert_many([{...}, {...}])"},
      {u + ".insert_many('x')", "line 1, col 27: insert_many takes a list of objects"},
      {u + ".insert_many([{email: 'x'}, 1])",
       "line 1, col 42: insert_many rows must be objects or lists"},
      {u + ".update()", "line 1, col 15: update takes one object: update({'name': 'Kardo'})"},
      {u + ".update({})",
       "line 1, col 15: update takes a non-empty object: update({'name': 'Kardo'})"},
      {u + ".update(5)",
       "line 1, col 15: update takes a non-empty object: update({'name': 'Kardo'})"},
      {u + ".join('x')", "line 1, col 15: join is not implemented yet"},
      {u + ".exact()",
       "line 1, col 15: .exact() is not implemented yet; use .get() to return the affected rows"},
      {u + ".result()",
       "line 1, col 15: .result() is not implemented yet; use .get() to return the affected rows"},
      {u + ".frob()",
       "line 1, col 15: unknown step .frob() (where, fields, order, limit, offset, get, "
       "insert_one, insert_many, update, delete, all)"},
      {u + ".insert_one({email: 'z'}).delete()",
       "line 1, col 40: a statement can either insert or delete, not both"},
      {u + ".delete().update({age: 1})",
       "line 1, col 24: a statement can either delete or update, not both"},
      {u + ".where({id: 1}).insert_one({email: 'z'})",
       "line 1, col 30: insert does not take where"},
      {u + ".update({age: 1})",
       "line 1, col 15: update without where would change every row; add .where({...}) or .all()"},
      {u + ".where({}).delete()",
       "line 1, col 25: delete without where would change every row; add .where({...}) or .all()"},
      {u + ".where({pw: {verify: 'x'}}).delete()",
       "line 1, col 42: delete without where would change every row; add .where({...}) or .all()"},
      {u + ".where({name: 'a', pw: {verify: 'x'}})",
       "line 1, col 38: verify needs the primary key or a unique field in the same where, e.g. "
       "where({'email': $1, 'pw': {verify: $2}}); otherwise every row would be checked"},
      {u + ".where({email: null, pw: {verify: 'x'}})",
       "line 1, col 40: verify needs the primary key or a unique field in the same where, e.g. "
       "where({'email': $1, 'pw': {verify: $2}}); otherwise every row would be checked"},
      {u + ".where({id: 1}, {id: 2})",
       "line 1, col 15: where takes one object: where({'id': 1245})"},
      {u + ".where(5)", "line 1, col 21: where takes an object: where({'id': 1245})"},
      {u + ".where({nope: 1})",
       "line 1, col 22: field 'nope' does not exist in users (id, email, name, age, price, born, "
       "stamp, pw)"},
      {"from('users', 'u').where({'x.id': 1})",
       "line 1, col 27: 'x' does not refer to users (alias 'u')"},
      {u + ".where({'Id': 1})",
       "line 1, col 22: field 'Id' does not exist in users (id, email, name, age, price, born, "
       "stamp, pw)"},
      {u + ".where({id: {foo: 1}})",
       "line 1, col 27: unknown operator 'foo' (eq, ne, gt, gte, lt, lte, in, verify)"},
      {u + ".where({id: {in: 5}})", "line 1, col 31: in takes a list: {in: [1, 2, 3]}"},
      {u + ".where({id: {verify: 'x'}})",
       "line 1, col 27: verify works only on password_hash() fields; 'id' is not one"},
      {u + ".where({email: 'a', pw: {verify: 'x'}}).where({pw: {verify: 'y'}})",
       "line 1, col 66: a where can verify one password"},
      {u + ".where({email: 'a', pw: {verify: 5}})",
       "line 1, col 47: verify takes the password as text: {verify: $1}"},
      {u + ".where({pw: 'x'})",
       "line 1, col 26: 'pw' holds password hashes; check a password with {'pw': {verify: $1}}"},
      {u + ".where({pw: {ne: 'x'}})",
       "line 1, col 31: 'pw' holds password hashes; check a password with {'pw': {verify: $1}}"},
      {u + ".where({pw: {gt: null}})",
       "line 1, col 31: 'pw' holds password hashes; check a password with {'pw': {verify: $1}}"},
      {u + ".where({pw: {eq: $1}})",
       "line 1, col 31: 'pw' holds password hashes; check a password with {'pw': {verify: $1}}",
       {std::monostate{}}},
      {u + ".where({id: $3})",
       "line 1, col 26: $3 has no value (2 parameter(s) given)",
       {int64_t(1), int64_t(2)}},
      {u + ".where({name: bob})",
       "line 1, col 28: 'bob' is a name, not a value; put text in quotes: 'bob'"},
      {u + ".where({id: 5s})", "line 1, col 26: expected a value, found duration"},
      {u + ".where({id: [1]})", "line 1, col 26: expected a value, found array"},
      {u + ".where({id: (1, 2)})", "line 1, col 26: expected a value, found tuple"},
      {u + ".where({id: {in: [{a: 1}]}})", "line 1, col 32: expected a value, found object"},
      {u + ".where({id: foo(1)})", "line 1, col 26: expected a value, found foo(...)"},
      {u + ".where({id: now(1)})", "line 1, col 26: expected a value, found now(...)"},
      {u + ".where({id: 'abc'})", "line 1, col 26: id: 'abc' is not a whole number"},
      {u + ".where({age: {gt: 99999999999}})",
       "line 1, col 32: age: 99999999999 does not fit int32"},
      {u + ".order({id: 'asc'}, {})",
       "line 1, col 15: order takes one object: order({'name': 'asc'})"},
      {u + ".order('id')", "line 1, col 15: order takes an object: order({'name': 'asc'})"},
      {u + ".order({id: 'up'})", "line 1, col 26: order direction must be 'asc' or 'desc'"},
      {u + ".order({id: 1})", "line 1, col 26: order direction must be 'asc' or 'desc'"},
      {u + ".fields(name)", "line 1, col 22: write field names in quotes: 'name'"},
      {u + ".fields(1)", "line 1, col 22: fields() takes field names such as 'u.name' or '*'"},
      {u + ".fields('nope')",
       "line 1, col 22: field 'nope' does not exist in users (id, email, name, age, price, born, "
       "stamp, pw)"},
      {u + ".fields(FORMAT('age'))",
       "line 1, col 22: FORMAT(field, 'dd-mm-yyyy') takes two arguments"},
      {u + ".fields(format('age', 'yyyy'))",
       "line 1, col 22: FORMAT applies to date and time fields; 'age' is int32 (use TO_DATE for "
       "integer timestamps)"},
      {u + ".fields(TO_DATE('name', 'yyyy'))",
       "line 1, col 22: TO_DATE converts integer timestamps or dates; 'name' is string"},
      {u + ".fields(FORMAT('born', 5))",
       "line 1, col 37: FORMAT's second argument is a format such as 'dd-mm-yyyy hh:ii:ss'"},
      {u + ".fields(FORMAT(TO_DATE('born', 'yyyy'), 'yyyy'))",
       "line 1, col 22: FORMAT cannot wrap TO_DATE"},
      {u + ".fields(CAST('id'))", "line 1, col 22: CAST(field, 'new_name') takes two arguments"},
      {u + ".fields(CAST('id', ''))",
       "line 1, col 33: CAST's second argument is the new column name: CAST('u.id', 'no')"},
      {u + ".fields(Upper('id'))",
       "line 1, col 22: unknown function Upper() in fields (CAST, FORMAT, TO_DATE)"},
      {u + ".insert_one(1, 'a')",
       "line 1, col 15: positional values need .fields('name', 'surname', ...) to say where they "
       "go; or use insert_one({name: ...})"},
      {u + ".fields('id', 'email', 'name').insert_one(1, 'a')",
       "line 1, col 45: 2 values for 3 fields"},
      {u + ".fields(5).insert_one(1)", "line 1, col 22: with insert, fields() lists field names"},
      {u + ".insert_one({nope: 1})",
       "line 1, col 27: field 'nope' does not exist in users (id, email, name, age, price, born, "
       "stamp, pw)"},
      {u + ".where({id: 1}).update({age: x})",
       "line 1, col 43: 'x' is a name, not a value; put text in quotes: 'x'"},
  };
  // The scripts share one table, and the insert, update and delete cases among them would change
  // it if they got through; the row count after the loop would show that.
  for (const Case& c : cases) {
    EXPECT_EQ(Fail(c.script, c.params), c.want) << c.script;
  }
  // Nothing of the refused writes reached the table.
  EXPECT_EQ(Must("from('users')").RowsAffected, 5);
  EXPECT_EQ(ErrorCode(Run("from('nope')").error), "not_found");
  EXPECT_EQ(ErrorCode(Run(u + ".where({id: 'abc'})").error), "");
}

// Only the start of the message is compared, because the rest is the layout's own complaint. rfind
// with position 0 can match nowhere but at the beginning, so it acts as a starts-with test. Column
// 37 is the format text, not the FORMAT call at column 22.
TEST_F(QueryTest, LayoutErrorsOfFormatsArePositioned) {
  const std::string got = Fail("from('users').fields(FORMAT('born', 'qq'))");
  EXPECT_EQ(got.rfind("line 1, col 37: ", 0), 0u) << got;
}

// Giving an alias does not switch off the schema's own name: 'u.id' and 'users.email' work in the
// same statement. An unqualified output column drops its prefix, so 'u.email' is shown as email.
TEST_F(QueryTest, NamesResolveThroughTheAliasOrTheSchemaName) {
  Five();
  EXPECT_EQ(Col("from('users', 'u').where({'u.id': 2}).fields('users.email')"),
            std::vector<std::string>{"b"});
  EXPECT_EQ(Must("from('users', 'u').fields('u.email', CAST('u.id', 'no')).limit(1)").Columns,
            (std::vector<std::string>{"email", "no"}));
}

// A lookup by key or index narrows the candidates, but the other conditions must still be tested
// on them. The first check asks for id 1 with the email of id 2, so a plan that trusted the key
// alone would return row a.
TEST_F(QueryTest, AccessPlansStillApplyEveryCondition) {
  Five();
  // Primary key and index lookups are only candidates.
  EXPECT_TRUE(Must("from('users').where({id: 1, email: 'b'})").Rows.empty());
  // The name finds a and d; d then falls out because its age is null and so does not equal 30.
  EXPECT_EQ(Col("from('users').where({name: 'ayse', age: 30}).fields('email')"),
            std::vector<std::string>{"a"});
  EXPECT_EQ(Col("from('users').where({name: 'ayse'}).fields('email')"),
            (std::vector<std::string>{"a", "d"}));
  // An equality with null is a real test for a missing value here, unlike in SQL, where it would
  // match nothing.
  EXPECT_EQ(Col("from('users').where({name: null}).fields('email')"),
            std::vector<std::string>{"b"});
  // The null test removes b, and the list keeps ages 30 and 41, which leaves a, c and e. d has a
  // name but its null age is not in the list.
  EXPECT_EQ(Col("from('users').where({name: {ne: null}, age: {in: [30, 41]}}).fields('email')"),
            (std::vector<std::string>{"a", "c", "e"}));
  // An empty list means that no value is allowed, not that the condition is absent, so the answer
  // has no rows.
  EXPECT_TRUE(Must("from('users').where({age: {in: []}})").Rows.empty());
  // Password-hash fields take null tests only.
  EXPECT_EQ(Must("from('users').where({pw: null})").RowsAffected, 5);
  EXPECT_EQ(Must("from('users').where({pw: {ne: null}})").RowsAffected, 0);
  // Row e shows that lt is exclusive, since its age is exactly 41, and a and c show that gte
  // includes 30. The null age of d meets neither bound.
  EXPECT_EQ(Col("from('users').where({age: {gte: 30, lt: 41}}).fields('email')"),
            (std::vector<std::string>{"a", "c"}));
  // The parameter is unsigned while id is a signed int64, so the value has to be brought to the
  // field's form before it is looked up. Ids stop at 5, hence no row.
  EXPECT_TRUE(Must("from('users').where({id: $1})", {uint64_t(9)}).Rows.empty());
  // Null sorts lowest, yet it must not pass an upper bound: d has another email and a null age,
  // and only b, aged 25, may come back.
  EXPECT_EQ(Col("from('users').where({email: {ne: 'a'}, age: {lte: 25}}).fields('email')"),
            std::vector<std::string>{"b"});
}

// Covers the two habits a sort has to keep, stable ties and nulls lowest, together with the way
// offset and limit cut the sorted rows.
TEST_F(QueryTest, SortingOffsetAndLimit) {
  Five();
  // Nulls lowest; equal keys keep scan order.
  EXPECT_EQ(Col("from('users').order({age: 'asc'}).fields('email')"),
            (std::vector<std::string>{"d", "b", "a", "c", "e"}));
  // The direction may be a bare word in capitals. Descending reverses the keys but not the ties: a
  // and c, both 30, still come in scan order, and the null age of d moves to the end.
  EXPECT_EQ(Col("from('users').order({age: DESC}).fields('email')"),
            (std::vector<std::string>{"e", "a", "c", "b", "d"}));
  // The second key of the same object decides ties, so id descending puts c (3) before a (1).
  EXPECT_EQ(Col("from('users').order({age: 'DESC', id: desc}).fields('email')"),
            (std::vector<std::string>{"e", "c", "a", "b", "d"}));
  // A second .order() adds a later key and does not replace the first. If it replaced it, the rows
  // would come simply as e, d, c, b, a.
  EXPECT_EQ(Col("from('users').order({age: 'desc'}).order({email: 'desc'}).fields('email')"),
            (std::vector<std::string>{"e", "c", "a", "b", "d"}));
  // Decimals compare as numbers, not as texts.
  EXPECT_EQ(Col("from('users').where({price: {ne: null}}).order({price: 'asc'}).fields('price')"),
            (std::vector<std::string>{"-3.00", "9.75", "10.50", "100.00"}));
  // Compared as texts, "10.50" and "100.00" would both sort below "9.8" and be lost. As numbers
  // they pass, 9.75 does not, and the missing price of c matches nothing.
  EXPECT_EQ(Col("from('users').where({price: {gt: 9.8}}).fields('email')"),
            (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(Col("from('users').offset(1).limit(2).fields('email')"),
            (std::vector<std::string>{"b", "c"}));
  // A later row that ties with the last kept one does not displace it.
  EXPECT_EQ(
      Col("from('users').where({age: {ne: null}}).order({age: 'asc'}).limit(2).fields('email')"),
      (std::vector<std::string>{"b", "a"}));
  // Offset counts rows of the sorted order: d comes first with its null age and is skipped, then b
  // (25) and a (30) are taken. A top list must therefore hold offset + limit rows, three here,
  // before the cut.
  EXPECT_EQ(Col("from('users').order({age: 'asc'}).offset(1).limit(2).fields('email')"),
            (std::vector<std::string>{"b", "a"}));
  // An offset past the end and a limit of zero are ordinary empty answers, with a message and a
  // count, and not errors.
  for (const char* none : {"from('users').offset(9)", "from('users').limit(0)",
                           "from('users').order({id: 'asc'}).limit(0)"}) {
    const StatementResult r = Must(none);
    EXPECT_TRUE(r.Rows.empty()) << none;
    EXPECT_EQ(r.Message, "0 row(s)") << none;
    EXPECT_EQ(r.RowsAffected, 0) << none;
  }
  const StatementResult r = Must("from('users').limit($1)", {int64_t(3)});
  EXPECT_EQ(r.Message, "3 row(s)");
  EXPECT_EQ(r.RowsAffected, 3);
}

// The rows must come out as a full sort would give them, even when the read starts and stops
// inside the index on name.
TEST_F(QueryTest, IndexOrderedPagesStartAtTheirBounds) {
  Five();
  // name is indexed and nullable ("ayse" twice, one null): a bound on it lets the read start
  // in the index, inclusive ends keep the equal values, and no null passes a bound.
  struct Case {
    const char* where;
    const char* dir;
    std::vector<std::string> emails;
  };
  // Take gte 'ayse' ascending: a and d share ayse and keep scan order, then c (cem) fills the
  // limit of 3 and e is cut. Descending from lt 'eda' gives cem first and then the ayse pair,
  // still a before d. With the age condition the limit counts rows that matched: e and c pass, a
  // passes, and d is dropped for its null age.
  const Case cases[] = {
      {"{name: {gt: 'ayse'}}", "asc", {"c", "e"}},
      {"{name: {gte: 'ayse'}}", "asc", {"a", "d", "c"}},
      {"{name: {lt: 'eda'}}", "desc", {"c", "a", "d"}},
      {"{name: {lte: 'cem'}}", "desc", {"c", "a", "d"}},
      {"{name: {gte: 'ayse', lte: 'cem'}}", "asc", {"a", "d", "c"}},
      {"{name: {gt: 'ayse', lt: 'eda'}}", "desc", {"c"}},
      {"{name: {lte: 'eda'}, age: {gte: 30}}", "desc", {"e", "c", "a"}},
      {"{name: {gt: 'z'}}", "asc", {}},
  };
  for (const Case& c : cases) {
    // The limit is needed for the index to be read in order: plan_test.cpp shows that an order on
    // an indexed field without a limit is planned as a scan and a sort.
    const std::string q = std::string("from('users').where(") + c.where + ").order({name: '" +
                          c.dir + "'}).limit(3).fields('email')";
    EXPECT_EQ(Col(q), c.emails) << q;
  }
}

// Checks both halves of a cell, the display text in Rows and the typed value in Values, for plain
// columns and for those passed through a function.
TEST_F(QueryTest, ProjectionTextsAndTypedCells) {
  Must(
      "from('users').insert_one({email: 'a', age: 7, price: '1.5', born: '2024-03-05', stamp: "
      "1709596800123, pw: 'correct horse'}).commit()");
  // This stamp is in seconds and the one above in milliseconds. 1709596800 is midnight UTC on
  // 2024-03-05, and the other lies 123 ms after it, so both must show the same day.
  Must("from('users').insert_one({email: 'b', stamp: 1709596800})");
  StatementResult r = Must("from('users').where({email: 'a'})");
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"id", "email", "name", "age", "price", "born",
                                                 "stamp", "pw"}));
  // The decimal 1.5 is stored at its scale of 2 and reads 1.50. A null appears as the word null in
  // the texts, while its typed cell is empty, so only Values can tell it from a text that says
  // "null". The password hash is masked in both.
  EXPECT_EQ(r.Rows.at(0),
            (std::vector<std::string>{"1", "a", "null", "7", "1.50", "2024-03-05", "1709596800123",
                                      "\u2022\u2022\u2022\u2022\u2022\u2022"}));
  EXPECT_EQ(
      r.Values.at(0),
      (std::vector<Cell>{int64_t(1), std::string("a"), Cell(), int64_t(7), std::string("1.50"),
                         std::string("2024-03-05"), int64_t(1709596800123),
                         std::string("\u2022\u2022\u2022\u2022\u2022\u2022")}));
  // Milliseconds and seconds of the same moment give the same date.
  r = Must(
      "from('users').fields(TO_DATE('stamp', 'yyyy-mm-dd'), CAST(FORMAT('born', 'dd.mm.yyyy'), "
      "'b'), '*', 'email').order({id: 'asc'})");
  // Eleven is the two functions, the eight fields that '*' stands for and the extra email. A field
  // asked for twice is shown twice.
  EXPECT_EQ(r.Columns.size(), 11u);
  EXPECT_EQ(r.Columns[1], "b");
  EXPECT_EQ(r.Columns.back(), "email");
  EXPECT_EQ(r.Rows.at(0).at(0), "2024-03-05");
  EXPECT_EQ(r.Rows.at(1).at(0), "2024-03-05");
  EXPECT_EQ(r.Rows.at(0).at(1), "05.03.2024");
  // A null that goes through FORMAT stays null: the text says so, and the typed cell is empty
  // rather than a formatted date.
  EXPECT_EQ(r.Rows.at(1).at(1), "null");
  EXPECT_EQ(r.Values.at(0).at(0), Cell(std::string("2024-03-05")));
  EXPECT_EQ(r.Values.at(1).at(1), Cell());
  // Asked for typed values alone, every projection gives the same cells and no texts.
  for (const char* script :
       {"from('users').order({id: 'asc'})",
        "from('users').fields(TO_DATE('stamp', 'yyyy-mm-dd'), CAST(FORMAT('born', 'dd.mm.yyyy'), "
        "'b'), '*', 'email').order({id: 'asc'})"}) {
    // Asks for typed cells alone and compares them with the default answer to the same script, so
    // the two ways of building an answer cannot drift apart unnoticed.
    auto typed = db_->Exec({}, script, {}, Answers::kValues);
    ASSERT_FALSE(typed.error) << script << ": " << typed.error.Message();
    const StatementResult& t = typed.results.at(0);
    const StatementResult want = Must(script);
    EXPECT_EQ(t.Values, want.Values) << script;
    EXPECT_EQ(t.Columns, want.Columns) << script;
    EXPECT_EQ(t.RowsAffected, 2) << script;
    EXPECT_EQ(t.Message, want.Message) << script;
    EXPECT_TRUE(t.Rows.empty()) << script;
  }
  // now() compares in the field's stored form.
  EXPECT_EQ(Col("from('users').where({born: {lt: NOW()}}).fields('email')"),
            std::vector<std::string>{"a"});
  // A projection error comes after the selection and returns no rows.
  auto bad = Run("from('users').fields(FORMAT('stamp', 'yyyy'))");
  // FORMAT on the integer field stamp is refused for the whole statement, so even though rows were
  // selected there is no partial result.
  EXPECT_TRUE(bad.error);
  EXPECT_TRUE(bad.results.empty());
}

// Plain temporal columns are written with their field's layout (read once per answer): every
// answer form gives back the text each row was stored from, in the field's own format.
TEST_F(QueryTest, PlainTemporalColumnsWriteTheirFieldsLayout) {
  // d, dt and yy carry a format of their own, while iso, t and ts fall back on the default for
  // their type, so both kinds of layout meet in one row.
  Must(
      "create_schema('times').fields({id: {type: int64, primary_key: true}, d: {type: date, "
      "format: 'dd.mm.yyyy'}, dt: {type: datetime, format: 'yyyy/mm/dd hh:ii'}, iso: {type: "
      "datetime}, t: {type: time}, ts: {type: timestamp}, yy: {type: date, format: 'dd-mm-yy'}})"
      ".commit()");
  // The seed differs from run to run. The trace prints it with any failure, and putting that
  // number here brings back the same rows.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Both ends of the range are included, so pick(0, 2) gives one of three values.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::vector<std::string>> want;
  for (int i = 1; i <= 40; ++i) {
    // Days stop at 28, which exists in every month, so no generated date is invalid. The years
    // 1970 to 2068 are 99 in a row, so no two of them share their last two digits, which is all
    // that the yy column keeps.
    const std::string y = std::to_string(pick(1970, 2068)), m = Sprintf("%02d", pick(1, 12)),
                      d = Sprintf("%02d", pick(1, 28)), h = Sprintf("%02d", pick(0, 23)),
                      mi = Sprintf("%02d", pick(0, 59)), s = Sprintf("%02d", pick(0, 59));
    std::vector<std::string> row = {std::to_string(i),
                                    d + "." + m + "." + y,
                                    y + "/" + m + "/" + d + " " + h + ":" + mi,
                                    y + "-" + m + "-" + d + "T" + h + ":" + mi + ":" + s + "Z",
                                    h + ":" + mi + ":" + s,
                                    y + "-" + m + "-" + d + "T" + h + ":" + mi + ":" + s + "Z",
                                    d + "-" + m + "-" + y.substr(2)};
    // Rows of one batch share their times: some rows repeat the row above's.
    if (!want.empty() && pick(0, 2) == 0) {
      // The reference into want is used up before the push_back below, which may move the rows
      // elsewhere in memory.
      const std::vector<std::string>& above = want.back();
      // Starts at 1 because column 0 is the primary key, which must stay different in each row.
      for (size_t j = 1; j < row.size(); ++j) {
        // Columns are copied one by one, so a row can repeat some times and change others. The
        // answer remembers per column the time its last text was made from, and a mix like this
        // shows up a text reused for the wrong column or kept after its time changed.
        if (pick(0, 3) != 0) row[j] = above[j];
      }
    }
    // Inserted after the copying above, so that the table holds the very texts that want records.
    Must(
        Sprintf("from('times').insert_one({id: %s, d: '%s', dt: '%s', iso: '%s', t: '%s', ts: "
                "'%s', yy: '%s'})",
                row[0], row[1], row[2], row[3], row[4], row[5], row[6]));
    want.push_back(std::move(row));
  }
  const char* script = "from('times').order({id: 'asc'})";
  const StatementResult texts = Must(script);
  EXPECT_EQ(texts.Rows, want);
  auto packed = db_->Exec({}, script, {}, Answers::kPacked);
  ASSERT_FALSE(packed.error) << packed.error.Message();
  const Packed& cells = packed.results.at(0).Cells;
  // The count is asserted first, because the loop below reads cells by index.
  ASSERT_EQ(cells.RowCount(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::get<int64_t>(cells.At(i, 0)), int64_t(i + 1));
    for (size_t j = 1; j < want[i].size(); ++j) {
      EXPECT_EQ(std::get<std::string_view>(cells.At(i, j)), want[i][j]) << i << "," << j;
    }
  }
  // Handed to a sink row by row (each row's views read before the next row), the same texts.
  struct Collect final : RowSink {
    std::vector<std::vector<std::string>> rows;
    void Start(const std::vector<std::string>&) override {}
    // The views lie in memory that is reused for the next row, so the texts are copied out before
    // returning. Just integers and texts are expected: a cell of another kind would add nothing,
    // leaving the row too short to equal the expected one.
    void Row(std::span<const CellView> cells) override {
      auto& row = rows.emplace_back();
      for (const CellView& c : cells) {
        if (const auto* i = std::get_if<int64_t>(&c)) row.push_back(std::to_string(*i));
        if (const auto* s = std::get_if<std::string_view>(&c)) row.emplace_back(*s);
      }
    }
  } sink;
  auto handed = db_->Exec({}, script, {}, sink);
  ASSERT_FALSE(handed.error) << handed.error.Message();
  EXPECT_EQ(sink.rows, want);
}

// An insert of several rows either stores them together or leaves no trace, neither rows nor
// used-up ids.
TEST_F(QueryTest, InsertsAreAllOrNothing) {
  Must("from('users').insert_one({email: 'b'})");
  // Row a alone would have been accepted, and c was not the culprit. The message names row 2,
  // counted from 1, and the later count of one row shows that a was taken back.
  auto many = Run("from('users').insert_many([{email: 'a'}, {email: 'b'}, {email: 'c'}])");
  EXPECT_EQ(many.error.Message(),
            "row 2: email: value b already exists (unique index idx_email) (nothing was "
            "inserted)");
  EXPECT_EQ(ErrorCode(many.error), "unique_violation");
  EXPECT_EQ(Must("from('users')").RowsAffected, 1);

  auto one = Run("from('users').insert_one({email: 'x', age: 200})");
  // A single insert names the field without a row number, unlike the insert_many above.
  EXPECT_EQ(one.error.Message(), "age: 200 is above max 150");
  EXPECT_EQ(ErrorCode(one.error), "check_failed");

  // Object rows go first, then positional ones; the fields() list is dropped for .get().
  StatementResult r = Must(
      "from('users').fields('email', 'age').insert_many([['p', 1], {email: 'o', pw: 'pass word'}])"
      ".get()");
  // Row b has id 1 and the refused inserts used up no ids, so o gets 2 and p gets 3. The order
  // differs from the script, where the positional row was written first.
  EXPECT_EQ(r.Message, "2 row(s) inserted in users:");
  // Eight columns is the whole schema: fields() told the positional values where to go and so no
  // longer chooses what is shown.
  EXPECT_EQ(r.Columns.size(), 8u);
  EXPECT_EQ(r.Rows.at(0).at(1), "o");
  EXPECT_EQ(r.Rows.at(0).at(7), "\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(r.Rows.at(1).at(1), "p");
  EXPECT_EQ(r.Rows.at(1).at(0), "3");  // generated after the object row's 2
  // With object rows only, fields() chooses the columns.
  r = Must("from('users').fields('email').insert_one({email: 'q'}).insert_one({email: 'r'}).get()");
  // Two insert_one steps add up in one statement, and without positional values fields() keeps its
  // usual meaning of picking the output.
  EXPECT_EQ(r.Columns, std::vector<std::string>{"email"});
  EXPECT_EQ(r.Rows, (std::vector<std::vector<std::string>>{{"q"}, {"r"}}));
  r = Must("from('users').insert_one({email: 's'})");
  // Without .get() the message ends in a full stop and there are no columns, but the count is
  // still given; with .get() it ends in a colon and the rows follow.
  EXPECT_EQ(r.Message, "1 row(s) inserted in users.");
  EXPECT_EQ(r.RowsAffected, 1);
  EXPECT_TRUE(r.Columns.empty());
}

// The steps build on each other, so the ages and emails expected further down are the ones that
// earlier statements left.
TEST_F(QueryTest, UpdatesAndDeletes) {
  Five();
  StatementResult r =
      Must("from('users').where({age: 30}).order({id: 'desc'}).limit(1).update({age: 31})");
  EXPECT_EQ(r.Message, "1 row(s) updated in users.");
  // Ages of 30 belong to a (id 1) and c (id 3). Ordering by id descending with a limit of 1 picks
  // c, so order and limit choose which rows an update touches.
  EXPECT_EQ(Col("from('users').where({age: 31}).fields('email')"), std::vector<std::string>{"c"});
  r = Must("from('users').all().update({age: 1}).get()");
  EXPECT_EQ(r.Message, "5 row(s) updated in users:");
  EXPECT_EQ(r.Rows.at(4).at(3), "1");
  // The unique index refuses the new email, and the error says that nothing changed; the deletes
  // below still find a under its old email.
  auto dup = Run("from('users').where({email: 'a'}).update({email: 'b'})");
  EXPECT_EQ(dup.error.Message(),
            "email: value b already exists (unique index idx_email) (no rows were "
            "changed)");
  EXPECT_EQ(ErrorCode(dup.error), "unique_violation");
  r = Must("from('users').where({email: 'zz'}).delete()");
  EXPECT_EQ(r.Message, "0 row(s) deleted in users.");
  EXPECT_EQ(r.RowsAffected, 0);
  // The update above set every age to 1, so the age condition holds for all five rows and the
  // email list decides: a and e go, and .get() shows them although they are deleted.
  r = Must("from('users').where({age: {lt: 5}, email: {in: ['a', 'e']}}).delete().commit().get()");
  EXPECT_EQ(r.Message, "2 row(s) deleted in users:");
  EXPECT_EQ(Col("from('users').fields('email')"), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(Must("from('users').all().delete()").RowsAffected, 3);
}

// A write whose rows are kept for later (what a script's write asks for) answers, once they
// are packed, with the very rows, columns, counts and message of one packed at once: inserts,
// deletes, updates that rewrite records alone (streamed, or kept in order for a limit) and
// updates that move index entries; temporal fields in their layouts, decimals, nulls of fields
// with defaults, masked password hashes and projections among them.
TEST_F(QueryTest, WritesAnsweredLaterAnswerAsAtOnce) {
  // The second database gets the same statements in the same order as the first, so their contents
  // stay in step and the two answers to one write can be compared directly.
  auto later_db = DB::Open(dir_ + "/later");
  ASSERT_TRUE(later_db.ok()) << later_db.error().Message();
  DB& later = **later_db;
  later.SetPasswordParams(kFast);
  const std::string schema =
      "create_schema('w').fields({id: {type: int64, primary_key: true}, email: {type: string, "
      "max_length: 100, index: {unique: true}}, d: {type: date, nullable: true, format: "
      "'dd.mm.yyyy'}, dt: {type: datetime, nullable: true}, t: {type: time, nullable: true}, "
      "ts: {type: timestamp, nullable: true}, price: {type: decimal, precision: 10, scale: 2, "
      "nullable: true}, ok: {type: bool, nullable: true}, f: {type: float64, nullable: true, "
      "default: 1.5}, n: {type: int32, nullable: true, default: 7}, u: {type: uint32, nullable: "
      "true}, pw: {type: string, max_length: 200, nullable: true, check: password_hash()}})"
      ".commit()";
  Must(schema);
  ASSERT_FALSE(later.Exec({}, schema).error);
  // The order counts, since each write works on what the earlier ones left. Setting email to x for
  // ids 1 and 3 breaks the unique index and must fail in both databases, so the next write,
  // looking for x, finds no rows. That one and the write for ids above 10 cover answers without
  // rows.
  const std::vector<std::string> writes = {
      "from('w').insert_many([{id: 3, email: 'c', d: '01.02.2003', dt: '2003-02-01T04:05:06Z', "
      "t: '04:05:06', ts: '2003-02-01T04:05:06Z', price: 1.5, ok: true, f: 2.25, n: 1, u: 9, "
      "pw: 'secret'}, {id: 1, email: 'a', n: null, f: null}, {id: 2, email: 'b', price: -0.01, "
      "ok: false}, {id: 5, email: 'e', dt: '1999-12-31T23:59:59Z'}]).get()",
      "from('w').insert_one({id: 4, email: 'd', u: 0}).get()",
      "from('w').where({id: {gte: 2, lt: 5}}).update({d: '29.02.2024', price: 10, n: null})"
      ".get()",
      "from('w').where({ok: false}).update({dt: '2020-01-01T00:00:00Z', t: '23:00:00', f: null})"
      ".get()",
      "from('w').all().order({email: 'desc'}).limit(2).update({ts: '2011-11-11T11:11:11Z'}).get()",
      "from('w').fields('email', 'd', FORMAT('dt', 'DD.MM.YYYY')).where({id: {lt: 4}})"
      ".update({u: 12, ok: null}).get()",
      "from('w').where({id: {in: [1, 3]}}).update({email: 'x', pw: 'other'}).get()",
      "from('w').where({email: 'x'}).update({email: 'y'}).get()",
      "from('w').where({id: 2}).update({email: 'z', ok: true}).get()",
      "from('w').where({id: {gt: 10}}).update({n: 3}).get()",
      "from('w').where({id: {gte: 4}}).delete().get()",
      "from('w').all().delete().get()",
  };
  for (const std::string& w : writes) {
    SCOPED_TRACE(w);
    auto now = db_->Exec({}, w, {}, Answers::kPacked);
    auto kept = later.Exec({}, w, {}, Answers::kLater);
    // For a refused write the two forms must give the same message. There is no result to compare
    // then, so the rest of the round is skipped.
    if (now.error) {
      EXPECT_EQ(kept.error.Message(), now.error.Message());
      continue;
    }
    ASSERT_FALSE(kept.error) << kept.error.Message();
    const StatementResult& a = now.results.at(0);
    // A copy, because Realize below changes the result it is given.
    StatementResult b = kept.results.at(0);
    EXPECT_EQ(b.Columns, a.Columns);
    EXPECT_EQ(b.Message, a.Message);
    EXPECT_EQ(b.RowsAffected, a.RowsAffected);
    // Must be set even when the write touched no rows, and is asserted because the next line goes
    // through it.
    ASSERT_TRUE(b.Later);
    // The row count is known before packing, so a caller can have it without paying for the rows.
    EXPECT_EQ(b.Later->RowCount(), a.Cells.RowCount());
    EXPECT_TRUE(b.Cells.Empty() && b.Rows.empty() && b.Values.empty());
    // Realize turns the kept rows into packed cells in place and lets go of them, after which the
    // result must look like the one that was packed at once.
    ASSERT_TRUE(Realize(b).ok());
    EXPECT_FALSE(b.Later);
    EXPECT_EQ(b.Cells.Width(), a.Cells.Width());
    EXPECT_EQ(b.Cells.Unpack(), a.Cells.Unpack());
    // A read asked for later answers packed.
    auto read = later.Exec({}, "from('w').get()", {}, Answers::kLater);
    // Reading the whole table back in both databases after the write catches one whose answer was
    // right but whose stored rows were not.
    ASSERT_FALSE(read.error);
    EXPECT_FALSE(read.results.at(0).Later);
    EXPECT_EQ(read.results.at(0).Cells.Unpack(),
              db_->Exec({}, "from('w').get()", {}, Answers::kPacked).results.at(0).Cells.Unpack());
  }
}

// The password acts as one more condition on a row already pinned by a unique field or the primary
// key; when it fails, the row simply is not selected.
TEST_F(QueryTest, VerifySelectsTheRowOnlyWithTheRightPassword) {
  Must("from('users').insert_one({email: 'a', pw: 'correct horse'})");
  Must("from('users').insert_one({email: 'b'})");
  const std::string q = "from('users').where({email: $1, pw: {verify: $2}}).fields('email')";
  struct Case {
    std::string email, password;
    size_t rows;
  };
  // A wrong password, an unknown email and a row without a stored hash end in the same empty
  // answer and the same message, so the result does not say which of them happened.
  for (const Case& c : std::vector<Case>{{"a", "correct horse", 1},
                                         {"a", "wrong horse", 0},
                                         {"nobody", "correct horse", 0},
                                         {"b", "correct horse", 0}}) {
    const StatementResult r = Must(q, {c.email, c.password});
    EXPECT_EQ(r.Rows.size(), c.rows) << c.email << " " << c.password;
    EXPECT_EQ(r.Message, c.rows ? "1 row(s)" : "0 row(s)");
  }
  // A wrong password changes nothing.
  EXPECT_EQ(Must("from('users').where({email: 'a', pw: {verify: 'x'}}).delete()").RowsAffected, 0);
  // The primary key serves in place of the unique email. That row 1 is still there to be updated
  // also confirms that the delete with the wrong password removed nothing.
  EXPECT_EQ(Must("from('users').where({id: 1, pw: {verify: 'correct horse'}}).update({name: 'n'})")
                .RowsAffected,
            1);
}

// A text that is already an argon2id hash is stored untouched if its cost is within the handle's,
// and otherwise treated as a password and hashed like any other.
TEST_F(QueryTest, PlantedHashesAreKeptOnlyWithinTheHandlesCost) {
  auto cheap = password::Hash("correct horse", kFast);
  // Twice the memory of kFast with the other two numbers equal, so memory alone puts it over the
  // ceiling.
  auto costly = password::Hash("correct horse", {.Memory = 128, .Time = 1, .Threads = 1});
  ASSERT_TRUE(cheap.ok() && costly.ok());
  Must("from('users').insert_many([{email: 'a', pw: $1}, {email: 'b', pw: $2}])",
       {*cheap, *costly});
  const std::string q = "from('users').where({email: $1, pw: {verify: $2}})";
  // The cheap hash was stored as it is: the password verifies against it.
  EXPECT_EQ(Must(q, {"a", "correct horse"}).Rows.size(), 1u);
  // The costly one was hashed as a password: only its own text verifies.
  EXPECT_EQ(Must(q, {"b", "correct horse"}).Rows.size(), 0u);
  // What was stored is the hash of the costly hash's text, so that text itself is now the
  // password.
  EXPECT_EQ(Must(q, {"b", *costly}).Rows.size(), 1u);

  const password::Params mine{.Memory = 64, .Time = 2, .Threads = 2};
  struct Case {
    password::Params p;
    bool kept;
  };
  // Memory, time and threads are each held against their own limit. Equal cost is kept and lower
  // cost is kept, but one number above its limit is enough to refuse: time 3 against 2 fails
  // although memory is equal and threads are fewer.
  for (const Case& c : std::vector<Case>{{{.Memory = 64, .Time = 2, .Threads = 2}, true},
                                         {{.Memory = 32, .Time = 1, .Threads = 1}, true},
                                         {{.Memory = 128, .Time = 1, .Threads = 1}, false},
                                         {{.Memory = 64, .Time = 3, .Threads = 1}, false},
                                         {{.Memory = 64, .Time = 1, .Threads = 4}, false}}) {
    auto h = password::Hash("x", c.p);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(query::AcceptableHash(*h, mine), c.kept) << *h;
  }
  // The cost in this text is low enough, but it is not a complete encoded hash, so it must not be
  // stored as one.
  EXPECT_FALSE(query::AcceptableHash("$argon2id$v=19$m=64,t=1,p=1$bad", mine));
}

TEST_F(QueryTest, ReadersAndWritersFromManyThreads) {
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  // The workers add to this counter and the test checks it once after they are joined, instead of
  // asserting inside the threads.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number in the email keeps the threads apart, 2-7 for example, so any unique
        // violation would be a real failure.
        const std::string email = std::to_string(t) + "-" + std::to_string(i);
        auto ins = db_->Exec({}, "from('users').insert_one({email: $1, age: $2}).get()",
                             {email, int64_t(i)});
        if (ins.error) ++failures;
        // A thread must see its own insert at once, whatever the others are doing. The error is
        // tested first, so results is not read after a failure.
        auto got = db_->Exec({}, "from('users').where({email: $1}).fields('age')", {email});
        if (got.error ||
            got.results.at(0).Rows != std::vector<std::vector<std::string>>{{std::to_string(i)}}) {
          ++failures;
        }
        // Which three rows come back depends on how the threads interleave, so this read is
        // checked for errors alone.
        auto seen =
            db_->Exec({}, "from('users').where({age: {gte: 0}}).order({id: 'desc'}).limit(3)");
        if (seen.error) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 40 inserts each make 160 rows; a smaller count would mean a lost write.
  EXPECT_EQ(Must("from('users')").RowsAffected, kThreads * kEach);
}

// Lists of parameter objects are read straight from the text unless something in them needs
// the full parser (here a no-break space, which leaves every column where it was): both ways give
// the same answer, the same first error at the same place, and nothing of a failed statement.
TEST_F(QueryTest, ParameterObjectsAnswerAsWhenReadInFull) {
  struct Case {
    std::string script;
    std::vector<Param> params;
  };
  const std::string u = "from('users').insert_many([";
  // The refusals differ in kind: a field that does not exist, a parameter that was not given, an
  // email repeated in the third row and an age that is not a number. The others succeed, with
  // quoted keys, trailing commas or a parameter left unused.
  const Case cases[] = {
      {u + "{ email: $1, nope: $2 }, { email: $3, nope: $4 }])", {"a", "b", "c", "d"}},
      {u + "{ email: $1 }, { email: $3 }])", {"a", "b"}},
      {u + "{ email: $1 }, { email: $2 }, { email: $1 }])", {"a", "b"}},
      {u + "{ email: $1, age: $2 }, { email: $3, age: $2 }])", {"a", "old", "c"}},
      {u + "{ email: $1 }, { email: $2, age: $3 }])", {"a", "b", int64_t(3)}},
      {u + "{ 'email': $1, \"age\": $2, }, { email: $3, age: $2, },]).fields('email', 'age').get()",
       {"a", int64_t(7), "b"}},
      {u + "{ email: $2 }]).fields('email')", {"a", "b"}},
  };
  for (const Case& c : cases) {
    std::string slow = c.script;
    // Swaps the space after each opening brace for a no-break space, one character for one, so
    // reported columns stay equal. The loop ends because the new text no longer contains a brace
    // followed by a plain space.
    for (size_t at; (at = slow.find("{ ")) != std::string::npos;) slow.replace(at, 2, "{\xC2\xA0");
    std::vector<std::string> answers;
    for (const std::string& script : {c.script, slow}) {
      auto out = Run(script, c.params);
      // Message, returned cells and table contents are gathered into one text, so a single
      // comparison covers them all. For a refused statement the table part must come out empty.
      std::string a = out.error ? out.error.Message() : out.results.back().Message;
      if (!out.error) {
        for (const auto& row : out.results.back().Rows) {
          for (const auto& cell : row) a += "|" + cell;
        }
      }
      for (const auto& row : Must("from('users').order({email: 'asc'})").Rows) {
        // Just email and age are recorded. The id is left out because the second script runs after
        // the first one's rows were deleted and may get different ids.
        a += "\n" + row.at(1) + "," + row.at(3);
      }
      answers.push_back(a);
      Must("from('users').all().delete()");
    }
    // The two readings are compared with each other and not with a fixed text, so this test does
    // not say what the error should be, only that both agree.
    EXPECT_EQ(answers[0], answers[1]) << c.script;
  }
}

// Writes keep their trees from one statement to the next; a rolled-back statement (which split
// pages and rewrote branches before failing) or a schema change in between must not leave them
// anything but what was committed.
TEST_F(QueryTest, WritesAfterFailuresAndSchemaChangesSeeCommittedTrees) {
  // Builds one insert of n rows numbered from `from`. A last_email that is given replaces the
  // email of the final row, which lets a test make the batch fail as late as possible. Names
  // repeat in a cycle of seven, so the index on name holds long runs of equal values.
  auto many = [](int from, int n, std::string_view last_email) {
    std::string s = "from('users').insert_many([";
    for (int i = from; i < from + n; ++i) {
      s += i > from ? ", " : "";
      const std::string email = i == from + n - 1 && !last_email.empty()
                                    ? std::string(last_email)
                                    : "u" + std::to_string(i) + "@example.org";
      s += "{email: '" + email + "', name: 'n" + std::to_string(i % 7) + "', age: 20}";
    }
    return s + "])";
  };
  // Counts the rows and then updates a sample by id, which relies on the ids being exactly 1 to
  // rows; a failed batch that used up ids would break it.
  auto check = [&](int rows) {
    EXPECT_EQ(Must("from('users')").RowsAffected, rows);
    for (int id = 1; id <= rows; id += 37) {
      EXPECT_EQ(Must("from('users').where({id: $1}).update({age: 21})", {int64_t(id)}).RowsAffected,
                1)
          << id;
    }
    // Counts the ids 1, 38, 75 and so on up to rows, that is, rows divided by 37 and rounded up.
    // For 800 rows that is 836 / 37 = 22, the last id being 778.
    EXPECT_EQ(Must("from('users').where({age: 21})").RowsAffected, (rows + 36) / 37);
    // Sets the sample back to 20, so that the next check does not count rows left at 21 by this
    // one.
    Must("from('users').where({age: 21}).update({age: 20})");
  };
  Must(many(0, 800, ""));
  check(800);
  // The 900th and last row repeats an email from the first batch, so 899 rows have gone in when
  // the statement fails and has to be undone.
  EXPECT_NE(Fail(many(800, 900, "u3@example.org")), "no error");
  check(800);
  Must(many(800, 300, ""));
  check(1100);
  // The new index is on the field that check updates, so from here on those updates move index
  // entries as well as rewriting records.
  Must("alter_schema('users').add_index({age: true}).commit()");
  Must(many(1100, 50, ""));
  check(1150);
  // The new table has the same name and the same fields, and check(700) needs its ids to start at
  // 1 again, so nothing of the dropped one may show through.
  Must("drop_schema('users').commit()");
  Must(kSchema);
  Must(many(0, 700, ""));
  check(700);
}

TEST(QueryCompare, OrderOfStoredValues) {
  using query::Compare;
  using query::Stored;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Stored a, b;
    int want;
  };
  // NaN equals itself and lies above 1e300, which gives a sort a consistent order. UINT64_MAX
  // would come out below 1 if read as signed. Text goes by bytes, so "B" (0x42) precedes "a"
  // (0x61), and the number 10 against the text "9" is decided by "10" sorting before "9".
  const std::vector<Case> cases = {
      {Stored(), Stored(), 0},
      {Stored(), Stored(int64_t(-5)), -1},
      {Stored(std::string()), Stored(), 1},
      {Stored(int64_t(-2)), Stored(int64_t(1)), -1},
      {Stored(uint64_t(UINT64_MAX)), Stored(uint64_t(1)), 1},
      {Stored(1.5), Stored(1.5), 0},
      {Stored(nan), Stored(1e300), 1},
      {Stored(nan), Stored(nan), 0},
      {Stored(false), Stored(true), -1},
      {Stored(std::string("B")), Stored(std::string("a")), -1},
      {Stored(std::string("ab")), Stored(std::string("a")), 1},
      {Stored(table::Binary{{0x01, 0xFF}}), Stored(table::Binary{{0x02}}), -1},
      {Stored(int64_t(10)), Stored(std::string("9")), -1},  // different kinds: by text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << table::PlainText(c.a) << " " << table::PlainText(c.b);
    // The swapped pair must give the opposite sign, since a sort may ask in either direction.
    EXPECT_EQ(Compare(c.b, c.a), -c.want);
  }
  // The type alone is filled in, which is enough for CompareField to treat the texts as numbers.
  catalog::Field dec;
  dec.type = "decimal";
  // As plain text "9.75" would sort above "10.50". Leading zeros, trailing zeros and the sign of
  // zero must not matter, so "007.10" equals "7.1" and "0.00" equals "-0.00". Fractions of
  // different length compare by place: 123.456 is below 123.46.
  const std::vector<std::tuple<std::string, std::string, int>> decimals = {
      {"9.75", "10.50", -1}, {"-10.5", "-9.75", -1}, {"0.00", "-0.00", 0},
      {"007.10", "7.1", 0},  {"-1", "0.5", -1},      {"123.456", "123.46", -1}};
  for (const auto& [a, b, want] : decimals) {
    EXPECT_EQ(query::CompareField(dec, Stored(a), Stored(b)), want) << a << " " << b;
    EXPECT_EQ(query::CompareField(dec, Stored(b), Stored(a)), -want) << a << " " << b;
  }
}

}  // namespace
}  // namespace kovra::query
