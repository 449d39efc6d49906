/*
 * Drives the schema compiler from script text: a script is parsed into a statement, compiled
 * against a catalog, and the resulting schema, plan or error text is compared with an expected
 * value. Error tests share a table form, in which a helper turns the outcome of a create, drop or
 * alter statement into one string. Tests that alter a schema start from a fixture catalog holding
 * a `users` schema whose index trees already have roots, so that plans can show which trees are
 * built, kept or freed. Compiling only reads the catalog, which lets many cases run against one
 * instance.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "kovra/catalog/compile.h"
#include "kovra/catalog/errcode.h"
#include "kovra/kovql/parser.h"

namespace kovra::catalog {
namespace {

namespace base = tavik::base;

// Parses a script that must hold exactly one statement. The check is an EXPECT because gtest's
// ASSERT macros need a function returning void; after a failure the caller therefore goes on with
// whatever is returned here.
kovql::Statement One(std::string_view script) {
  auto r = kovql::Parse(script);
  // The message part asks for r.error() only when parsing failed. A script that parses into zero
  // or two statements fails the same check, and then only the script is printed.
  EXPECT_TRUE(r.ok() && r->size() == 1) << script << (r.ok() ? "" : r.error().Message());
  // The emptiness test keeps the [0] access valid after a failed expectation. A default Statement
  // stands in when there is nothing to return, so the test reports a failure instead of reading
  // out of bounds.
  return r.ok() && !r->empty() ? std::move((*r)[0]) : kovql::Statement{};
}

// A database holding one schema, `users`, whose index trees have roots as if built.
Catalog Users() {
  // The twelve fields below get ids 1 to 12 in the order written, so the next field added to
  // `users` has id 13, which RenameWithIndexAndPartition checks. Many error cases depend on
  // details here: which fields are indexed, which is the partition key, and which password field
  // has a pepper. Changing a field means checking those cases again.
  Catalog c = New(Now());
  auto compiled = CompileCreateSchema(
      One("create_schema('users').fields({id: {type: int64, primary_key: true}, email: {type: "
          "string, index: true}, n: {type: int8}, s: {type: string}, d: {type: date, format: "
          "'dd.mm.yyyy'}, pw: {type: string, max_length: 200, check: password_hash()}, pp: {type: "
          "text, check: password_hash({pepper: 'env:P'})}, code: {type: string, index: {name: "
          "code_idx, unique: true}}, note: {type: string, index: true}, created: {type: int64}, f: {type: float32}, "
          "big: {type: int64}}).set_partition({created: {period: 1000}})"),
      c);
  // The error text is evaluated only when the check fails, as gtest skips the streamed part on
  // success. The check does not stop the function, so the lines below rely on the script
  // compiling.
  EXPECT_TRUE(compiled.ok()) << compiled.error().Message();
  // Four indexes come out of the script: the primary key and those on email, code and note. Giving
  // them distinct roots from 10 upwards lets a test tell from a number in AlterPlan::free which
  // tree was given up, and none of them can be mistaken for 0, the root of an index with no tree
  // yet.
  uint64_t root = 10;
  for (Index& i : compiled->schema.indexes) i.root = root++;
  // A result that tests false means the schema was added. The roots have to be set before this
  // call, since they are written to the compiled schema and not to the catalog. Adding also moves
  // the version from the compiled 0 to 1, the value the alter tests start from.
  EXPECT_FALSE(c.AddSchema(compiled->schema, Now()));
  return c;
}

// Compiles one schema statement against `cat`: "ok" or the error text, with " [code]" when coded.
std::string Compile(std::string_view script, const Catalog& cat) {
  // Statement kinds are told apart by the head word, and whatever is neither create_schema nor
  // drop_schema is handed to CompileAlterSchema. The empty statement One returns after a parse
  // failure takes that last path too.
  kovql::Statement st = One(script);
  // A default Error tests false, and each branch overwrites it only on failure. That is why one
  // check after the branches can decide between "ok" and an error text for three different result
  // types.
  base::Error err;
  if (st.head.text == "create_schema") {
    auto r = CompileCreateSchema(st, cat);
    if (!r.ok()) err = r.error();
  } else if (st.head.text == "drop_schema") {
    auto r = CompileDropSchema(st, cat);
    if (!r.ok()) err = r.error();
  } else {
    auto r = CompileAlterSchema(st, cat);
    if (!r.ok()) err = r.error();
  }
  if (!err) return "ok";
  // Most errors carry no code and give the bare message. A coded one gains a suffix, so creating
  // `users` a second time ends in " [schema_exists]" and altering a schema that does not exist
  // ends in " [not_found]".
  const std::string code = errcode::Of(err);
  return err.Message() + (code.empty() ? "" : " [" + code + "]");
}

// Compares the whole encoded form, so a change to a default, to key order or to an automatic name
// shows up here. The script gives no index names: the primary key's becomes pk_ plus the schema
// name, and the other becomes idx_ plus the field name.
TEST(CreateSchema, UsersExample) {
  const Catalog empty = New(Now());
  auto r = CompileCreateSchema(
      One("create_schema('users').fields({id: {type: int64, primary_key: true, autoincrement: "
          "true}, email: {type: string, max_length: 200, index: {unique: true}}}).commit();"),
      empty);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->commit);
  // Schema id 0, version 0, the 1970 creation time and the zero pages show that compiling assigns
  // none of these, even though the catalog was made with the current time. next_field_id is 3
  // because the two fields took ids 1 and 2. The primary key is written as not nullable although
  // the script does not say so, while email becomes nullable.
  EXPECT_EQ(EncodeSchema(r->schema),
            "{\"id\":0,\"name\":\"users\",\"version\":0,\"created_at\":\"1970-01-01T00:00:00Z\","
            "\"fields\":[{\"id\":1,\"name\":\"id\",\"type\":\"int64\",\"nullable\":false,"
            "\"primary_key\":true,\"autoincrement\":true},{\"id\":2,\"name\":\"email\",\"type\":"
            "\"string\",\"max_length\":200,\"encoding\":\"utf8\",\"nullable\":true}],\"indexes\":"
            "[{\"name\":\"pk_users\",\"field\":\"id\",\"unique\":true,\"type\":\"btree\","
            "\"primary\":true},{\"name\":\"idx_email\",\"field\":\"email\",\"unique\":true,"
            "\"type\":\"btree\"}],\"next_field_id\":3,\"meta_page\":0,\"root_page\":0}");
}

// Each field leaves something out, or gives an option that its type overrides, and the checks
// below read the fields by position. Inserting a field in the script shifts those positions and
// the ids.
TEST(CreateSchema, FieldDefaults) {
  const Catalog empty = New(Now());
  auto r = CompileCreateSchema(
      One("create_schema('t').fields({s: {type: string}, g: {type: guid, guid: false}, "
          "sg: {type: string, guid: true}, dec: {type: decimal, precision: 12}, "
          "a: {type: int64, autoincrement: true, nullable: true}, d: {type: date}, "
          "b: {type: binary}})"),
      empty);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const Schema& s = r->schema;
  EXPECT_FALSE(r->commit);
  // A string or binary field without max_length gets 255; the same default is checked for `b` at
  // the end.
  EXPECT_EQ(s.fields[0].max_length, 255);
  EXPECT_EQ(s.fields[0].encoding, "utf8");
  // The script says guid: false for this field, but its type is guid, and the type wins. The field
  // is also not nullable without being told so.
  EXPECT_TRUE(s.fields[1].guid);
  EXPECT_FALSE(s.fields[1].nullable);
  // A string marked guid: true keeps the ordinary default length. 255 satisfies the minimum of 32
  // for a guid, which an explicit max_length of 16 would break, as the error table shows.
  EXPECT_TRUE(s.fields[2].guid && s.fields[2].max_length == 255);
  EXPECT_EQ(s.fields[3].scale, 0);
  // An explicit nullable: true is kept on an autoincrement field. A primary key is stricter: the
  // same option there is an error.
  EXPECT_TRUE(s.fields[4].nullable);
  EXPECT_EQ(s.fields[5].format, "iso8601");
  EXPECT_EQ(s.fields[6].max_length, 255);
  // Ids start at 1, so the seventh field has id 7 and the next free id is 8.
  EXPECT_EQ(s.next_field_id, 8);
  EXPECT_EQ(s.fields[6].id, 7);
}

// Checks the exact message and position of each error. A script yields one error, the first that
// the compiler reaches, so a case must be valid up to the mistake it is meant to show.
TEST(SchemaStatements, ErrorsInOrder) {
  // One catalog serves the whole table. Compiling does not change it, so a case that compiles to
  // "ok" leaves nothing behind for later ones: widening `n` to int16 in one case does not stop the
  // next from starting at int8.
  const Catalog cat = Users();
  struct Case {
    std::string script;
    // The full text Compile returns, with the code suffix if there is one, or "ok".
    std::string want;
  };
  // The prefix is 26 characters long, so the argument opens at column 27. In "{a: {type: int}}"
  // the name `a` is then at column 28, the inner brace at 31 and the type word at 38, which is how
  // the expected columns below can be worked out. Editing this string moves all of them.
  const std::string f = "create_schema('t').fields(";
  // Alter steps act on the result of earlier steps in the same statement: after `n` widens to
  // int16, a second step back to int8 is refused as a change from int16. A repeated .commit() is
  // an error for create_schema but accepted for drop_schema. Removing the check from a password
  // field is allowed for `pw` and refused for `pp`, which has a pepper. The int8 hint contains the
  // character U+2212 as its minus sign, whereas the range error for 300 prints an ASCII hyphen, so
  // the two texts must not be made alike.
  const Case cases[] = {
      // create_schema: name, reserved, taken, steps, fields.
      {"create_schema('Users')",
       "line 1, col 15: invalid schema name 'Users': use lowercase snake_case (a-z, 0-9, _), "
       "starting with a letter, at most 63 characters"},
      {"create_schema('a', 'b')", "line 1, col 1: create_schema('name') takes exactly one name"},
      {"create_schema(1)", "line 1, col 15: schema name must be a string"},
      {"create_schema('kov_x')", "line 1, col 1: schema name 'kov_x' is reserved"},
      {"create_schema(privileges)", "line 1, col 1: schema name 'privileges' is reserved"},
      {"create_schema('users')",
       "line 1, col 1: schema 'users' already exists (drop_schema('users').commit(); removes it) "
       "[schema_exists]"},
      {f + "{a: {type: int8}}).commit().commit()", "line 1, col 55: .commit() given twice"},
      {f + "{a: {type: int8}}).commit().set_partition({})", "line 1, col 55: .commit() must be the last step"},
      {f + "{a: {type: int8}}).fields({})", "line 1, col 46: .fields() given twice"},
      {f + "{a: {type: int8}}).commit(1)", "line 1, col 46: .commit() takes no arguments"},
      {f + "{a: {type: int8}}).index()",
       "line 1, col 46: unknown step .index() for create_schema (use .fields, .set_partition, "
       ".set_distribution, .commit)"},
      {"create_schema('t')", "line 1, col 1: create_schema needs .fields({...})"},
      {"create_schema('t').fields()", "line 1, col 20: .fields() takes one {...} object"},
      {"create_schema('t').fields([1])", "line 1, col 27: .fields() takes a {...} object, found array"},
      {f + "{})", "line 1, col 27: a schema needs at least one field"},
      // Fields.
      {f + "{a: {type: int}})",
       "line 1, col 38: 'int' is ambiguous: write the size, e.g. int8 (\u2212128..127), int32 or "
       "int64"},
      {f + "{a: {type: uint}})",
       "line 1, col 38: 'uint' is ambiguous: write the size, e.g. uint8 (0..255), uint32 or uint64"},
      {f + "{a: {type: float}})",
       "line 1, col 38: 'float' is ambiguous: write the size, e.g. float32 or float64"},
      {f + "{a: {type: 'Int32'}})",
       "line 1, col 38: unknown type 'Int32' (types: int8, int16, int32, int64, uint8, uint16, "
       "uint32, uint64, float32, float64, decimal, string, text, bool, date, datetime, time, "
       "timestamp, guid, binary, blob)"},
      {f + "{a: {max_length: 3}})",
       "line 1, col 31: field 'a' needs a type (int8, int16, int32, int64, uint8, uint16, uint32, "
       "uint64, float32, float64, decimal, string, text, bool, date, datetime, time, timestamp, "
       "guid, binary, blob)"},
      {f + "{a: {type: 5}})", "line 1, col 38: type must be a name such as string or int32"},
      {f + "{a: 'x'})", "line 1, col 31: field 'a' must be an object such as {type: string}"},
      {f + "{A: {type: int8}})",
       "line 1, col 28: invalid field name 'A': use lowercase snake_case (a-z, 0-9, _), starting "
       "with a letter, at most 63 characters"},
      {f + "{a: {type: decimal, precision: 5, scale: 2, default: 12.345}})",
       "line 1, col 80: 12.345 does not fit decimal(5, 2)"},
      {f + "{a: {type: decimal}})",
       "line 1, col 31: decimal field 'a' needs precision (and optionally scale), e.g. {type: "
       "decimal, precision: 12, scale: 2}"},
      {f + "{a: {type: decimal, precision: 5, scale: 6}})",
       "line 1, col 31: decimal needs 1 <= precision <= 38 and 0 <= scale <= precision"},
      {f + "{a: {type: decimal, scale: 'x', precision: 5}})",
       "line 1, col 54: scale must be a whole number, found string"},
      {f + "{a: {type: int32, max_length: 10}})",
       "line 1, col 45: max_length does not apply to int32; use check: {min: ..., max: ...} for "
       "numbers"},
      {f + "{a: {type: bool, max_length: 10}})", "line 1, col 44: max_length does not apply to bool"},
      {f + "{a: {type: string, max_length: 70000}})",
       "line 1, col 58: max_length must be between 1 and 65535"},
      {f + "{a: {type: int8, encoding: ascii}})",
       "line 1, col 44: encoding applies to string and text only"},
      {f + "{a: {type: text, encoding: ebcdic}})",
       "line 1, col 54: encoding must be one of utf8, ascii, latin1, latin5"},
      {f + "{a: {type: int8, precision: 3}})", "line 1, col 44: precision applies to decimal only"},
      {f + "{a: {type: int8, format: 'dd'}})",
       "line 1, col 44: format applies to date, datetime, time and timestamp"},
      {f + "{a: {type: date, format: 1}})",
       "line 1, col 52: format must be a string such as 'dd-mm-yyyy'"},
      {f + "{a: {type: date, format: 'dd-mm-yyyy hh:ii'}})",
       "line 1, col 52: format 'dd-mm-yyyy hh:ii': 'hh' is a time part; a date has no time (use "
       "datetime or timestamp)"},
      {f + "{a: {type: string, guid: true, max_length: 16}})",
       "line 1, col 31: field 'a': a guid needs max_length of at least 32"},
      {f + "{a: {type: int8, guid: true}})", "line 1, col 44: guid: true needs type string or guid"},
      {f + "{a: {type: bool, autoincrement: true}})",
       "line 1, col 44: autoincrement needs an integer type (int32, int64, ...)"},
      {f + "{a: {type: int8, nullable: 1}})",
       "line 1, col 54: nullable must be true or false, found integer"},
      {f + "{a: {type: int8, size: 1}})",
       "line 1, col 44: unknown option 'size' for field 'a' (options: type, max_length, encoding, "
       "precision, scale, format, nullable, default, primary_key, autoincrement, guid, index, "
       "check)"},
      {f + "{a: {type: int64, primary_key: true, nullable: true}})",
       "line 1, col 31: primary key 'a' cannot be nullable"},
      {f + "{a: {type: float64, primary_key: true}})",
       "line 1, col 31: float64 cannot be a primary key"},
      {f + "{a: {type: int64, primary_key: true, index: false}})",
       "line 1, col 71: primary key 'a' is indexed automatically; remove index"},
      {f + "{a: {type: int64, primary_key: true}, b: {type: int32, primary_key: true}})",
       "line 1, col 65: only one field can be primary_key ('a' already is; composite keys are not "
       "supported yet)"},
      {f + "{a: {type: int8, index: {name: x}}, b: {type: int8, index: {name: x}}})",
       "line 1, col 63: index name 'x' is used twice"},
      {f + "{a: {type: text, index: false}})",
       "line 1, col 51: text fields cannot be indexed; use string with max_length"},
      {f + "{a: {type: int8, index: 1}})",
       "line 1, col 51: index must be true or {name: '...', unique: true}"},
      {f + "{a: {type: int8, index: {type: hash}}})",
       "line 1, col 58: index type 'hash' is not supported yet; only btree"},
      {f + "{a: {type: int8, index: {kind: 1}}})",
       "line 1, col 52: unknown index option 'kind' (name, unique, type)"},
      {f + "{a: {type: int8, check: {min: 1, max: 300}}})",
       "line 1, col 65: 300 does not fit int8 (-128..127)"},
      // Partition and distribution.
      {f + "{a: {type: int8}}).set_distribution({a: []})",
       "line 1, col 46: .set_distribution() needs .set_partition() first"},
      {f + "{a: {type: date}}).set_partition({a: {period: 30m, start: '2026-01-01'}})",
       "line 1, col 73: period must be at least 1h"},
      {f + "{a: {type: date}}).set_partition({a: {period: 86400, start: '2026-01-01'}})",
       "line 1, col 73: period for a date field must be a duration such as 180d or 4w"},
      {f + "{a: {type: date}}).set_partition({a: {period: 180d}})",
       "line 1, col 64: a date partition needs start, e.g. start: '2026-01-01'"},
      {f + "{a: {type: time}}).set_partition({a: {period: 2h}})",
       "line 1, col 61: range partitioning needs an integer or date field; 'a' is time"},
      {f + "{a: {type: int8}}).set_partition({b: {period: 2}})",
       "line 1, col 61: partition field 'b' is not in .fields()"},
      {f + "{a: {type: int8}}).set_partition({})",
       "line 1, col 60: partition by exactly one field (composite partitioning is not supported "
       "yet)"},
      {f + "{a: {type: int8}}).set_partition({a: 5})",
       "line 1, col 64: partition spec must be an object: {strategy: range, period: ...}"},
      {f + "{a: {type: int8}}).set_partition({a: {strategy: hash, period: 2}})",
       "line 1, col 75: partition strategy 'hash' is not supported yet; only range"},
      {f + "{a: {type: int8}}).set_partition({a: {strategy: 5, period: 2}})",
       "line 1, col 75: partition strategy '' is not supported yet; only range"},
      {f + "{a: {type: int8}}).set_partition({a: {period: 0}})",
       "line 1, col 73: period must be positive"},
      {f + "{a: {type: int8}}).set_partition({a: {start: 1}})",
       "line 1, col 64: partition needs a period, e.g. period: 10000 or period: 180d"},
      {f + "{a: {type: int8}}).set_partition({a: {period: 2, private_key: 'x'}})",
       "line 1, col 76: 'private_key' belongs to .set_distribution(): partitioning says how data "
       "is split, distribution says where each part lives"},
      {f + "{a: {type: int8}}).set_partition({a: {period: 2, size: 1}})",
       "line 1, col 76: unknown partition option 'size' (strategy, period, start)"},
      // drop_schema.
      {"drop_schema('missing')", "line 1, col 1: schema 'missing' does not exist"},
      {"drop_schema('users').all()", "line 1, col 22: drop_schema only accepts .commit()"},
      {"drop_schema('users').commit().commit()", "ok"},
      // alter_schema.
      {"alter_schema('missing').commit()",
       "line 1, col 1: schema 'missing' does not exist [not_found]"},
      {"alter_schema('users').commit()", "line 1, col 1: alter_schema('users') has no changes"},
      {"alter_schema('users')", "line 1, col 1: alter_schema('users') has no changes"},
      {"alter_schema('users').commit().add_field({x: {type: int8}})",
       "line 1, col 32: .commit() must be the last step"},
      {"alter_schema('users').rename('x')",
       "line 1, col 23: unknown step .rename() for alter_schema (add_field, update_field, "
       "add_index, update_index, drop_field, drop_index, commit)"},
      {"alter_schema('users').update_field({n: {type: int16}})", "ok"},
      {"alter_schema('users').update_field({n: {type: int16}}).update_field({n: {type: int8}})",
       "line 1, col 80: n cannot change from int16 to int8 (it can widen to int32, int64); add a "
       "new field and copy the data instead"},
      {"alter_schema('users').update_field({big: {type: int32}})",
       "line 1, col 49: big cannot change from int64 to int32 (no widening is possible); add a new "
       "field and copy the data instead"},
      {"alter_schema('users').update_field({f: {type: decimal}})",
       "line 1, col 47: f cannot change from float32 to decimal (it can widen to float64); add a "
       "new field and copy the data instead"},
      {"alter_schema('users').update_field({n: {type: bigint}})",
       "line 1, col 47: unknown type 'bigint'"},
      {"alter_schema('users').update_field({s: {rename: email}})",
       "line 1, col 49: field 'email' already exists"},
      {"alter_schema('users').update_field({s: {rename: s}})",
       "line 1, col 49: field 's' already exists"},
      {"alter_schema('users').update_field({s: {rename: 1}})",
       "line 1, col 49: rename takes the new field name"},
      {"alter_schema('users').update_field({zz: {nullable: true}})",
       "line 1, col 37: field 'zz' does not exist (use add_field)"},
      {"alter_schema('users').update_field({s: 1})",
       "line 1, col 40: update_field takes {option: value} for 's'"},
      {"alter_schema('users').update_field({s: {guid: false}})",
       "line 1, col 41: guid cannot be changed after the field is created"},
      {"alter_schema('users').update_field({n: {primary_key: true}})",
       "line 1, col 41: primary_key cannot be changed after the field is created"},
      {"alter_schema('users').update_field({n: {autoincrement: true}})",
       "line 1, col 41: autoincrement cannot be changed after the field is created"},
      {"alter_schema('users').update_field({n: {size: 1}})",
       "line 1, col 41: unknown option 'size' for update_field (type, max_length, encoding, "
       "format, nullable, default, check, index, rename)"},
      {"alter_schema('users').update_field({n: {max_length: 3}})",
       "line 1, col 41: max_length does not apply to int8"},
      {"alter_schema('users').update_field({n: {encoding: ascii}})",
       "line 1, col 51: encoding must be one of utf8, ascii, latin1, latin5 (string and text only)"},
      {"alter_schema('users').update_field({n: {format: 'dd'}})",
       "line 1, col 49: format applies to date and time fields"},
      {"alter_schema('users').update_field({id: {nullable: true}})",
       "line 1, col 52: the primary key cannot be nullable"},
      {"alter_schema('users').update_field({pw: {max_length: 100}})",
       "line 1, col 41: password fields need max_length of at least 128"},
      {"alter_schema('users').update_field({s: {check: [password_hash()]}})",
       "line 1, col 48: password_hash can only be set when a field is created (existing values "
       "are not hashed)"},
      {"alter_schema('users').update_field({pw: {check: []}})", "ok"},
      {"alter_schema('users').update_field({pp: {check: []}})",
       "line 1, col 49: the pepper of a password field cannot be changed (existing hashes would no "
       "longer verify)"},
      {"alter_schema('users').update_field({s: {index: false}})",
       "line 1, col 48: field 's' has no index to remove"},
      {"alter_schema('users').update_field({id: {index: true}})",
       "line 1, col 49: the primary key is already indexed"},
      {"alter_schema('users').update_field({email: {index: true}})",
       "line 1, col 52: index 'idx_email' already exists"},
      {"alter_schema('users').update_field({code: {index: {name: other}}})",
       "line 1, col 51: field 'code' already has index 'code_idx' (use update_index)"},
      {"alter_schema('users').add_field({email: {type: string}})",
       "line 1, col 34: field 'email' is defined twice"},
      {"alter_schema('users').add_field({k: {type: int64, primary_key: true}})",
       "line 1, col 34: a primary key cannot be added to an existing schema"},
      {"alter_schema('users').add_index({email: true})",
       "line 1, col 34: index 'idx_email' already exists"},
      {"alter_schema('users').add_index({code: true})",
       "line 1, col 34: field 'code' already has index 'code_idx' (use update_index)"},
      {"alter_schema('users').add_index({s: false})",
       "line 1, col 37: add_index needs true or {name, unique}"},
      {"alter_schema('users').add_index({id: true})",
       "line 1, col 34: 'id' is the primary key and is already indexed"},
      {"alter_schema('users').add_index({s: {name: idx_email}})",
       "line 1, col 34: index 'idx_email' already exists"},
      {"alter_schema('users').add_index({zz: true})", "line 1, col 34: field 'zz' does not exist"},
      {"alter_schema('users').update_index({pk_users: {unique: true}})",
       "line 1, col 37: the primary key index cannot be changed"},
      {"alter_schema('users').update_index({idx_x: {}})",
       "line 1, col 37: index 'idx_x' does not exist"},
      {"alter_schema('users').update_index({idx_email: true})",
       "line 1, col 48: update_index takes {unique: ..., name: ...}"},
      {"alter_schema('users').update_index({idx_email: {name: code_idx}})",
       "line 1, col 55: index 'code_idx' already exists"},
      {"alter_schema('users').update_index({idx_email: {fill: 1}})",
       "line 1, col 49: unknown index option 'fill' (unique, name, type)"},
      {"alter_schema('users').drop_index('pk_users')",
       "line 1, col 34: the primary key index cannot be dropped"},
      {"alter_schema('users').drop_index()", "line 1, col 23: drop_index('name') needs an index name"},
      {"alter_schema('users').drop_index(1)", "line 1, col 34: drop_index takes index names"},
      {"alter_schema('users').drop_field('id')", "line 1, col 34: the primary key cannot be dropped"},
      {"alter_schema('users').drop_field('created')",
       "line 1, col 34: 'created' is the partition key and cannot be dropped"},
      {"alter_schema('users').drop_field()", "line 1, col 23: drop_field('name') needs a field name"},
      {"alter_schema('users').drop_field('s', 'zz')", "line 1, col 39: field 'zz' does not exist"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed
  // script tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(Compile(c.script, cat), c.want) << c.script;
}

// Range rules are tested through whole create_schema statements, because the boundaries of a
// distribution have a meaning only together with the partition's start and period.
TEST(Distribution, Ranges) {
  const Catalog cat = New(Now());
  // No start is given, and boundaries are then counted from 0: 0, 1000 and 2000 are accepted,
  // while 500 lies inside a period and is refused. The prefix has 105 characters, so the list
  // opens at column 106, its first range at 107 and that range's first key at 108.
  const std::string ints =
      "create_schema('t').fields({id: {type: int64}}).set_partition({id: {period: 1000}})"
      ".set_distribution({id: ";
  // 180 days after 1 January 2026 is 30 June, so that date at the same +03:00 offset is the next
  // boundary. A start of 2026-01-02 is only one day in and is refused.
  const std::string dates =
      "create_schema('t').fields({at: {type: datetime}}).set_partition({at: {period: 180d, start: "
      "'2026-01-01T00:00:00+03:00'}}).set_distribution({at: ";
  struct Case {
    std::string script;
    std::string want;
  };
  // A range includes its start and excludes its end, so one range ending at 1000 and the next
  // starting at 1000 touch without overlapping. Only the last may leave its end open. The suffix
  // .kovp is matched by case, hence .KOVP is refused. The case built with substr cuts the four
  // characters "id: " off the prefix to put a wrong key, x, in their place, and its error points
  // at the brace before that key.
  const Case cases[] = {
      {ints + "[{start: 0, end: 1000, location: local()}, {start: 1000, location: file('p2')}]})",
       "ok"},
      {ints + "[{start: 500, location: local()}]})",
       "line 1, col 115: start must fall on a partition boundary (start + n \u00d7 period)"},
      {ints + "[{start: 0, location: local()}, {start: 1000, end: 2000, location: local()}]})",
       "line 1, col 107: only the last range may leave end open"},
      {ints + "[{start: 1000, end: 2000, location: local()}, {start: 0, end: 1000, location: "
              "local()}]})",
       "line 1, col 152: ranges must be in order and must not overlap"},
      {ints + "[{start: 1000, end: 1000, location: local()}]})",
       "line 1, col 107: end must be greater than start"},
      {ints + "[{start: 0, location: remote('10.0.0.12:7070')}]})",
       "line 1, col 107: a remote range needs credential: 'name' (a key stored in the system "
       "keychain)"},
      {ints + "[{start: 0, location: remote('10.0.0.12'), credential: k}]})",
       "line 1, col 135: remote address must be host:port, e.g. '10.0.0.12:7070'"},
      {ints + "[{start: 0, location: remote('[2001:db8::1]:65535'), credential: k}]})", "ok"},
      {ints + "[{start: 0, location: remote('h:0'), credential: k}]})",
       "line 1, col 135: remote address must be host:port, e.g. '10.0.0.12:7070'"},
      {ints + "[{start: 0, location: file('parts/p1.KOVP')}]})",
       "line 1, col 133: partition files use .kovp (got .KOVP)"},
      {ints + "[{start: 0, location: file('parts/p1.dat')}]})",
       "line 1, col 133: partition files use .kovp (got .dat)"},
      {ints + "[{start: 0, location: file('  ')}]})",
       "line 1, col 133: file() takes a non-empty string"},
      {ints + "[{start: 0, location: file()}]})", "line 1, col 128: file() takes one string"},
      {ints + "[{start: 0, location: local(1)}]})", "line 1, col 128: local() takes no arguments"},
      {ints + "[{start: 0, location: s3('x')}]})",
       "line 1, col 128: unknown location s3() (local, file, remote)"},
      {ints + "[{start: 0, location: 'x'}]})",
       "line 1, col 128: location must be local(), file('path.kovp') or remote('host:port')"},
      {ints + "[{start: 0, password: 'x', location: local()}]})",
       "line 1, col 118: never put keys in a schema: store the key in the system keychain and "
       "write credential: 'name' instead"},
      {ints + "[{gt: 0}]})", "line 1, col 108: use start (inclusive) and end (exclusive)"},
      {ints + "[{start: 0, location: local(), credential: 'Bad'}]})",
       "line 1, col 149: invalid credential name 'Bad': use lowercase snake_case (a-z, 0-9, _), "
       "starting with a letter, at most 63 characters"},
      {ints + "[{end: 1000}]})", "line 1, col 107: each range needs start and location"},
      {ints + "[1]})", "line 1, col 107: each range must be an object"},
      {ints + "[]})",
       "line 1, col 106: distribution takes a list of ranges: [{start: ..., end: ..., location: "
       "...}]"},
      {ints.substr(0, ints.size() - 4) + "x: []})",
       "line 1, col 101: distribution must be keyed by the partition field: {'id': [...]}"},
      {dates + "[{start: '2026-01-01T00:00:00+03:00', end: '2026-06-30T00:00:00+03:00', location: "
               "local()}]})",
       "ok"},
      {dates + "[{start: '2026-01-02', location: local()}]})",
       "line 1, col 154: start must fall on a partition boundary (start + n \u00d7 period)"},
      {dates + "[{start: 1, location: local()}]})",
       "line 1, col 154: date boundary must be a string such as '2026-07-01'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compile(c.script, cat), c.want) << c.script;
}

// Looks at the stored partition and distribution values instead of at messages, for a date key, an
// integer key and the extremes of int64.
TEST(Partition, Records) {
  const Catalog cat = New(Now());
  auto p = CompileCreateSchema(
      One("create_schema('t').fields({created: {type: date}, id: {type: int64}})"
          ".set_partition({created: {period: 180d, start: '2026-01-01'}})"
          ".set_distribution({created: [{start: '2026-01-01', end: '2026-06-30', location: "
          "local()}, {start: '2026-06-30', location: file('dir.d/p1')}]})"),
      cat);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(p->schema.partition);
  // Date keys are stored as seconds since 1970 in UTC: 1767225600 is midnight on 1 January 2026,
  // and 180d becomes 180 × 86400 = 15552000. `temporal` marks the numbers as times. The strategy
  // is filled in as range although the script leaves it out.
  EXPECT_EQ(*p->schema.partition,
            (Partition{.field = "created", .strategy = "range", .start = 1767225600,
                       .period = 180 * 86400, .temporal = true}));
  ASSERT_EQ(p->schema.distribution.size(), 2u);
  // The end written as 2026-06-30 must come out as start plus one period, 1767225600 + 15552000 =
  // 1782777600.
  EXPECT_EQ(p->schema.distribution[0].end, 1767225600 + 180 * 86400);
  // The suffix is added when the file name has none. The dot in the directory name `dir.d` must
  // not be taken for the start of an extension, which would get the path refused.
  EXPECT_EQ(p->schema.distribution[1].location.path, "dir.d/p1.kovp");
  // An open end is stored as no value, not as a very large number.
  EXPECT_FALSE(p->schema.distribution[1].end);

  auto i = CompileCreateSchema(
      One("create_schema('t').fields({id: {type: int64}}).set_partition({id: {strategy: range, "
          "period: 1000, start: -500}})"),
      cat);
  ASSERT_TRUE(i.ok()) << i.error().Message();
  // A partition may start below zero. The designated initialisers leave `temporal` at its default,
  // so this comparison also shows that an integer key is not marked as a time.
  EXPECT_EQ(*i->schema.partition,
            (Partition{.field = "id", .strategy = "range", .start = -500, .period = 1000}));

  // Boundaries at both ends of int64 are judged without overflow: 2^64 - 1 is a multiple of 3
  // (wrapped 64-bit arithmetic would see 1), while it is not one of 2.
  const std::string wide =
      "create_schema('t').fields({id: {type: int64}}).set_partition({id: {period: %d, start: "
      "9223372036854775807}}).set_distribution({id: [{start: -9223372036854775808, location: "
      "local()}]})";
  // The range begins below the partition's start, so the number of periods between them is
  // negative: 2^64 - 1 = 18446744073709551615 is 3 × 6148914691236517205. This is the case that
  // would fail under wrapped arithmetic, where a distance of 1 is not a multiple of 3.
  auto by3 = CompileCreateSchema(One(base::Sprintf(wide, 3)), cat);
  EXPECT_TRUE(by3.ok()) << by3.error().Message();
  // The same distance is odd, so it leaves a remainder of 1 with a period of 2. This shows that
  // the boundary check still refuses values at the extremes and does not simply let them pass.
  auto by2 = CompileCreateSchema(One(base::Sprintf(wide, 2)), cat);
  EXPECT_FALSE(by2.ok());
}

// A renamed field must stay connected to whatever refers to it by name. The script renames one
// indexed field and the partition key, then adds an indexed field.
TEST(AlterSchema, RenameWithIndexAndPartition) {
  Catalog cat = Users();
  auto plan = CompileAlterSchema(
      One("alter_schema('users').update_field({email: {nullable: false, rename: mail}, created: "
          "{rename: born}}).add_field({phone: {type: string, max_length: 20, index: true}})"
          ".commit()"),
      cat);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  const Schema& s = plan->schema;
  EXPECT_TRUE(plan->commit);
  // The catalog holds version 1 and the plan carries the next one. Three changes in one statement
  // raise it by one, not by three.
  EXPECT_EQ(s.version, 2);
  // The index keeps its own name, still derived from the old field name, and only its field
  // reference follows the rename. The partition reference does the same below.
  EXPECT_EQ(s.FindIndex("idx_email")->field, "mail");
  EXPECT_EQ(s.partition->field, "born");
  // The names are those of the final schema, so `email` appears as mail. It is listed because it
  // stops being nullable and stored values may be null. `born` is absent, since a rename alone
  // leaves the stored values valid.
  EXPECT_EQ(plan->recheck, (std::vector<std::string>{"mail", "phone"}));
  // Unlike the recheck list, these entries use the names as they stood when the step was written,
  // so the renamed fields appear under their old names.
  EXPECT_EQ(plan->changes,
            (std::vector<std::string>{"update field email", "update field created",
                                      "add field phone"}));
  // Only the new index needs a tree. The tree behind idx_email holds the same keys after the
  // rename, so it is neither built again here nor freed below.
  ASSERT_EQ(plan->build.size(), 1u);
  EXPECT_EQ(plan->build[0].name, "idx_phone");
  // Users() used ids 1 to 12.
  EXPECT_EQ(s.FindField("phone")->id, 13);
  EXPECT_TRUE(plan->free.empty());
  // The catalog's own schema is untouched.
  EXPECT_TRUE(cat.FindSchema("users")->FindField("email"));
  // The plan works on a copy, so the catalog's version stays as it was until someone stores the
  // new schema.
  EXPECT_EQ(cat.FindSchema("users")->version, 1);
}

// Follows the storage work that index changes cause: which trees are given up, which are built,
// and which stay in use.
TEST(AlterSchema, UniqueOnOffAndIndexLifecycle) {
  Catalog cat = Users();
  // A reference into the catalog, which stays usable because compiling changes only a copy. The
  // two roots read from it are what the free lists below are compared with.
  const Schema& before = *cat.FindSchema("users");
  const uint64_t email_root = before.FindIndex("idx_email")->root;
  const uint64_t note_root = before.FindIndex("idx_note")->root;

  // Covers the three directions of one option: idx_email goes from not unique to unique, code_idx
  // goes the other way, and idx_note is set to the value it already has.
  auto on = CompileAlterSchema(
      One("alter_schema('users').update_index({idx_email: {unique: true}, code_idx: {unique: "
          "false}, idx_note: {unique: false}})"),
      cat);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  // Turning unique on replaces the tree: the old root is freed and the index appears in the build
  // list. The two other indexes add nothing to either list.
  EXPECT_EQ(on->free, (std::vector<uint64_t>{email_root}));
  ASSERT_EQ(on->build.size(), 1u);
  EXPECT_TRUE(on->build[0].unique);
  EXPECT_EQ(on->build[0].name, "idx_email");
  EXPECT_FALSE(on->schema.FindIndex("code_idx")->unique);
  EXPECT_NE(on->schema.FindIndex("code_idx")->root, 0u);  // turning unique off keeps the tree
  // The step on idx_note changes nothing in storage but is still reported, so the list of changes
  // can be longer than the work to do.
  EXPECT_EQ(on->changes.size(), 3u);
  // Making an index unique does not put its field on the recheck list; in the plan it shows only
  // as a tree to build.
  EXPECT_TRUE(on->recheck.empty());

  // An index added, renamed, made unique and then dropped in one statement leaves no work;
  // dropping a field frees its index, never a root of 0.
  auto churn = CompileAlterSchema(
      One("alter_schema('users').add_index({s: true}).update_index({idx_s: {name: by_s, unique: "
          "true}}).drop_index('by_s').drop_field('note').add_index({n: {name: by_n}})"
          ".update_index({by_n: {unique: true}})"),
      cat);
  ASSERT_TRUE(churn.ok()) << churn.error().Message();
  // The only root here belongs to idx_note, which goes because its field `note` is dropped; no
  // separate drop_index is needed.
  EXPECT_EQ(churn->free, (std::vector<uint64_t>{note_root}));
  // by_n is added and then changed by a second step, yet it is listed once and with its final
  // options. The build list describes the end state, not the steps.
  ASSERT_EQ(churn->build.size(), 1u);
  EXPECT_EQ(churn->build[0].name, "by_n");
  EXPECT_TRUE(churn->build[0].unique);
  EXPECT_FALSE(churn->schema.FindIndex("idx_note"));
  EXPECT_FALSE(churn->schema.FindField("note"));
}

// Separates updates that can make stored values invalid from those that cannot, by changing seven
// fields in one statement.
TEST(AlterSchema, FieldUpdates) {
  Catalog cat = Users();
  auto plan = CompileAlterSchema(
      One("alter_schema('users').update_field({d: {type: datetime}, s: {type: text, max_length: "
          "50}, n: {type: int16}, email: {max_length: 300}, code: {encoding: utf8}, note: "
          "{encoding: ascii, nullable: true}, f: {type: float64, default: 1.5}})"),
      cat);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  const Schema& s = plan->schema;
  // The old format was dd.mm.yyyy. Changing the type from date to datetime without naming a format
  // gives the default one and does not carry the old one over.
  EXPECT_EQ(s.FindField("d")->format, "iso8601");
  EXPECT_EQ(s.FindField("s")->type, "text");
  EXPECT_EQ(s.FindField("s")->max_length, 50);
  EXPECT_EQ(s.FindField("f")->default_value->literal, "1.5");
  // `s` is listed because its limit falls from 255 to 50, and `note` because its encoding narrows
  // from utf8 to ascii. Widening `n` and `f`, raising the limit of `email` to 300 and setting
  // `code` to the encoding it already has cannot make a stored value invalid, so those fields are
  // absent.
  EXPECT_EQ(plan->recheck, (std::vector<std::string>{"s", "note"}));

  // Lowers the limit from 255 to 100 without touching the type, to show that the shorter length is
  // reason enough for a recheck; above, `s` also changed to text. The plan starts again from the
  // catalog's `users`, not from the result of the previous statement.
  auto shrink = CompileAlterSchema(One("alter_schema('users').update_field({s: {max_length: 100}})"),
                                   cat);
  ASSERT_TRUE(shrink.ok());
  EXPECT_EQ(shrink->recheck, (std::vector<std::string>{"s"}));
}

}  // namespace
}  // namespace kovra::catalog
