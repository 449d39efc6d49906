/*
 * Pins down how script values print, test true, name their type and store their text, then checks
 * objects, scopes and errors built on the same runtime. Each GoogleTest case builds what it needs
 * from the runtime's factory functions. Larger groups of inputs sit in tables of input and
 * expected result, walked by one loop. The container tests compare the text from Display, so they
 * rest on the printing rules checked by the first test.
 */
#include "runtime/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/array.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "runtime/object.h"

namespace tavik::runtime {
namespace {

using types::Kind;

Value Arr(std::vector<Value> items) { return NewArray(std::move(items)); }

// Sets the pairs in the order given, which is the order the expected texts rely on. A repeated key
// would keep its first place and take the later value. The return turns the reference into a Value
// through Value's converting constructor.
Value Obj(std::vector<std::pair<std::string, Value>> pairs) {
  Ref<Object> o = NewObject();
  for (auto& [k, v] : pairs) o->Set(k, std::move(v));
  return o;
}

TEST(Value, DisplayAndQuotedDisplay) {
  const double inf = std::numeric_limits<double>::infinity();
  Ref<Instance> point = NewInstance("Point");
  point->Fields->Set("x", NewInt(1));
  point->Fields->Set("y", NewInt(2));
  struct Case {
    Value v;
    std::string display;
    std::string quoted;
  };
  // Floats switch to exponent form at 1e6 and below 0.0001: 100000 and 0.0001 print plainly, 1e6
  // and 0.00001 do not. Float32 rows print the digits that single precision needs, so 0.1f gives
  // 0.1 although its widened double is slightly larger. 16777217 has no exact float and rounds to
  // 16777216 before it is stored.
  const Case cases[] = {
      {Value::Null(), "null", "null"},
      {Value(), "null", "null"},
      {NewInt(-42), "-42", "-42"},
      {Value::Int(200, Kind::Uint8), "200", "200"},
      {Value::Float(1e6), "1e+06", "1e+06"},
      {Value::Float(100000), "100000", "100000"},
      {Value::Float(123456.7), "123456.7", "123456.7"},
      {Value::Float(2.0), "2", "2"},
      {Value::Float(0.0001), "0.0001", "0.0001"},
      {Value::Float(0.00001), "1e-05", "1e-05"},
      {Value::Float(1.5e-7), "1.5e-07", "1.5e-07"},
      {Value::Float(-0.0), "-0", "-0"},
      {Value::Float(inf), "+Inf", "+Inf"},
      {Value::Float(-inf), "-Inf", "-Inf"},
      {Value::Float(std::nan("")), "NaN", "NaN"},
      {Value::Float(static_cast<double>(0.1f), Kind::Float32), "0.1", "0.1"},
      {Value::Float(static_cast<double>(16777217.0f), Kind::Float32), "1.6777216e+07",
       "1.6777216e+07"},
      {Value::Bool(true), "true", "true"},
      {Value::Check(std::nullopt), "null", "null"},
      {Value::Check(false), "false", "false"},
      {NewStr("a\"b\\c"), "a\"b\\c", R"("a\"b\\c")"},
      {NewStr("\a\b\t\n\v\f\r"), "\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {NewStr("\x01\x7f"), "\x01\x7f", R"("\x01\x7f")"},
      {NewStr("ok\xff"), "ok\xff", R"("ok\xff")"},
      {NewStr("é ✓ 😀"), "é ✓ 😀", "\"é ✓ 😀\""},
      {NewStr("\u200b\U000E0001"), "\u200b\U000E0001", R"("\u200b\U000e0001")"},
      {Value::Raw("<b>"), "<b>", R"("<b>")"},
      {Arr({}), "[]", "[]"},
      {Arr({NewStr("a"), NewInt(1), Value::Null(), Arr({NewInt(2)})}), R"(["a", 1, null, [2]])",
       R"(["a", 1, null, [2]])"},
      {Arr({NewStr("x\ny"), Value::Raw("<i>"), Value()}), R"(["x\ny", "<i>", null])",
       R"(["x\ny", "<i>", null])"},
      {Obj({}), "{}", "{}"},
      {Obj({{"k", Value::Null()}}), "{k: null}", "{k: null}"},
      {Obj({{"name", NewStr("x")}, {"n", NewInt(1)}}), R"({name: "x", n: 1})",
       R"({name: "x", n: 1})"},
      {Value(point), "Point{x: 1, y: 2}", "Point{x: 1, y: 2}"},
      {NewNative("math.round", nullptr), "func math.round", "func math.round"},
      {NewModule("math"), "module math", "module math"},
      {NewNamespace("lib", "/a/lib.tavik"), "namespace lib", "namespace lib"},
  };
  // The two forms differ just for a Str or Raw at the top level. Containers quote their items in
  // both, so a text inside an array is escaped even by Display.
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.Display(), c.display);
    EXPECT_EQ(c.v.Quoted(), c.quoted) << c.display;
  }
}

TEST(Value, TruthyAndType) {
  struct Case {
    Value v;
    bool truthy;
    std::string type;
  };
  // Zero, empty texts and empty containers are false, while NaN is true. A Str of spaces is true
  // but a Raw of white space, no-break space included, is false. Containers go by length and not
  // by content, so [null] and {a: 0} are true. A namespace reports the type module, and a check
  // reports check? with or without a value.
  const Case cases[] = {
      {Value::Null(), false, "null?"},
      {NewInt(0), false, "int8"},
      {Value::Int(7, Kind::Uint32), true, "uint32"},
      {Value::Float(0.0), false, "float64"},
      {Value::Float(std::nan("")), true, "float64"},
      {Value::Float(1, Kind::Float32), true, "float32"},
      {NewStr(""), false, "string"},
      {NewStr("  "), true, "string"},
      {Value::Str("t", Kind::Text), true, "text"},
      {Value::Raw(" \n\u00a0"), false, "text"},
      {Value::Raw(" x "), true, "text"},
      {Value::Bool(false), false, "bool"},
      {Value::Check(std::nullopt), false, "check?"},
      {Value::Check(true), true, "check?"},
      {Arr({}), false, "array"},
      {Arr({Value::Null()}), true, "array"},
      {Obj({}), false, "object"},
      {Obj({{"a", NewInt(0)}}), true, "object"},
      {NewNative("f", nullptr), true, "func"},
      {NewModule("m"), true, "module"},
      {NewNamespace("n", "f"), true, "module"},
      {NewInstance("P"), true, "instance"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.Truthy(), c.truthy) << c.v.Display();
    EXPECT_EQ(c.v.Type().String(), c.type) << c.v.Display();
  }
}

// Each input lies on or just past the edge of a signed range: 127 is the last int8, 128 needs
// int16, -32769 is one below int16 and 2147483648 one above int32.
TEST(Value, NewIntTakesTheSmallestSignedKind) {
  EXPECT_EQ(NewInt(127).sub_kind(), Kind::Int8);
  EXPECT_EQ(NewInt(128).sub_kind(), Kind::Int16);
  EXPECT_EQ(NewInt(-32769).sub_kind(), Kind::Int32);
  EXPECT_EQ(NewInt(2147483648LL).sub_kind(), Kind::Int64);
}

TEST(Value, TextsInlineAndShared) {
  const std::string long_text(100, 'x');
  Value a = NewStr(long_text);
  Value b = a;
  EXPECT_EQ(b.text(), long_text);
  b.AppendToText("y");  // shared buffer: copied, `a` unchanged
  EXPECT_EQ(a.text(), long_text);
  EXPECT_EQ(b.text(), long_text + "y");
  // Thirteen bytes fill the inline space exactly, so the append to fourteen has to move the text
  // into a buffer.
  Value small = NewStr("1234567890123");
  small.AppendToText("4");
  EXPECT_EQ(small.text(), "12345678901234");
  Value self = NewStr(std::string(20, 'z'));
  // The argument views the very bytes being extended, so the append must not read them after its
  // own growth has moved or freed them.
  self.AppendToText(self.text());  // appending its own text
  EXPECT_EQ(self.text(), std::string(40, 'z'));
}

// Every length round the inline limit, copied or taken over, keeps its bytes, kind and sub-kind;
// a copied long text grows like a taken-over one.
TEST(Value, TextsOfEveryLengthKeepTheirBytes) {
  // Runs well past 13 on purpose, so that both the inline form and the buffer form are covered,
  // with the step from 13 to 14 between them.
  for (size_t n = 0; n <= 40; ++n) {
    std::string bytes;
    // Mixes in bytes with the high bit set, so the text is not valid UTF-8 and any sign extension
    // or decoding would show. For n = 4 the bytes are 80 62 63 83 in hex.
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i % 3 == 0 ? 0x80 + i : 'a' + i);
    // The string_view overload copies the bytes; the temporary string picks the overload that can
    // take it over.
    for (const Value& v : {Value::Str(std::string_view(bytes), Kind::Text),
                           Value::Str(std::string(bytes), Kind::Text)}) {
      EXPECT_EQ(v.text(), bytes) << n;
      EXPECT_TRUE(v.is(ValueKind::Str));
      EXPECT_EQ(v.sub_kind(), Kind::Text);
    }
    EXPECT_EQ(Value::Raw(std::string_view(bytes)).text(), bytes) << n;
    // Two separate values with equal bytes count as the same text only while both are inline. From
    // 14 bytes on each has its own buffer, and SameText compares buffers.
    EXPECT_TRUE(Value::Str(std::string_view(bytes)).SameText(Value::Str(std::string_view(bytes))) ==
                (n <= 13))
        << n;
    Value grown = NewStr(std::string_view(bytes));
    // Each round doubles the text by appending it to itself, so three rounds give eight copies.
    // Short starts cross the inline limit on the way: n = 4 goes 8, 16, 32.
    for (int i = 0; i < 3; ++i) grown.AppendToText(grown.text());
    EXPECT_EQ(grown.text(), bytes + bytes + bytes + bytes + bytes + bytes + bytes + bytes) << n;
  }
}

// A text stored somewhere may grow in place only when it is still the very text that was read.
TEST(Value, SameTextIsTheSameBufferOrAnEqualSmallText) {
  const Value long_text = NewStr(std::string(40, 'x'));
  const Value held = long_text;
  // Equal bytes are not enough: a different kind (Raw) or sub-kind (Text) makes two small texts
  // differ, and integers are never the same text, even when equal.
  struct Case {
    Value a, b;
    bool same;
  } cases[] = {
      {long_text, held, true},
      {long_text, NewStr(std::string(40, 'x')), false},  // equal text, another buffer
      {NewStr("abc"), NewStr("abc"), true},
      {NewStr("abc"), NewStr("abd"), false},
      {NewStr("abc"), Value::Raw("abc"), false},
      {NewStr("abc"), Value::Str("abc", Kind::Text), false},
      {Value::Int(1, Kind::Int8), Value::Int(1, Kind::Int8), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.SameText(c.b), c.same) << c.a.Quoted() << " " << c.b.Quoted();
  }
}

// An absent value and a null print alike, so IsNull and absent() are what tells them apart.
TEST(Value, AbsentIsNotNull) {
  EXPECT_FALSE(IsNull(Value()));
  EXPECT_TRUE(IsNull(Value::Null()));
  EXPECT_TRUE(Value().absent());
  EXPECT_TRUE(IsCallable(NewNative("f", nullptr)));
  EXPECT_FALSE(IsCallable(NewModule("m")));
}

TEST(Value, IsExportedName) {
  EXPECT_TRUE(IsExportedName("Point"));
  // The empty name must be turned down before its first byte is read. The last name starts with a
  // capital outside ASCII, whose leading byte is not in A to Z.
  for (std::string_view name : {"", "point", "_Point", "Çizgi"}) {
    EXPECT_FALSE(IsExportedName(name)) << name;
  }
}

TEST(Object, KeepsInsertionOrder) {
  Ref<Object> o = NewObject();
  o->Set("a", NewInt(1));
  o->Set("b", NewInt(2));
  o->Set("a", NewInt(3));  // keeps its place
  EXPECT_EQ(Value(o).Display(), "{a: 3, b: 2}");
  o->Delete("a");
  o->Delete("missing");
  o->Set("a", NewInt(4));  // deleted and set again: last
  EXPECT_EQ(Value(o).Display(), "{b: 2, a: 4}");
  // Past the size where the hash index takes over, with deletes in between.
  for (int i = 0; i < 40; ++i) o->Set("k" + std::to_string(i), NewInt(i));
  for (int i = 0; i < 40; i += 2) o->Delete("k" + std::to_string(i));
  // The two keys b and a, plus the 20 odd-numbered k keys left after the even ones were deleted.
  EXPECT_EQ(o->Len(), 22u);
  EXPECT_EQ(o->Get("k39")->int_value(), 39);
  EXPECT_EQ(o->Get("k38"), nullptr);
  EXPECT_EQ(o->Keys().back(), "k39");
}

TEST(Value, SelfContainingContainersDisplay) {
  Ref<Array> a = NewArray({NewInt(1)});
  a->Items.push_back(Value(a));
  // The marker replaces a container met again inside itself, so the first level prints in full and
  // the second is cut short.
  EXPECT_EQ(Value(a).Display(), "[1, [...]]");
  Ref<Object> o = NewObject();
  o->Set("me", Value(o));
  o->Set("list", Value(a));
  EXPECT_EQ(Value(o).Display(), "{me: {...}, list: [1, [...]]}");
  Ref<Instance> p = NewInstance("Node");
  p->Fields->Set("next", Value(p));
  EXPECT_EQ(Value(p).Display(), "Node{next: Node{...}}");
  // A value shown twice side by side is not a cycle.
  Ref<Array> leaf = NewArray({NewInt(7)});
  EXPECT_EQ(Value(NewArray({Value(leaf), Value(leaf)})).Display(), "[[7], [7]]");
  // Each of these containers holds a counted reference to itself, so its count would not reach
  // zero when the local handle goes. Removing the self-reference lets it be freed.
  a->Items.clear();  // let the cycles go
  o->Delete("me");
  p->Fields->Delete("next");
}

TEST(Value, DeepNestingDisplaysWithoutRecursion) {
  Value v = NewArray();
  // Each round wraps the previous array in a new one-item array. With a call per level, printing
  // would need about 100000 nested frames.
  for (int i = 0; i < 100000; ++i) v = NewArray({v});
  const std::string text = v.Display();
  // There are 100001 arrays, the innermost empty one and 100000 around it, each adding two
  // brackets and no separator.
  EXPECT_EQ(text.size(), 2u * 100001);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(Env, LookupDefineAndNames) {
  Ref<Env> global = NewEnv();
  Ref<Env> inner = NewEnv(global);
  global->Define("x", Binding{NewInt(1)});
  inner->Define("y", Binding{NewInt(2), {Kind::Int8, false}, true});
  ASSERT_NE(inner->Lookup("x"), nullptr);
  EXPECT_EQ(inner->LookupLocal("x"), nullptr);
  // Lookup returns a pointer to the binding itself, so a write through the inner scope is seen in
  // the outer one.
  inner->Lookup("x")->value = NewInt(5);  // bindings are shared by reference
  EXPECT_EQ(global->LookupLocal("x")->value.int_value(), 5);
  EXPECT_TRUE(inner->LookupLocal("y")->constant);
  EXPECT_EQ(inner->Lookup("nope-never-interned-name"), nullptr);
  for (int i = 0; i < 50; ++i) global->Define("v" + std::to_string(i), Binding{NewInt(i)});
  global->Define("v7", Binding{NewInt(700)});  // replaces
  EXPECT_EQ(inner->Lookup("v7")->value.int_value(), 700);
  // x and v0 to v49 make 51; defining v7 again adds nothing.
  EXPECT_EQ(global->Len(), 51u);
  const auto names = global->Names();
  EXPECT_EQ(names.front(), "v0");
  // x was defined first yet comes last, so names do not follow the order of definition.
  EXPECT_EQ(names.back(), "x");
}

TEST(Error, TextAndType) {
  // An empty position adds no prefix to the message, and an error made without a kind has the type
  // RuntimeError.
  const base::Error bare = Errorf(token::Position{}, "kotu %d", 1);
  EXPECT_EQ(bare.Message(), "kotu 1");
  ASSERT_NE(AsScriptError(bare), nullptr);
  EXPECT_EQ(AsScriptError(bare)->Type(), "RuntimeError");
  const token::Position pos{token::InternFile("a.tavik"), 3, 7};
  const base::Error kinded = KindErrorf(pos, "NotFound", "yok: %q", "x");
  EXPECT_EQ(kinded.Message(), "a.tavik:3:7: yok: \"x\"");
  EXPECT_EQ(AsScriptError(kinded)->Type(), "NotFound");
  // msg holds the bare text, while Message() puts the file and position in front of it.
  EXPECT_EQ(AsScriptError(kinded)->msg, "yok: \"x\"");
  const base::Error wrapped = base::Errorf("sarili: %w", kinded);
  EXPECT_EQ(AsScriptError(wrapped), nullptr);  // wrapping one is not being one
  // As looks through the wrapping and still finds the script error inside, where AsScriptError
  // looks at the outermost error alone.
  EXPECT_NE(wrapped.As<ScriptError>(), nullptr);
}

}  // namespace
}  // namespace tavik::runtime
