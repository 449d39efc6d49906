/*
 * Checks the operators through their visible outcome: results are turned into a string of type and
 * value, or of the error message, and compared with expected text. Tables cover the prefix and
 * infix rules, while separate tests build what a table row cannot show well, such as size limits,
 * key order and cycles. Two further tests hold the shortcuts WiderIntKindFast and AddTexts to the
 * answers of the general functions they replace. Each test builds its own values, so they can run
 * in any order.
 */
#include "runtime/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "runtime/array.h"
#include "runtime/error.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/object.h"

namespace tavik::runtime {
namespace {

using token::Kind;
using TK = types::Kind;

// The type is part of the string, so a right number with a wrong kind fails as well. The "! "
// prefix keeps an error from being mistaken for a value.
std::string Describe(const base::Result<Value>& r) {
  if (!r.ok()) return "! " + r.error().Message();
  return r->Type().String() + " " + r->Display();
}

// Sets the integer kind explicitly, for cases whose outcome depends on operand width or sign;
// small NewInt values come out as int8.
Value I(int64_t v, TK k) { return Value::Int(v, k); }
Value F(double v, TK k = TK::Float64) { return Value::Float(v, k); }

TEST(Operators, Infix) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // NaN is unequal to itself, so the rows using it expect false from every ordering and from
  // equality, even when it sits inside an array.
  const double nan = std::nan("");
  struct Case {
    Kind op;
    Value l, r;
    std::string want;
  };
  // Operand order is significant in these rows. Uint8 1 + int8 1 stays uint8 because a width tie
  // goes to the left kind, and 200 + 100 in uint8 becomes int16 because 300 fits neither operand.
  // The int64 rows at the extremes pin the wrapping: the largest value times 2 is -2. Among the
  // equality rows, a Check without a value equals null but not a Check holding false.
  const Case cases[] = {
      // widerIntKind
      {Kind::PLUS, I(100, TK::Int8), I(27, TK::Int8), "int8 127"},
      {Kind::PLUS, I(100, TK::Int8), I(100, TK::Int8), "int16 200"},
      {Kind::PLUS, I(200, TK::Uint8), I(100, TK::Uint8), "int16 300"},
      {Kind::MINUS, I(5, TK::Uint8), I(10, TK::Uint8), "int16 -5"},
      {Kind::PLUS, I(1, TK::Int8), I(1, TK::Int32), "int32 2"},
      {Kind::PLUS, I(1, TK::Uint8), I(1, TK::Int8), "uint8 2"},
      {Kind::MINUS, I(0, TK::Uint64), I(1, TK::Int8), "int64 -1"},
      // integer arithmetic
      {Kind::SLASH, NewInt(7), NewInt(2), "int8 3"},
      {Kind::PERCENT, NewInt(-7), NewInt(2), "int8 -1"},
      {Kind::SLASH, NewInt(-7), NewInt(2), "int8 -3"},
      {Kind::STAR, NewInt(6), NewInt(7), "int8 42"},
      {Kind::PLUS, I(kMax, TK::Int64), NewInt(1), "int64 -9223372036854775808"},
      {Kind::STAR, I(kMax, TK::Int64), NewInt(2), "int64 -2"},
      {Kind::SLASH, I(kMin, TK::Int64), NewInt(-1), "int64 -9223372036854775808"},
      {Kind::PERCENT, I(kMin, TK::Int64), NewInt(-1), "int64 0"},
      {Kind::SLASH, NewInt(1), NewInt(0), "! sifira bolme"},
      {Kind::PERCENT, NewInt(1), NewInt(0), "! sifira bolme"},
      // float arithmetic
      {Kind::SLASH, F(7.0), NewInt(2), "float64 3.5"},
      {Kind::SLASH, F(1.0), NewInt(0), "! sifira bolme"},
      {Kind::SLASH, F(1.0), F(-0.0), "! sifira bolme"},
      {Kind::PERCENT, F(5.0), NewInt(2), "! '%' operatoru yalnizca tamsayilarda kullanilabilir"},
      {Kind::PERCENT, F(5.0), NewInt(0), "! '%' operatoru yalnizca tamsayilarda kullanilabilir"},
      {Kind::STAR, F(1e308), F(10), "! sayisal tasma"},
      {Kind::MINUS, F(std::numeric_limits<double>::infinity()),
       F(std::numeric_limits<double>::infinity()), "float64 NaN"},
      {Kind::PLUS, F(0.5, TK::Float32), F(0.25, TK::Float32), "float32 0.75"},
      {Kind::PLUS, F(0.5, TK::Float32), NewInt(1), "float64 1.5"},
      {Kind::MINUS, NewStr("a"), NewInt(1),
       "! '-' operatoru string ve int8 tipleri arasinda kullanilamaz"},
      {Kind::STAR, Value::Null(), NewInt(1),
       "! '*' operatoru null? ve int8 tipleri arasinda kullanilamaz"},
      // text and html
      {Kind::PLUS, NewStr("a"), NewInt(1), "string a1"},
      {Kind::PLUS, NewStr("a"), Value::Null(), "string anull"},
      {Kind::PLUS, NewStr("n: "), NewArray({NewInt(1), NewInt(2)}), "string n: [1, 2]"},
      {Kind::PLUS, NewInt(1), Value::Str("b", TK::Text), "string 1b"},
      {Kind::PLUS, Value::Raw("<p>"), NewStr("a<b"), "text <p>a&lt;b"},
      {Kind::PLUS, NewStr("\"x\""), Value::Raw("<br>"), "text &#34;x&#34;<br>"},
      {Kind::PLUS, Value::Raw("<p>"), NewInstance("Kart"),
       "! Kart nesnesi dogrudan HTML'e eklenemez; .to_string() ile metne cevirin ya da "
       "$doc.body.add(...) ile dogrudan verin"},
      {Kind::PLUS, NewArray({NewInt(1)}), NewArray({NewStr("a")}), "array [1, \"a\"]"},
      // ordering
      {Kind::LT, NewStr("a"), NewStr("b"), "bool true"},
      {Kind::LT, NewStr("B"), NewStr("a"), "bool true"},
      {Kind::GT_EQ, NewStr("ab"), Value::Raw("a"), "bool true"},
      {Kind::LT, NewStr("\xc3\xa9"), NewStr("z"), "bool false"},
      {Kind::LT_EQ, NewInt(2), F(2.0), "bool true"},
      {Kind::LT, NewInt(2), NewStr("3"),
       "! '<' operatoru int8 ve string tipleri arasinda kullanilamaz"},
      {Kind::LT, F(nan), NewInt(1), "bool false"},
      {Kind::GT_EQ, F(nan), F(nan), "bool false"},
      // equality
      {Kind::EQ, NewInt(1), F(1.0), "bool true"},
      {Kind::EQ, NewStr("1"), NewInt(1), "bool false"},
      {Kind::EQ, Value::Bool(true), NewInt(1), "bool false"},
      {Kind::EQ, Value::Bool(true), Value::Check(true), "bool true"},
      {Kind::EQ, Value::Null(), Value::Check(std::nullopt), "bool true"},
      {Kind::EQ, Value::Check(std::nullopt), Value::Check(std::nullopt), "bool true"},
      {Kind::EQ, Value::Check(std::nullopt), Value::Check(false), "bool false"},
      {Kind::EQ, Value::Null(), Value(), "bool false"},
      {Kind::EQ, Value(), Value(), "bool true"},
      {Kind::NOT_EQ, Value::Null(), Value::Null(), "bool false"},
      {Kind::EQ, F(nan), F(nan), "bool false"},
      {Kind::EQ, NewStr("x"), Value::Raw("x"), "bool true"},
      {Kind::EQ, NewArray({NewInt(1), NewArray({NewInt(2)})}),
       NewArray({NewInt(1), NewArray({NewInt(2)})}), "bool true"},
      {Kind::EQ, NewArray({NewInt(1)}), NewArray({NewInt(1), NewInt(2)}), "bool false"},
      {Kind::EQ, NewArray({F(nan)}), NewArray({F(nan)}), "bool false"},
      {Kind::EQ, NewInstance("P"), NewInstance("P"), "bool false"},
      {Kind::AND, NewInt(1), NewInt(1), "! bilinmeyen operator: and"},
  };
  // The operands are printed on failure, since all rows share this one expectation and its line
  // number would not tell them apart.
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(EvalInfix(c.op, c.l, c.r, token::Position{})), c.want)
        << c.l.Display() << " " << token::KindName(c.op) << " " << c.r.Display();
  }
}

// Refused from the operands' sizes, before the room for the result is taken.
TEST(Operators, TextsAndArraysStopAtTheValueLimit) {
  {
    // Half the limit plus one is allowed alone, but two such texts come to 1073741826 bytes, two
    // past the limit. The inner block destroys this value before the array below is built.
    const Value half = Value::Str(std::string(kMaxTextBytes / 2 + 1, 'x'));
    EXPECT_EQ(Describe(EvalInfix(Kind::PLUS, half, half, {})),
              "! metin cok buyuk (en fazla 1073741824 bayt)");
  }
  // Again half plus one: 33554433 items pass singly, while the joined array would need 67108866,
  // two more than allowed.
  const Value half(NewArray(std::vector<Value>(kMaxArrayItems / 2 + 1)));
  EXPECT_EQ(Describe(EvalInfix(Kind::PLUS, half, half, {})),
            "! dizi cok buyuk (en fazla 67108864 eleman)");
}

TEST(Operators, ObjectEqualityIgnoresOrder) {
  Ref<Object> a = NewObject();
  a->Set("x", NewInt(1));
  a->Set("y", NewStr("b"));
  Ref<Object> b = NewObject();
  b->Set("y", NewStr("b"));
  // The keys go in reversed and the 1 becomes 1.0, so equality must look entries up by key and
  // compare numbers across Int and Float.
  b->Set("x", F(1.0));
  EXPECT_TRUE(ValuesEqual(a, b));
  // A key holding null still counts as an entry, so the lengths are now 3 and 2. Both argument
  // orders are tried because the comparison walks the entries of its first argument only.
  b->Set("z", Value::Null());
  EXPECT_FALSE(ValuesEqual(a, b));
  EXPECT_FALSE(ValuesEqual(b, a));
  Value inst = NewInstance("P");
  // Instances compare by identity: this one equals itself, while the infix table expects two
  // separate instances of "P" to differ.
  EXPECT_TRUE(ValuesEqual(inst, inst));
  Value f = NewNative("f", nullptr);
  // Sharing the name "f" is not enough for two separately created natives to be equal.
  EXPECT_FALSE(ValuesEqual(f, NewNative("f", nullptr)));
}

TEST(Operators, CyclicStructuresCompareWithoutEnd) {
  Ref<Array> a = NewArray({NewInt(1)});
  // The array becomes its own second item, so a comparison that simply followed items would never
  // finish.
  a->Items.push_back(Value(a));
  Ref<Array> b = NewArray({NewInt(1)});
  b->Items.push_back(Value(b));
  EXPECT_TRUE(ValuesEqual(a, a));
  // Comparing a with b records that pair, finds 1 equal to 1, then meets the same pair again in
  // the second items and skips it. Nothing is left to tell them apart, so the answer is true.
  EXPECT_TRUE(ValuesEqual(a, b));
  Ref<Array> c = NewArray({NewInt(2)});
  c->Items.push_back(Value(c));
  // The first items, 1 and 2, already differ, so a cycle does not hide a real difference.
  EXPECT_FALSE(ValuesEqual(a, c));
  // Each array holds a reference to itself; emptying it breaks the cycle before the local handles
  // go away.
  a->Items.clear();
  b->Items.clear();
  c->Items.clear();
}

TEST(Operators, Prefix) {
  struct Case {
    Kind op;
    Value v;
    std::string want;
  };
  // Negating uint8 5 moves to int16, which can hold -5, and the smallest int64 wraps to itself.
  // Zero becomes -0, so the sign of a float zero is kept. For `not`, an empty text is false, but
  // an array is true even when its only item is 0.
  const Case cases[] = {
      {Kind::MINUS, I(5, TK::Uint8), "int16 -5"},
      {Kind::MINUS, I(-128, TK::Int8), "int8 128"},
      {Kind::MINUS, I(std::numeric_limits<int64_t>::min(), TK::Int64),
       "int64 -9223372036854775808"},
      {Kind::MINUS, F(0.0), "float64 -0"},
      {Kind::MINUS, F(1.5, TK::Float32), "float32 -1.5"},
      {Kind::MINUS, NewStr("a"), "! '-' operatoru string tipine uygulanamaz"},
      {Kind::NOT, NewStr(""), "bool true"},
      {Kind::NOT, NewArray({NewInt(0)}), "bool false"},
      {Kind::PLUS, NewInt(1), "! bilinmeyen operator: +"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(EvalPrefix(c.op, c.v, token::Position{})), c.want) << c.v.Display();
  }
}

// The in-place answer agrees with the general rule for every pair of integer kinds at the edges
// of every range.
TEST(Operators, WiderIntKindFastAgreesWithTheRule) {
  const TK kinds[] = {TK::Int8,  TK::Int16,  TK::Int32,  TK::Int64,
                      TK::Uint8, TK::Uint16, TK::Uint32, TK::Uint64};
  // The values sit on both sides of the int8, int16 and int32 limits, where a slip of one bit
  // would show. With two int8 operands, 127 survives the 8-bit round trip and stays int8, while
  // 128 comes back as -128, needs 8 bits, and so becomes int16.
  const int64_t results[] = {0,      -1,     127,         128,         -128,     -129,
                             255,    256,    32767,       32768,       -32768,   -32769,
                             65535,  65536,  2147483647,  2147483648,  -2147483648LL,
                             -2147483649LL,  INT64_MAX,   INT64_MIN};
  for (TK l : kinds) {
    for (TK r : kinds) {
      for (int64_t v : results) {
        // All 64 ordered pairs are tried with each of the 20 results. Pairs with an unsigned kind
        // go through the fast function's fallback call; the 16 signed pairs exercise its own
        // arithmetic.
        EXPECT_EQ(WiderIntKindFast(l, r, v), WiderIntKind(l, r, v))
            << types::KindName(l) << " " << types::KindName(r) << " " << v;
      }
    }
  }
}

// AddTexts stands in for EvalInfix's `+` where both sides are texts: over random operands
// (short texts held inline, longer ones in buffers, other text kinds, HTML, numbers, null) it
// either declines or gives what EvalInfix gives, and it takes every pair of plain texts.
TEST(Operators, AddTextsAgreesWithTheOperator) {
  // The fixed seed repeats the same operands on every run, so a failing index can be reproduced.
  std::mt19937 rng(20261216);
  const TK text_kinds[] = {TK::String, TK::Text, TK::Any};
  auto random_value = [&]() -> Value {
    std::string text(rng() % 40, 'a');
    // Draws from the 95 printable ASCII characters, space to tilde, which include those that HTML
    // escaping changes. Lengths run from 0 to 39, so empty texts occur too.
    for (char& c : text) c = static_cast<char>(' ' + rng() % 95);
    switch (rng() % 6) {
      case 0:
        return Value::Raw(text);
      case 1:
        return Value::Int(static_cast<int64_t>(rng() % 1000), TK::Int32);
      case 2:
        return Value::Null();
      // Three of the six draws land here, so about half the values are Str and roughly a quarter
      // of the pairs reach the comparison with EvalInfix.
      default:
        return Value::Str(text, text_kinds[rng() % 3]);
    }
  };
  const token::Position pos;
  for (int i = 0; i < 2000; ++i) {
    const Value l = random_value();
    const Value r = random_value();
    // An Int marks the output, because AddTexts can only write a Str; finding an Int afterwards
    // shows that nothing was stored.
    Value fast = Value::Int(-1, TK::Int8);
    const bool took = AddTexts(l, r, fast);
    // The operand kinds alone decide this, as two texts of at most 39 bytes cannot reach the size
    // limit.
    EXPECT_EQ(took, l.is(ValueKind::Str) && r.is(ValueKind::Str)) << i;
    if (!took) {
      EXPECT_TRUE(fast.is(ValueKind::Int)) << i;  // untouched
      continue;
    }
    const auto general = EvalInfix(Kind::PLUS, l, r, pos);
    // Has to stop the test on an error, since the lines below dereference the result.
    ASSERT_TRUE(general.ok()) << i;
    EXPECT_EQ(Describe(fast), Describe(general)) << i;
    EXPECT_EQ(fast.kind(), general->kind()) << i;
    // Both paths label the sum String, even when the operands were created as Text or Any.
    EXPECT_EQ(fast.sub_kind(), general->sub_kind()) << i;
  }
}

TEST(Operators, WiderIntKindFallsBackToTheSmallestSignedKind) {
  // The negative result turns uint64 into int64, which already holds -5.
  EXPECT_EQ(WiderIntKind(TK::Uint64, TK::Uint8, -5), TK::Int64);
  // Only this case reaches the fallback: the tie keeps int16, 70000 does not fit, and int32 is the
  // smallest signed kind that holds it.
  EXPECT_EQ(WiderIntKind(TK::Int16, TK::Uint16, 70000), TK::Int32);
  // The tie keeps the left uint16, whose range includes 40000, so the kind stays unsigned.
  EXPECT_EQ(WiderIntKind(TK::Uint16, TK::Int16, 40000), TK::Uint16);
}

}  // namespace
}  // namespace tavik::runtime
