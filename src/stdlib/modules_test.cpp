/*
 * Pins the results of the math, url, json, modes and out modules as text. Most tests feed a table
 * of Case rows to RunCases, which calls a member through CallMember against a FakeRun and compares
 * what Show() gives: the value and its type as "3:int8", or "ERR " and the message. A change in
 * the kind of a result therefore fails a row just as a wrong value does. The mode and output tests
 * work on the FakeRun directly, as they depend on its mode or on the text collected in its stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/array.h"
#include "runtime/object.h"
#include "stdlib/json.h"
#include "stdlib/math.h"
#include "stdlib/modes.h"
#include "stdlib/out.h"
#include "stdlib/testing.h"
#include "stdlib/url.h"

namespace tavik::stdlib {
namespace {

using runtime::Value;
using testing::CallMember;
using testing::FakeRun;
using testing::Show;
using types::Kind;

// The kind defaults to int64, so a row that expects a narrower kind shows that the module narrowed
// the result itself.
Value I(int64_t v, Kind k = Kind::Int64) { return Value::Int(v, k); }
Value F(double v) { return Value::Float(v); }
Value S(const char* s) { return runtime::NewStr(s); }

struct Case {
  const char* member;
  std::vector<Value> args;
  const char* want;  // Show() of the result
};

// One FakeRun serves the whole table, so rows must not depend on what an earlier row left in the
// run. A failure names the module and member, since the rows share one EXPECT line.
void RunCases(const runtime::Module& m, const std::vector<Case>& cases) {
  FakeRun run;
  for (const Case& c : cases) {
    EXPECT_EQ(Show(CallMember(m, c.member, run.Context(), c.args)), c.want)
        << m.Name << "." << c.member;
  }
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Without a digits argument the result
// is an integer in the narrowest kind that holds it, so 300 becomes int16; with one it stays
// float64, even for 0 digits. 1.005 to two digits gives 1, because the nearest double lies just
// below 1.005.
TEST(MathModule, Members) {
  const double inf = std::numeric_limits<double>::infinity();
  // The smallest int64 has no positive counterpart in int64, so abs must answer with a float64.
  // The ceil row with -9.2233720368547758e18 is the same number as a double and still fits.
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  RunCases(
      *MathModule(),
      {
          {"round", {F(2.5)}, "3:int8"},
          {"round", {F(-2.5)}, "-3:int8"},
          {"round", {F(0.5)}, "1:int8"},
          {"round", {F(0.49)}, "0:int8"},
          {"round", {I(300)}, "300:int16"},
          {"round", {F(1234.5678), I(2, Kind::Int8)}, "1234.57:float64"},
          {"round", {F(1.005), I(2, Kind::Int8)}, "1:float64"},
          {"round", {F(2.5), I(0, Kind::Int8)}, "3:float64"},
          {"round",
           {F(1.5), I(16, Kind::Int8)},
           "ERR math.round: hane 0-15 arasinda olmalidir, 16 verildi"},
          {"round",
           {F(1.5), I(-1, Kind::Int8)},
           "ERR math.round: hane 0-15 arasinda olmalidir, -1 verildi"},
          {"round",
           {F(1.5), F(2)},
           "ERR math.round icin 2. parametre tamsayi olmalidir, float64 verildi"},
          {"round", {S("1")}, "ERR math.round icin 1. parametre sayi olmalidir, string verildi"},
          {"round", {}, "ERR math.round 1-2 arasi parametre bekler, 0 verildi"},
          {"round", {F(1e19)}, "ERR math.round: 1e+19 tamsayiya cevrilemez"},
          {"round", {F(std::nan(""))}, "ERR math.round: NaN tamsayiya cevrilemez"},
          {"floor", {F(-1.5)}, "-2:int8"},
          {"floor", {I(5)}, "5:int8"},  // an int64 argument shrinks to the narrowest kind
          {"floor", {F(-inf)}, "ERR math.floor: -Inf tamsayiya cevrilemez"},
          {"ceil", {F(1.2)}, "2:int8"},
          {"ceil", {F(-9.2233720368547758e18)}, "-9223372036854775808:int64"},
          {"ceil", {F(1), F(2)}, "ERR math.ceil 1 parametre bekler, 2 verildi"},
          {"abs", {I(-128, Kind::Int8)}, "128:int16"},
          {"abs", {I(5, Kind::Int64)}, "5:int64"},
          {"abs", {I(min64)}, "9.223372036854776e+18:float64"},
          {"abs", {F(-2.5)}, "2.5:float64"},
          {"abs", {Value::Null()}, "ERR math.abs icin 1. parametre sayi olmalidir, null? verildi"},
          {"min", {I(3, Kind::Int8), I(1, Kind::Int16), I(1, Kind::Int8)}, "1:int16"},
          {"max", {I(2, Kind::Int8), F(2.0)}, "2:float64"},
          {"min", {I(1, Kind::Int8), F(2.5)}, "1:float64"},
          {"max", {I(1), S("9")}, "ERR math.max icin 2. parametre sayi olmalidir, string verildi"},
          {"min", {I(1)}, "ERR math.min 2-32 arasi parametre bekler, 1 verildi"},
          {"max", std::vector<Value>(33, I(1)),
           "ERR math.max 2-32 arasi parametre bekler, 33 verildi"},
      });
}

// Covers the form encoding, where a blank becomes '+', and the building of a query from an object.
TEST(URLModule, Members) {
  // The pairs come out in the order they were set. The null "x" is left out, and the array under
  // "l" is written as JSON first, so ["&"] becomes %5B%22%26%22%5D. An object holding nothing but
  // nulls gives an empty text.
  auto query = runtime::NewObject();
  query->Set("q", S("a b"));
  query->Set("page", I(2, Kind::Int8));
  query->Set("x", Value::Null());
  query->Set("l", Value(runtime::NewArray({S("&")})));
  auto nulls = runtime::NewObject();
  nulls->Set("x", Value::Null());
  RunCases(
      *URLModule(),
      {
          {"encode", {S("a b&c=d")}, "a+b%26c%3Dd:string"},
          {"encode", {Value::Raw("\xc3\xa7")}, "%C3%A7:string"},
          {"encode", {Value::Raw("a-b.c_d~9")}, "a-b.c_d~9:string"},  // kept bytes, a Str
          {"decode", {S("a+b%26c%3Dd")}, "a b&c=d:string"},
          {"decode", {S("%zz")}, "ERR adres cozulemedi: invalid URL escape \"%zz\""},
          {"decode", {I(1)}, "ERR url.decode icin 1. parametre metin olmalidir, int64 verildi"},
          {"query", {Value(query)}, "q=a+b&page=2&l=%5B%22%26%22%5D:string"},
          {"query", {Value(nulls)}, ":string"},
          {"query",
           {Value(runtime::NewArray())},
           "ERR url.query icin 1. parametre nesne olmalidir, array verildi"},
      });
}

TEST(JSONModule, Members) {
  // "b" is set before "a" to show that encoding keeps the insertion order; the float 2.0 is
  // written as 2.
  auto object = runtime::NewObject();
  object->Set("b", I(1));
  object->Set("a", Value(runtime::NewArray({F(2.0), S("a<b&c")})));
  RunCases(
      *JSONModule(),
      {
          {"encode", {S("a<b&c")}, "\"a\\u003cb\\u0026c\":text"},  // a Raw, whose type is text
          {"encode", {Value(object)}, "{\"b\":1,\"a\":[2,\"a\\u003cb\\u0026c\"]}:text"},
          {"encode", {Value(MathModule())}, "ERR json.encode module tipini yazamaz"},
          {"encode", {}, "ERR json.encode 1 parametre bekler, 0 verildi"},
          {"decode", {S("{\"b\":1,\"a\":2}")}, "{a: 2, b: 1}:object"},
          {"decode", {Value::Raw("[1] x")}, "[1]:array"},
          {"decode", {S("128")}, "128:int16"},
          {"decode", {S("1e400")}, "1e400:string"},
          {"decode", {S("")}, "ERR gecersiz JSON: incomplete JSON (bayt 0)"},
          {"decode", {I(1)}, "ERR json.decode icin 1. parametre metin olmalidir, int64 verildi"},
      });
}

TEST(JSONModule, EncodeResultIsRaw) {
  FakeRun run;
  auto r = CallMember(*JSONModule(), "encode", run.Context(), {S("<b>")});
  ASSERT_TRUE(r.ok());
  // Checks the value kind itself, where the table above sees only the type name that Show()
  // prints.
  EXPECT_TRUE(r->is(runtime::ValueKind::Raw));
}

// An empty mode reads as "development". "staging" keeps its own name in current yet answers true
// to is_development, which a plain comparison of names would get wrong.
TEST(ModesModule, FollowsTheRunMode) {
  for (const auto& [mode, current, production] :
       {std::tuple{"", "development", false}, std::tuple{"development", "development", false},
        std::tuple{"production", "production", true}, std::tuple{"staging", "staging", false}}) {
    FakeRun run(mode);
    auto m = ModesModule();
    auto cur = m->Getters.at("current")(run.Context());
    ASSERT_TRUE(cur.ok());
    EXPECT_EQ(cur->Display(), current);
    EXPECT_EQ(Show(CallMember(*m, "is_production", run.Context(), {})),
              production ? "true:bool" : "false:bool");
    EXPECT_EQ(Show(CallMember(*m, "is_development", run.Context(), {})),
              production ? "false:bool" : "true:bool");
  }
  // The two constants and the argument check do not depend on the mode, so one default run is
  // enough for them.
  FakeRun run;
  auto m = ModesModule();
  EXPECT_EQ(m->Members.at("production").Display(), "production");
  EXPECT_EQ(m->Members.at("development").Display(), "development");
  EXPECT_EQ(Show(CallMember(*m, "is_production", run.Context(), {I(1)})),
            "ERR modes.is_production 0 parametre bekler, 1 verildi");
  // m is still held here, so the second module cannot reuse its address and the comparison proves
  // a new object.
  EXPECT_NE(ModesModule().get(), m.get());
}

// Calling the module prints "1 a true" and a newline, write without arguments adds nothing, and
// line without arguments adds a bare newline. The next write leaves its line open, so the array
// printed by the last call follows "null" directly.
TEST(OutModule, WritesDisplayTexts) {
  FakeRun run;
  auto m = OutModule();
  const std::vector<Value> args = {I(1, Kind::Int8), S("a"), Value::Bool(true)};
  ASSERT_TRUE(m->Call(run.Context(), args).ok());
  ASSERT_TRUE(CallMember(*m, "write", run.Context(), {}).ok());
  ASSERT_TRUE(CallMember(*m, "line", run.Context(), {}).ok());
  ASSERT_TRUE(CallMember(*m, "write", run.Context(), {F(0.5), Value::Null()}).ok());
  auto r = CallMember(*m, "line", run.Context(), {Value(runtime::NewArray({S("x")}))});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(runtime::IsNull(*r));
  EXPECT_EQ(run.out.str(), "1 a true\n\n0.5 null[\"x\"]\n");
}

// A stream already marked bad refuses the write, which must come back as an error and not as a
// silent null.
TEST(OutModule, ReportsAFailedWrite) {
  FakeRun run;
  run.out.setstate(std::ios::badbit);
  auto r = CallMember(*OutModule(), "line", run.Context(), {S("x")});
  ASSERT_FALSE(r.ok());
  // rfind from position 0 is a prefix test; the cause after the prefix is left open because it can
  // come from errno.
  EXPECT_EQ(testing::MessageOf(r.error()).rfind("cikti yazilamadi: ", 0), 0u);
}

}  // namespace
}  // namespace tavik::stdlib
