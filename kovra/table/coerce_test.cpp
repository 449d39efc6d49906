/*
 * Pins down the stored forms, refusal messages and displayed text of field values, mostly through
 * tables of cases run in a loop. Small builders make the fields, and each test calls one public
 * function directly, so Validate and Display receive hand-made values that must already be in
 * stored form. Error texts are compared in full nearly everywhere, so rewording a message breaks
 * these tests.
 */
#include "kovra/table/coerce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovra::table {
namespace {

using catalog::Check;
using catalog::Field;

// Only "string" gets a length limit here; a test that needs another one overwrites max_length
// afterwards.
Field F(std::string type, std::string name = "x") {
  Field f;
  f.id = 1;
  f.name = std::move(name);
  f.type = std::move(type);
  if (f.type == "string") f.max_length = 255;
  return f;
}

// The name "price" is fixed because the expected decimal errors start with it.
Field Dec(int64_t p, int64_t s) {
  Field f = F("decimal", "price");
  f.precision = p;
  f.scale = s;
  return f;
}

// The variant index goes in front so that a signed 5 and an unsigned 5, alike as text, can be told
// apart in a failure.
std::string Show(const Value& v) {
  return std::to_string(v.index()) + ":" + PlainText(v);
}

// An empty `err` means success and `want` is compared; otherwise the message is compared and
// `want` is ignored, which is why failing rows leave it as {}.
struct CoerceCase {
  Field field;
  Value in;
  Value want;
  std::string err;
};

TEST(Coerce, ByType) {
  // 2^63 is one more than the largest int64, the smallest uint64 that ToInt refuses.
  const uint64_t big = uint64_t(1) << 63;
  const CoerceCase cases[] = {
      {F("int8", "n"), int64_t(127), int64_t(127), ""},
      {F("int8", "n"), std::string("-128"), int64_t(-128), ""},
      {F("int8", "n"), int64_t(128), {}, "n: 128 does not fit int8"},
      {F("int8", "n"), 5.0, int64_t(5), ""},
      {F("int8", "n"), 5.5, {}, "n: 5.5 is not a whole number"},
      {F("int8", "n"), std::string("+7"), int64_t(7), ""},
      {F("int8", "n"), std::string(" 7"), {}, "n: ' 7' is not a whole number"},
      {F("int64", "n"), 1e19, {}, "n: 1e+19 is not a whole number"},
      {F("int32", "n"), true, {}, "n: n expects int32, got bool true"},
      {F("uint64", "u"), int64_t(-1), {}, "u: -1 does not fit uint64"},
      {F("uint64", "u"), big, {}, "u: 9223372036854775808 is too large"},
      {F("uint8", "u"), uint64_t(255), uint64_t(255), ""},
      {F("float32", "f"), 1e300, 1e300, ""},
      {F("float64", "f"), std::string("0x1p-2"), 0.25, ""},
      {F("float64", "f"), std::string("-INF"), -std::numeric_limits<double>::infinity(), ""},
      {F("float64", "f"), std::string("1e400"), {}, "f: '1e400' is not a number"},
      {F("float64", "f"), std::string("abc"), {}, "f: 'abc' is not a number"},
      {F("float64", "f"), std::string("NaN"), {}, "f: NaN is not a storable number"},
      {F("float64", "f"), int64_t(3), 3.0, ""},
      {F("string", "age"), int64_t(5), {}, "age: age expects string, got integer 5"},
      {F("text", "t"), std::string("hi"), std::string("hi"), ""},
      {F("bool", "b"), std::string("T"), true, ""},
      {F("bool", "b"), std::string("False"), false, ""},
      {F("bool", "b"), std::string("yes"), {}, "b: b expects bool, got string 'yes'"},
      {F("bool", "b"), int64_t(1), {}, "b: b expects bool, got integer 1"},
      {F("guid", "g"), std::string("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
       std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), ""},
      {F("guid", "g"), std::string("0a1b2c3d4e5f4a6b"), {},
       "g: '0a1b2c3d4e5f4a6b' is not a guid (8-4-4-4-12 hex)"},
      {F("time", "t"), int64_t(90000), int64_t(90000), ""},
      {F("date", "d"), std::string("2026-03-05"), int64_t(1772668800), ""},
      {F("datetime", "d"), std::string("2026-03-05T10:00:00.9+02:00"), int64_t(1772697600), ""},
      {F("blob", "b"), std::string("ab"), Binary{{'a', 'b'}}, ""},
      {F("binary", "b"), 1.5, {}, "b: b expects binary, got number 1.5"},
      {Dec(5, 2), 0.1, std::string("0.10"), ""},
      {Dec(5, 2), std::string("abc"), {}, "price: 'abc' is not a decimal number"},
      {Dec(5, 2), int64_t(7), std::string("7.00"), ""},
  };
  for (const auto& c : cases) {
    auto got = Coerce(c.field, c.in);
    const std::string what = c.field.type + " " + Show(c.in);
    if (!c.err.empty()) {
      // A failed ASSERT leaves the test at once, so the error is not read from a result that holds
      // a value. The streamed text is evaluated only on failure, when *got does exist.
      ASSERT_FALSE(got.ok()) << what << " gave " << Show(*got);
      EXPECT_EQ(got.error().Message(), c.err) << what;
      continue;
    }
    ASSERT_TRUE(got.ok()) << what << ": " << got.error().Message();
    // Variant equality includes the alternative, so an int64 255 would not satisfy a row that
    // wants uint64 255.
    EXPECT_EQ(*got, c.want) << what << " gave " << Show(*got);
  }
}

TEST(Coerce, NegativeZeroIsStoredAsZero) {
  auto got = Coerce(F("float64"), -0.0);
  ASSERT_TRUE(got.ok());
  // -0.0 == 0.0 holds, so an equality check would pass either way; only the sign bit shows the
  // difference.
  EXPECT_FALSE(std::signbit(std::get<double>(*got)));
}

TEST(Coerce, DateOfAnInstantWestOfUTCIsTheUTCDay) {
  // 2026-03-05T21:30:00-05:00 is already 2026-03-06 in UTC.
  catalog::Instant late{1772764200, 0, -5 * 3600};
  // The instant is 02:30 UTC, 9000 seconds into its day, and 1772764200 - 9000 = 1772755200. Using
  // the local day would give 1772668800 instead.
  auto got = Coerce(F("date"), late);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<int64_t>(*got), 1772755200);  // 2026-03-06T00:00:00Z
}

// `want` holds the canonical text or the full error message, whichever the input should produce.
// The rows cover trimming, zero stripping, padding to the scale, the sign of zero and both ways of
// exceeding the precision.
TEST(DecimalCanon, Examples) {
  const struct {
    int64_t p, s;
    const char* in;
    const char* want;
  } cases[] = {
      {5, 2, " 12.5 ", "12.50"},
      {5, 2, "-0.00", "0.00"},
      {5, 2, "007", "7.00"},
      {5, 2, ".5", "0.50"},
      {5, 2, "-1.5", "-1.50"},
      {5, 2, "1234", "price: 1234 does not fit decimal(5, 2)"},
      {5, 2, "1.005", "price: 1.005 does not fit decimal(5, 2)"},
      {5, 2, "+1", "price: '+1' is not a decimal number"},
      {5, 2, "1e2", "price: '1e2' is not a decimal number"},
      {5, 2, "1.2.3", "price: '1.2.3' is not a decimal number"},
      {5, 2, ".", "price: '.' is not a decimal number"},
      {5, 2, "-", "price: '-' is not a decimal number"},
      {4, 0, "12.000", "12"},
  };
  for (const auto& c : cases) {
    auto got = DecimalCanon(Dec(c.p, c.s), c.in);
    // One comparison serves both outcomes, so a row expecting an error also fails if the input is
    // accepted.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.in;
  }
}

TEST(Validate, NullsStringsAndChecks) {
  Field nullable = F("int32", "n");
  nullable.nullable = true;
  Field range = F("int32", "n");
  // Only `min` is set, leaving `max` absent, so this field has no upper limit; the next one is the
  // mirror image.
  range.checks.push_back(Check{.kind = "range", .min = "0"});
  Field maxed = F("float64", "n");
  maxed.checks.push_back(Check{.kind = "range", .max = "2.5"});
  Field dated = F("date", "d");
  // The bound is a date text while values are seconds: 1767225600 is exactly 2026-01-01 and
  // passes, and one day less, 1767139200, is refused.
  dated.checks.push_back(Check{.kind = "range", .min = "2026-01-01"});
  Field status = F("string", "status");
  status.checks.push_back(
      Check{.kind = "enum", .enum_items = {{"a", "Active"}, {"p", "Passive"}}});
  Field code = F("string", "code");
  code.checks.push_back(Check{.kind = "regex", .pattern = "^[A-Z]+$"});
  Field short_text = F("string", "s");
  short_text.max_length = 3;
  Field pw = F("string", "pw");
  // Validate has no rule for this kind, so the row with "short" must pass.
  pw.checks.push_back(Check{.kind = "password_hash"});

  // Rows point at the fields above, so those locals have to stay alive for the whole loop.
  const struct {
    const Field* f;
    Value v;
    const char* err;
  } cases[] = {
      {&nullable, Value(), ""},
      {&range, Value(), "n is required (not nullable)"},
      {&range, int64_t(0), ""},
      {&range, int64_t(-1), "n: -1 is below min 0"},
      {&maxed, 2.5, ""},
      {&maxed, 2.75, "n: 2.75 is above max 2.5"},
      {&dated, int64_t(1767225600), ""},
      {&dated, int64_t(1767139200), "d: 2025-12-31 is below min 2026-01-01"},
      {&status, std::string("p"), ""},
      {&status, std::string("x"), "status: x is not one of a (Active), p (Passive)"},
      {&code, std::string("ABC"), ""},
      {&code, std::string("abc"), "code: 'abc' does not match ^[A-Z]+$"},
      {&short_text, std::string("abcd"), "*"},
      {&pw, std::string("short"), ""},
  };
  for (const auto& c : cases) {
    const auto err = Validate(*c.f, c.v);
    const std::string what = c.f->name + " " + Show(c.v);
    // "*" asks for some error without fixing its wording; it is used for the length limit, whose
    // message comes from the catalog.
    if (std::string(c.err) == "*") {
      EXPECT_TRUE(err.IsError()) << what;
    } else {
      EXPECT_EQ(err ? err.Message() : "", c.err) << what;
    }
  }
}

TEST(Display, Forms) {
  Field d = F("date");
  // This format reaches the output through the field's layout, turning 1772668800 into 05.03.2026;
  // the datetime and time rows set none and show the default forms.
  d.format = "dd.mm.yyyy";
  const struct {
    Field f;
    Value v;
    const char* want;
  } cases[] = {
      {F("int32"), Value(), "null"},
      {F("int32"), int64_t(-7), "-7"},
      {F("uint64"), uint64_t(9223372036854775807ull), "9223372036854775807"},
      {F("bool"), true, "true"},
      {F("float64"), 1e6, "1e+06"},
      {F("float64"), 0.00001, "1e-05"},
      {F("float64"), 0.0001, "0.0001"},
      {F("float64"), 123456.0, "123456"},
      {F("float64"), 1234567.0, "1.234567e+06"},
      {F("float64"), -2.5, "-2.5"},
      {F("float64"), 1e300, "1e+300"},
      {F("float64"), std::numeric_limits<double>::infinity(), "+Inf"},
      {F("float64"), -std::numeric_limits<double>::infinity(), "-Inf"},
      {F("float64"), std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {F("blob"), Binary{{0xff, 0xfe, 0x00}}, "<3 bytes>"},
      {F("blob"), Binary{{'o', 'k'}}, "ok"},
      {d, int64_t(1772668800), "05.03.2026"},
      {F("datetime"), int64_t(1772697600), "2026-03-05T08:00:00Z"},
      {F("time"), int64_t(52200), "14:30:00"},
  };
  // The float rows sit on both sides of the switch in notation: 0.0001 and 123456 stay plain,
  // while 0.00001 and 1234567 go scientific. The blob rows contrast invalid UTF-8, shown as a
  // count, with readable text.
  for (const auto& c : cases) EXPECT_EQ(Display(c.f, c.v), c.want) << Show(c.v);
}

}  // namespace
}  // namespace kovra::table
