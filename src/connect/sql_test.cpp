// The shared SQL helpers and the PostgreSQL text reader, without a server.

#include "connect/sql.h"

#include <gtest/gtest.h>

#include "connect/pg_text.h"
#include "runtime/array.h"
#include "runtime/object.h"
#include "stdlib/testing.h"

namespace tavik::connect {
namespace {

using runtime::NewInt;
using runtime::NewStr;
using runtime::Value;
using stdlib::testing::Show;

// Puts the name of the held alternative before the value, so that an integer 1 and a text "1"
// cannot pass for each other in a comparison.
std::string ShowParam(const Param& p) {
  struct V {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(const std::string& s) const { return "text " + s; }
    std::string operator()(int64_t i) const { return "int " + std::to_string(i); }
    // std::to_string prints six decimals, which is why 1.5 is expected as "float 1.500000".
    std::string operator()(double d) const { return "float " + std::to_string(d); }
    std::string operator()(bool b) const { return b ? "bool true" : "bool false"; }
  };
  return std::visit(V{}, p);
}

TEST(QueryArgsTest, FlattensOneLevelOfArrays) {
  stdlib::testing::FakeRun run;
  auto inner = runtime::NewArray({NewInt(2), NewInt(3)});
  // The outer array is opened, so its null becomes a NULL parameter, while the array inside it
  // stays one value.
  auto nested =
      runtime::NewArray({Value(runtime::NewArray({NewInt(5), NewInt(6)})), Value::Null()});
  auto obj = runtime::NewObject();
  obj->Set("k", NewInt(1));
  // Mixes kinds that have a parameter form with ones that fall back to display text, such as the
  // object and the empty Check.
  const std::vector<Value> args{Value::Raw("SELECT"), NewInt(1),
                                Value(inner),         NewInt(4),
                                Value(nested),        Value::Float(1.5, types::Kind::Float32),
                                Value::Bool(true),    Value::Check(std::nullopt),
                                Value(obj),           Value::Str("t", types::Kind::Text)};
  auto s = QueryArgs(run.Context(), "x.query", args);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "SELECT");
  std::vector<std::string> got;
  for (const Param& p : s->params) got.push_back(ShowParam(p));
  // Nine arguments follow the statement, and two of them are arrays of two items, so eleven
  // parameters come out in call order. The empty Check arrives as the text "null", unlike the real
  // null before it.
  EXPECT_EQ(got, (std::vector<std::string>{"int 1", "int 2", "int 3", "int 4", "text [5, 6]",
                                           "NULL", "float 1.500000", "bool true", "text null",
                                           "text {k: 1}", "text t"}));
}

// The empty call fails on the argument count, and the number passes that check but fails as text.
// Both messages must start with the method name given to QueryArgs, and the position in the second
// counts from 1.
TEST(QueryArgsTest, RefusesAMissingOrNonTextStatement) {
  stdlib::testing::FakeRun run;
  const std::vector<Value> none;
  const std::vector<Value> number{NewInt(1)};
  EXPECT_EQ(stdlib::testing::MessageOf(QueryArgs(run.Context(), "kovra.query", none).error()),
            "kovra.query en az 1 parametre bekler, 0 verildi");
  EXPECT_EQ(stdlib::testing::MessageOf(QueryArgs(run.Context(), "mysql.query", number).error()),
            "mysql.query icin 1. parametre metin olmalidir, int8 verildi");
}

TEST(ScriptValueTest, ConvertsDeliveredValues) {
  // The keys go in as b, a, B and must come out as B, a, b, because upper-case letters have lower
  // byte values.
  CellMap map;
  map.emplace_back("b", Cell{int64_t{1}});
  map.emplace_back("a", Cell{CellList{Cell{}, Cell{true}}});
  map.emplace_back("B", Cell{std::string("x")});
  struct Case {
    Cell cell;
    std::string want;
  };
  // Integers are expected in the narrowest type that holds them: 127 is an int8, -129 needs an
  // int16. The largest uint64_t is expected as text. The byte string contains a zero byte, so both
  // literals carry explicit lengths; the expected 10 is 3 bytes plus the 7 of ":string".
  Case cases[] = {
      {Cell{}, "null:null?"},
      {Cell{int64_t{127}}, "127:int8"},
      {Cell{int64_t{-129}}, "-129:int16"},
      {Cell{int64_t{1} << 40}, "1099511627776:int64"},
      {Cell{uint64_t{18446744073709551615u}}, "18446744073709551615:string"},
      {Cell{2.5}, "2.5:float64"},
      {Cell{Bytes{std::string("a\0b", 3)}}, std::string("a\0b:string", 10)},
      {Cell{Uuid{0xa0, 0xee, 0xbc, 0x99, 0x9c, 0x0b, 0x4e, 0xf8, 0xbb, 0x6d, 0x6b, 0xb9, 0xbd, 0x38,
                 0x0a, 0x11}},
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11:string"},
      {Cell{TimePoint{1704164645, 0}}, "2024-01-02T03:04:05Z:string"},
      {Cell{std::move(map)}, "{B: \"x\", a: [null, true], b: 1}:object"},
  };
  // The loop variable is a mutable reference because each cell is moved into ScriptValue; a case
  // can be used only once.
  for (Case& c : cases) {
    EXPECT_EQ(Show(ScriptValue(std::move(c.cell))), c.want);
  }
}

TEST(ScriptValueTest, FormatsTimesWithTheirOffset) {
  EXPECT_EQ(FormatTime({0, 0}), "1970-01-01T00:00:00Z");
  // 19800 seconds are 5 h 30 min, so 03:04:05 UTC is shown as 08:34:05.
  EXPECT_EQ(FormatTime({1704164645, 19800}), "2024-01-02T08:34:05+05:30");
  EXPECT_EQ(FormatTime({1704164645, -3600}), "2024-01-02T02:04:05-01:00");
  EXPECT_EQ(FormatTime({-62135596800, 0}), "0001-01-01T00:00:00Z");
  // Far beyond what gmtime can show, and at the very ends of the range.
  EXPECT_EQ(FormatTime({253402300800, 0}), "10000-01-01T00:00:00Z");
  // One second before year 1 falls in year 0, which this calendar has.
  EXPECT_EQ(FormatTime({-62135596801, 0}), "0000-12-31T23:59:59Z");
  // Adding the offset would overflow, so the time is shown in UTC and the hour is left out; the
  // next case does the same at the lower end.
  EXPECT_EQ(FormatTime({INT64_MAX, 3600}), "292277026596-12-04T15:30:07Z");
  EXPECT_EQ(FormatTime({INT64_MIN, INT32_MIN}), "-292277022657-01-27T08:29:52Z");
  // The time itself does not overflow here, so the offset is kept: 2147483648 seconds are 596523
  // whole hours and 14 whole minutes.
  EXPECT_EQ(FormatTime({0, INT32_MIN}), "1901-12-13T20:45:52-596523:14");
}

// Runs DecodePgText and ScriptValue in sequence, so an expectation covers the parsed value and its
// script type together.
TEST(PgTextTest, ReadsTextByType) {
  using namespace pgtype;
  struct Case {
    uint32_t type;
    std::string_view text;
    // The value and type as Show prints them, or "ERR " and the message when decoding is expected
    // to fail.
    const char* want;
  };
  // Malformed input such as "12x" or an unclosed array must come back whole as text, while a time
  // outside the 64-bit range must be an error. Zone offsets are folded into UTC: 03:04:05-03:30
  // becomes 06:34:05Z. The limit applies after that step, so 15:30:07 passes with +00 but fails
  // with -01, which is an hour later in UTC. In arrays, a bare NULL is null and a quoted one is
  // text, and 1.50 keeps its final zero by staying text.
  const Case cases[] = {
      {kInt8, "-9223372036854775808", "-9223372036854775808:int64"},
      {kInt4, "12x", "12x:string"},
      {kFloat8, "NaN", "NaN:float64"},
      {kFloat8, "-Infinity", "-Inf:float64"},
      {kBool, "f", "false:bool"},
      {kBytea, "\\x", ":string"},
      {kBytea, "\\x4", "\\x4:string"},
      {kBytea, "a\\\\b\\101", "a\\bA:string"},
      {kUuid, "not-a-uuid", "not-a-uuid:string"},
      {kTimestampTz, "2024-01-02 03:04:05-03:30", "2024-01-02T06:34:05Z:string"},
      {kTimestampTz, "1900-01-01 00:00:00+01:39:49", "1899-12-31T22:20:11Z:string"},
      {kTimestamp, "12024-01-02 03:04:05", "12024-01-02T03:04:05Z:string"},
      {kDate, "5874897-12-31", "5874897-12-31T00:00:00Z:string"},
      // The last second whose count since 1970 fits in 64 bits, and the ones just past it.
      {kTimestampTz, "292277026596-12-04 15:30:07+00", "292277026596-12-04T15:30:07Z:string"},
      {kTimestampTz, "292277026596-12-04 15:30:08+00",
       "ERR point in time \"292277026596-12-04 15:30:08+00\" is too far from 1970 to be held"},
      {kTimestampTz, "292277026596-12-04 15:30:07-01",
       "ERR point in time \"292277026596-12-04 15:30:07-01\" is too far from 1970 to be held"},
      {kTimestamp, "99999999999999999999999-01-01 00:00:00",
       "ERR point in time \"99999999999999999999999-01-01 00:00:00\" is too far from 1970 to be "
       "held"},
      {1115, "{\"2024-01-02 03:04:05\",\"9999999999999-01-01 00:00:00\"}",
       "ERR point in time \"9999999999999-01-01 00:00:00\" is too far from 1970 to be held"},
      {kDate, "0044-03-15 BC", "0044-03-15 BC:string"},
      {kJsonb, "{\"a\": ", "{\"a\": :string"},
      {1009, "{\"a\\\\b\",NULL,\"NULL\",\" x \"}", "[\"a\\\\b\", null, \"NULL\", \" x \"]:array"},
      {1007, "{{1,2},{3,4}}", "[[1, 2], [3, 4]]:array"},
      {1007, "{1,2", "{1,2:string"},
      {1007, "{1,,2}", "{1,,2}:string"},
      {3807, "{\"{\\\"b\\\": 1, \\\"a\\\": 2}\"}", "[{a: 2, b: 1}]:array"},
      {1231, "{1.50,NaN}", "[\"1.50\", \"NaN\"]:array"},
      {600, "(1,2)", "(1,2):string"},
  };
  for (const Case& c : cases) {
    auto cell = DecodePgText(c.type, c.text);
    // The cell is moved out only when decoding succeeded; otherwise the error message is compared.
    // The input text is printed on a mismatch to show which case failed.
    EXPECT_EQ(cell ? Show(ScriptValue(std::move(*cell))) : "ERR " + cell.error().Message(), c.want)
        << c.text;
  }
}

}  // namespace
}  // namespace tavik::connect
