#include <gtest/gtest.h>

#include "kovra/catalog/compile.h"
#include "kovra/kovql/parser.h"

namespace kovra::catalog {
namespace {

kovql::Statement One(std::string_view script) {
  auto r = kovql::Parse(script);
  EXPECT_TRUE(r.ok() && r->size() == 1) << script << (r.ok() ? "" : r.error().Message());
  return r.ok() && !r->empty() ? std::move((*r)[0]) : kovql::Statement{};
}

std::string Joined(const std::vector<std::string>& w) {
  std::string out;
  for (const std::string& s : w) out += (out.empty() ? "" : "\n") + s;
  return out;
}

TEST(KeyLimitWarnings, CreateSchema) {
  const std::string int_pk = "create_schema('t').fields({id: {type: int64, primary_key: true}, ";
  struct Case {
    std::string fields;
    std::string want;
  } cases[] = {
      // 123 four-byte characters, their terminator and the 8-byte row key: 502 of 505 bytes.
      {int_pk + "e: {type: string, max_length: 123, index: true}})", ""},
      {int_pk + "e: {type: string, max_length: 124, index: {unique: true}}})",
       "field 'e': 124 characters can take 506 bytes in index idx_e, above the key limit of 505 "
       "bytes; such values are refused when written (123 characters always fit)"},
      // A character of ascii or latin5 takes at most two key bytes (a zero byte is escaped).
      {int_pk + "e: {type: string, encoding: ascii, max_length: 247, index: true}})", ""},
      {int_pk + "e: {type: string, encoding: latin5, max_length: 248, index: true}})",
       "field 'e': 248 characters can take 506 bytes in index idx_e, above the key limit of 505 "
       "bytes; such values are refused when written (247 characters always fit)"},
      // Without a primary key the row key is the 8-byte row number.
      {"create_schema('t').fields({e: {type: string, max_length: 256, index: true}})",
       "field 'e': 256 characters can take 1034 bytes in index idx_e, above the key limit of 505 "
       "bytes; such values are refused when written (123 characters always fit)"},
      // The default length is not a declared one: ordinary schemas get no warning.
      {"create_schema('t').fields({e: {type: string, index: true}})", ""},
      // Long fields without an index or key are no concern.
      {int_pk + "e: {type: string, max_length: 60000}, n: {type: text}})", ""},
      // A string primary key is checked alone, and its length counts in every index entry.
      {"create_schema('t').fields({id: {type: string, max_length: 200, primary_key: true}})",
       "field 'id': 200 characters can take 802 bytes in the primary key, above the key limit of "
       "505 bytes; such values are refused when written (125 characters always fit)"},
      {"create_schema('t').fields({id: {type: string, max_length: 100, primary_key: true}, e: "
       "{type: string, max_length: 20, index: true}})",
       ""},
      {"create_schema('t').fields({id: {type: string, max_length: 110, primary_key: true}, e: "
       "{type: string, max_length: 20, index: true}, g: {type: guid, index: true}})",
       "field 'e': 20 characters can take 524 bytes in index idx_e, above the key limit of 505 "
       "bytes; such values are refused when written (15 characters always fit)"},
  };
  for (const Case& c : cases) {
    auto r = CompileCreateSchema(One(c.fields), New(Now()));
    ASSERT_TRUE(r.ok()) << c.fields << ": " << r.error().Message();
    EXPECT_EQ(Joined(r->warnings), c.want) << c.fields;
  }
}

TEST(KeyLimitWarnings, LimitOfTheContainer) {
  auto r = CompileCreateSchema(
      One("create_schema('t').fields({e: {type: string, max_length: 125, index: true}})"),
      New(Now()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->warnings.size(), 1u);  // 510 bytes: above the smallest limit
  EXPECT_TRUE(KeyLimitWarnings(r->schema, (4096 - 16) / 8).empty());
}

TEST(KeyLimitWarnings, AlterSchemaReportsOnlyNewOnes) {
  Catalog cat = New(Now());
  auto created = CompileCreateSchema(
      One("create_schema('t').fields({id: {type: int64, primary_key: true}, a: {type: string, "
          "index: true}, b: {type: string, max_length: 50, index: true}})"),
      cat);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(created->warnings.empty());  // a has only the default length
  ASSERT_FALSE(cat.AddSchema(created->schema, Now()));
  struct Case {
    std::string alter;
    std::string want;
  } cases[] = {
      {"alter_schema('t').add_field({c: {type: int32}})", ""},
      {"alter_schema('t').update_field({b: {max_length: 200}})",
       "field 'b': 200 characters can take 810 bytes in index idx_b, above the key limit of 505 "
       "bytes; such values are refused when written (123 characters always fit)"},
      {"alter_schema('t').add_field({c: {type: string, max_length: 300, index: true}})",
       "field 'c': 300 characters can take 1210 bytes in index idx_c, above the key limit of 505 "
       "bytes; such values are refused when written (123 characters always fit)"},
      {"alter_schema('t').update_field({a: {max_length: 100}})", ""},
  };
  for (const Case& c : cases) {
    auto plan = CompileAlterSchema(One(c.alter), cat);
    ASSERT_TRUE(plan.ok()) << c.alter << ": " << plan.error().Message();
    EXPECT_EQ(Joined(plan->warnings), c.want) << c.alter;
  }
}

}  // namespace
}  // namespace kovra::catalog
