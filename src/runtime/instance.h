#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ast/symbol.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/object.h"
#include "runtime/owner.h"
#include "runtime/run_lock.h"
#include "runtime/value.h"

namespace tavik::ast {
struct ClassDecl;
struct FuncDecl;
}  // namespace tavik::ast

namespace tavik::runtime {

class Env;
class Instance;
class LoweredFunc;

// A script class: its declaration, the scope it was declared in, the interpreter that declared
// it and, for a static class whose constructor needs no arguments, its single instance.
class Class final : public HeapObject {
 public:
  Class(const ast::ClassDecl* decl, Ref<Env> env, Owner* owner);

  const ast::ClassDecl* Decl() const { return decl_; }
  Env* Scope() const { return env_.get(); }
  Owner* GetOwner() const { return owner_; }
  std::string_view Name() const { return name_.text(); }
  bool IsStatic() const { return static_; }
  // The name begins with an ASCII capital letter.
  bool Exported() const;
  // "static class Name" or "dynamic class Name".
  std::string Display() const;

  Instance* Singleton() const { return instance_.get(); }
  void SetSingleton(Ref<Instance> instance);

  // The method reachable as a member under `name` (the last of that name; never one whose name
  // begins with "__"), or null.
  const ast::FuncDecl* Method(std::string_view name) const;
  const ast::FuncDecl* Method(ast::Symbol name) const {
    const MethodEntry* m = MethodEntryOf(name);
    return m ? m->decl : nullptr;
  }
  // A method with the lowered form of its body in the defining interpreter's program (null
  // when it has none), so that a call finds both in one step.
  struct MethodEntry {
    ast::Symbol name;
    const ast::FuncDecl* decl;
    const LoweredFunc* lowered = nullptr;
  };
  // False when no method has the name; true says only that one may.
  bool MayHaveMethod(ast::Symbol name) const { return (method_bits_ & MethodBit(name)) != 0; }
  const MethodEntry* MethodEntryOf(ast::Symbol name) const {
    if (!MayHaveMethod(name)) return nullptr;  // most field names: no scan
    for (const MethodEntry& m : methods_) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
  // Sets each method's lowered form by `lower(decl)`; once, right after the class is made.
  template <class LowerFn>
  void SetLowered(LowerFn&& lower) {
    for (MethodEntry& m : methods_) m.lowered = lower(m.decl);
  }
  // The first __construct and the first __destruct, or null.
  const ast::FuncDecl* Constructor() const { return constructor_; }
  const ast::FuncDecl* Destructor() const { return destructor_; }

  void Trace(Tracer& tracer) const override;

 private:
  void Break() override;
  void OnShare() override;

  const ast::ClassDecl* decl_;
  ast::Symbol name_;
  bool static_;
  Ref<Env> env_;
  Owner* owner_;
  std::shared_ptr<Owner> keep_;  // only once shared
  Ref<Instance> instance_;
  std::vector<MethodEntry> methods_;
  // One bit per method name, by the name's id: a clear bit means no method has that name.
  static uint64_t MethodBit(ast::Symbol name) { return uint64_t{1} << (name.id() & 63); }
  uint64_t method_bits_ = 0;
  const ast::FuncDecl* constructor_ = nullptr;
  const ast::FuncDecl* destructor_ = nullptr;
};

// An instance's methods by name. Tables hold a handful of methods, so one sorted array serves:
// a table costs one allocation rather than one per method.
//
// A library method may wait unbound (SetLazy): its function value is made only when a script
// first reads it as a value, and a call `x.name(...)` runs its body without making it. A run
// reads few of the many methods the library objects it makes carry, so most are never made.
class MethodTable {
 public:
  struct Entry {
    Entry() = default;
    Entry(std::string_view key, Value v) : first(key), second(std::move(v)) {}
    std::string first;
    Value second;  // absent while the method waits
    // The waiting method: its name as scripts see it and its body, bound to the table's
    // instance (`bound`) or not (`plain`).
    std::string_view lazy_name;
    BoundFn bound;
    NativeFn plain;
    // Set for a method whose value takes no receiver but whose body needs its instance's state:
    // calls run `bound`, and the value is made as NewNative(name, make_plain(instance)).
    NativeFn (*make_plain)(const Instance& owner) = nullptr;
    // Waits with the same body as another entry (Slot copies within a table): when either is
    // made, the other that still waits takes the same value, as the copy of a made one would.
    bool twin = false;
    bool Waiting() const { return bound || plain; }
  };
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  MethodTable() = default;
  explicit MethodTable(Instance* owner) : owner_(owner) {}
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // What `table[name]` gives: only for assigning to at once. Assigning one slot from another
  // copies the value before inserting, so `m["del"] = m["delete"]` holds even when the
  // insertion moves the entries.
  class Slot {
   public:
    Slot(MethodTable* table, std::string_view key) : table_(table), key_(key) {}
    Slot& operator=(Value v) {
      table_->Set(key_, std::move(v));
      return *this;
    }
    Slot& operator=(const Slot& other) {
      if (other.table_ == table_) {
        table_->Twin(key_, other.key_);
        return *this;
      }
      return *this = other.table_->Get(other.key_);
    }

   private:
    MethodTable* table_;
    std::string_view key_;
  };

  Slot operator[](std::string_view key) { return Slot(this, key); }
  // Sets `key`, replacing a method of that name.
  void Set(std::string_view key, Value v);
  // Sets `key` to a library method bound to the table's instance, made as NewBoundNative(name,
  // instance, body) would make it, when first read. `name` is static text; the body holds no
  // script values (nothing traces it). Set right after the instance is made: the method joins
  // the heap current then. Made at once when the table has no instance, the instance is shared,
  // or the fast paths are off.
  void SetLazy(std::string_view key, StaticName name, BoundFn body);
  // The same for a method that needs no receiver, made as NewNative(name, body) would.
  void SetLazy(std::string_view key, StaticName name, NativeFn body);
  // The same for a method that needs no receiver but reads its instance's state (set before):
  // `call` runs a call with the instance, `make` gives the body of the method's value.
  void SetLazyPlain(std::string_view key, StaticName name, BoundFn call,
                    NativeFn (*make)(const Instance& owner));
  // SetLazy of many bound methods into an empty table in one go, for library objects made by
  // the dozen per run (query builders): no search per method, the entries built in place.
  struct LazyBound {
    std::string_view key;
    StaticName name;
    base::Result<Value> (*body)(const Context&, const Value&, Args);
  };
  void SetLazyAll(std::span<const LazyBound> methods);

  // The waiting methods of a class of library object, built once per process and read by every
  // instance, so that an instance's table costs one pointer until a script changes it, lists it
  // or reads a method as a value: it then takes its own copy, as SetLazy would have built it.
  class Shared;
  // Makes this empty table the shared one: afterwards it is as if `shared`'s build had run on
  // it. Made at once where SetLazy would make at once.
  void Share(const Shared& shared);
  // Makes a table still reading shared methods read `other` instead, a build of the same methods
  // and more (a value's methods once it gains one): its methods join the same run when made.
  // False, and nothing changes, when the table has methods of its own by now.
  bool Reshare(const Shared& other);
  // Adds `key` unless present; the method of that name and whether it was added.
  std::pair<iterator, bool> emplace(std::string key, Value v);

  // The entry of `key` with its method made, or end().
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  // Whether `key` has a method; never makes one.
  bool contains(std::string_view key) const { return Locate(key) != nullptr; }
  // The waiting entry of `key`, or null when there is none or its method is made already.
  const Entry* FindWaiting(std::string_view key) const {
    const Entry* e = Locate(key);
    return e && e->Waiting() ? e : nullptr;
  }

  // What a place in a program that always asks for the same name found in a shared build, so
  // that the next look-up there on a table reading that build needs no search. Shared builds
  // never change; a memo only ever names one build, by its serial, so a build made later at the
  // same address is not mistaken for it. One word: places are read by every thread.
  class Memo {
   public:
    Memo() = default;
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

   private:
    friend class MethodTable;
    // The build's serial in the high half; in the low half 1 + the entry's index, 0 if absent.
    mutable std::atomic<uint64_t> bits_{0};
  };
  // contains and FindWaiting for a place that always asks for `key`, through its memo.
  bool contains(std::string_view key, const Memo& memo) const {
    return LocateVia(key, memo) != nullptr;
  }
  const Entry* FindWaiting(std::string_view key, const Memo& memo) const {
    const Entry* e = LocateVia(key, memo);
    return e && e->Waiting() ? e : nullptr;
  }
  // The method of `key`; std::out_of_range when there is none.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // Makes every waiting method (before the instance is shared with other threads).
  void MakeAll();

  // Iteration goes by name and sees waiting entries with an absent value.
  iterator begin() {
    Own();
    Sort();
    return entries_.begin();
  }
  iterator end() {
    Own();
    return entries_.end();
  }
  const_iterator begin() const {
    Own();
    Sort();
    return entries_.begin();
  }
  const_iterator end() const {
    Own();
    return entries_.end();
  }
  bool empty() const { return shared_ ? false : entries_.empty(); }
  size_t size() const;
  // Whether the table still reads the shared methods (their values are all unmade then).
  bool IsShared() const { return shared_ != nullptr; }
  void clear() {
    shared_ = nullptr;
    std::vector<Entry>().swap(entries_);
    heap_ = nullptr;
    unsorted_ = false;
    key_bits_ = 0;
  }
  // Room for `n` methods in all, for tables built in one go.
  void reserve(size_t n) {
    Own();
    entries_.reserve(n);
  }

 private:
  // The method of `key`, or an absent value.
  Value Get(std::string_view key) const;
  const Entry* Locate(std::string_view key) const;
  inline const Entry* LocateVia(std::string_view key, const Memo& memo) const;
  const Entry* LocateNoting(std::string_view key, const Memo& memo) const;
  // Puts the entries in order of their names (a table is filled in any order).
  void Sort() const {
    if (unsorted_) SortNow();
  }
  void SortNow() const;
  iterator LowerBound(std::string_view key);
  // Adds an entry that is not there yet.
  Entry& Append(std::string_view key, Value v);
  // Whether a method set now may wait; notes the heap its function value will join.
  bool MayWait();
  Entry& Waiting(std::string_view key);
  void Make(Entry& e);
  // `table[key] = table[from]`: a method still waiting stays waiting under both names.
  void Twin(std::string_view key, std::string_view from);

  // Copies the shared methods into the table's own entries, before anything changes them.
  void Own() const {
    if (shared_) OwnNow();
  }
  void OwnNow() const;

  // Read while the table has no entries of its own.
  mutable const Shared* shared_ = nullptr;
  // Set only in a Shared's build: every method waits, with no instance or heap.
  bool building_shared_ = false;
  // Ascending by name unless `unsorted_`: a small table is looked through and only sorted when
  // iterated, so that building one moves no entries.
  mutable std::vector<Entry> entries_;
  mutable bool unsorted_ = false;
  // One bit per key by its size and outer letters: a clear bit means no key of the table has
  // them, so most names that are not there (a new method, a field read) need no look at all.
  static uint64_t KeyBit(std::string_view key) {
    if (key.empty()) return 1;
    const auto c = [&](size_t i) { return static_cast<unsigned char>(key[i]); };
    return uint64_t{1} << ((key.size() * 7 + c(0) * 3 + c(key.size() - 1)) & 63);
  }
  mutable uint64_t key_bits_ = 0;
  Instance* owner_ = nullptr;
  // The heap that was current when the first method was set to wait: the run that made the
  // instance, which the methods made later join, whatever run is current then.
  Heap* heap_ = nullptr;
};

// Built once, e.g. as a function-local static: `build` fills the table with SetLazy and slot
// copies as it would fill an instance's; bodies reach per-instance state through the receiver.
class MethodTable::Shared {
 public:
  explicit Shared(std::function<void(MethodTable&)> build)
      : build_(std::move(build)), serial_(NextSerial()) {
    table_.building_shared_ = true;
    build_(table_);
    Seal();
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  friend class MethodTable;
  void Seal();
  static uint32_t NextSerial();
  // Run again on a table that cannot share (made at once, or not empty).
  std::function<void(MethodTable&)> build_;
  MethodTable table_;
  const uint32_t serial_;  // never 0, never reused within the process
};

inline const MethodTable::Entry* MethodTable::LocateVia(std::string_view key,
                                                        const Memo& memo) const {
  if (!shared_) return Locate(key);
  const uint64_t bits = memo.bits_.load(std::memory_order_relaxed);
  if (static_cast<uint32_t>(bits >> 32) == shared_->serial_) [[likely]] {
    const uint32_t at = static_cast<uint32_t>(bits);
    return at ? &shared_->table_.entries_[at - 1] : nullptr;
  }
  return LocateNoting(key, memo);
}

// An object of a script class or of the library: class name, fields in order, bound methods,
// the script class it was made from (none for library objects) and a hidden native attachment.
class Instance final : public HeapObject {
 public:
  explicit Instance(std::string class_name);
  Instance(std::string class_name, Ref<Object> fields);

  std::string ClassName;
  Ref<Object> Fields;
  MethodTable Methods{this};

  Class* ClassDef() const { return class_.get(); }
  void SetClassDef(Ref<Class> cls) { class_ = std::move(cls); }

  // The attachment that only native code reads (route tables, hooks, query builders).
  template <class T>
  void SetExtra(std::shared_ptr<T> extra) {
    extra_type_ = &typeid(T);
    extra_ = std::move(extra);
  }
  // The attachment, shared, when it is a T, else null.
  template <class T>
  std::shared_ptr<T> ExtraShared() const {
    return extra_type_ && *extra_type_ == typeid(T) ? std::static_pointer_cast<T>(extra_) : nullptr;
  }
  // The attachment when it is a T, else null.
  template <class T>
  T* Extra() const {
    return extra_type_ && *extra_type_ == typeid(T) ? static_cast<T*>(extra_.get()) : nullptr;
  }

  // The class name followed by the display of Fields: Point{x: 1, y: 2}.
  std::string Display() const;

  // Taken around every call of a method of a script class on this instance once it is shared
  // between requests; null before.
  RunLock* Monitor() const { return monitor_.get(); }

  void Trace(Tracer& tracer) const override;

 private:
  void Break() override;
  void OnShare() override;

  Ref<Class> class_;
  std::unique_ptr<RunLock> monitor_;
  std::shared_ptr<void> extra_;
  const std::type_info* extra_type_ = nullptr;
};

// An instance with that class name, empty fields, no methods, no class and no attachment.
Ref<Instance> NewInstance(std::string class_name);
// The same over `fields` (not null), for a maker that builds them first: no empty fields made
// only to be replaced.
Ref<Instance> NewInstance(std::string class_name, Ref<Object> fields);

// How many threads wait now to call a method of the shared instance `v` (for tests).
int MonitorWaiters(const Value& v);

inline Class* Value::AsClass() const { return static_cast<Class*>(PointerIf(ValueKind::Class)); }
inline Instance* Value::AsInstance() const {
  return static_cast<Instance*>(PointerIf(ValueKind::Instance));
}

}  // namespace tavik::runtime
