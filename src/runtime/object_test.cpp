#include "runtime/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/heap.h"
#include "runtime/instance.h"

namespace tavik::runtime {
namespace {

// The object's contract, written the slow way: insertion order, a linear search per key.
class Model {
 public:
  void Set(const std::string& key, int v) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = v;
        return;
      }
    }
    entries_.emplace_back(key, v);
  }
  bool Insert(const std::string& key, int v) {
    for (auto& e : entries_) {
      if (e.first == key) return false;
    }
    entries_.emplace_back(key, v);
    return true;
  }
  void Delete(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        return;
      }
    }
  }
  const std::vector<std::pair<std::string, int>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, int>> entries_;
};

void ExpectSame(const Object& o, const Model& m, const std::vector<std::string>& keys) {
  ASSERT_EQ(o.Len(), m.entries().size());
  for (size_t i = 0; i < o.Len(); ++i) {
    EXPECT_EQ(o.Entries()[i].first, m.entries()[i].first) << "at " << i;
    EXPECT_EQ(o.Entries()[i].second.int_value(), m.entries()[i].second) << "at " << i;
  }
  for (const std::string& k : keys) {
    const Value* v = o.Get(k);
    const auto* want = [&]() -> const std::pair<std::string, int>* {
      for (const auto& e : m.entries()) {
        if (e.first == k) return &e;
      }
      return nullptr;
    }();
    ASSERT_EQ(v != nullptr, want != nullptr) << k;
    if (v) {
      EXPECT_EQ(v->int_value(), want->second) << k;
    }
  }
}

// Key orders that exercise each way of finding a key: small (scan), ascending (bisection, then
// the hash index past a few dozen keys), descending and mixed (hash index), and ascending runs
// broken late.
TEST(ObjectTest, AgreesWithInsertionOrderModel) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  std::vector<std::string> ascending, descending, late_break;
  for (int i = 0; i < 100; ++i) ascending.push_back("k" + std::to_string(100 + i));
  descending.assign(ascending.rbegin(), ascending.rend());
  late_break = ascending;
  late_break.push_back("a");
  late_break.push_back("k150");
  const std::vector<Case> cases = {
      {"small", {"b", "a", "c"}},
      {"same ends", {"abc", "axc", "ab", "xb", "abcd", "axcd"}},
      {"ascending", ascending},
      {"descending", descending},
      {"late break", late_break},
      {"empty and prefixes", {"", "a", "ab", "abc", "b", "ba", "", "a", "c", "d", "e", "f", "g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Object> o = NewObject();
    Model m;
    int n = 0;
    for (const std::string& k : c.keys) {
      o->Set(k, Value::Int(++n, types::Kind::Int64));
      m.Set(k, n);
    }
    std::vector<std::string> probes = c.keys;
    probes.push_back("zz");
    probes.push_back("k1000");
    ExpectSame(*o, m, probes);
    // Distinct keys built by appends alone find their keys the same way.
    if (std::set<std::string>(c.keys.begin(), c.keys.end()).size() == c.keys.size()) {
      Ref<Object> appended = NewObject();
      n = 0;
      for (const std::string& k : c.keys) {
        appended->AppendNew(k, Value::Int(++n, types::Kind::Int64));
      }
      ExpectSame(*appended, m, probes);
    }
    if (std::is_sorted(c.keys.begin(), c.keys.end()) &&
        std::adjacent_find(c.keys.begin(), c.keys.end()) == c.keys.end()) {
      Ref<Object> ascending = NewObject();
      n = 0;
      for (const std::string& k : c.keys) {
        ascending->AppendAscending(k, Value::Int(++n, types::Kind::Int64));
      }
      ExpectSame(*ascending, m, probes);
    }
  }
}

// Outside a run objects are shared and never note where they found a key; inside one they do,
// so lookups between the changes also check that a remembered position is never trusted blindly.
TEST(ObjectTest, RandomOperationsAgreeWithModel) {
  for (const bool in_run : {false, true}) {
    SCOPED_TRACE(in_run ? "in a run" : "outside any run");
    Heap heap;
    std::optional<HeapScope> scope;
    if (in_run) scope.emplace(&heap);
    std::mt19937 rng(7);
    std::vector<std::string> keys;
    // Lengths from 3 to 26 bytes: short keys, whole words and words with a tail.
    for (int i = 0; i < 60; ++i) {
      keys.push_back(std::string(i % 21, '-') + "key" + std::to_string(i * 7 % 60));
    }
    for (int round = 0; round < 20; ++round) {
      Ref<Object> o = NewObject();
      ASSERT_EQ(o->Shared(), !in_run);
      Model m;
      // Early rounds append in ascending order for a while before mixing.
      const int ascending = round * 6;
      for (int step = 0; step < 400; ++step) {
        const std::string& k =
            step < ascending ? "a" + std::to_string(1000 + step) : keys[rng() % keys.size()];
        const int v = step;
        switch (step < ascending ? 0 : rng() % 4) {
          case 0:
          case 1:
            o->Set(k, Value::Int(v, types::Kind::Int64));
            m.Set(k, v);
            break;
          case 2:
            EXPECT_EQ(o->Insert(k, Value::Int(v, types::Kind::Int64)), m.Insert(k, v));
            break;
          default:
            o->Delete(k);
            m.Delete(k);
        }
        if (in_run) ExpectSame(*o, m, {k, keys[rng() % keys.size()], k});
      }
      ExpectSame(*o, m, keys);
    }
  }
}

TEST(ObjectTest, InsertKeepsFirstValueAndSetKeepsPlace) {
  Ref<Object> o = NewObject();
  o->Set("b", NewStr("1"));
  o->Set("a", NewStr("2"));
  EXPECT_FALSE(o->Insert("b", NewStr("3")));
  EXPECT_TRUE(o->Insert("c", NewStr("4")));
  o->Set(std::string("a"), NewStr("5"));
  ASSERT_EQ(o->Keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(o->Get("b")->text(), "1");
  EXPECT_EQ(o->Get("a")->text(), "5");
}

// A key that could hide a built-in member is noted by every way of adding keys, and stays
// noted after it is removed (member calls then take the general road).
TEST(ObjectTest, NotesKeysThatMayHideMembers) {
  const struct {
    const char* key;
    bool hides;
  } cases[] = {{"has", true},      {"get", true},      {"set", true},    {"keys", true},
               {"length", true},   {"values", true},   {"remove", true}, {"to_string", true},
               {"ha", false},      {"hass", false},    {"Has", false},   {"", false},
               {"lengths", false}, {"to_strin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Ref<Object> set = NewObject(), appended = NewObject(), inserted = NewObject();
    set->Set("x", Value::Null());
    set->Set(c.key, Value::Null());
    appended->AppendNew(c.key, Value::Null());
    inserted->Insert(c.key, Value::Null());
    EXPECT_EQ(set->MayHideMembers(), c.hides);
    EXPECT_EQ(appended->MayHideMembers(), c.hides);
    EXPECT_EQ(inserted->MayHideMembers(), c.hides);
    set->Delete(c.key);
    EXPECT_EQ(set->MayHideMembers(), c.hides);
  }
}

// Rows built in one step from shared keys agree with the same keys set one by one, and stay in
// agreement under later sets, inserts and deletes. Key lists cover each way of finding a key
// (scan, bisection, hash index), repeats, member names and the empty key. Seeds are fixed.
TEST(ObjectTest, FromRowAgreesWithSettingEachKey) {
  const std::vector<std::string> pool = {"id",  "topic",  "body", "created", "", "a",    "b",
                                         "c",   "length", "get",  "keys",    "x", "to_string"};
  for (const bool in_run : {false, true}) {
    Heap heap;
    std::optional<HeapScope> scope;
    if (in_run) scope.emplace(&heap);
    for (uint32_t seed = 1; seed <= 300; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << (in_run ? " in a run" : ""));
      std::mt19937 rng(seed);
      std::vector<std::string> names;
      const size_t width = rng() % 4 == 0 ? rng() % 100 : rng() % 10;
      switch (rng() % 4) {
        case 0:  // ascending, distinct: many are bisected or hashed
          for (size_t i = 0; i < width; ++i) names.push_back("c" + std::to_string(1000 + i));
          break;
        case 1:  // distinct, any order
          for (size_t i = 0; i < width; ++i) names.push_back("c" + std::to_string(rng() % 9000));
          std::sort(names.begin(), names.end());
          names.erase(std::unique(names.begin(), names.end()), names.end());
          std::shuffle(names.begin(), names.end(), rng);
          break;
        default:  // from a small pool: repeats, member names, the empty key
          for (size_t i = 0; i < width; ++i) names.push_back(pool[rng() % pool.size()]);
      }
      const RowKeys keys(names);
      std::vector<int> values;
      for (size_t i = 0; i < names.size(); ++i) values.push_back(static_cast<int>(rng() % 1000));
      Ref<Object> row = Object::FromRow(
          keys, [&](size_t i) { return Value::Int(values[i], types::Kind::Int64); });
      Ref<Object> set = NewObject();
      Model m;
      for (size_t i = 0; i < names.size(); ++i) {
        set->Set(names[i], Value::Int(values[i], types::Kind::Int64));
        m.Set(names[i], values[i]);
      }
      std::vector<std::string> probes = names;
      probes.insert(probes.end(), {"zz", "c0", "id", "length", ""});
      ExpectSame(*row, m, probes);
      ExpectSame(*set, m, probes);
      EXPECT_EQ(row->MayHideMembers(), set->MayHideMembers());
      EXPECT_EQ(row->Keys(), set->Keys());
      EXPECT_EQ(Value(row).Display(), Value(set).Display());
      // Later changes a script might make, the same on both.
      for (int step = 0; step < 40; ++step) {
        const std::string k = rng() % 2 && !names.empty() ? names[rng() % names.size()]
                                                           : pool[rng() % pool.size()];
        const int v = 2000 + step;
        switch (rng() % 3) {
          case 0:
            row->Set(k, Value::Int(v, types::Kind::Int64));
            set->Set(k, Value::Int(v, types::Kind::Int64));
            m.Set(k, v);
            break;
          case 1: {
            const bool added = m.Insert(k, v);
            EXPECT_EQ(row->Insert(k, Value::Int(v, types::Kind::Int64)), added);
            EXPECT_EQ(set->Insert(k, Value::Int(v, types::Kind::Int64)), added);
            break;
          }
          default:
            row->Delete(k);
            set->Delete(k);
            m.Delete(k);
        }
        ExpectSame(*row, m, {k, probes[rng() % probes.size()]});
        EXPECT_EQ(row->MayHideMembers(), set->MayHideMembers());
      }
      ExpectSame(*row, m, probes);
      ExpectSame(*set, m, probes);
      EXPECT_EQ(Value(row).Display(), Value(set).Display());
      // Some rows hold themselves, so that only the run's end frees them, emptied in place.
      if (in_run && seed % 3 == 0) row->Set("self", Value(row));
      if (testing::Test::HasFailure()) return;
    }
  }
}

// What the plain makers below made, since they capture nothing.
int plain_made = 0;
Value MakeSeven() {
  ++plain_made;
  return Value::Int(7, types::Kind::Int64);
}
Value MakeNull() {
  ++plain_made;
  return Value::Null();
}
Value MakeObject() { return Value(NewObject()); }

// How an entry is set to wait: a maker with a closure, a plain maker (one that captures
// nothing), or a plain maker's value among the values of a row built in one step.
enum class Wait { kClosure, kPlain, kRow };
constexpr Wait kWaits[] = {Wait::kClosure, Wait::kPlain, Wait::kRow};
const char* WaitName(Wait w) {
  return w == Wait::kClosure ? "closure" : w == Wait::kPlain ? "plain" : "row";
}

// Sets `key` to wait for `make`, or for a closure calling it.
void SetWaiting(Object& o, std::string_view key, bool plain, Value (*make)()) {
  if (plain) {
    o.SetPending(key, make);
  } else {
    o.SetPending(key, [make] { return make(); });
  }
}

// {a: 1, p: made by `make`, z: 2}, with p waiting as `how` says.
Ref<Object> WaitingBetween(Wait how, Value (*make)()) {
  if (how == Wait::kRow) {
    static const RowKeys kKeys({"a", "p", "z"});
    return Object::FromRow(kKeys, [&](size_t i) {
      return i == 1 ? Value::Waiting(make) : Value::Int(i == 0 ? 1 : 2, types::Kind::Int64);
    });
  }
  Ref<Object> o = NewObject();
  o->Set("a", Value::Int(1, types::Kind::Int64));
  SetWaiting(*o, "p", how == Wait::kPlain, make);
  o->Set("z", Value::Int(2, types::Kind::Int64));
  return o;
}

// A waiting value is made on its first read, whichever way the object is read, and once; a
// replaced one is never made; sharing makes it first (other threads then only read). The same
// for each way of setting it to wait.
TEST(ObjectTest, APendingValueIsMadeWhenFirstRead) {
  struct Read {
    const char* name;
    void (*read)(Object& o);
  };
  const Read reads[] = {
      {"Get", [](Object& o) { EXPECT_EQ(o.Get("p")->int_value(), 7); }},
      {"GetMutable", [](Object& o) { EXPECT_EQ(o.GetMutable("p")->int_value(), 7); }},
      {"EntryAt", [](Object& o) { EXPECT_EQ(o.EntryAt(1)->second.int_value(), 7); }},
      {"Entries", [](Object& o) { EXPECT_EQ(o.Entries()[1].second.int_value(), 7); }},
      {"Display",
       [](Object& o) { EXPECT_EQ(Value(Ref<Object>(&o)).Display(), "{a: 1, p: 7, z: 2}"); }},
      {"ShareValue",
       [](Object& o) {
         ShareValue(Value(Ref<Object>(&o)));
         EXPECT_EQ(plain_made, 1);  // made before any thread reads it
       }},
  };
  for (const Wait how : kWaits) {
    const bool plain = how != Wait::kClosure;
    for (const Read& r : reads) {
      SCOPED_TRACE(std::string(r.name) + " " + WaitName(how));
      Heap heap;
      const HeapScope scope(&heap);
      plain_made = 0;
      Ref<Object> o = WaitingBetween(how, MakeSeven);
      EXPECT_EQ(o->Get("a")->int_value(), 1);
      EXPECT_EQ(o->Keys(), (std::vector<std::string>{"a", "p", "z"}));
      EXPECT_EQ(plain_made, 0);
      r.read(*o);
      r.read(*o);
      EXPECT_EQ(plain_made, 1);
    }
    if (how == Wait::kRow) continue;
    plain_made = 0;
    Ref<Object> o = NewObject();
    SetWaiting(*o, "p", plain, MakeNull);
    o->Set("p", Value::Int(3, types::Kind::Int64));
    EXPECT_EQ(o->Get("p")->int_value(), 3);
    SetWaiting(*o, "q", plain, MakeNull);
    o->Delete("q");
    EXPECT_EQ(Value(o).Display(), "{p: 3}");
    EXPECT_EQ(plain_made, 0);
  }
}

// A waiting value joins the run that set it to wait, whatever run (or none) first reads it, so
// that the run's end frees its cycles.
TEST(ObjectTest, APendingValueJoinsTheRunThatSetIt) {
  for (const Wait how : kWaits) {
    SCOPED_TRACE(WaitName(how));
    const bool plain = how != Wait::kClosure;
    Heap heap;
    Ref<Object> o;
    {
      const HeapScope scope(&heap);
      o = WaitingBetween(how, MakeObject);
    }
    const size_t before = heap.Count();
    Heap other;
    const HeapScope elsewhere(&other);
    ASSERT_NE(o->Get("p")->AsObject(), nullptr);
    // A closure's maker leaves the run as the value it made joins it.
    EXPECT_EQ(heap.Count(), plain ? before + 1 : before);
    EXPECT_EQ(other.Count(), 0u);
  }
}

}  // namespace
}  // namespace tavik::runtime

namespace tavik::runtime {
namespace {

// Small tables are looked through, larger ones searched: both find every name and no other.
TEST(MethodTable, FindsEveryNameAtAnySize) {
  const std::vector<std::string> names = {"add",  "get", "set",    "ad",     "adds", "x", "",
                                          "get2", "Get", "remove", "length", "a",    "zz"};
  for (size_t n = 0; n <= names.size(); ++n) {
    MethodTable table;
    for (size_t i = 0; i < n; ++i) table[names[i]] = NewInt(static_cast<int64_t>(i));
    for (size_t i = 0; i < names.size(); ++i) {
      const auto it = table.find(names[i]);
      if (i < n) {
        ASSERT_NE(it, table.end()) << n << " " << names[i];
        EXPECT_EQ(it->second.int_value(), static_cast<int64_t>(i));
      } else {
        EXPECT_EQ(it, table.end()) << n << " " << names[i];
      }
    }
    EXPECT_EQ(table.find("missing"), table.end());
  }
}

// Every way of putting a method into a table makes it findable, waiting or made, and names
// never put there stay missing (tables skip the search for names they cannot hold).
base::Result<Value> Three(const Context&, const Value&, Args) { return NewInt(3); }

TEST(MethodTable, EveryWayOfAddingIsFound) {
  static constexpr MethodTable::LazyBound kAll[] = {{"a", StaticName{"t.a"}, Three},
                                                    {"bb", StaticName{"t.bb"}, Three},
                                                    {"ccc", StaticName{"t.ccc"}, Three}};
  const std::vector<std::string> missing = {"", "b", "cc", "cccc", "aa", "d", "zz", "to_string"};
  auto body = [](const Context&, const Value&, Args) -> base::Result<Value> { return NewInt(1); };
  auto plain = [](const Context&, Args) -> base::Result<Value> { return NewInt(2); };
  Heap heap;
  HeapScope scope(&heap);
  for (int way = 0; way < 6; ++way) {
    SCOPED_TRACE(way);
    Ref<Instance> inst = NewInstance("T");
    MethodTable& t = inst->Methods;
    std::vector<std::string> keys;
    if (way == 5) {
      t.SetLazyAll(kAll);
      keys = {"a", "bb", "ccc"};
    }
    for (int i = 0; i < 12 && way != 5; ++i) {
      const std::string key = "m" + std::to_string(i * 7) + std::string(i % 3, 'q');
      keys.push_back(key);
      switch (way) {
        case 0:
          t[key] = NewInt(i);
          break;
        case 1:
          t.SetLazy(key, StaticName{"t.m"}, BoundFn(body));
          break;
        case 2:
          t.SetLazy(key, StaticName{"t.m"}, NativeFn(plain));
          break;
        case 3:
          t.emplace(key, NewInt(i));
          break;
        default:
          if (i == 0) {
            t.SetLazy(key, StaticName{"t.m"}, BoundFn(body));
          } else {
            t[key] = t[keys[0]];
          }
      }
    }
    for (const std::string& key : keys) {
      EXPECT_TRUE(t.contains(key)) << key;
      EXPECT_NE(t.find(key), t.end()) << key;
    }
    for (const std::string& key : missing) {
      EXPECT_FALSE(t.contains(key)) << key;
      EXPECT_EQ(t.find(key), t.end()) << key;
    }
  }
}

}  // namespace
}  // namespace tavik::runtime
