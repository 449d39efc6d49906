#include "runtime/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "members/members.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/env.h"
#include "runtime/freeze.h"
#include "runtime/func.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "runtime/object.h"

namespace tavik::runtime {
namespace {

// A native function whose captured token shows whether it is still alive.
Value Probe(const std::shared_ptr<int>& token) {
  return NewNative("probe",
                   [token](const Context&, Args) -> base::Result<Value> { return NewInt(*token); });
}

TEST(Heap, EndOfRunBreaksCycles) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  {
    Heap heap;
    HeapScope scope(&heap);
    Ref<Array> a = NewArray({Probe(token)});
    a->Items.push_back(Value(a));
    Ref<Env> env = NewEnv();
    env->Define("self", Binding{Value(a)});
    Ref<Instance> inst = NewInstance("Node");
    inst->Fields->Set("me", Value(inst));
    a->Items.push_back(Value(inst));
    EXPECT_EQ(heap.Count(), 5u);  // array, native, scope, instance and its fields
    token.reset();
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Heap, ObjectsHeldAfterTheRunStayValidButEmpty) {
  Value kept;
  {
    Heap heap;
    HeapScope scope(&heap);
    Ref<Array> a = NewArray({NewInt(1)});
    a->Items.push_back(Value(a));
    kept = Value(a);
  }
  ASSERT_TRUE(kept.AsArray());
  EXPECT_TRUE(kept.AsArray()->Items.empty());
}

TEST(Heap, DestroyingALongChainDoesNotRecurse) {
  Heap heap;
  HeapScope scope(&heap);
  Value v = NewArray();
  for (int i = 0; i < 300000; ++i) v = NewArray({v});
  v = Value();
  EXPECT_EQ(heap.Count(), 0u);
}

// Whether an array, object or instance holds nothing.
bool Emptied(const Value& v) {
  if (const Array* a = v.AsArray()) return a->Items.empty();
  if (const Object* o = v.AsObject()) return o->Len() == 0;
  return v.AsInstance()->Fields->Len() == 0;
}

// Random graphs of arrays, objects and instances, cycles everywhere, some nodes held from
// outside: breaking the cycles frees every node nothing else holds (ASan/LSan see a leak),
// empties the held ones and keeps them in the heap, so that a later end of the run breaks the
// cycles they are in again.
TEST(Heap, BreakingRandomGraphsFreesAllButWhatIsHeld) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    std::vector<Value> held;
    {
      Heap heap;
      HeapScope scope(&heap);
      const size_t n = 1 + rng() % 60;
      std::vector<Value> nodes;
      for (size_t i = 0; i < n; ++i) {
        switch (rng() % 3) {
          case 0:
            nodes.push_back(Value(NewArray()));
            break;
          case 1:
            nodes.push_back(Value(NewObject()));
            break;
          default:
            nodes.push_back(Value(NewInstance("Node")));
        }
      }
      auto add = [&](const Value& to, Value v) {
        const std::string key = "k" + std::to_string(rng() % 8);
        if (Array* a = to.AsArray()) a->Items.push_back(std::move(v));
        if (Object* o = to.AsObject()) o->Set(key, std::move(v));
        if (Instance* in = to.AsInstance()) in->Fields->Set(key, std::move(v));
      };
      for (size_t edges = rng() % (3 * n + 1); edges > 0; --edges) {
        add(nodes[rng() % n], nodes[rng() % n]);
      }
      add(nodes[rng() % n], Probe(token));
      add(nodes[rng() % n], NewStr(std::string(20, 'x')));  // a text in a buffer
      for (const Value& v : nodes) {
        if (rng() % 5 == 0) held.push_back(v);
      }
      nodes.clear();
      token.reset();
      heap.BreakCycles();
      EXPECT_TRUE(watch.expired());
      size_t tracked = held.size();
      for (const Value& v : held) {
        if (const Instance* in = v.AsInstance()) {
          tracked += held.end() == std::find_if(held.begin(), held.end(), [&](const Value& o) {
                       return o.AsObject() == in->Fields.get();
                     });
        }
      }
      EXPECT_EQ(heap.Count(), tracked);
      for (const Value& v : held) EXPECT_TRUE(Emptied(v));
      // Filled again after the break: the end of the run breaks the new cycles.
      if (!held.empty()) add(held[0], held[rng() % held.size()]);
    }
    if (!held.empty()) {
      EXPECT_TRUE(Emptied(held[0]));
    }
    held.clear();  // the heap is gone: these go by their counts
  }
}

// What a run shared goes with the run once nothing else holds it, cycles included; what is
// still held elsewhere stays whole, with all it reaches.
TEST(Heap, EndOfRunEmptiesWhatItSharedThatNothingElseHolds) {
  auto gone = std::make_shared<int>(1);
  auto kept = std::make_shared<int>(2);
  std::weak_ptr<int> watch_gone = gone;
  std::weak_ptr<int> watch_kept = kept;
  Value held;
  {
    Heap heap;
    HeapScope scope(&heap);
    Ref<Array> a = NewArray({Probe(gone)});
    a->Items.push_back(Value(a));
    FreezeValue(Value(a));
    Ref<Instance> inst = NewInstance("Node");
    Ref<Array> list = NewArray({Probe(kept)});
    list->Items.push_back(Value(inst));
    inst->Fields->Set("list", Value(list));
    FreezeValue(Value(inst));
    held = Value(inst);
    EXPECT_EQ(heap.AdoptedCount(), 2u + 4u);  // array, probe; instance, fields, list, probe
    gone.reset();
    kept.reset();
  }
  EXPECT_TRUE(watch_gone.expired());
  EXPECT_FALSE(watch_kept.expired());
  const Value* list = held.AsInstance()->Fields->Get("list");
  ASSERT_TRUE(list && list->AsArray());
  ASSERT_EQ(list->AsArray()->Items.size(), 2u);
  EXPECT_TRUE(list->AsArray()->Items[1].SameAs(held));
  held.AsInstance()->Fields->Set("list", Value::Null());  // let the cycle go
}

// A long run that shares again and again holds only what its shared values still use, also
// when a value it lets go was the last holder of one shared before it.
TEST(Heap, ALongRunHoldsOnlyWhatItsSharedValuesStillUse) {
  Heap heap;
  HeapScope scope(&heap);
  for (int i = 0; i < 100000; ++i) {
    Value chain = NewInt(i);
    for (int depth = 0; depth < 4; ++depth) {
      chain = Value(NewArray({chain}));
      FreezeValue(chain);
    }
  }
  EXPECT_LE(heap.AdoptedCount(), 4096u);
}

TEST(Freeze, FreezesThroughContainersNotInstances) {
  Value frozen;
  Ref<Instance> inst;
  {
    Heap heap;
    HeapScope scope(&heap);
    inst = NewInstance("Svc");
    Ref<Object> inner = NewObject();
    inner->Set("n", NewInt(1));
    inst->Fields->Set("cfg", Value(inner));
    Ref<Array> a = NewArray({Value(inner), Value(inst), NewStr(std::string(30, 's'))});
    a->Items.push_back(Value(a));  // holds itself: freezing must end
    FreezeValue(a);
    frozen = Value(a);
    EXPECT_TRUE(a->Frozen());
    EXPECT_TRUE(inner->Frozen());
    EXPECT_FALSE(inst->Fields->Frozen());
    EXPECT_TRUE(a->Shared());
    EXPECT_TRUE(inst->Shared());
  }
  // The run is over: frozen values are out of its heap and still whole.
  ASSERT_EQ(frozen.AsArray()->Items.size(), 4u);
  EXPECT_EQ(frozen.AsArray()->Items[0].AsObject()->Get("n")->int_value(), 1);
  inst->Fields->Set("x", NewInt(2));  // instances stay changeable
  // Frozen values may be read from several threads.
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([frozen] {
      for (int i = 0; i < 1000; ++i) {
        Value copy = frozen.AsArray()->Items[2];
        EXPECT_EQ(copy.text().size(), 30u);
      }
    });
  }
  for (auto& r : readers) r.join();
  frozen.AsArray()->Items.clear();  // let the cycle go
}

TEST(Freeze, SharesAndFreezesTheReceiverOfABoundMethod) {
  Value frozen;
  {
    Heap heap;
    HeapScope scope(&heap);
    Ref<Array> list = NewArray({NewInt(7)});
    Ref<Object> holder = NewObject();
    holder->Set("add", *members::ArrayMember(Value(list), "add"));
    FreezeValue(Value(holder));
    frozen = Value(holder);
  }
  // The run has ended; its heap must not have emptied the receiver, and calls from several
  // threads must neither race on it nor change it.
  const Native* add = frozen.AsObject()->Get("add")->AsNative();
  ASSERT_TRUE(add && add->Fn);
  const Context ctx(std::make_shared<ContextData>());
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([add, &ctx] {
      for (int i = 0; i < 200; ++i) {
        const Value arg = NewInt(i);
        EXPECT_FALSE(add->Fn(ctx, Args(&arg, 1)).ok());
        Value receiver = add->Bound;
        EXPECT_EQ(receiver.AsArray()->Items.size(), 1u);
      }
    });
  }
  for (auto& c : callers) c.join();
  const Array* list = add->Bound.AsArray();
  ASSERT_TRUE(list && list->Frozen() && list->Shared());
  ASSERT_EQ(list->Items.size(), 1u);
  EXPECT_EQ(list->Items[0].int_value(), 7);
}

// Process-lived values held in statics are dropped after this thread's thread_local objects are
// destroyed; a nested destruction then must not use them (a clean exit under ASan is the check).
TEST(Heap, ProcessLivedValuesInStaticsDieCleanlyAtExit) {
  Value warm = NewArray({NewArray({NewArray()})});  // queues nested destructions now
  warm = Value();
  Ref<Module> m = NewModule("kept");
  m->Members["chain"] = NewArray({NewArray({NewArray({NewInt(1)})}), NewObject()});
  FreezeValue(Value(m));
  static const Value kept(std::move(m));
  EXPECT_TRUE(kept.object()->Shared());
}

// Library modules are pinned while registered: copies made on many threads at once write nothing
// to them, and once unpinned they die with their last holder, texts included. What is held
// from outside, or may change (an array, an instance), stays counted.
TEST(Pin, PinnedValuesAreNotCountedAndDieWithTheirLastHolderOnceUnpinned) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  Value root, outside;
  {
    HeapScope no_run(nullptr);  // process-lived, as the library's are
    Ref<Module> m = NewModule("m");
    m->Members["f"] = Probe(token);
    m->Members["t"] = Value::Str(std::string(100, 'x'));
    m->Members["a"] = NewArray({Value::Str(std::string(50, 'y'))});
    Ref<Module> inner = NewModule("inner");
    inner->Members["g"] = Probe(token);
    inner->Members["h"] = Probe(token);
    outside = inner->Members.at("h");
    m->Members["inner"] = Value(std::move(inner));
    root = Value(std::move(m));
  }
  token.reset();
  const Module* m = root.AsModule();
  const Module* inner = m->Members.at("inner").AsModule();
  const HeapObject* f = m->Members.at("f").object();
  const uint32_t module_refs = m->RefCount(), f_refs = f->RefCount();
  PinValue(root, true);
  EXPECT_TRUE(m->Pinned());
  EXPECT_TRUE(f->Pinned());
  EXPECT_TRUE(inner->Members.at("g").AsNative()->Pinned());
  EXPECT_FALSE(outside.AsNative()->Pinned());
  EXPECT_FALSE(m->Members.at("a").AsArray()->Pinned());
  outside = Value();  // counted, so its last holder is the module again
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        Value copy = root;
        Value member = copy.AsModule()->Members.at("f");
        Value text = copy.AsModule()->Members.at("t");
        Value nested = copy.AsModule()->Members.at("inner").AsModule()->Members.at("g");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Value extra = root;  // taken while pinned: not counted, so let go before unpinning
  extra = Value();
  EXPECT_EQ(m->RefCount(), module_refs);
  EXPECT_EQ(f->RefCount(), f_refs);
  PinValue(root, false);
  EXPECT_FALSE(m->Pinned());
  EXPECT_TRUE(m->Shared());
  Value held = m->Members.at("f");  // counted again
  EXPECT_EQ(f->RefCount(), f_refs + 1);
  root = Value();
  EXPECT_FALSE(watch.expired());
  held = Value();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tavik::runtime
