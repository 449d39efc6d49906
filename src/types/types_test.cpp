/*
 * Checks kind names, name lookup, the choice of the smallest integer kind, integer ranges and the
 * null rules.
 */
#include "types/types.h"

#include <gtest/gtest.h>

namespace tavik::types {
namespace {

TEST(Types, Names) {
  EXPECT_EQ(KindString(Kind::Text), "text");
  EXPECT_EQ(KindString(Kind::Instance), "instance");
  EXPECT_EQ(KindString(static_cast<Kind>(25)), "Kind(25)");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Type{static_cast<Kind>(25), true}).String(), "Kind(25)?");
  EXPECT_EQ((Type{Kind::Int8, true}).String(), "int8?");
}

TEST(Types, Lookup) {
  EXPECT_EQ(Lookup("text"), Kind::Text);
  EXPECT_EQ(Lookup("event"), Kind::Event);
  // "String" and "Int8" fail on case alone; the other five are in the name table but outside the
  // range that lookup searches.
  for (const char* n : {"any", "func", "String", "Int8", "invalid", "module", "instance"}) {
    EXPECT_FALSE(Lookup(n).has_value()) << n;
  }
}

TEST(Types, SmallestIntKind) {
  // Values sit on both sides of each limit: 127 still fits Int8 while 128 needs Int16, and -128
  // fits while -129 does not.
  const std::pair<int64_t, Kind> cases[] = {
      {127, Kind::Int8},           {128, Kind::Int16},           {-128, Kind::Int8},
      {-129, Kind::Int16},         {32768, Kind::Int32},         {2147483647, Kind::Int32},
      {2147483648LL, Kind::Int64}, {-2147483648LL, Kind::Int32}, {-2147483649LL, Kind::Int64},
  };
  for (auto [v, k] : cases) EXPECT_EQ(SmallestIntKind(v), k) << v;
}

TEST(Types, RangesAndPredicates) {
  auto r = IntRangeOf(Kind::Uint64);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->min, 0);
  EXPECT_EQ(r->max, 18446744073709551615ULL);
  EXPECT_FALSE(IntRangeOf(Kind::Float64));
  // These four kinds accept null with the nullable flag off; String, checked after them, needs the
  // flag.
  EXPECT_TRUE((Type{Kind::Check, false}).AcceptsNull());
  EXPECT_TRUE((Type{Kind::Null, false}).AcceptsNull());
  EXPECT_TRUE((Type{Kind::Void, false}).AcceptsNull());
  EXPECT_TRUE((Type{Kind::Any, false}).AcceptsNull());
  EXPECT_FALSE((Type{Kind::String, false}).AcceptsNull());
  EXPECT_TRUE((Type{Kind::Any, true}).IsAny());
  EXPECT_FALSE(IsNumeric(Kind::Invalid));
  EXPECT_TRUE(IsFloat(Kind::Float32));
  EXPECT_TRUE(IsString(Kind::Text));
}

}  // namespace
}  // namespace tavik::types
