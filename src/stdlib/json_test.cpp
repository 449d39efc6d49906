/*
 * Checks the conversion between script values and JSON text in both directions. Encoding is
 * compared as text, with failures folded into the same string; decoding is compared through the
 * display text of the value and, for numbers, its kind. The two directions meet in the round trip
 * test, which decodes a document and expects the encoder to give back the same bytes. The
 * ParseJSON tests cover the lenient entry point, which answers Null where DecodeJSON would report
 * an error.
 */
#include "stdlib/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "runtime/object.h"

namespace tavik::stdlib {
namespace {

using runtime::Value;
using types::Kind;

// Gives the text, or "ERROR: " and the bare message without its position, so one table can list
// successes and failures. The error is dereferenced as a script error, so an encoder failure of
// another sort would break the helper.
std::string Encode(const Value& v) {
  std::string out;
  auto st = EncodeJSON({}, out, v);
  return st ? out : "ERROR: " + runtime::AsScriptError(st.error())->msg;
}

// Wraps the number 1 in the given count of arrays. Nested(0) is the plain 1, and in Nested(64) the
// 1 itself sits at depth 64, the deepest that encoding accepts.
Value Nested(int depth) {
  Value v = runtime::NewInt(1);
  for (int i = 0; i < depth; ++i) v = Value(runtime::NewArray({v}));
  return v;
}

TEST(EncodeJSON, Forms) {
  auto object = runtime::NewObject();
  // Set before "a" on purpose: the expected text keeps b first, which sorted keys would not.
  object->Set("b", runtime::NewInt(1));
  object->Set("a", Value::Float(2.0));
  auto point = runtime::NewInstance("Point");
  point->Fields->Set("x", runtime::NewInt(-3));
  // A field whose name starts with a blank is written like any other, and a check without a value
  // becomes null.
  point->Fields->Set(" hidden", Value::Check(std::nullopt));
  // The encoder refuses function values, so the expected text without "move" also shows that
  // methods are not visited.
  point->Methods["move"] = Value(runtime::NewNative("Point.move", nullptr));
  const std::pair<Value, std::string> cases[] = {
      {Value(), "null"},
      {Value::Null(), "null"},
      {Value::Bool(false), "false"},
      {Value::Check(true), "true"},
      {Value::Check(std::nullopt), "null"},
      {Value::Int(-9223372036854775807LL - 1, Kind::Int64), "-9223372036854775808"},
      {Value::Float(2.0), "2"},
      {Value::Float(1e6), "1e+06"},
      {Value::Float(1.5e-7), "1.5e-07"},
      {Value::Float(0.1, Kind::Float32), "0.1"},
      {runtime::NewStr("a<b&c"), "\"a\\u003cb\\u0026c\""},
      {runtime::NewStr("\t\x01"), "\"\\t\\u0001\""},
      {Value::Raw("<b>x</b>"), "\"\\u003cb\\u003ex\\u003c/b\\u003e\""},
      {Value(object), "{\"b\":1,\"a\":2}"},
      {Value(runtime::NewArray({})), "[]"},
      {Value(runtime::NewArray({Value::Null(), runtime::NewStr("x"), Value(object)})),
       "[null,\"x\",{\"b\":1,\"a\":2}]"},
      {Value(point), "{\"x\":-3,\" hidden\":null}"},
      {Value(runtime::NewNative("math.round", nullptr)), "ERROR: json.encode func tipini yazamaz"},
      {Value(runtime::NewArray({Value(runtime::NewModule("out"))})),
       "ERROR: json.encode module tipini yazamaz"},
      {Value::Float(std::nan("")), "ERROR: json.encode NaN sayisini yazamaz"},
      {Value::Float(-std::numeric_limits<double>::infinity()),
       "ERROR: json.encode -Inf sayisini yazamaz"},
      {Nested(64), std::string(64, '[') + "1" + std::string(64, ']')},
      {Nested(65), "ERROR: json.encode: yapi cok derin (64); kendini iceriyor olabilir"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Encode(v), want) << v.Display();
}

TEST(EncodeJSON, DepthCountsInstanceFields) {
  // An instance's field object is one level below the instance, its fields two.
  auto inner = runtime::NewInstance("Box");
  // The outermost array is at depth 2, so the 1 inside 62 arrays lands at 64 and is accepted. With
  // 63 arrays it lands at 65 and fails.
  inner->Fields->Set("v", Nested(62));
  // The first six characters are enough, since a failure would start with "ERROR:".
  EXPECT_EQ(Encode(Value(inner)).substr(0, 6), "{\"v\":[");
  inner->Fields->Set("v", Nested(63));
  EXPECT_EQ(Encode(Value(inner)),
            "ERROR: json.encode: yapi cok derin (64); kendini iceriyor olabilir");
}

TEST(EncodeJSON, SelfContainingValueStops) {
  auto array = runtime::NewArray();
  // The array now holds a reference to itself, so only the depth bound can end the encoding.
  array->Items.push_back(Value(array));
  EXPECT_EQ(Encode(Value(array)),
            "ERROR: json.encode: yapi cok derin (64); kendini iceriyor olabilir");
  array->Items.clear();  // break the cycle
}

// The position given to EncodeJSON must lead the full message as file, line and column, while the
// error's kind stays empty.
TEST(EncodeJSON, ErrorCarriesPosition) {
  token::Position pos{token::InternFile("a.tavik"), 3, 7};
  std::string out;
  auto st = EncodeJSON(pos, out, Value(runtime::NewModule("m")));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "a.tavik:3:7: json.encode module tipini yazamaz");
  EXPECT_EQ(runtime::AsScriptError(st.error())->kind, "");
}

// The kind is compared as well as the display, because 1.0 displays as 1 and could not otherwise
// be told from an integer.
struct DecodeCase {
  const char* text;
  Kind kind;            // kind of the resulting value's type
  const char* display;  // its display text
};

// The inputs sit on the edges between kinds: 127 fits Int8 and 128 needs Int16. One past the
// largest int64 becomes a Float64. Overflow and underflow differ: 1e400 stays as text, while
// 1e-400 becomes the float 0. The integer -0 loses its sign.
TEST(DecodeJSON, Numbers) {
  const DecodeCase cases[] = {
      {"127", Kind::Int8, "127"},
      {"128", Kind::Int16, "128"},
      {"-129", Kind::Int16, "-129"},
      {"40000", Kind::Int32, "40000"},
      {"3000000000", Kind::Int64, "3000000000"},
      {"-9223372036854775808", Kind::Int64, "-9223372036854775808"},
      {"9223372036854775808", Kind::Float64, "9.223372036854776e+18"},
      {"1.0", Kind::Float64, "1"},
      {"-0", Kind::Int8, "0"},
      {"1E2", Kind::Float64, "100"},
      {"1e400", Kind::String, "1e400"},
      {"-1e400", Kind::String, "-1e400"},
      {"1e-400", Kind::Float64, "0"},
      {"5e-324", Kind::Float64, "5e-324"},
  };
  for (const DecodeCase& c : cases) {
    auto v = DecodeJSON(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->Type().kind, c.kind) << c.text;
    EXPECT_EQ(v->Display(), c.display) << c.text;
  }
}

// A repeated key keeps its last value, so "a" ends as 3. Keys sort by byte, which puts Z (0x5A)
// before z (0x7A), and both before a letter that starts with 0xC3.
TEST(DecodeJSON, Structures) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"b\":1,\"a\":2}", "{a: 2, b: 1}"},  // keys sorted, not in document order
      {"[1] x", "[1]"},
      {" {\"k\":[true,null,\"s\"]} trailing", "{k: [true, null, \"s\"]}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{a: 3, b: 2}"},
      {"{\"\xc3\xa7\":1,\"z\":2,\"Z\":3}", "{Z: 3, z: 2, \xc3\xa7: 1}"},
      {"\"a\xff\"", "a\xef\xbf\xbd"},
  };
  for (auto [text, display] : cases) {
    auto v = DecodeJSON(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(v->Display(), display) << text;
  }
}

TEST(DecodeJSON, Faults) {
  for (const char* text : {"", "  ", "[1,", "{1:2}", "nul", "[1 2]"}) {
    EXPECT_FALSE(DecodeJSON(text).ok()) << text;
  }
  // Empty arrays count towards the nesting too: 65 brackets fail with nothing inside the
  // innermost, and 64 pass.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_FALSE(DecodeJSON(deep).ok());
  const std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(DecodeJSON(ok).ok());
}

TEST(DecodeJSON, RoundTrip) {
  const char* docs[] = {
      "{\"a\":[1,2.5,-3e-07,\"x\\n\\u003c\"],\"b\":{\"c\":null,\"d\":true},\"e\":\"\xc3\xa7\"}",
      "[[],{},[[[\"deep\"]]],1e+100,9223372036854775807]",
      "\"\\u2028\xef\xbf\xbd\"",
  };
  for (const char* doc : docs) {
    auto v = DecodeJSON(doc);
    ASSERT_TRUE(v.ok()) << doc;
    EXPECT_EQ(Encode(*v), doc);
  }
}

// The media type is compared as a whole, so a charset parameter is enough to give Null even though
// the body is valid. Text after the first value does no harm, as "[1] x" shows.
TEST(ParseJSON, OnlyJSONBodies) {
  EXPECT_EQ(ParseJSON("application/json", "{\"a\":1}").Display(), "{a: 1}");
  EXPECT_EQ(ParseJSON("application/json", "[1] x").Display(), "[1]");
  EXPECT_TRUE(runtime::IsNull(ParseJSON("application/json", "   ")));
  EXPECT_TRUE(runtime::IsNull(ParseJSON("application/json", "")));
  EXPECT_TRUE(runtime::IsNull(ParseJSON("application/json", "{oops")));
  EXPECT_TRUE(runtime::IsNull(ParseJSON("text/plain", "{\"a\":1}")));
  EXPECT_TRUE(runtime::IsNull(ParseJSON("application/json; charset=utf-8", "1")));
}

TEST(ParseJSON, StopsPastTheValueCap) {
  // Five values: 1, 2, 3, [2,3] and the document; members count as their values.
  EXPECT_EQ(ParseJSON("application/json", "[1,[2,3]]", 5).Display(), "[1, [2, 3]]");
  EXPECT_TRUE(runtime::IsNull(ParseJSON("application/json", "[1,[2,3]]", 4)));
  // Keys add nothing to the count: the 1, the inner object and the outer object make three, so a
  // cap of 2 gives Null.
  EXPECT_EQ(ParseJSON("application/json", "{\"a\":{\"b\":1}}", 3).Display(), "{a: {b: 1}}");
  EXPECT_TRUE(runtime::IsNull(ParseJSON("application/json", "{\"a\":{\"b\":1}}", 2)));
  EXPECT_EQ(ParseJSON("application/json", "7", 1).Display(), "7");
}

}  // namespace
}  // namespace tavik::stdlib
