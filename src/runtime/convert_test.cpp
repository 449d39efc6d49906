/*
 * Checks conversion against a table that pairs a value and a target with the expected type and
 * text or the expected error message, plus separate tests for error positions and for cutting long
 * displays. Describe folds a success or a failure into one string, so the table loop needs a
 * single comparison per row. Messages are compared word for word, so a change of wording in a
 * message covered here fails the test.
 */
#include "runtime/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/array.h"
#include "runtime/instance.h"
#include "runtime/object.h"

namespace tavik::runtime {
namespace {

using types::Kind;
using types::Type;

constexpr Type T(Kind k, bool nullable = false) { return Type{k, nullable}; }

// One row: the first three fields are arguments of Coerce, and want is what Describe must return
// for the result.
struct Case {
  Value in;
  Type target;
  bool explicit_conversion;
  std::string want;  // "kind display" of the result, or "! message"
};

// Prints the type of the value that came back, not the target. Null converted to a nullable int8
// therefore reads "null? null", and a raw value sent to string reads "text <b>". The leading "! "
// keeps an error from being mistaken for a value.
std::string Describe(const base::Result<Value>& r) {
  if (!r.ok()) return "! " + r.error().Message();
  return r->Type().String() + " " + r->Display();
}

// The rows are grouped by target and include values at or just past a limit. For int8, -129 is one
// below the minimum of -128; for int64, -2^63 still fits. Float32 gets 16777217, which is 2^24 + 1
// and rounds to 2^24. Some rows try the same value with the flag on and off: true becomes 1 for
// int8 only when the conversion is explicit, while true to float64 fails even then.
TEST(Coerce, Table) {
  // Infinity is tried on both sides: int64 refuses it as out of range, float32 keeps it as -Inf.
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      // any, null and its targets
      {NewStr("x"), T(Kind::Any), false, "string x"},
      {Value::Null(), T(Kind::Int8), false,
       "! null degeri int8 tipine atanamaz; nullable icin 'int8?' yazin"},
      {Value::Null(), T(Kind::Int8, true), false, "null? null"},
      {Value::Null(), T(Kind::Check), false, "check? null"},
      {Value::Null(), T(Kind::Null), false, "null? null"},
      {Value::Null(), T(Kind::Void), false, "null? null"},
      {Value::Null(), T(Kind::String, true), false, "null? null"},
      // integers
      {NewInt(42), T(Kind::Uint8), false, "uint8 42"},
      {Value::Float(3.0), T(Kind::Int8), false, "int8 3"},
      {Value::Float(3.5), T(Kind::Int8), false, "! 3.5 degeri int8 tipine kayipsiz cevrilemiyor"},
      {Value::Float(std::nan("")), T(Kind::Int8), false,
       "! NaN degeri int8 tipine kayipsiz cevrilemiyor"},
      {Value::Float(inf), T(Kind::Int64), false, "! +Inf degeri int64 araligi disinda"},
      {Value::Float(1e19), T(Kind::Uint64), false, "! 1e+19 degeri uint64 araligi disinda"},
      {Value::Float(-9223372036854775808.0), T(Kind::Int64), false, "int64 -9223372036854775808"},
      {NewInt(300), T(Kind::Uint8), false, "! 300 degeri uint8 araligi disinda"},
      {NewInt(-1), T(Kind::Uint64), false, "! -1 degeri uint64 araligi disinda"},
      {NewInt(-129), T(Kind::Int8), false, "! -129 degeri int8 araligi disinda"},
      {NewStr(" 42 "), T(Kind::Int8), true, "int8 42"},
      {NewStr("+7"), T(Kind::Int16), true, "int16 7"},
      {NewStr("4.2"), T(Kind::Int8), true, "! \"4.2\" metni int8 tipine cevrilemiyor"},
      {NewStr("1_000"), T(Kind::Int32), true, "! \"1_000\" metni int32 tipine cevrilemiyor"},
      {NewStr("0x10"), T(Kind::Int32), true, "! \"0x10\" metni int32 tipine cevrilemiyor"},
      {NewStr("99999999999999999999"), T(Kind::Int64), true,
       "! \"99999999999999999999\" metni int64 tipine cevrilemiyor"},
      {NewStr("a\n"), T(Kind::Int8), true, "! \"a\\n\" metni int8 tipine cevrilemiyor"},
      {NewStr("42"), T(Kind::Int8), false, "! string (42) degeri int8 tipine atanamaz"},
      {Value::Bool(true), T(Kind::Int8), true, "int8 1"},
      {Value::Bool(true), T(Kind::Int8), false, "! bool (true) degeri int8 tipine atanamaz"},
      {NewArray({NewInt(1), NewInt(2), NewInt(3)}), T(Kind::Int8), false,
       "! array ([1, 2, 3]) degeri int8 tipine atanamaz"},
      // floats
      {NewInt(16777217), T(Kind::Float32), false, "float32 1.6777216e+07"},
      {Value::Float(1e39), T(Kind::Float32), false, "! 1e+39 degeri float32 araligi disinda"},
      {Value::Float(1e39), T(Kind::Float64), false, "float64 1e+39"},
      {Value::Float(-inf), T(Kind::Float32), false, "float32 -Inf"},
      {NewStr(" 1_000.5e-1 "), T(Kind::Float64), true, "float64 100.05"},
      {NewStr("0x1p-2"), T(Kind::Float64), true, "float64 0.25"},
      {NewStr("-Infinity"), T(Kind::Float64), true, "float64 -Inf"},
      {NewStr("nAn"), T(Kind::Float64), true, "float64 NaN"},
      {NewStr(".5"), T(Kind::Float64), true, "float64 0.5"},
      {NewStr("1e400"), T(Kind::Float64), true, "! \"1e400\" metni float64 tipine cevrilemiyor"},
      {NewStr("1__0"), T(Kind::Float64), true, "! \"1__0\" metni float64 tipine cevrilemiyor"},
      {NewStr("_1"), T(Kind::Float64), true, "! \"_1\" metni float64 tipine cevrilemiyor"},
      {NewStr("0x1"), T(Kind::Float64), true, "! \"0x1\" metni float64 tipine cevrilemiyor"},
      {NewStr("1e"), T(Kind::Float64), true, "! \"1e\" metni float64 tipine cevrilemiyor"},
      {NewStr("1.5"), T(Kind::Float64), false, "! string (1.5) degeri float64 tipine atanamaz"},
      {Value::Bool(true), T(Kind::Float64), true, "! bool (true) degeri float64 tipine atanamaz"},
      // texts
      {NewInt(5), T(Kind::String), false, "string 5"},
      {Value::Float(0.5), T(Kind::Text), false, "text 0.5"},
      {Value::Bool(false), T(Kind::String), false, "string false"},
      {Value::Check(std::nullopt), T(Kind::String), false, "string null"},
      {NewStr("a"), T(Kind::Text), false, "text a"},
      {Value::Raw("<b>"), T(Kind::String), false, "text <b>"},
      {NewObject(), T(Kind::String), false, "! object ({}) degeri string tipine atanamaz"},
      // booleans and checks
      {Value::Check(true), T(Kind::Bool), false, "bool true"},
      {Value::Check(std::nullopt), T(Kind::Bool), false,
       "! null durumundaki check degeri bool tipine atanamaz"},
      {NewStr(""), T(Kind::Bool), true, "bool false"},
      {NewInt(2), T(Kind::Bool), false, "! int8 (2) degeri bool tipine atanamaz"},
      {Value::Bool(true), T(Kind::Check), false, "check? true"},
      {NewInt(1), T(Kind::Check), true, "! int8 (1) degeri check tipine atanamaz"},
      // containers
      {NewInstance("P"), T(Kind::Object), false, "instance P{}"},
      {NewObject(), T(Kind::Array), false, "! object ({}) degeri array tipine atanamaz"},
      {NewArray(), T(Kind::Array), false, "array []"},
      // null, void and the rest
      {NewInt(1), T(Kind::Null), false, "! null tipine yalnizca null atanabilir, int8 bulundu"},
      {NewStr("x"), T(Kind::Void), false, "! void bir deger tasimaz; string (x) dondurulemez"},
      {NewInt(1), T(Kind::Element), false, "! int8 (1) degeri element tipine atanamaz"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every row that differs. The default
  // position puts no file or line in front of the message, which is why want holds the bare text.
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Coerce(c.in, c.target, token::Position{}, c.explicit_conversion)), c.want)
        << c.in.Display() << " -> " << c.target.String();
  }
}

TEST(Coerce, ErrorsCarryThePosition) {
  // Position fields 2 and 5 come out as "2:5" after the interned file name, ahead of the text.
  const token::Position pos{token::InternFile("f.tavik"), 2, 5};
  auto r = Coerce(NewInt(300), T(Kind::Uint8), pos);
  // Stops the test here on an unexpected success, because error() is read next.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "f.tavik:2:5: 300 degeri uint8 araligi disinda");
}

TEST(DescribeType, CutsLongDisplaysAtCharacterBoundaries) {
  // A default-built Value is absent, so it prints without a type or parentheses.
  EXPECT_EQ(DescribeType(Value()), "null");
  EXPECT_EQ(DescribeType(NewStr("abc")), "string (abc)");
  EXPECT_EQ(DescribeType(NewStr("a\nb")), "string (a\\nb)");
  // 45 bytes are cut to 40 and the three dots follow, so 43 characters stand between the
  // parentheses.
  EXPECT_EQ(DescribeType(NewStr(std::string(45, 'x'))), "string (" + std::string(40, 'x') + "...)");
  // 39 ASCII bytes then a two-byte letter: the letter would straddle byte 40.
  EXPECT_EQ(DescribeType(NewStr(std::string(39, 'x') + "éé")),
            "string (" + std::string(39, 'x') + "...)");
}

}  // namespace
}  // namespace tavik::runtime
