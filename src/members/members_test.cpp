/*
 * Checks what the built-in members of arrays, objects and texts give, down to the exact text of
 * their errors. Many tests are tables of receiver, member, arguments and expected outcome: the
 * fixture looks the member up by the receiver's kind, calls it through an interpreter and turns
 * value or error into one string to compare. Callbacks that count their calls show when and how
 * often map, filter and sort call back. The key sort and the one-pass replacer are held against
 * the slower way of doing the same work, on random input from fixed seeds.
 */
#include "members/members.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "interp/interp.h"
#include "members/natural.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/fast_paths.h"
#include "runtime/instance.h"
#include "runtime/object.h"

namespace tavik::members {

using interp::Interp;
using interp::New;
using interp::Options;
using runtime::Args;
using runtime::Array;
using runtime::Context;
using runtime::IsNull;
using runtime::NewArray;
using runtime::NewInstance;
using runtime::NewInt;
using runtime::NewNative;
using runtime::NewObject;
using runtime::NewStr;
using runtime::Object;
using runtime::Ref;
using runtime::SetFastPathsForTesting;
using runtime::Value;
using runtime::ValueKind;
using runtime::kFrozenMessage;

namespace {

using types::Kind;

// A std::string, so that the tables can write "error: " + kFrozen.
const std::string kFrozen(kFrozenMessage);

Value Arr(std::vector<Value> items) { return NewArray(std::move(items)); }

Value Ints(std::initializer_list<int64_t> ns) {
  std::vector<Value> items;
  for (int64_t n : ns) items.push_back(NewInt(n));
  return Arr(std::move(items));
}

// Keys are set in the order given, which matters because the tests expect that order in displays
// and in `keys`. The pairs are taken by value so their values can be moved out.
Value Obj(std::vector<std::pair<std::string, Value>> pairs) {
  Ref<Object> o = NewObject();
  for (auto& [k, v] : pairs) o->Set(k, std::move(v));
  return o;
}

// Freezes the array or object itself and hands the same one back, so every other holder sees it
// frozen too. Other kinds pass through unchanged.
Value Frozen(Value v) {
  if (Array* a = v.AsArray()) a->Freeze();
  if (Object* o = v.AsObject()) o->Freeze();
  return v;
}

// A built-in callback that counts its calls and answers with `fn`.
Value Callback(int* calls, std::function<base::Result<Value>(Args)> fn) {
  return NewNative("test.callback", [calls, fn](const Context&, Args args) {
    // Counted before `fn` runs, so an `fn` that reads the counter sees its own call included. The
    // counter is borrowed and must outlive the callback.
    ++*calls;
    return fn(args);
  });
}

// Whatever is neither array nor object goes to StringMember, so any other receiver in a test must
// be a Str or a Raw.
std::optional<Value> Lookup(const Value& receiver, std::string_view name) {
  switch (receiver.kind()) {
    case ValueKind::Array:
      return ArrayMember(receiver, name);
    case ValueKind::Object:
      return ObjectMember(receiver, name);
    default:
      return StringMember(receiver, name);
  }
}

struct Case {
  Value receiver;
  std::string member;
  std::vector<Value> args;
  // What Outcome gives: a text stands in quotes here, and a failure starts with "error: ".
  std::string want;
};

// Calls through an interpreter's root context, so callbacks run as they do in scripts.
class MembersTest : public ::testing::Test {
 protected:
  base::Result<Value> Call(const Value& receiver, std::string_view name, std::vector<Value> args) {
    std::optional<Value> member = Lookup(receiver, name);
    // A misspelt member in a table turns into an ordinary error text, so the row fails with its
    // name instead of dereferencing an empty optional.
    if (!member) return base::Error("no member " + std::string(name));
    return interp_->Root().Call(*member, args);
  }

  // The result's quoted display, or "error: " and the message.
  std::string Outcome(const Value& receiver, std::string_view name, std::vector<Value> args) {
    // Value and error end up in one string, so a single comparison covers both. They cannot be
    // mixed up: a text that itself reads "error: " would begin with a quote.
    base::Result<Value> r = Call(receiver, name, std::move(args));
    if (!r.ok()) return "error: " + r.error().Message();
    return r->Quoted();
  }

  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The trace is built before the call, so it shows the receiver as it was even when the
      // member then changes it. EXPECT lets the later rows run after a failure.
      SCOPED_TRACE(c.receiver.Quoted() + "." + c.member);
      EXPECT_EQ(Outcome(c.receiver, c.member, c.args), c.want);
    }
  }

  // GoogleTest makes a new fixture for each test, so no interpreter is shared between tests.
  std::shared_ptr<Interp> interp_ = New(Options{});
};

TEST_F(MembersTest, ArrayProperties) {
  std::vector<Value> many(200, NewInt(0));
  const Value length = *ArrayMember(Arr(many), "length");
  EXPECT_EQ(length.Display(), "200");
  // 200 is over 127, the most an int8 holds, so the length must come in the next wider kind.
  EXPECT_EQ(length.sub_kind(), Kind::Int16);
  // The dereference needs the member to be found: an empty array has a `first`, and its value is
  // null.
  EXPECT_TRUE(IsNull(*ArrayMember(Arr({}), "first")));
  EXPECT_TRUE(IsNull(*ArrayMember(Arr({}), "last")));
  const Value inner = Ints({1});
  // SameAs asks for the very same inner array, where an equal copy would not do.
  EXPECT_TRUE(ArrayMember(Arr({inner, NewStr("z")}), "first")->SameAs(inner));
  EXPECT_EQ(ArrayMember(Arr({inner, NewStr("z")}), "last")->Display(), "z");
  // Names that arrays lack give an empty optional, not a null value.
  EXPECT_FALSE(ArrayMember(Arr({}), "size"));
  EXPECT_FALSE(ArrayMember(Arr({}), "to_string"));
}

// Looks members up without calling them. A display shows the name the Native was made with, and a
// Raw receiver gets the names of strings.
TEST_F(MembersTest, MethodsAreNativesNamedAfterTheReceiver) {
  EXPECT_EQ(ArrayMember(Arr({}), "sort")->Display(), "func array.sort");
  EXPECT_EQ(ObjectMember(Obj({}), "set")->Display(), "func object.set");
  EXPECT_EQ(StringMember(NewStr("x"), "pad_start")->Display(), "func string.pad_start");
  EXPECT_EQ(StringMember(Value::Raw("x"), "upper")->Display(), "func string.upper");
}

TEST_F(MembersTest, ArrayMethods) {
  // `raw` turns a join into HTML, where "a<b" must come out escaped but the separator "<br>" must
  // not. `inst` cannot be put into HTML, so its join fails.
  const Value raw = Value::Raw("<i>x</i>");
  const Value inst = NewInstance("Widget");
  // Rows worth a second look: an index may be of any integer kind, yet 1.0 is refused, while
  // contains finds 1 when asked for 1.0. Removing index 1 from a frozen array of one item gives
  // null, because nothing would change; index 0 gives the frozen error. Mapping with 5 fails when
  // the first item is passed to it, so an empty array maps to [] without complaint. slice(-10,
  // 100) on five items is clamped to 0 and 5 and gives them all. join and reverse ignore surplus
  // arguments.
  const std::vector<Case> cases = {
      {Ints({3, 1}), "add", {}, "[3, 1]"},
      {Ints({3}), "add", {NewInt(1), NewStr("a")}, "[3, 1, \"a\"]"},
      {Frozen(Ints({3})), "add", {}, "error: " + kFrozen},
      {Ints({3, 1, 2}), "get", {NewInt(1)}, "1"},
      {Ints({3, 1, 2}), "get", {NewInt(-1)}, "null"},
      {Ints({3, 1, 2}), "get", {NewInt(3)}, "null"},
      {Ints({3, 1, 2}), "get", {Value::Int(2, Kind::Uint64)}, "2"},
      {Ints({3, 1, 2}), "get", {Value::Float(1.0)}, "error: dizi indeksi tamsayi olmalidir"},
      {Ints({3, 1, 2}), "get", {NewStr("1")}, "error: dizi indeksi tamsayi olmalidir"},
      {Ints({3, 1, 2}), "get", {}, "error: array.get bir indeks bekler"},
      {Ints({3, 1, 2}), "get", {NewInt(1), NewInt(2)}, "error: array.get bir indeks bekler"},
      {Arr({Ints({2})}), "contains", {Ints({2})}, "true"},
      {Ints({1}), "contains", {Value::Float(1.0)}, "true"},
      {Ints({1}), "contains", {NewStr("1")}, "false"},
      {Ints({1}), "contains", {}, "error: array.contains bir deger bekler"},
      {Ints({5, 6, 6}), "index_of", {NewInt(6)}, "1"},
      {Ints({5}), "index_of", {NewInt(9)}, "-1"},
      {Ints({5}), "index_of", {NewInt(5), NewInt(5)}, "error: array.index_of bir deger bekler"},
      {Ints({3, 1, 2}), "join", {}, "\"312\""},
      {Ints({3, 1, 2}), "join", {NewStr(", "), NewInt(9)}, "\"3, 1, 2\""},
      {Arr({NewStr("a"), Ints({1})}), "join", {Value::Raw("-")}, "\"a-[1]\""},
      {Ints({3}), "join", {NewInt(1)}, "error: array.join ayraci metin olmalidir"},
      {Arr({NewStr("a<b"), raw}), "join", {NewStr("<br>")}, "\"a&lt;b<br><i>x</i>\""},
      {Arr({raw, inst}),
       "join",
       {},
       "error: Widget nesnesi dogrudan HTML'e eklenemez; .to_string() ile metne cevirin ya da "
       "$doc.body.add(...) ile dogrudan verin"},
      {Ints({3, 1, 2}), "remove", {NewInt(9)}, "null"},
      {Ints({3, 1, 2}), "remove", {NewInt(-1)}, "null"},
      {Ints({3, 1, 2}), "remove", {NewStr("0")}, "error: dizi indeksi tamsayi olmalidir"},
      {Ints({3, 1, 2}), "remove", {}, "error: array.remove bir indeks bekler"},
      {Frozen(Ints({3})), "remove", {NewInt(1)}, "null"},
      {Frozen(Ints({3})), "remove", {NewInt(0)}, "error: " + kFrozen},
      {Ints({1, 2, 3, 4, 5}), "slice", {NewInt(-2)}, "[4, 5]"},
      {Ints({1, 2, 3, 4, 5}), "slice", {NewInt(1), NewInt(3)}, "[2, 3]"},
      {Ints({1, 2, 3, 4, 5}), "slice", {NewInt(3), NewInt(1)}, "[]"},
      {Ints({1, 2, 3, 4, 5}), "slice", {NewInt(-10), NewInt(100)}, "[1, 2, 3, 4, 5]"},
      {Ints({1, 2}), "slice", {NewInt(0), NewInt(-1)}, "[1]"},
      {Ints({1, 2}), "slice", {}, "error: array.slice baslangic ve istege bagli bitis bekler"},
      {Ints({1, 2}),
       "slice",
       {NewInt(0), NewInt(1), NewInt(2)},
       "error: array.slice baslangic ve istege bagli bitis bekler"},
      {Ints({1, 2}),
       "slice",
       {NewInt(0), Value::Float(1)},
       "error: dizi indeksi tamsayi olmalidir"},
      {Ints({1, 2, 3}), "reverse", {NewInt(7)}, "[3, 2, 1]"},
      {Ints({}), "reverse", {}, "[]"},
      {Ints({1}), "map", {}, "error: array.map bir fonksiyon bekler"},
      {Ints({1}), "map", {NewInt(5)}, "error: int8 tipi cagrilamaz"},
      {Ints({}), "map", {NewInt(5)}, "[]"},
      {Ints({1}), "filter", {NewInt(1), NewInt(2)}, "error: array.filter bir fonksiyon bekler"},
      {Ints({1}), "sort", {NewInt(1), NewInt(2)}, "error: array.sort en fazla bir fonksiyon alir"},
  };
  Expect(cases);
}

TEST_F(MembersTest, ArrayChangesAreSeenByEveryHolder) {
  const Value a = Ints({3, 1, 2});
  // add must return the receiver itself, not a copy with the new item.
  EXPECT_TRUE(Call(a, "add", {NewInt(4)})->SameAs(a));
  EXPECT_EQ(Call(a, "remove", {NewInt(0)})->Display(), "3");
  // [3, 1, 2] became [3, 1, 2, 4] with add, and removing position 0 took the 3 out, all seen
  // through `a`.
  EXPECT_EQ(a.Display(), "[1, 2, 4]");
  // Members that make arrays make new ones, never frozen, and leave the receiver alone.
  const Value frozen = Frozen(Ints({2, 1}));
  // These three need no callback, so they can run in one loop; slice alone has a required
  // argument, and starting at 0 it copies everything.
  for (const char* name : {"slice", "sort", "reverse"}) {
    base::Result<Value> r = Call(
        frozen, name, name == std::string("slice") ? std::vector{NewInt(0)} : std::vector<Value>{});
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_FALSE(r->SameAs(frozen)) << name;
    // The copy of a frozen array must be open to change, or a script could not go on working with
    // the result.
    EXPECT_FALSE(r->AsArray()->Frozen()) << name;
  }
  EXPECT_EQ(frozen.Display(), "[2, 1]");
}

TEST_F(MembersTest, MapAndFilterPassItemAndPosition) {
  int calls = 0;
  // Returns both of its arguments as a pair, so the mapped result shows what was passed: the item
  // first, then its position counted from 0.
  const Value pair = Callback(&calls, [](Args args) {
    return base::Result<Value>(Arr({args[0], args[1]}));
  });
  const Value a = Arr({NewStr("x"), NewStr("y")});
  EXPECT_EQ(Outcome(a, "map", {pair}), "[[\"x\", 0], [\"y\", 1]]");
  EXPECT_EQ(calls, 2);
  // Answers 1 or 0 instead of a bool, so this also checks that filter goes by truthiness. The
  // counter runs on from the map above and is not read again.
  const Value odd = Callback(
      &calls, [](Args args) { return base::Result<Value>(NewInt(args[0].int_value() % 2)); });
  EXPECT_EQ(Outcome(Ints({1, 2, 3, 4, 5}), "filter", {odd}), "[1, 3, 5]");
}

TEST_F(MembersTest, MapCallsOncePerItemPresentAtTheStart) {
  const Value a = Ints({1, 2});
  int calls = 0;
  const Value grow = Callback(&calls, [&](Args args) {
    // Writes to the items directly, without add and its checks, in the middle of the loop that map
    // is running over the same array.
    a.AsArray()->Items.push_back(NewInt(9));
    return base::Result<Value>(args[0]);
  });
  // Two results for the two items present at the start; the pushed nines are not visited, or the
  // loop would not end.
  EXPECT_EQ(Outcome(a, "map", {grow}), "[1, 2]");
  EXPECT_EQ(calls, 2);
  // The two nines show that the callback's changes did reach the array itself.
  EXPECT_EQ(a.Display(), "[1, 2, 9, 9]");
}

TEST_F(MembersTest, CallbackErrorStopsMapAndGivesNoArray) {
  int calls = 0;
  const Value fail = Callback(&calls, [](Args args) -> base::Result<Value> {
    // Fails on the second of three items, so a count of 2 below proves that the third was not
    // tried.
    if (args[0].int_value() == 2) return base::Error("boom");
    return args[0];
  });
  EXPECT_EQ(Outcome(Ints({1, 2, 3}), "map", {fail}), "error: boom");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Outcome(Ints({1, 2, 3}), "filter", {fail}), "error: boom");
}

TEST_F(MembersTest, SortInNaturalOrder) {
  // Integers and floats sort together as numbers, a Str and a Raw together as texts. "B" comes
  // before "a" because its byte is smaller. One bool alone sorts, since nothing is compared, but
  // two fail. For [1, "a"] the message names string before int8, because the sort asks whether the
  // later item is less than the earlier one.
  const std::vector<Case> cases = {
      {Arr({NewInt(3), Value::Float(1.5), NewInt(2)}), "sort", {}, "[1.5, 2, 3]"},
      {Arr({NewStr("b"), NewStr("a"), NewStr("B")}), "sort", {}, "[\"B\", \"a\", \"b\"]"},
      {Arr({Value::Raw("b"), NewStr("a")}), "sort", {}, "[\"a\", \"b\"]"},
      {Arr({Value::Bool(true)}), "sort", {}, "[true]"},
      {Arr({}), "sort", {}, "[]"},
      {Arr({NewInt(1), NewStr("a")}),
       "sort",
       {},
       "error: array.sort string ile int8 degerlerini karsilastiramaz; bir karsilastirma "
       "fonksiyonu verin: $liste.sort(func($a, $b): return $a.fiyat < $b.fiyat: end func)"},
      {Arr({Value::Bool(true), Value::Bool(false)}),
       "sort",
       {},
       "error: array.sort bool ile bool degerlerini karsilastiramaz; bir karsilastirma "
       "fonksiyonu verin: $liste.sort(func($a, $b): return $a.fiyat < $b.fiyat: end func)"},
  };
  Expect(cases);
}

TEST_F(MembersTest, SortWithComparatorIsStable) {
  // Enough items for the merge path; the comparator orders by key only.
  std::vector<Value> items;
  // The key k runs 0, 1, 2, 0, 1, 2 and so on, so each key has 13 or 14 items, and i records where
  // each one started.
  for (int i = 0; i < 40; ++i) items.push_back(Obj({{"k", NewInt(i % 3)}, {"i", NewInt(i)}}));
  int calls = 0;
  const Value by_key = Callback(&calls, [](Args args) {
    return base::Result<Value>(Value::Bool(args[0].AsObject()->Get("k")->int_value() <
                                           args[1].AsObject()->Get("k")->int_value()));
  });
  base::Result<Value> sorted = Call(Arr(items), "sort", {by_key});
  ASSERT_TRUE(sorted.ok());
  // Below every k and i in the list, so the first item passes without a special case.
  int64_t last_k = -1, last_i = -1;
  for (const Value& v : sorted->AsArray()->Items) {
    const int64_t k = v.AsObject()->Get("k")->int_value();
    const int64_t i = v.AsObject()->Get("i")->int_value();
    // Within one key the starting positions must still rise; a sort that swapped equal items would
    // fail here.
    if (k == last_k) {
      EXPECT_GT(i, last_i);
    }
    EXPECT_GE(k, last_k);
    last_k = k;
    last_i = i;
  }
}

TEST_F(MembersTest, SortWithDescendingComparator) {
  int calls = 0;
  const Value greater = Callback(&calls, [](Args args) {
    return base::Result<Value>(Value::Bool(args[0].int_value() > args[1].int_value()));
  });
  // Twelve items are more than one insertion run of 8, so they are split into two halves of six
  // and merged in descending order.
  EXPECT_EQ(Outcome(Ints({2, 9, 4, 1, 7, 3, 8, 5, 6, 0, 11, 10}), "sort", {greater}),
            "[11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]");
}

TEST_F(MembersTest, SortSurvivesAnInconsistentComparator) {
  std::vector<Value> items;
  // 7919 shares no factor with 300, so this gives each number from 0 to 299 exactly once, in mixed
  // order.
  for (int i = 0; i < 300; ++i) items.push_back(NewInt(i * 7919 % 300));
  int calls = 0;
  // Says that a is less than b and b less than a for every pair, an order that std::sort does not
  // allow.
  const Value always =
      Callback(&calls, [](Args) { return base::Result<Value>(Value::Bool(true)); });
  base::Result<Value> sorted = Call(Arr(items), "sort", {always});
  ASSERT_TRUE(sorted.ok());
  std::vector<int64_t> seen;
  for (const Value& v : sorted->AsArray()->Items) seen.push_back(v.int_value());
  // The order that comes out is not laid down. Sorting what was seen checks the part that is: no
  // item lost and none doubled.
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(MembersTest, SortStopsCallingAfterTheFirstFailure) {
  int calls = 0;
  const Value third_fails = Callback(&calls, [&](Args args) -> base::Result<Value> {
    // The counter already includes the current call, so this fails on the third one. With 5, 4, 3
    // in front, that is the comparison of 3 with 4, after 4 with 5 and 3 with 5.
    if (calls == 3) return base::Error("ucuncu cagri");
    return Value::Bool(args[0].int_value() < args[1].int_value());
  });
  const Value a = Ints({5, 4, 3, 2, 1, 9, 8, 7, 6, 0, 12, 11});
  EXPECT_EQ(Outcome(a, "sort", {third_fails}), "error: ucuncu cagri");
  // Nine items were still to be placed, yet the comparator was not called again after its failure.
  EXPECT_EQ(calls, 3);
  // The sort worked on a copy, so a failure halfway leaves the receiver in its old order.
  EXPECT_EQ(a.Display(), "[5, 4, 3, 2, 1, 9, 8, 7, 6, 0, 12, 11]");
}

TEST_F(MembersTest, NaturalLess) {
  const double nan = std::nan("");
  struct Order {
    Value a, b;
    bool less;
  };
  // NaN is less than nothing and nothing is less than NaN, so both directions are false. "ab"
  // comes before "abc" as its prefix, across Str and Raw. The letter in the last row starts with
  // byte 0xC3, which is above 'z' at 0x7A.
  const Order orders[] = {
      {NewInt(1), Value::Float(1.5), true},
      {Value::Float(2), Value::Int(1, Kind::Uint64), false},
      {Value::Float(nan), NewInt(1), false},
      {NewInt(1), Value::Float(nan), false},
      {NewStr("ab"), Value::Raw("abc"), true},
      {NewStr("\xc3\xa7"), NewStr("z"), false},  // bytes, not letters
  };
  for (const Order& o : orders) {
    // Called directly with an empty position, since this looks at the answer and the message, not
    // at where an error is placed.
    base::Result<bool> r = NaturalLess({}, o.a, o.b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, o.less) << o.a.Display() << " < " << o.b.Display();
  }
  // Values that are neither both numbers nor both texts have no natural order, so the answer is an
  // error and not false.
  base::Result<bool> mixed = NaturalLess({}, Value::Null(), Ints({}));
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Message(),
            "array.sort null? ile array degerlerini karsilastiramaz; bir karsilastirma fonksiyonu "
            "verin: $liste.sort(func($a, $b): return $a.fiyat < $b.fiyat: end func)");
}

TEST_F(MembersTest, ObjectProperties) {
  // "b" is set before "a", so the keys below show insertion order and not alphabetical order.
  const Value o = Obj({{"b", NewInt(1)}, {"a", Ints({2})}});
  EXPECT_EQ(ObjectMember(o, "length")->Display(), "2");
  const Value keys = *ObjectMember(o, "keys");
  EXPECT_EQ(keys.Display(), "[\"b\", \"a\"]");
  EXPECT_EQ(keys.AsArray()->Items[0].sub_kind(), Kind::String);
  const Value values = *ObjectMember(o, "values");
  // `values` is a new array, but the items in it are the object's own: the inner array is the same
  // one, not a copy.
  EXPECT_TRUE(values.AsArray()->Items[1].SameAs(*o.AsObject()->Get("a")));
  // `first` belongs to arrays; an object does not borrow it.
  EXPECT_FALSE(ObjectMember(o, "first"));
}

TEST_F(MembersTest, ObjectMethods) {
  // Setting a key that exists keeps its place, so {a: 1, b: 2} becomes {a: 5, b: 2}, while a new
  // key goes to the end. A Raw serves as a key like any text. A missing key is no error for get,
  // has or remove. A frozen object refuses remove even for a key it lacks, where a frozen array
  // gives null for an index out of range.
  const std::vector<Case> cases = {
      {Obj({{"a", NewInt(1)}}), "get", {NewStr("a")}, "1"},
      {Obj({{"a", NewInt(1)}}), "get", {Value::Raw("a")}, "1"},
      {Obj({{"a", NewInt(1)}}), "get", {NewStr("z")}, "null"},
      {Obj({}), "get", {NewInt(1)}, "error: nesne anahtari metin olmalidir"},
      {Obj({}), "get", {}, "error: object.get bir anahtar bekler"},
      {Obj({{"a", NewInt(1)}}), "has", {NewStr("a")}, "true"},
      {Obj({{"a", NewInt(1)}}), "has", {NewStr("z")}, "false"},
      {Obj({}), "has", {Value::Null()}, "error: nesne anahtari metin olmalidir"},
      {Obj({}), "has", {NewStr("a"), NewStr("b")}, "error: object.has bir anahtar bekler"},
      {Obj({{"a", NewInt(1)}, {"b", NewInt(2)}}), "set", {NewStr("a"), NewInt(5)}, "{a: 5, b: 2}"},
      {Obj({{"a", NewInt(1)}}), "set", {Value::Raw("c"), NewInt(3)}, "{a: 1, c: 3}"},
      {Obj({}), "set", {NewInt(1), NewInt(2)}, "error: nesne anahtari metin olmalidir"},
      {Obj({}), "set", {NewStr("a")}, "error: object.set bir anahtar ve bir deger bekler"},
      {Frozen(Obj({})), "set", {NewStr("a"), NewInt(1)}, "error: " + kFrozen},
      {Obj({{"a", NewInt(1)}, {"b", NewInt(2)}}), "remove", {NewStr("a")}, "{b: 2}"},
      {Obj({{"a", NewInt(1)}}), "remove", {NewStr("z")}, "{a: 1}"},
      {Obj({}), "remove", {}, "error: object.remove bir anahtar bekler"},
      {Obj({}), "remove", {Value::Bool(true)}, "error: nesne anahtari metin olmalidir"},
      {Frozen(Obj({})), "remove", {NewStr("z")}, "error: " + kFrozen},
  };
  Expect(cases);
}

TEST_F(MembersTest, ObjectSetAndRemoveChangeTheReceiver) {
  const Value o = Obj({{"a", NewInt(1)}});
  EXPECT_TRUE(Call(o, "set", {NewStr("b"), NewInt(2)})->SameAs(o));
  EXPECT_TRUE(Call(o, "remove", {NewStr("a")})->SameAs(o));
  EXPECT_TRUE(Call(o, "set", {NewStr("a"), NewInt(3)})->SameAs(o));
  // "a" was removed and then set again, so it lost its first place and now follows "b".
  EXPECT_EQ(o.Display(), "{b: 2, a: 3}");
}

TEST_F(MembersTest, StringProperties) {
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the letter a would be read as part of \x9f.
  const Value word = NewStr(
      "a\xc4\x9f"
      "a\xc3\xa7");  // four letters, six bytes
  EXPECT_EQ(StringMember(word, "length")->Display(), "4");
  // A byte that is not valid UTF-8 counts as one character.
  EXPECT_EQ(StringMember(NewStr("a\xff"), "length")->Display(), "2");
  // The length of a Raw counts its markup as well: three characters for <b>, one for x and four
  // for </b>.
  EXPECT_EQ(StringMember(Value::Raw("<b>x</b>"), "length")->Display(), "8");
  const Value text = *StringMember(Value::Raw("<b>"), "text");
  // The `text` member turns a Raw into a Str with the same characters, so from here on it is plain
  // text, not markup.
  EXPECT_TRUE(text.is(ValueKind::Str));
  EXPECT_EQ(text.sub_kind(), Kind::Text);
  EXPECT_EQ(text.Display(), "<b>");
  EXPECT_FALSE(StringMember(word, "size"));
}

TEST_F(MembersTest, StringMethods) {
  const Value word = NewStr(
      "a\xc4\x9f"
      "a\xc3\xa7");
  const Value abc = NewStr("abc");
  // Positions and lengths count characters: padding "a" to four with a fill of two letters gives
  // three fill letters and the a. An invalid byte comes out of lower and slice as the replacement
  // character, but split keeps it. replace works from the left without overlap, so "aaa" with "aa"
  // to "b" gives "ba". trim also removes a no-break space. Repeating an empty text INT64_MAX times
  // is allowed, since the result is empty, while "abc" that often is over the limit. A pad length
  // below the text's own leaves the text as it is.
  const std::vector<Case> cases = {
      {word,
       "upper",
       {NewInt(1)},
       "\"A\xc4\x9e"
       "A\xc3\x87\""},
      {NewStr("\xc4\xb0Z"), "lower", {}, "\"iz\""},
      {NewStr("A\xffz"), "lower", {}, "\"a\xef\xbf\xbdz\""},
      {NewStr(" \t x y\n\xc2\xa0"), "trim", {}, "\"x y\""},
      {word,
       "slice",
       {NewInt(1), NewInt(3)},
       "\"\xc4\x9f"
       "a\""},
      {abc, "slice", {NewInt(-1)}, "\"c\""},
      {abc, "slice", {NewInt(2), NewInt(1)}, "\"\""},
      {NewStr("a\xff"
              "b"),
       "slice",
       {NewInt(1)},
       "\"\xef\xbf\xbd"
       "b\""},
      {abc, "slice", {}, "error: string.slice baslangic ve istege bagli bitis bekler"},
      {abc, "slice", {NewStr("1")}, "error: metin indeksi tamsayi olmalidir"},
      {NewStr("a,b,,c"), "split", {NewStr(",")}, "[\"a\", \"b\", \"\", \"c\"]"},
      {NewStr(""), "split", {NewStr(",")}, "[\"\"]"},
      {NewStr(",a,"), "split", {NewStr(",")}, "[\"\", \"a\", \"\"]"},
      {NewStr("ab"), "split", {NewStr("")}, "[\"a\", \"b\"]"},
      {NewStr("\xc4\x9f\xff"), "split", {NewStr("")}, "[\"\xc4\x9f\", \"\\xff\"]"},
      {NewStr("a b  c"), "split", {}, "[\"a\", \"b\", \"\", \"c\"]"},
      {NewStr("a--b"), "split", {NewStr("--"), NewInt(0)}, "[\"a\", \"b\"]"},
      {abc, "split", {NewInt(1)}, "error: string.split ayraci metin olmalidir"},
      {NewStr("aaa"), "replace", {NewStr("aa"), NewStr("b")}, "\"ba\""},
      {NewStr("ab"), "replace", {NewStr(""), NewStr("-")}, "\"-a-b-\""},
      {abc, "replace", {NewStr("a")}, "error: string.replace iki metin bekler"},
      {abc,
       "replace",
       {NewStr("a"), NewInt(1)},
       "error: string.replace parametreleri metin olmalidir"},
      {abc, "contains", {NewStr("")}, "true"},
      {abc, "contains", {Value::Raw("bc")}, "true"},
      {abc, "contains", {NewStr("d")}, "false"},
      {abc, "contains", {}, "error: string.contains bir metin bekler"},
      {abc, "contains", {NewInt(1)}, "error: string.contains parametresi metin olmalidir"},
      {abc, "starts_with", {NewStr("ab")}, "true"},
      {abc, "starts_with", {NewStr("b")}, "false"},
      {abc,
       "starts_with",
       {NewStr("a"), NewStr("b")},
       "error: string.starts_with bir metin bekler"},
      {abc,
       "starts_with",
       {Value::Null()},
       "error: string.starts_with parametresi metin olmalidir"},
      {abc, "ends_with", {NewStr("bc")}, "true"},
      {abc, "ends_with", {}, "error: string.ends_with bir metin bekler"},
      {abc, "ends_with", {Ints({})}, "error: string.ends_with parametresi metin olmalidir"},
      {abc, "repeat", {NewInt(0)}, "\"\""},
      {abc, "repeat", {NewInt(2)}, "\"abcabc\""},
      {NewStr(""), "repeat", {Value::Int(INT64_MAX, Kind::Int64)}, "\"\""},
      {abc, "repeat", {NewInt(-1)}, "error: string.repeat negatif sayi kabul etmez"},
      {abc, "repeat", {NewStr("2")}, "error: string.repeat parametresi tamsayi olmalidir"},
      {abc, "repeat", {}, "error: string.repeat bir tamsayi bekler"},
      {abc,
       "repeat",
       {Value::Int(INT64_MAX, Kind::Int64)},
       "error: string.repeat sonucu cok buyuk (en fazla 8388608 bayt)"},
      {NewStr("7"), "pad_start", {NewInt(3), NewStr("0")}, "\"007\""},
      {NewStr("7"), "pad_start", {NewInt(3)}, "\"  7\""},
      {NewStr("ab"), "pad_end", {NewInt(5), NewStr("xy")}, "\"abxyx\""},
      {NewStr("a"),
       "pad_start",
       {NewInt(4), NewStr("\xc4\x9f\xc3\xbc")},
       "\"\xc4\x9f\xc3\xbc\xc4\x9f"
       "a\""},
      {abc, "pad_start", {NewInt(2)}, "\"abc\""},
      {abc, "pad_end", {NewInt(-5), NewStr("x")}, "\"abc\""},
      {abc, "pad_start", {NewInt(5), NewStr("")}, "error: string.pad_start dolgusu bos olamaz"},
      {abc, "pad_end", {NewInt(5), NewStr("")}, "error: string.pad_end dolgusu bos olamaz"},
      {abc, "pad_end", {NewInt(5), NewInt(0)}, "error: string.pad_end dolgusu metin olmalidir"},
      {abc, "pad_start", {Value::Float(5)}, "error: string.pad_start uzunlugu tamsayi olmalidir"},
      {abc,
       "pad_start",
       {},
       "error: string.pad_start bir uzunluk ve istege bagli bir dolgu karakteri bekler"},
      {abc,
       "pad_end",
       {NewInt(5), NewStr("x"), NewStr("y")},
       "error: string.pad_end bir uzunluk ve istege bagli bir dolgu karakteri bekler"},
      {abc,
       "pad_end",
       {Value::Int(INT64_MAX, Kind::Int64), NewStr("xy")},
       "error: string.pad_end sonucu cok buyuk (en fazla 8388608 bayt)"},
  };
  Expect(cases);
}

TEST_F(MembersTest, StringResultsKeepTheReceiverKind) {
  const Value text_kind = Value::Str("Ab", Kind::Text);
  // upper and lower change the text; repeat once and pad_start to 1 leave "Ab" as it was. So the
  // kind is checked on results that equal the receiver too.
  for (const char* name : {"upper", "lower", "trim", "repeat", "pad_start", "slice", "replace"}) {
    std::vector<Value> args;
    // `name` is a char pointer, so comparing it with a std::string compares the characters and not
    // the addresses.
    if (name == std::string("repeat")) args = {NewInt(1)};
    if (name == std::string("pad_start") || name == std::string("slice")) args = {NewInt(1)};
    if (name == std::string("replace")) args = {NewStr("A"), NewStr("a")};
    // A text of kind text and a Raw must give the same kind of result: a Str of kind text, not a
    // Raw.
    for (const Value& receiver : {text_kind, Value::Raw("Ab")}) {
      base::Result<Value> r = Call(receiver, name, args);
      ASSERT_TRUE(r.ok()) << name;
      EXPECT_TRUE(r->is(ValueKind::Str)) << name;
      EXPECT_EQ(r->sub_kind(), Kind::Text) << name;
    }
    base::Result<Value> plain = Call(NewStr("Ab"), name, args);
    EXPECT_EQ(plain->sub_kind(), Kind::String) << name;
  }
  // split is the exception: its pieces are of kind string even when the receiver is of kind text.
  base::Result<Value> pieces = Call(text_kind, "split", {NewStr("")});
  EXPECT_EQ(pieces->AsArray()->Items[0].sub_kind(), Kind::String);
}

TEST_F(MembersTest, RepeatAndPadStopAtEightMebibytes) {
  // 8 times 1024 times 1024 bytes, the value of kMaxBuiltText. The limit itself is still allowed;
  // one byte more is refused below.
  base::Result<Value> at_limit = Call(NewStr("a"), "repeat", {NewInt(8388608)});
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->text().size(), 8388608u);
  EXPECT_EQ(Outcome(NewStr("a"), "repeat", {NewInt(8388609)}),
            "error: string.repeat sonucu cok buyuk (en fazla 8388608 bayt)");
  // The count is well under the limit, but two bytes times 4194305 make 8388610, which is two too
  // many.
  EXPECT_EQ(Outcome(NewStr("ab"), "repeat", {NewInt(4194305)}),
            "error: string.repeat sonucu cok buyuk (en fazla 8388608 bayt)");

  // The receiver's own byte counts towards the limit: one "a" and 8388607 pad characters fill it
  // exactly.
  base::Result<Value> padded = Call(NewStr("a"), "pad_end", {NewInt(8388608), NewStr("x")});
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->text().size(), 8388608u);
  EXPECT_EQ(Outcome(NewStr("a"), "pad_end", {NewInt(8388609), NewStr("x")}),
            "error: string.pad_end sonucu cok buyuk (en fazla 8388608 bayt)");
  // The bound counts bytes: two-byte pad characters reach it at half the length.
  EXPECT_EQ(Outcome(NewStr(""), "pad_start", {NewInt(4194305), NewStr("\xc4\x9f")}),
            "error: string.pad_start sonucu cok buyuk (en fazla 8388608 bayt)");
}

// array.sort without a comparator sorts numbers alone and texts alone on keys taken once: over
// random arrays with ties of different kinds (int8 and int64, 0 and -0.0, a text and a raw
// text), NaNs and mixes, it gives the plain sort's order item for item, or its error.
TEST_F(MembersTest, NaturalSortOnKeysGivesThePlainSortsOrder) {
  // The fixed seed draws the same arrays on each run, so a failure can be repeated.
  std::mt19937 rng(74);
  // Gives 0 to n - 1, so n must be at least 1.
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const auto number = [&]() -> Value {
    // The few possible values force many ties between kinds, such as an int8 3, an int64 3 and a
    // float 3. The halves from -0.5 to 4.5 fall between the integers, and the default case gives a
    // NaN about one time in eight.
    switch (pick(5)) {
      case 0: return NewInt(pick(6));
      case 1: return Value::Int(pick(6), Kind::Int64);
      case 2: return Value::Float(pick(6) - 0.5);
      case 3: return Value::Float(pick(2) ? 0.0 : -0.0);
      default: return Value::Float(pick(8) ? 1.0 * pick(6) : std::nan(""));
    }
  };
  const auto text = [&]() -> Value {
    // One to three copies of a, b or c: nine possible texts, so equal ones turn up often and some
    // are prefixes of others.
    const std::string t(1 + pick(3), static_cast<char>('a' + pick(3)));
    return pick(2) ? NewStr(t) : Value::Raw(t);
  };
  const auto sorted = [&](const Value& array, bool fast) {
    SetFastPathsForTesting(fast);
    base::Result<Value> r = Call(array, "sort", {});
    // Turned on again before either return, so an error in this sort cannot leave the slow path on
    // for later tests.
    SetFastPathsForTesting(true);
    if (!r.ok()) return "error: " + r.error().Message();
    std::string out = r->Quoted() + " kinds";
    // An int8 and an int64 of the same value display alike, so the types are added to show whether
    // tied items kept their order.
    for (const Value& item : r->AsArray()->Items) out += " " + item.Type().String();
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    // Lengths from 0 to 39 cover the empty array, single insertion runs and several levels of
    // merging.
    std::vector<Value> items(pick(40));
    const int mix = pick(3);  // numbers, texts, or a number among texts now and then
    // In the third mix about one item in twenty is a number, so the key sort often gives up
    // partway, and both ways must then report the same error.
    for (Value& v : items) v = mix == 0 ? number() : mix == 1 ? text() : pick(20) ? text() : number();
    const Value array = Arr(std::move(items));
    // sort leaves the receiver alone, so the second call starts from the same array as the first.
    ASSERT_EQ(sorted(array, true), sorted(array, false)) << array.Quoted();
  }
}

// The one-pass chain against the steps one after the other, over random chains and texts drawn
// from a few bytes, so that steps often meet each other's output: every chain the replacer
// takes gives the same text, and it takes the usual escaping chains.
TEST(ByteReplacer, GivesWhatTheStepsGiveOneAfterAnother) {
  // "ab" and the empty text are not single bytes, so a chain that draws one of them must be turned
  // down.
  const std::vector<std::string> olds = {"&", "<", ">", "\"", "a", "\xc4", "ab", ""};
  // Replacements that are empty, longer than one byte, or made of bytes that other steps look for,
  // so lengths shrink and grow and steps get in each other's way.
  const std::vector<std::string> withs = {"&amp;", "&lt;", "x", "", "aa", "<b>", "\xc4\x9f", "\"&"};
  const std::string bytes = "&<>\"ab\xc4\x9f ";
  std::mt19937 rng(74);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int taken = 0;
  for (int chain = 0; chain < 3000; ++chain) {
    std::vector<ByteReplacer::Step> steps(1 + pick(5));
    // The steps are views into `olds` and `withs`, which outlive the replacer, as it only borrows
    // them.
    for (auto& step : steps) step = {olds[pick(olds.size())], withs[pick(withs.size())]};
    const std::optional<ByteReplacer> r = ByteReplacer::Of(steps);
    // A refused chain has no one-pass result to compare; the count below makes sure that not too
    // many end here.
    if (!r) continue;
    ++taken;
    for (int text = 0; text < 5; ++text) {
      std::string s(pick(40), ' ');
      // Drawn byte by byte, so the two bytes of a letter may be parted and the text need not be
      // valid UTF-8.
      for (char& c : s) c = bytes[pick(bytes.size())];
      std::string want = s;
      // The reference result: each step runs over the whole output of the one before.
      for (const auto& [old, with] : steps) want = ReplaceAll(want, old, with);
      ASSERT_EQ(r->Apply(NewStr(s)).text(), want) << "chain " << chain << " on " << s;
    }
  }
  // Without this a replacer that refused every chain would pass the test with nothing compared.
  EXPECT_GT(taken, 300);
  // "&" comes first, so the "&" that later steps write in "&lt;" or "&#34;" meets no step after
  // them, and the chain qualifies.
  const ByteReplacer::Step escape[] = {
      {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&#34;"}, {"'", "&#39;"}};
  ASSERT_TRUE(ByteReplacer::Of(escape));
  EXPECT_EQ(ByteReplacer::Of(escape)->Apply(NewStr("a<b>&\"'")).text(), "a&lt;b&gt;&amp;&#34;&#39;");
  // "&lt;" would meet the later "&": not one pass.
  const ByteReplacer::Step meets[] = {{"<", "&lt;"}, {"&", "&amp;"}};
  EXPECT_FALSE(ByteReplacer::Of(meets));
}

TEST(ByteReplacer, KeepsTheReceiversKind) {
  const ByteReplacer::Step steps[] = {{"<", "&lt;"}, {"x", "y"}};
  const ByteReplacer r = *ByteReplacer::Of(steps);
  const Value raw = r.Apply(Value::Raw("<b>"));
  EXPECT_TRUE(raw.is(ValueKind::Str));
  EXPECT_EQ(raw.sub_kind(), Kind::Text);
  // "<" was replaced, ">" has no step and stays, and the step for "x" finds nothing to do.
  EXPECT_EQ(raw.text(), "&lt;b>");
  const Value same = r.Apply(Value::Raw("b"));  // nothing replaced: a plain text still
  EXPECT_TRUE(same.is(ValueKind::Str));
  EXPECT_EQ(same.text(), "b");
}

TEST(ClampIndex, HoldsIndexesWithinTheLength) {
  struct Clamp {
    int64_t index, length, want;
  };
  // With length 5, -1 becomes 4 and -5 becomes 0, while -9 is still negative after the addition
  // and is held at 0. The INT64 limits check that nothing overflows, and length 0 leaves 0 as the
  // one possible answer.
  const Clamp cases[] = {{0, 5, 0},  {3, 5, 3},  {5, 5, 5},         {9, 5, 5},         {-1, 5, 4},
                         {-5, 5, 0}, {-9, 5, 0}, {INT64_MIN, 5, 0}, {INT64_MAX, 5, 5}, {-1, 0, 0}};
  for (const Clamp& c : cases) EXPECT_EQ(ClampIndex(c.index, c.length), c.want) << c.index;
}

}  // namespace
}  // namespace tavik::members
