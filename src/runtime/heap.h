#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "runtime/counted.h"

namespace tavik::runtime {

class Value;

class HeapObject;
class Heap;

// Receives the values and objects an object refers to (see HeapObject::Trace).
class Tracer {
 public:
  virtual void Visit(const Value& v) = 0;
  virtual void VisitObject(HeapObject* o) = 0;

 protected:
  ~Tracer() = default;
};

// The kinds of shared objects; a Value's kind tells which one it holds.
enum class ObjectKind : uint8_t {
  Array,
  Object,
  Func,
  Native,
  Module,
  Namespace,
  Class,
  Instance,
  Env
};

// Links of the intrusive list through which a run's Heap finds its objects.
struct HeapLink {
  HeapLink* prev = nullptr;
  HeapLink* next = nullptr;
};

// Base of every shared object (arrays, objects, functions, modules, classes, instances and
// scopes). Closures, bound methods and scopes make reference cycles in almost every script, so
// the object made while a run's Heap is current joins that heap, which breaks the cycles when the
// run ends. An object made outside any run is process-lived data, shared from the start.
class HeapObject : public Counted, private HeapLink {
 public:
  virtual ~HeapObject() {
    if (prev) Unlink();
  }
  ObjectKind object_kind() const { return kind_; }

  // Calls `tracer` on every value this object refers to.
  virtual void Trace(Tracer& tracer) const = 0;

 protected:
  explicit HeapObject(ObjectKind kind);
  // For scopes that live on the native stack: never tracked, never shared.
  struct Untracked {};
  HeapObject(ObjectKind kind, Untracked) : Counted(false), kind_(kind) {}

  // Drops every reference to other values, leaving an empty but valid object.
  virtual void Break() = 0;
  // Called once when the object is shared with other threads (see ShareValue).
  virtual void OnShare() {}

 private:
  friend class Heap;
  friend void ShareValue(const Value& root, Heap* adopt);
  friend void PinValue(const Value& root, bool pinned);
  friend void LetGoShared(Value v);
  friend void BreakContainers(const Value& v);
  friend void CollectShared(std::vector<Value> roots);
  friend void DestroyObject(HeapObject* object) noexcept;
  void Unlink();

  ObjectKind kind_;
};

// The objects of one run. Its end (destruction, or BreakCycles) empties every object still
// tracked, so cycles give their memory back; objects kept elsewhere stay valid, only empty.
//
// Values the run shares (services, caches) leave the list, but the heap keeps holding what it
// shared (Adopt): when the run ends, CollectShared empties those that nothing outside them holds
// any more (the run's globals, a request value, a server object and the cycles among them).
class Heap {
 public:
  Heap();
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  void BreakCycles();
  // Empties the adopted objects that only the adopted objects and this heap hold, then lets go
  // of them all. For the end of the run: the caller holds the run's lock (or no run can be
  // entered any more), so no script changes what is read here.
  void CollectShared();
  // Number of objects tracked now (walks the list; for tests and soak checks).
  size_t Count() const;
  // Number of shared objects held for CollectShared now.
  size_t AdoptedCount() const { return adopted_.size(); }

  // The heap of the run executing on this thread, or null.
  static Heap* Current();

 private:
  friend class HeapObject;
  friend class HeapScope;
  friend void ShareValue(const Value& root, Heap* adopt);
  friend void LetGoShared(Value v);
  void Link(HeapObject* o);
  void LinkLast(HeapObject* o);
  // Holds `o`, just shared out of this heap, until the run ends. Only the thread that has the
  // heap current calls it.
  void Adopt(HeapObject* o);

  HeapLink list_;
  // Adopts `o` unless this heap holds it already; whether it did (see LetGoShared).
  bool AdoptOnce(HeapObject* o);

  std::vector<Ref<HeapObject>> adopted_;
  // What adopted_ holds, kept from the first AdoptOnce of the run on, so that a run letting go
  // of the same shared values again and again holds and walks each once.
  std::unordered_set<const HeapObject*> listed_;
  bool listing_ = false;
  size_t prune_at_ = kFirstPrune;
  static constexpr size_t kFirstPrune = 1024;
};

// Makes `heap` current on this thread for its lifetime (nests; restores the earlier one).
class HeapScope {
 public:
  explicit HeapScope(Heap* heap);
  ~HeapScope();
  HeapScope(const HeapScope&) = delete;
  HeapScope& operator=(const HeapScope&) = delete;

 private:
  Heap* saved_;
};

// Makes `root` and everything reachable from it safe to hold from several threads: counted
// atomically and taken out of its run's heap, so it outlives the run. Frozen values use it.
// With `adopt`, that heap holds what was taken until its run ends (Heap::CollectShared).
void ShareValue(const Value& root, Heap* adopt = nullptr);

// Pins (or unpins) `root` and the shared modules, functions and texts reachable from it through
// modules that nothing else holds: a pinned object is not counted, so threads holding it write
// nothing to it. For process-lived values made outside any run; call both while no run can hold
// them.
void PinValue(const Value& root, bool pinned);

}  // namespace tavik::runtime
