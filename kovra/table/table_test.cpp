/*
 * Runs tables through inserts, updates, deletes, lookups, scans and index building on a store kept
 * in memory, and compares the results and the exact error texts. A test gives a schema script to
 * Db, which compiles it, starts a write transaction and creates the table there; tables opened
 * from that Db share its transaction, so one sees what another wrote before any commit. Commit
 * starts a new transaction, after which tests open a new table. The later tests compare against a
 * second source of truth: a plain lookup, a model map, or the check that indexes and rows agree.
 */
#include "kovra/table/table.h"

#include <gtest/gtest.h>

#include <random>

#include "base/format.h"
#include "kovra/catalog/compile.h"
#include "kovra/catalog/errcode.h"
#include "kovra/kovql/parser.h"
#include "kovra/password/password.h"
#include "kovra/storage/fault_env.h"
#include "kovra/table/coerce.h"
#include "kovra/table/consistency.h"

namespace kovra::table {
namespace {

using catalog::Schema;
using storage::Store;
using storage::Tx;

// Short form for a field that is not given, so that insert fills it and update keeps the old
// value; Value() in contrast is an explicit null.
const Value M = Missing{};

// Takes a script of exactly one statement. The id ends up in the file names of the table: id 1
// gives the directory schemas/s0001 that the partition tests expect.
Schema Compile(std::string_view script, uint32_t id = 1) {
  auto st = kovql::Parse(script);
  EXPECT_TRUE(st.ok() && st->size() == 1) << (st.ok() ? "" : st.error().Message());
  auto r = catalog::CompileCreateSchema((*st)[0], catalog::New(catalog::Now()));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  // A schema that does not compile is recorded as a test failure and an empty one is returned, so
  // the helper still has something to hand back.
  Schema s = r.ok() ? r->schema : Schema{};
  s.id = id;
  return s;
}

// Puts message and code in one string, as in "id: duplicate primary key 1 [unique_violation]", so
// that one comparison covers both; an error without a code gets no brackets.
std::string Err(const Error& e) {
  const std::string code = errcode::Of(e);
  return e.Message() + (code.empty() ? "" : " [" + code + "]");
}

// Success reads "ok", so comparing with "ok" prints the error text when a call fails unexpectedly.
template <class T>
std::string Err(const Result<T>& r) {
  return r.ok() ? "ok" : Err(r.error());
}

// A container in memory with one write transaction and the schema created in it.
struct Db {
  // Members are destroyed in reverse order: the transaction goes before its store, and the store
  // before the environment it was given a pointer to. Keep the declarations in this order.
  storage::FaultEnv env;
  std::unique_ptr<Store> store;
  std::unique_ptr<Tx> tx;
  Schema schema;
  // Handed to each table that Open makes, so a test sets them before it opens the table.
  Hooks hooks;

  explicit Db(std::string_view script) {
    storage::StoreOptions o;
    o.FileSystem = &env;
    store = std::move(Store::Open("/c", o).value());
    schema = Compile(script);
    Begin();
    EXPECT_TRUE(Create(*tx, schema).ok());
  }
  // The new transaction is started first, then the assignment destroys the old one. Tables opened
  // earlier were given the old one and must not be used after this.
  void Begin() { tx = std::move(store->Begin(true).value()); }
  // A failed ASSERT leaves just this function, so the test goes on with the transaction whose
  // commit failed and no new one is begun.
  void Commit() {
    ASSERT_TRUE(tx->Commit().ok());
    Begin();
  }
  Table Open() { return Table::Open(*tx, schema, hooks); }
  std::vector<Row> All() {
    std::vector<Row> out;
    // Returning true asks the scan for the next row; false would end it early without an error.
    EXPECT_TRUE(Open().Scan([&](const Row& r) -> Result<bool> {
      out.push_back(r);
      return true;
    }).ok());
    return out;
  }
  // Opens its own table on the current transaction, so it also finds rows that a test's other
  // table has written but not committed. A failed lookup is recorded, and the rows found so far
  // are returned.
  std::vector<Row> Lookup(std::string_view index, const Value& v) {
    std::vector<Row> out;
    auto st = Open().LookupIndex(index, v, [&](const Row& r) -> Result<bool> {
      out.push_back(r);
      return true;
    });
    EXPECT_TRUE(st.ok()) << Err(st.error());
    return out;
  }
};

// Text values escape their zero bytes in index keys: each entry of an index read still gives
// its value's encoded length and its row's key, either way and from the unique first entry.
TEST(Table, IndexEntriesOfValuesWithZeroBytes) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true}, s: {type: string, "
        "index: {unique: true}}})");
  // The set holds the empty text, a lone zero byte, texts that begin other texts, and a zero
  // followed by a low byte, where a careless encoding would mix up the end of a value with its
  // content.
  const std::vector<std::string> values = {std::string(""),       std::string(1, '\0'),
                                           std::string("a"),      std::string("a\0", 2),
                                           std::string("a\0b", 3), std::string("a\0\0\1", 4),
                                           std::string("\1\0", 2)};
  auto t = db.Open();
  // The position in the list is the primary key, which lets the scan below turn a row key back
  // into the value it belongs to.
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(Err(t.Insert({int64_t(i), values[i]})), "ok");
  }
  const catalog::Index* ix = db.schema.FindIndex("idx_s");
  ASSERT_TRUE(ix);
  for (const bool desc : {false, true}) {
    std::vector<std::string> seen;
    ASSERT_TRUE(t.ScanIndex(*ix, {}, desc, [&](const IndexEntry& e) -> Result<bool> {
                   size_t id = 0;
                   // Finds the id by encoding candidates until one equals the entry's row key. If
                   // none does, id ends at values.size() and values.at throws, which fails the
                   // test.
                   while (id < values.size() &&
                          EncodeKey(int64_t(id)).value() != Bytes(e.row_key.begin(), e.row_key.end())) {
                     ++id;
                   }
                   // An entry's key is the encoded value followed by the row key, so its first
                   // value_len bytes must be the value's own encoding.
                   EXPECT_EQ(Bytes(e.key.begin(), e.key.begin() + ptrdiff_t(e.value_len)),
                             EncodeKey(values.at(id)).value());
                   seen.push_back(values.at(id));
                   return true;
                 }).ok());
    // Plain byte order of the strings is the order the index must give: "", then "\0", "\1\0",
    // "a", "a\0", "a\0\0\1" and "a\0b".
    std::vector<std::string> want = values;
    std::sort(want.begin(), want.end());
    if (desc) std::reverse(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    bool hit = false;
    auto known = t.FirstIndexEntry(*ix, values[i], [&](const IndexEntry& e) {
      hit = true;
      EXPECT_EQ(e.value_len, EncodeKey(values[i]).value().size());
      EXPECT_EQ(Bytes(e.row_key.begin(), e.row_key.end()), EncodeKey(int64_t(i)).value());
      return Status();
    });
    ASSERT_TRUE(known.ok());
    // A false answer is accepted, as the callback then need not run. A true answer must have come
    // with an entry.
    EXPECT_TRUE(!*known || hit) << i;
  }
}

// With no primary key the row key is a running number that starts at 1, so "c", "a", "b" are
// stored under 1, 2 and 3 and a scan returns them in that order, not sorted by body.
TEST(Table, RowsWithoutPrimaryKeyAreNumberedInInsertOrder) {
  Db db("create_schema('notes').fields({body: {type: text}})");
  auto t = db.Open();
  for (const char* body : {"c", "a", "b"}) ASSERT_EQ(Err(t.Insert({std::string(body)})), "ok");
  db.Commit();
  const auto rows = db.All();
  ASSERT_EQ(rows.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].key, EncodeKey(Value(i + 1)).value());
    EXPECT_EQ(rows[i].vals[0], Value(std::string(1, "cab"[i])));
  }
  // Read by a table opened after the commit, so the count comes from what was stored and not from
  // the table that did the inserts.
  EXPECT_EQ(db.Open().Count().value(), 3u);
}

// The counter holds the next number to give. An empty one gives 1 and becomes 2; the explicit 10
// is not below 2, so it becomes 11; the next fill takes 11 and leaves 12; the explicit 5 is below
// 12 and changes nothing; the last fill takes 12 and leaves 13.
TEST(Table, AutoincrementCountersAndTheirRange) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true, autoincrement: true}, "
        "n: {type: int8, autoincrement: true}})");
  auto t = db.Open();
  auto id = [&](Value v) { return std::get<int64_t>(t.Insert({v, M}).value().vals[0]); };
  EXPECT_EQ(id(M), 1);
  EXPECT_EQ(id(int64_t(10)), 10);
  EXPECT_EQ(id(M), 11);
  EXPECT_EQ(id(int64_t(5)), 5);
  EXPECT_EQ(id(M), 12);
  db.Commit();
  // The counter must outlast the commit, so the new table goes on with 13. The explicit 127 moves
  // the counter of n to 128, and the next fill must fail on the int8 range instead of wrapping to
  // a negative number.
  auto again = db.Open();
  EXPECT_EQ(std::get<int64_t>(again.Insert({M, int64_t(127)}).value().vals[0]), 13);
  EXPECT_EQ(Err(again.Insert({M, M})), "n: 128 does not fit int8");
}

// Refused writes must leave no trace: the count stays at 2 after three failed inserts, and the
// consistency check at the end would show index entries left behind by a failed insert or update.
TEST(Table, DuplicateKeysAndUniqueValues) {
  Db db("create_schema('users').fields({id: {type: int64, primary_key: true}, email: {type: "
        "string, index: {unique: true}}})");
  auto t = db.Open();
  const auto a = t.Insert({int64_t(1), std::string("a@x")}).value();
  const auto b = t.Insert({int64_t(2), std::string("b@x")}).value();
  EXPECT_EQ(Err(t.Insert({int64_t(1), std::string("c@x")})),
            "id: duplicate primary key 1 [unique_violation]");
  EXPECT_EQ(Err(t.Insert({int64_t(3), std::string("a@x")})),
            "email: value a@x already exists (unique index idx_email) [unique_violation]");
  // Text that cannot become a whole number fails while the value is converted, before any key is
  // looked up, hence check_failed and not unique_violation.
  EXPECT_EQ(Err(t.Insert({std::string("x"), std::string("d@x")})),
            "id: 'x' is not a whole number [check_failed]");
  EXPECT_EQ(t.Count().value(), 2u);
  // Keeping its own value is no conflict; taking another row's is.
  EXPECT_EQ(Err(t.Update(a.part, a.key, a.vals, {M, std::string("a@x")})), "ok");
  EXPECT_EQ(Err(t.Update(a.part, a.key, a.vals, {M, std::string("b@x")})),
            "email: value b@x already exists (unique index idx_email) [unique_violation]");
  EXPECT_EQ(Err(t.Update(b.part, b.key, b.vals, {int64_t(1), M})),
            "id: duplicate primary key 1 [unique_violation]");
  // Changing the key moves the row.
  ASSERT_EQ(Err(t.Update(b.part, b.key, b.vals, {int64_t(7), M})), "ok");
  EXPECT_FALSE(t.GetByPK(int64_t(2)).value());
  EXPECT_EQ(t.GetByPK(int64_t(7)).value()->vals[1], Value(std::string("b@x")));
  // The email did not change, but its index entry ends with the row key, so moving the row from 2
  // to 7 must have rewritten the entry as well.
  EXPECT_EQ(db.Lookup("idx_email", std::string("b@x")).at(0).vals[0], Value(int64_t(7)));
  EXPECT_TRUE(CheckIndexConsistency(*db.tx, db.schema).ok());
}

// With period 10, bucket 5 belongs to partition 0, -1 to partition -1 and 15 to partition 1.
// Moving a row means taking it out of one partition's tree, putting it into another's and making
// its index entries point to the new partition.
TEST(Table, UpdatingThePartitionFieldMovesTheRow) {
  Db db("create_schema('ev').fields({id: {type: int64, primary_key: true}, bucket: {type: "
        "int64, index: true}}).set_partition({bucket: {period: 10}})");
  auto t = db.Open();
  const auto r = t.Insert({int64_t(1), int64_t(5)}).value();
  ASSERT_EQ(Err(t.Insert({int64_t(2), int64_t(-1)})), "ok");
  EXPECT_EQ(Err(t.Insert({int64_t(3), Value()})),
            "bucket is the partition key and cannot be null");
  EXPECT_EQ(r.part, 0);
  db.Commit();
  // Each partition has its own file. The row with the null bucket was refused before a partition
  // could be chosen, so there are just the two files of the accepted rows.
  EXPECT_EQ(db.store->Files("schemas/"),
            (std::vector<std::string>{"schemas/s0001/p-1.db", "schemas/s0001/p0.db"}));
  auto u = db.Open();
  const auto moved = u.Update(r.part, r.key, r.vals, {M, int64_t(15)}).value();
  EXPECT_EQ(moved.part, 1);
  db.Commit();
  // Partition 0 lost its only row but is still listed; a scan passes through it and finds nothing.
  EXPECT_EQ(db.Open().Partitions(), (std::vector<int64_t>{-1, 0, 1}));
  const auto rows = db.All();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].part, -1);
  EXPECT_EQ(rows[1].part, 1);
  EXPECT_EQ(rows[1].vals[0], Value(int64_t(1)));
  // The index entry carries the partition, so this finds the row just when the entry was rewritten
  // for partition 1. The entry for the old value 5 must be gone.
  EXPECT_EQ(db.Lookup("idx_bucket", int64_t(15)).at(0).part, 1);
  EXPECT_TRUE(db.Lookup("idx_bucket", int64_t(5)).empty());
  EXPECT_EQ(db.Open().GetByPK(int64_t(1)).value()->part, 1);
  EXPECT_TRUE(CheckIndexConsistency(*db.tx, db.schema).ok());
}

// Partitions are found by rounding down, not toward zero as C++ division does: -1 / 10 is 0 in
// C++, yet -1 belongs to partition -1, and -11 to -2, while -10 divides evenly and stays in -1.
// INT64_MIN is no multiple of 10, so its partition is one below the truncated quotient.
TEST(Table, PartitionsOfTheValues) {
  Db db("create_schema('ev').fields({id: {type: int64, primary_key: true}}).set_partition({id: "
        "{period: 10}})");
  auto t = db.Open();
  const struct {
    int64_t v, part;
  } cases[] = {{0, 0}, {9, 0}, {10, 1}, {-1, -1}, {-10, -1}, {-11, -2},
               {INT64_MIN, INT64_MIN / 10 - 1}, {INT64_MAX, INT64_MAX / 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(t.PartitionOf({c.v}).value(), c.part) << c.v;
    ASSERT_EQ(Err(t.Insert({c.v})), "ok");
    // The primary key is the partition field: a lookup opens that one partition.
    EXPECT_EQ(t.GetByPK(c.v).value()->part, c.part);
  }
  // PartitionOf gets the raw text here, without the conversion that an insert does first, so it
  // has to refuse the kind itself.
  EXPECT_EQ(Err(t.PartitionOf({std::string("x")})), "id: unsupported partition key value");
}

// A given null is stored as null even though the field has a default; the default 5 is used when
// the field is left out.
TEST(Table, ExplicitNullIsNotTheDefault) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true}, n: {type: int32, "
        "nullable: true, default: 5, index: true}})");
  auto t = db.Open();
  ASSERT_EQ(Err(t.Insert({int64_t(1), Value()})), "ok");
  ASSERT_EQ(Err(t.Insert({int64_t(2), M})), "ok");
  db.Commit();
  auto u = db.Open();
  EXPECT_EQ(u.GetByPK(int64_t(1)).value()->vals[1], Value());
  EXPECT_EQ(u.GetByPK(int64_t(2)).value()->vals[1], Value(int64_t(5)));
  // The row with the null has no index entry, so a lookup of 5 finds row 2 alone.
  const auto fives = db.Lookup("idx_n", int64_t(5));
  ASSERT_EQ(fives.size(), 1u);
  EXPECT_EQ(fives[0].vals[0], Value(int64_t(2)));
  EXPECT_EQ(db.All()[0].vals[1], Value());
}

TEST(Table, GeneratedValuesAndPasswords) {
  Db db("create_schema('u').fields({id: {type: guid, primary_key: true, guid: true}, code: "
        "{type: string, max_length: 40, guid: true}, at: {type: datetime, default: now()}, pw: "
        "{type: string, max_length: 200, check: password_hash()}, name: {type: string, "
        "nullable: true}})");
  int hashed = 0;
  // A fixed clock makes now() testable: the datetime is stored as 1772697600, unchanged by the
  // other two numbers.
  db.hooks.clock = [] { return catalog::Instant{1772697600, 500, 3600}; };
  db.hooks.is_hash = [](std::string_view s) { return s.starts_with("$h$"); };
  // Stands in for real hashing with a visible prefix and counts its calls. The text "boom" makes
  // it fail, to show how the error reaches the caller.
  db.hooks.hash = [&](const catalog::Field&, std::string_view s) -> Result<std::string> {
    ++hashed;
    if (s == "boom") return Error("no memory");
    return "$h$" + std::string(s);
  };
  auto t = db.Open();
  const auto r = t.Insert({M, M, M, std::string("secret1"), M}).value();
  const auto& id = std::get<std::string>(r.vals[0]);
  EXPECT_EQ(id.size(), 36u);
  // After eight digits, a hyphen, four digits and another hyphen, position 14 is the version digit
  // of a random GUID.
  EXPECT_EQ(id[14], '4');
  // Coercing the generated id must give it back unchanged, so that a lookup with the same text
  // finds the row.
  EXPECT_EQ(Value(id), Coerce(db.schema.fields[0], id).value());
  // The field is of type string and not guid, so its generated value has no hyphens: 32 hex digits
  // against the 36 characters of the id.
  EXPECT_EQ(std::get<std::string>(r.vals[1]).find_first_not_of("0123456789abcdef"),
            std::string::npos);
  EXPECT_EQ(std::get<std::string>(r.vals[1]).size(), 32u);
  EXPECT_EQ(r.vals[2], Value(int64_t(1772697600)));
  EXPECT_EQ(r.vals[3], Value(std::string("$h$secret1")));
  EXPECT_EQ(r.vals[4], Value());

  // Leaving the password out keeps the stored hash, and giving text that is_hash accepts stores it
  // as it is. Just "secret1" and "other" reach the hash function, which is why the count below is
  // 2.
  auto kept = t.Update(r.part, r.key, r.vals, {M, M, M, M, std::string("ann")}).value();
  EXPECT_EQ(kept.vals[3], Value(std::string("$h$secret1")));
  auto given = t.Update(r.part, r.key, kept.vals, {M, M, M, std::string("$h$xyz"), M}).value();
  EXPECT_EQ(given.vals[3], Value(std::string("$h$xyz")));
  auto fresh = t.Update(r.part, r.key, given.vals, {M, M, M, std::string("other"), M}).value();
  EXPECT_EQ(fresh.vals[3], Value(std::string("$h$other")));
  EXPECT_EQ(hashed, 2);
  EXPECT_EQ(Err(t.Update(r.part, r.key, fresh.vals, {M, M, M, std::string("boom"), M})),
            "pw: no memory");
  // The given id equals the stored one. An update that names a generated key at all is refused,
  // whether or not it would change it.
  EXPECT_EQ(Err(t.Update(r.part, r.key, fresh.vals, {std::string(id), M, M, M, M})),
            "id: generated primary keys cannot be changed");
}

// No is_hash hook is set here, yet a text that is already an encoded hash must be stored
// unchanged. Were it hashed again, the password would no longer match and the last comparison
// would fail.
TEST(Table, AnEncodedHashIsKeptWithoutAHashTestOfTheCaller) {
  Db db("create_schema('u').fields({id: {type: int64, primary_key: true}, pw: {type: string, "
        "max_length: 200, check: password_hash()}})");
  db.hooks.hash = [](const catalog::Field&, std::string_view s) -> Result<std::string> {
    return password::Hash(s, password::Params{.Memory = 64, .Time = 1, .Threads = 1});
  };
  auto t = db.Open();
  const auto r = t.Insert({int64_t(1), std::string("plain-secret")}).value();
  const std::string stored = std::get<std::string>(r.vals[1]);
  ASSERT_TRUE(password::Verify("plain-secret", stored).value());
  EXPECT_EQ(t.Insert({int64_t(2), stored}).value().vals[1], Value(stored));
}

// The three rows lie in partitions 0, 1 and 2, all with a null tag. A missing or null key gives an
// empty result and not an error.
TEST(Table, LookupsThatFindNothing) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true}, p: {type: int64}, "
        "tag: {type: string, nullable: true, index: true}}).set_partition({p: {period: 100}})");
  auto t = db.Open();
  for (int64_t i = 0; i < 3; ++i) ASSERT_EQ(Err(t.Insert({i, i * 100, Value()})), "ok");
  // Another field partitions: the key is sought in every partition, ascending.
  EXPECT_EQ(t.GetByPK(int64_t(2)).value()->part, 2);
  EXPECT_FALSE(t.GetByPK(int64_t(9)).value());
  EXPECT_FALSE(t.GetByPK(Value()).value());
  // Nulls are not indexed, so looking one up finds nothing although three rows hold it. An unknown
  // index name, and the primary index asked for as if it were a secondary one, give no rows
  // either.
  EXPECT_TRUE(db.Lookup("idx_tag", Value()).empty());
  EXPECT_TRUE(db.Lookup("nope", int64_t(1)).empty());
  EXPECT_TRUE(db.Lookup("pk_t", int64_t(1)).empty());
  int seen = 0;
  // The first call returns 1 < 2, so the scan goes on; the second returns 2 < 2 and ends it with
  // one row unread.
  ASSERT_TRUE(t.Scan([&](const Row&) -> Result<bool> { return ++seen < 2; }).ok());
  EXPECT_EQ(seen, 2);
}

// Deleting the same row twice succeeds: entries and rows that are already gone are no error, and
// the count stops at zero instead of wrapping. A partition that does not exist is an error, as the
// caller's row cannot have come from there.
TEST(Table, DeleteKeepsTheCountAtZeroOrAbove) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true}, s: {type: string, "
        "index: true}})");
  auto t = db.Open();
  const auto r = t.Insert({int64_t(1), std::string("a")}).value();
  ASSERT_TRUE(t.Delete(r.part, r.key, r.vals).ok());
  EXPECT_EQ(t.Count().value(), 0u);
  ASSERT_TRUE(t.Delete(r.part, r.key, r.vals).ok());
  EXPECT_EQ(t.Count().value(), 0u);
  EXPECT_TRUE(db.Lookup("idx_s", std::string("a")).empty());
  EXPECT_EQ(Err(t.Delete(4, r.key, r.vals)), "kovra: veri bozuk: partition 4 of t is missing");
}

// The fields allow 4000 characters, so the texts pass validation and the tree itself refuses the
// 1000 bytes. The message names the primary index or the secondary one, depending on which tree
// refused.
TEST(Table, KeysLongerThanTheTreeTakes) {
  Db db("create_schema('t').fields({id: {type: string, max_length: 4000, primary_key: true}, "
        "s: {type: string, max_length: 4000, nullable: true, index: true}})");
  auto t = db.Open();
  const std::string long_text(1000, 'x');
  // Finding the text at position 0 means the message starts with it; the cause in the brackets is
  // not compared.
  EXPECT_EQ(Err(t.Insert({long_text, Value()})).rfind("pk_t: value is too long to index (", 0), 0u);
  EXPECT_EQ(Err(t.Insert({std::string("a"), long_text})).rfind("idx_s: value is too long to index (", 0), 0u);
}

// The compiler's key-limit warning is exact: the longest value of a field it passes is stored,
// and one character more than it says always fits is refused.
TEST(Table, KeyLimitWarningAgreesWithTheTree) {
  struct Case {
    std::string encoding;
    std::string widest;  // the character with the most key bytes
    size_t fit;
  } cases[] = {{"utf8", "\xF0\x9F\x98\x80", 125}, {"ascii", std::string(1, '\0'), 250}};
  // 125 characters of four bytes each make 500 bytes of text. A zero byte is one character that
  // the index key escapes, so it costs more than its one byte and the ascii field reaches the
  // limit at 250.
  for (const Case& c : cases) {
    for (size_t len : {c.fit, c.fit + 1}) {
      Db db(tavik::base::Sprintf("create_schema('t').fields({id: {type: int64, primary_key: true}, "
                                 "e: {type: string, encoding: %s, max_length: %d, index: true}})",
                                 c.encoding, len));
      auto t = db.Open();
      // This tree is opened just to ask for its key limit, so the warning is measured against the
      // limit that the insert below will meet.
      auto idx = db.tx->File("indexes.db", false).value();
      const size_t limit = btree::Tree::Open(idx, 1).MaxKey();
      // At the fitting length there must be no warning and the insert must succeed; one character
      // more must give one warning and a refused insert.
      EXPECT_EQ(catalog::KeyLimitWarnings(db.schema, limit).size(), len > c.fit ? 1u : 0u);
      std::string value;
      for (size_t i = 0; i < len; ++i) value += c.widest;
      const std::string got = Err(t.Insert({int64_t(1), value}));
      EXPECT_EQ(got.rfind(len > c.fit ? "idx_e: value is too long to index (" : "ok", 0), 0u)
          << c.encoding << " " << len << ": " << got;
    }
  }
}

// The rows are 1 to 5 with the values 3, null, 3, null and -4: a repeated value, repeated nulls
// and a negative number.
TEST(Table, BuildIndexCheckRowsAndDrop) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true}, v: {type: int32, "
        "nullable: true}})");
  auto t = db.Open();
  int64_t id = 0;
  for (auto v : {Value(int64_t(3)), Value(), Value(int64_t(3)), Value(), Value(int64_t(-4))}) {
    ASSERT_EQ(Err(t.Insert({++id, v})), "ok");
  }
  // The value 3 appears twice, which a unique index cannot take. The two nulls come into no
  // conflict.
  catalog::Index uniq{.name = "v_u", .field = "v", .unique = true};
  EXPECT_EQ(Err(BuildIndex(*db.tx, db.schema, uniq)),
            "cannot create unique index v_u: value 3 appears more than once in v");
  // The index joins the schema first and is then passed by reference, because BuildIndex writes
  // the root page of the new tree into it. Building from a copy would leave the schema's root
  // unset, and later lookups could not find the tree.
  db.schema.indexes.push_back(catalog::Index{.name = "v_i", .field = "v"});
  ASSERT_TRUE(BuildIndex(*db.tx, db.schema, db.schema.indexes.back()).ok());
  EXPECT_EQ(db.Lookup("v_i", int64_t(3)).size(), 2u);
  EXPECT_TRUE(CheckIndexConsistency(*db.tx, db.schema).ok());
  {
    // The checker notices an entry that went missing.
    auto view = db.tx->File("indexes.db", false).value();
    // Builds the entry by hand as the index stores it, the key of the value -4 followed by the key
    // of row 5.
    Bytes entry = EncodeKey(Value(int64_t(-4))).value();
    const Bytes key = EncodeKey(Value(int64_t(5))).value();
    entry.insert(entry.end(), key.begin(), key.end());
    auto tree = btree::Tree::Open(view, db.schema.indexes.back().root);
    ASSERT_TRUE(tree.Delete(entry).value());
    EXPECT_EQ(Err(CheckIndexConsistency(*db.tx, db.schema)), "row id=5 is not in index v_i");
    // Restores the entry, so the index is whole again for the steps below. The single zero byte is
    // partition 0 written as a varint.
    ASSERT_TRUE(tree.Put(entry, Bytes{0}).ok());
  }

  // Rows are checked in key order, so the null in row 2 is met before the -4 in row 5 and must
  // pass the range. Asking for "id" passes because fields that are not named are left alone.
  db.schema.fields[1].checks.push_back(catalog::Check{.kind = "range", .min = "0"});
  EXPECT_EQ(Err(CheckRows(*db.tx, db.schema, {"v"})),
            "existing row id=5 violates the change: v: -4 is below min 0");
  EXPECT_TRUE(CheckRows(*db.tx, db.schema, {"id"}).ok());

  // The result lists the files of the table's partitions; an unpartitioned table has its rows in
  // p0.db.
  auto files = Drop(*db.tx, db.schema);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, std::vector<std::string>{"schemas/s0001/p0.db"});
}

TEST(Table, LegacyRowsComeFromTheTreeAtTheRootPage) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true}, s: {type: string}})");
  auto view = db.tx->File("legacy.db", true).value();
  std::vector<std::vector<Value>> got;
  auto collect = [&](const std::vector<Value>& v) -> Status {
    got.push_back(v);
    return Status();
  };
  // Until root_page is set there is no legacy tree to read, so the scan succeeds without calling
  // back.
  ASSERT_TRUE(ScanLegacy(view, db.schema, collect).ok());
  EXPECT_TRUE(got.empty());
  db.schema.root_page = btree::Tree::Create(view).value();
  auto tree = btree::Tree::Open(view, db.schema.root_page);
  // Inserted as 2, then 1; the scan goes by key, so "r1" must come first.
  for (int64_t i : {2, 1}) {
    const std::vector<Value> vals{i, std::string("r") + std::to_string(i)};
    ASSERT_TRUE(tree.Insert(EncodeKey(vals[0]).value(), EncodeRecord(db.schema, vals).value()).ok());
  }
  ASSERT_TRUE(ScanLegacy(view, db.schema, collect).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][1], Value(std::string("r1")));
  // Two bytes that do not form a record go in under key 3, after the good rows. The scan has to
  // report them and not pass over them.
  ASSERT_TRUE(tree.Put(EncodeKey(Value(int64_t(3))).value(), Bytes{1, 9}).ok());
  EXPECT_EQ(Err(ScanLegacy(view, db.schema, collect)), "kovra: veri bozuk: malformed record");
}

// Random writes against a model; every few steps the indexes must agree with the rows.
// The forward fetch against a lookup per key: rows over three partitions, some long enough to
// live in a blob, asked for in ascending runs (within a leaf and across leaves), again, with
// absent keys, steps back and a partition the row is not in.
TEST(Table, FetcherFindsWhatFetchFinds) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true}, s: {type: string, "
        "max_length: 8000}, p: {type: int64}}).set_partition({p: {period: 1}})");
  // The seed is fixed, so a failing run and fetch number can be reproduced.
  std::mt19937 rng(7);
  {
    auto t = db.Open();
    for (int64_t id = 0; id < 3000; ++id) {
      // About a quarter of the ids are left out, so that some fetches have to find nothing. About
      // one text in 40 is 2000 to 4999 characters long, the others under 60.
      if (rng() % 4 == 0) continue;
      const size_t len = rng() % 40 == 0 ? 2000 + rng() % 3000 : rng() % 60;
      ASSERT_EQ(Err(t.Insert({id, std::string(len, char('a' + id % 26)), id / 1000})), "ok");
    }
  }
  db.Commit();
  auto t = db.Open();
  for (int run = 0; run < 40; ++run) {
    // One fetcher serves all 300 fetches of a run, so whatever it remembers from earlier keys is
    // put to the test; t.Fetch looks each key up anew.
    Table::Fetcher fetch(t);
    int64_t id = int64_t(rng() % 3000);
    for (int i = 0; i < 300; ++i) {
      // Moves 0 to 5 step ahead by 1 to 3, 6 jumps ahead by up to 399, and 7 steps back by up to
      // 49. Move 8 keeps the id but picks any partition from 0 to 3, of which 3 has no rows, and 9
      // asks for the same key again.
      const int move = int(rng() % 10);
      if (move < 6) {
        id += 1 + int64_t(rng() % 3);
      } else if (move == 6) {
        id += int64_t(rng() % 400);
      } else if (move == 7) {
        id -= int64_t(rng() % 50);
      }
      const int64_t part = move == 8 ? int64_t(rng() % 4) : id / 1000;
      const Bytes key = EncodeKey(id).value();
      Row want, got;
      auto a = t.Fetch(part, key, want);
      auto b = fetch.Fetch(part, key, got);
      ASSERT_TRUE(a.ok() && b.ok());
      // Both must agree on whether the row exists. Just when it does are the contents compared.
      ASSERT_EQ(*a, *b) << "run " << run << " fetch " << i << " id " << id << " part " << part;
      if (!*a) continue;
      EXPECT_EQ(got.vals, want.vals) << id;
      EXPECT_EQ(got.key, want.key) << id;
      EXPECT_EQ(got.part, want.part) << id;
    }
  }
}

TEST(Table, IndexesStayConsistentUnderRandomWrites) {
  Db db("create_schema('t').fields({id: {type: int64, primary_key: true}, email: {type: string, "
        "nullable: true, index: {unique: true}}, age: {type: int32, nullable: true, index: "
        "true}, p: {type: int64}}).set_partition({p: {period: 4}})");
  // The ranges are small so that writes collide often: 50 ids, 40 emails and partitions -2 to 1,
  // since p runs from -8 to 7 with period 4.
  std::mt19937 rng(11);
  // What the table should hold, by id. It takes over the values the table returned, so an age that
  // an update left out is right here too.
  std::map<int64_t, std::vector<Value>> model;
  auto email = [&]() -> Value {
    if (rng() % 4 == 0) return Value();
    return std::string("e") + std::to_string(rng() % 40);
  };
  auto age = [&]() -> Value { return rng() % 5 == 0 ? Value() : Value(int64_t(rng() % 7) - 3); };
  for (int step = 0; step < 600; ++step) {
    auto t = db.Open();
    const int64_t id = rng() % 50;
    auto row = t.GetByPK(id).value();
    // Checks each step's starting point: the table and the model must agree on whether the id
    // exists, including after writes that were refused.
    ASSERT_EQ(bool(row), model.count(id) > 0);
    const int op = rng() % 3;
    if (!row) {
      auto r = t.Insert({id, email(), age(), int64_t(rng() % 16) - 8});
      if (r.ok()) {
        model[id] = r->vals;
      } else {
        // The id is known to be free, so a refusal can come just from an email that another row
        // holds. Any other error fails the test.
        ASSERT_EQ(errcode::Of(r.error()), "unique_violation") << Err(r.error());
      }
    } else if (op == 0) {
      ASSERT_TRUE(t.Delete(row->part, row->key, row->vals).ok());
      model.erase(id);
    } else {
      // About a third of the updates pick a new id, which can hit a taken one or the same one
      // again.
      const int64_t to = rng() % 3 == 0 ? int64_t(rng() % 50) : id;
      auto r = t.Update(row->part, row->key, row->vals,
                        {to, email(), rng() % 2 ? age() : M, int64_t(rng() % 16) - 8});
      if (r.ok()) {
        // Erase comes before the assignment: when the id stays the same, the other order would
        // remove the row just stored.
        model.erase(id);
        model[to] = r->vals;
      } else {
        ASSERT_EQ(errcode::Of(r.error()), "unique_violation") << Err(r.error());
      }
    }
    if (step % 50 == 0) {
      db.Commit();
      ASSERT_EQ(Err(CheckIndexConsistency(*db.tx, db.schema)), "ok") << "step " << step;
    }
  }
  db.Commit();
  ASSERT_EQ(Err(CheckIndexConsistency(*db.tx, db.schema)), "ok");
  const auto rows = db.All();
  ASSERT_EQ(rows.size(), model.size());
  // An id unknown to the model would yield an empty list here, which equals no row's values.
  for (const auto& r : rows) EXPECT_EQ(r.vals, model[std::get<int64_t>(r.vals[0])]);
}

}  // namespace
}  // namespace kovra::table
