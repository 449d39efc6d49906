// A table that shares one process-wide build (MethodTable::Share) behaves as the same build run
// on the instance's own table, over random sequences of reads, calls, sets, slot copies,
// listings and sharing with other threads, with the fast paths on (methods wait) and off.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fast_paths.h"
#include "runtime/heap.h"
#include "runtime/instance.h"

namespace tavik::runtime {
namespace {

constexpr const char* kKeys[] = {"get", "set", "has",  "delete", "del",    "keys", "a",
                                 "b",   "",    "send", "status", "length", "go",   "paths"};

base::Result<Value> BoundBody(const Context&, const Value&, Args) { return NewInt(1); }
base::Result<Value> PlainBody(const Context&, Args) { return NewInt(2); }

// One step of a build: a waiting method (bound, plain, or plain over its instance's state), a
// made value, or a slot copy.
struct BuildStep {
  int kind;
  std::string key;
  std::string from;  // for slot copies
  int n;
};

// Names must be static text: one per key and kind, kept for the whole test program.
std::string_view NameOf(const std::string& key, int kind) {
  static std::map<std::string, std::string>* names = new std::map<std::string, std::string>;
  auto [it, added] = names->try_emplace(key + "/" + std::to_string(kind), "t." + key);
  return it->second;
}

void RunBuild(MethodTable& t, const std::vector<BuildStep>& steps) {
  for (const BuildStep& s : steps) {
    switch (s.kind) {
      case 0:
        t.SetLazy(s.key, StaticName{NameOf(s.key, 0)}, BoundFn(BoundBody));
        break;
      case 1:
        t.SetLazy(s.key, StaticName{NameOf(s.key, 1)}, NativeFn(PlainBody));
        break;
      case 2:
        t[s.key] = NewInt(s.n);
        break;
      case 3:
        t.SetLazyPlain(s.key, StaticName{NameOf(s.key, 3)}, BoundFn(BoundBody),
                       [](const Instance& owner) -> NativeFn {
                         return [n = owner.ExtraShared<int>()](const Context&, Args) {
                           return base::Result<Value>(NewInt(*n));
                         };
                       });
        break;
      case 4:
        t[s.key] = t[s.from];
        break;
    }
  }
}

// What a script or the interpreter could tell of a value: made values named by the order in
// which this table first showed them, so that identity is compared, not addresses.
class Seen {
 public:
  explicit Seen(const Instance* self) : self_(self) {}
  std::string Of(const Value& v) {
    if (v.absent()) return "absent";
    if (const Native* n = v.AsNative()) {
      auto [it, added] = ids_.try_emplace(n, ids_.size());
      if (added) keep_.push_back(v);  // so that no later method takes its address
      return "native#" + std::to_string(it->second) + " " + std::string(n->Name) +
             (n->Bound.absent() ? " unbound"
                                : (n->Bound.AsInstance() == self_ ? " self" : " other"));
    }
    return v.Display();
  }

 private:
  const Instance* self_;
  std::map<const Native*, size_t> ids_;
  std::vector<Value> keep_;
};

std::string Entry(Seen& seen, const MethodTable::Entry& e) {
  return e.first + "=" + seen.Of(e.second) +
         (e.Waiting() ? " waiting " + std::string(e.lazy_name) +
                            (e.make_plain ? " made plain"
                             : e.bound    ? " bound"
                                          : " plain")
                      : "");
}

// Runs one operation on `t`, returning what it showed.
std::string Step(MethodTable& t, Instance& inst, Seen& seen, int op, const std::string& key,
                 const std::string& other, int n) {
  switch (op) {
    case 0: {
      auto it = t.find(key);
      return it == t.end() ? "find none" : "find " + Entry(seen, *it);
    }
    case 1: {
      const MethodTable::Entry* w = t.FindWaiting(key);
      return w ? "waiting " + std::string(w->lazy_name) +
                     (w->make_plain ? " made plain"
                      : w->bound    ? " bound"
                                    : " plain")
               : "not waiting";
    }
    case 2:
      return "contains " + std::to_string(t.contains(key)) + " size " + std::to_string(t.size()) +
             " empty " + std::to_string(t.empty());
    case 3:
      t.Set(key, NewInt(n));
      return "set";
    case 4:
      t[key] = t[other];
      return "copy";
    case 5:
      t.SetLazy(key, StaticName{NameOf(key, 0)}, BoundFn(BoundBody));
      return "lazy";
    case 6: {
      std::string out = "list";
      for (const MethodTable::Entry& e : t) out += " " + Entry(seen, e);
      return out;
    }
    case 7: {
      auto [it, added] = t.emplace(key, NewInt(n));
      return "emplace " + std::to_string(added) + " " + Entry(seen, *it);
    }
    case 8:
      return t.contains(key) ? "at " + seen.Of(t.at(key)) : "at none";
    default:
      // As when the instance is handed to other threads: everything is made.
      ShareValue(Value(Ref<Instance>(&inst)), Heap::Current());
      return "shared";
  }
}

std::vector<BuildStep> RandomBuild(std::mt19937& rng) {
  std::vector<BuildStep> steps;
  const int n = std::uniform_int_distribution<int>(1, 12)(rng);
  for (int i = 0; i < n; ++i) {
    BuildStep s;
    constexpr int kWaits[] = {0, 1, 3}, kOthers[] = {2, 4};
    s.kind = rng() % 8 < 6 ? kWaits[rng() % 3] : kOthers[rng() % 2];
    s.key = kKeys[rng() % std::size(kKeys)];
    s.from = kKeys[rng() % std::size(kKeys)];
    s.n = static_cast<int>(rng() % 100);
    steps.push_back(s);
  }
  return steps;
}

TEST(MethodTableShared, SameAsBuildingEachTable) {
  for (int fast = 1; fast >= 0; --fast) {
    SetFastPathsForTesting(fast != 0);
    for (uint32_t seed = 1; seed <= 400; ++seed) {
      SCOPED_TRACE("fast " + std::to_string(fast) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      const std::vector<BuildStep> build = RandomBuild(rng);
      const MethodTable::Shared shared([build](MethodTable& t) { RunBuild(t, build); });
      Heap heap;
      HeapScope scope(&heap);
      Ref<Instance> own = NewInstance("T");
      Ref<Instance> shares = NewInstance("T");
      Ref<Instance> also = NewInstance("T");  // a second instance on the same shared build
      for (Instance* i : {own.get(), shares.get(), also.get()})
        i->SetExtra(std::make_shared<int>(5));
      // Now and then a method is there before the build, which then cannot be shared.
      if (rng() % 8 == 0) {
        own->Methods.Set("a", NewInt(7));
        shares->Methods.Set("a", NewInt(7));
      }
      RunBuild(own->Methods, build);
      shares->Methods.Share(shared);
      also->Methods.Share(shared);
      Seen seen_own(own.get()), seen_shares(shares.get());
      const int steps = std::uniform_int_distribution<int>(1, 25)(rng);
      for (int i = 0; i < steps; ++i) {
        const int op = static_cast<int>(rng() % 20 == 0 ? 9 : rng() % 9);
        const std::string key = kKeys[rng() % std::size(kKeys)];
        const std::string other = kKeys[rng() % std::size(kKeys)];
        const int n = static_cast<int>(rng() % 100);
        const std::string want = Step(own->Methods, *own, seen_own, op, key, other, n);
        const std::string got = Step(shares->Methods, *shares, seen_shares, op, key, other, n);
        ASSERT_EQ(got, want) << "step " << i << " op " << op << " " << key << " " << other;
      }
      // The other instance never saw any of it.
      Seen seen_also(also.get());
      Ref<Instance> fresh_own = NewInstance("T");
      fresh_own->SetExtra(std::make_shared<int>(5));
      RunBuild(fresh_own->Methods, build);
      Seen seen_fresh(fresh_own.get());
      EXPECT_EQ(Step(also->Methods, *also, seen_also, 6, "", "", 0),
                Step(fresh_own->Methods, *fresh_own, seen_fresh, 6, "", "", 0));
    }
  }
  SetFastPathsForTesting(true);
}

}  // namespace
}  // namespace tavik::runtime

namespace tavik::runtime {
namespace {

// A table still reading a build reads a larger one in its place, its methods joining the run
// that made its instance whatever run is current when one is made; a table with methods of its
// own is left as it is.
TEST(MethodTableShared, ReshareReadsTheLargerBuildInTheSameRun) {
  const MethodTable::Shared small(
      [](MethodTable& t) { t.SetLazy("a", StaticName{"t.a"}, BoundFn(BoundBody)); });
  const MethodTable::Shared large([](MethodTable& t) {
    t.SetLazy("a", StaticName{"t.a"}, BoundFn(BoundBody));
    t.SetLazy("b", StaticName{"t.b"}, BoundFn(BoundBody));
  });
  Heap heap;
  Ref<Instance> shares, owns;
  {
    HeapScope scope(&heap);
    shares = NewInstance("T");
    owns = NewInstance("T");
    shares->Methods.Share(small);
    owns->Methods.Share(small);
    owns->Methods.Set("c", NewInt(1));  // its own copy from here on
  }
  EXPECT_FALSE(shares->Methods.contains("b"));
  EXPECT_TRUE(shares->Methods.Reshare(large));
  EXPECT_FALSE(owns->Methods.Reshare(large));
  EXPECT_TRUE(shares->Methods.contains("a"));
  EXPECT_TRUE(shares->Methods.contains("b"));
  EXPECT_FALSE(owns->Methods.contains("b"));
  const size_t before = heap.Count();
  Heap other;
  HeapScope elsewhere(&other);
  EXPECT_NE(shares->Methods.at("b").AsNative(), nullptr);
  EXPECT_EQ(heap.Count(), before + 1);
  EXPECT_EQ(other.Count(), 0u);
}

// A method that takes no receiver is made unbound, its body made from its own instance's state,
// whether it waited in a shared table or was made at once.
TEST(MethodTableShared, PlainMethodsAreMadeUnboundFromTheirInstance) {
  static std::vector<int> made_from;
  const MethodTable::Shared shared([](MethodTable& t) {
    t.SetLazyPlain("n", StaticName{"t.n"}, BoundFn(BoundBody), [](const Instance& owner) {
      made_from.push_back(*owner.Extra<int>());
      return NativeFn(PlainBody);
    });
  });
  for (bool fast : {true, false}) {
    SetFastPathsForTesting(fast);
    made_from.clear();
    Heap heap;
    HeapScope scope(&heap);
    Ref<Instance> a = NewInstance("T"), b = NewInstance("T");
    a->SetExtra(std::make_shared<int>(1));
    b->SetExtra(std::make_shared<int>(2));
    a->Methods.Share(shared);
    b->Methods.Share(shared);
    const Native* nb = b->Methods.at("n").AsNative();  // b first: each made from its own
    const Native* na = a->Methods.at("n").AsNative();
    ASSERT_TRUE(na && nb);
    EXPECT_TRUE(na->Bound.absent());
    EXPECT_TRUE(nb->Bound.absent());
    EXPECT_EQ(made_from, fast ? std::vector<int>({2, 1}) : std::vector<int>({1, 2}));
  }
  SetFastPathsForTesting(true);
}

}  // namespace
}  // namespace tavik::runtime

namespace tavik::runtime {
namespace {

// A place's memo answers as the plain search does, whichever tables the place sees in turn:
// instances of two builds, tables that took their own copy and changed it, and builds made
// later at the address of one that is gone.
TEST(MethodTableShared, MemoAnswersAsTheSearch) {
  // Places outlive every build, as a program's nodes outlive nothing but the process.
  static MethodTable::Memo contains_at[std::size(kKeys)], waiting_at[std::size(kKeys)];
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<BuildStep> build_a = RandomBuild(rng), build_b = RandomBuild(rng);
    const MethodTable::Shared a([build_a](MethodTable& t) { RunBuild(t, build_a); });
    const MethodTable::Shared b([build_b](MethodTable& t) { RunBuild(t, build_b); });
    Heap heap;
    HeapScope scope(&heap);
    std::vector<Ref<Instance>> insts;
    for (int i = 0; i < 4; ++i) {
      insts.push_back(NewInstance("T"));
      insts.back()->SetExtra(std::make_shared<int>(5));
      insts.back()->Methods.Share(i % 2 ? b : a);
    }
    for (int i = 0; i < 100; ++i) {
      MethodTable& t = insts[rng() % insts.size()]->Methods;
      const size_t k = rng() % std::size(kKeys);
      if (rng() % 40 == 0) {
        t.Set(kKeys[k], NewInt(1));  // the table takes its own copy and changes it
        continue;
      }
      ASSERT_EQ(t.contains(kKeys[k], contains_at[k]), t.contains(kKeys[k])) << kKeys[k];
      ASSERT_EQ(t.FindWaiting(kKeys[k], waiting_at[k]), t.FindWaiting(kKeys[k])) << kKeys[k];
    }
  }
}

// Places are read by every thread at once: the memo stays one word that any of them may rewrite.
TEST(MethodTableShared, MemoSharedByThreads) {
  std::mt19937 rng(9);
  const std::vector<BuildStep> build_a = RandomBuild(rng), build_b = RandomBuild(rng);
  const MethodTable::Shared a([build_a](MethodTable& t) { RunBuild(t, build_a); });
  const MethodTable::Shared b([build_b](MethodTable& t) { RunBuild(t, build_b); });
  MethodTable::Memo memos[std::size(kKeys)];
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      Heap heap;
      HeapScope scope(&heap);
      Ref<Instance> x = NewInstance("T");
      x->SetExtra(std::make_shared<int>(5));
      x->Methods.Share(n % 2 ? b : a);
      for (int i = 0; i < 2000; ++i) {
        const size_t k = static_cast<size_t>(i * 7 + n) % std::size(kKeys);
        if (x->Methods.FindWaiting(kKeys[k], memos[k]) != x->Methods.FindWaiting(kKeys[k])) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavik::runtime
