/*
 * Implements script classes, instances and their method tables, putting off the making of library
 * function values until something reads them. A table can read the methods of a Shared build
 * directly; the first change, listing or read of a method as a value copies them in through Own.
 * Make then turns a waiting entry into a function value on the heap that MayWait noted. Setters
 * find an entry with Locate or add one with Append, and look-ups rely on key_bits_ covering each
 * key. OnShare prepares an object for other threads, while Trace and Break let the heap follow and
 * cut its references.
 */
#include "runtime/instance.h"

#include <algorithm>
#include <stdexcept>

#include "ast/stmt.h"
#include "runtime/env.h"
#include "runtime/fast_paths.h"

namespace tavik::runtime {

Class::Class(const ast::ClassDecl* decl, Ref<Env> env, Owner* owner)
    : HeapObject(ObjectKind::Class),
      decl_(decl),
      name_(decl->name),
      static_(decl->class_kind != ast::ClassKind::Dynamic),
      env_(std::move(env)),
      owner_(owner) {
  // Constructors and destructors keep the first declaration, but an ordinary method keeps the
  // last: two declarations of `f` leave one entry, in the first one's place, with the second's
  // decl. Names starting with "__" get no entry and no bit, so member look-up cannot reach them.
  for (const ast::FuncDecl* m : decl->methods) {
    const std::string_view name = m->name.text();
    if (name == "__construct" && !constructor_) constructor_ = m;
    if (name == "__destruct" && !destructor_) destructor_ = m;
    if (name.starts_with("__")) continue;
    bool replaced = false;
    for (MethodEntry& e : methods_) {
      if (e.name == m->name) {
        e.decl = m;
        replaced = true;
      }
    }
    if (!replaced) methods_.push_back(MethodEntry{m->name, m});
    method_bits_ |= MethodBit(m->name);
  }
}

bool Class::Exported() const { return IsExportedName(Name()); }

std::string Class::Display() const {
  std::string out = static_ ? "static class " : "dynamic class ";
  out += Name();
  return out;
}

void Class::SetSingleton(Ref<Instance> instance) { instance_ = std::move(instance); }

const ast::FuncDecl* Class::Method(std::string_view name) const {
  for (const MethodEntry& m : methods_) {
    if (m.name.text() == name) return m.decl;
  }
  return nullptr;
}

void Class::Trace(Tracer& tracer) const {
  tracer.VisitObject(env_.get());
  tracer.VisitObject(instance_.get());
}

void Class::Break() {
  env_.reset();
  instance_.reset();
  // Cleared before keep_ is released, since that release may destroy the owner and owner_ would
  // then dangle.
  owner_ = nullptr;
  keep_.reset();
}

void Class::OnShare() {
  if (!owner_) return;
  // A shared class may outlive the run that declared it, so from here on it holds the owner alive
  // itself.
  keep_ = owner_->shared_from_this();
  owner_->SharedOut();
}

MethodTable::iterator MethodTable::LowerBound(std::string_view key) {
  Sort();
  return std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
}

// Const because entries_ and unsorted_ are mutable, yet it moves entries: a pointer, index or
// iterator taken earlier may name another method afterwards.
void MethodTable::SortNow() const {
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  unsorted_ = false;
}

void MethodTable::Shared::Seal() {
  // Sorted now, so that readers on many threads never sort it; only iteration sees the order.
  table_.Sort();
  table_.building_shared_ = false;
}

void MethodTable::Share(const Shared& shared) {
  Own();
  // An empty build is not read through the pointer because empty() answers false whenever shared_
  // is set. MayWait also notes the heap that the methods will join if they are made later.
  if (!entries_.empty() || shared.table_.entries_.empty() || !MayWait()) {
    shared.build_(*this);
    return;
  }
  shared_ = &shared;
}

bool MethodTable::Reshare(const Shared& other) {
  if (shared_ == nullptr || other.table_.entries_.empty()) return false;
  // Only the pointer changes; heap_ stays as noted before, which is what keeps later methods in
  // the same run.
  shared_ = &other;
  return true;
}

void MethodTable::OwnNow() const {
  const MethodTable& from = shared_->table_;
  // Cleared first: from here the table counts as owning its entries, which are empty until the
  // copy below.
  shared_ = nullptr;
  // With the room the build reserved, for the methods added after it.
  entries_.reserve(from.entries_.capacity());
  entries_.assign(from.entries_.begin(), from.entries_.end());
  unsorted_ = from.unsorted_;
  // Must come along with the entries, or Locate would take a clear bit as proof that a copied
  // method is absent.
  key_bits_ = from.key_bits_;
}

size_t MethodTable::size() const {
  return shared_ ? shared_->table_.entries_.size() : entries_.size();
}

const MethodTable::Entry* MethodTable::Locate(std::string_view key) const {
  // The result may point into the shared build, which must not change, so callers that write to an
  // entry call Own first.
  if (shared_) return shared_->table_.Locate(key);
  if (!(key_bits_ & KeyBit(key))) return nullptr;
  // A few methods, the usual table, or a table still being filled: looked through, most names
  // told apart by their size.
  if (entries_.size() <= 8 || unsorted_) {
    for (const Entry& e : entries_) {
      if (e.first.size() == key.size() && (key.empty() || e.first[0] == key[0]) && e.first == key) {
        return &e;
      }
    }
    return nullptr;
  }
  auto it = const_cast<MethodTable*>(this)->LowerBound(key);
  return it != entries_.end() && it->first == key ? &*it : nullptr;
}

const MethodTable::Entry* MethodTable::LocateNoting(std::string_view key, const Memo& memo) const {
  const Entry* e = Locate(key);
  if (shared_) {
    // The index is stored plus one so that 0 can mean absent: index 2 in the build with serial 3
    // gives 3 in both halves. Relaxed order is enough, since the one word carries the whole
    // answer.
    const uint64_t at = e ? static_cast<uint64_t>(e - shared_->table_.entries_.data()) + 1 : 0;
    memo.bits_.store(uint64_t{shared_->serial_} << 32 | at, std::memory_order_relaxed);
  }
  return e;
}

uint32_t MethodTable::Shared::NextSerial() {
  static std::atomic<uint32_t> last{0};
  // The first serial is 1, so a fresh memo, whose bits are 0, matches no build.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

MethodTable::iterator MethodTable::find(std::string_view key) {
  // Own comes before Locate so that the entry found lies in entries_, where Make may write to it.
  Own();
  const Entry* e = Locate(key);
  if (!e) return entries_.end();
  auto it = entries_.begin() + (e - entries_.data());
  if (it->Waiting()) Make(*it);
  return it;
}

MethodTable::const_iterator MethodTable::find(std::string_view key) const {
  return const_cast<MethodTable*>(this)->find(key);
}

Value& MethodTable::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("MethodTable::at");
  return it->second;
}

const Value& MethodTable::at(std::string_view key) const {
  return const_cast<MethodTable*>(this)->at(key);
}

Value MethodTable::Get(std::string_view key) const {
  auto it = find(key);
  return it == end() ? Value() : it->second;
}

void MethodTable::Set(std::string_view key, Value v) {
  Own();
  if (const Entry* found = Locate(key)) {
    Entry& e = entries_[found - entries_.data()];
    e.second = std::move(v);
    // The old bodies must go: an entry that still counted as waiting would be made on its next
    // read, overwriting the value just set.
    e.bound = nullptr;
    e.plain = nullptr;
    e.make_plain = nullptr;
    e.twin = false;
    return;
  }
  Append(key, std::move(v));
}

bool MethodTable::MayWait() {
  // A Shared's build has no instance or heap, so this test must precede the ones below.
  if (building_shared_) return true;
  if (!owner_ || owner_->Shared() || !FastPathsOn()) return false;
  // Noted once and then kept, so methods set later join the same run as the first.
  if (!heap_) heap_ = Heap::Current();
  return heap_ != nullptr;
}

// Gives an entry with an absent value for the caller to fill in. The reference holds only until
// the next append, which may move the entries.
MethodTable::Entry& MethodTable::Waiting(std::string_view key) {
  Own();
  if (const Entry* found = Locate(key)) {
    Entry& e = entries_[found - entries_.data()];
    e.second = Value();
    e.twin = false;
    return e;
  }
  return Append(key, Value());
}

void MethodTable::SetLazy(std::string_view key, StaticName name, BoundFn body) {
  if (!MayWait()) {
    Set(key, Value(NewBoundNative(name, Value(Ref<Instance>(owner_)), std::move(body))));
    return;
  }
  Entry& e = Waiting(key);
  e.lazy_name = name.text;
  e.bound = std::move(body);
  // The entry may be a reused one, and Make tests make_plain before bound, so leftovers would
  // choose the wrong way to make the value.
  e.plain = nullptr;
  e.make_plain = nullptr;
}

void MethodTable::SetLazy(std::string_view key, StaticName name, NativeFn body) {
  if (!MayWait()) {
    Set(key, Value(NewNative(name, std::move(body))));
    return;
  }
  Entry& e = Waiting(key);
  e.lazy_name = name.text;
  e.plain = std::move(body);
  e.bound = nullptr;
  e.make_plain = nullptr;
}

void MethodTable::SetLazyPlain(std::string_view key, StaticName name, BoundFn call,
                               NativeFn (*make)(const Instance& owner)) {
  if (!MayWait()) {
    Set(key, Value(NewNative(name, make(*owner_))));
    return;
  }
  Entry& e = Waiting(key);
  e.lazy_name = name.text;
  // Setting `bound` both serves calls and marks the entry as waiting; Make looks at make_plain
  // first, so this body does not become the value.
  e.bound = std::move(call);
  e.plain = nullptr;
  e.make_plain = make;
}

void MethodTable::SetLazyAll(std::span<const LazyBound> methods) {
  Own();
  bool ascending = true;
  for (size_t i = 1; i < methods.size(); ++i) {
    // The strict comparison also rules out duplicates: keys a, c, b or a, a fall back to SetLazy
    // one by one, where a repeated key replaces the earlier entry.
    ascending = ascending && methods[i - 1].key < methods[i].key;
  }
  if (!ascending || !entries_.empty() || !MayWait()) {
    for (const LazyBound& m : methods) SetLazy(m.key, m.name, BoundFn(m.body));
    return;
  }
  // Distinct keys in order into an empty table: appended as they come, and the table stays sorted.
  entries_.reserve(methods.size());
  for (const LazyBound& m : methods) {
    // Append is bypassed here, so the key's bit has to be set by hand for Locate to find it.
    key_bits_ |= KeyBit(m.key);
    Entry& e = entries_.emplace_back(m.key, Value());
    e.lazy_name = m.name.text;
    e.bound = m.body;
  }
}

void MethodTable::Make(Entry& e) {
  // The function value joins the instance's run, as it would have had it been made with the
  // instance.
  HeapScope scope(heap_);
  const StaticName name{e.lazy_name};
  if (e.make_plain) {
    e.second = Value(NewNative(name, e.make_plain(*owner_)));
  } else if (e.bound) {
    e.second = Value(NewBoundNative(name, Value(Ref<Instance>(owner_)), std::move(e.bound)));
  } else {
    e.second = Value(NewNative(name, std::move(e.plain)));
  }
  // Clearing the bodies is what ends the waiting, so a second read returns this same value.
  e.bound = nullptr;
  e.plain = nullptr;
  e.make_plain = nullptr;
  if (!std::exchange(e.twin, false)) return;
  for (Entry& other : entries_) {
    // Twins carry the same static name text, so comparing its address tells this group from other
    // twins. Those still waiting take the same function value; one replaced by Set meanwhile is
    // left alone.
    if (other.twin && other.lazy_name.data() == name.text.data() && other.Waiting()) {
      other.second = e.second;
      other.bound = nullptr;
      other.plain = nullptr;
      other.make_plain = nullptr;
      other.twin = false;
    }
  }
}

void MethodTable::Twin(std::string_view key, std::string_view from) {
  Own();
  const Entry* source = Locate(from);
  if (!source || !source->Waiting()) {
    // A source that is already made is copied as a value, and one that is missing gives an absent
    // value.
    Set(key, Get(from));
    return;
  }
  // An index rather than the pointer, because Waiting may append and reallocate; the bodies are
  // copied out beforehand for the same reason. This also holds when both keys are equal and
  // Waiting clears the source itself.
  const size_t at = source - entries_.data();  // appending keeps the entries in place
  const std::string_view name = source->lazy_name;
  BoundFn bound = source->bound;
  NativeFn plain = source->plain;
  auto make_plain = source->make_plain;
  Entry& e = Waiting(key);
  e.lazy_name = name;
  e.bound = std::move(bound);
  e.plain = std::move(plain);
  e.make_plain = make_plain;
  e.twin = true;
  entries_[at].twin = true;
}

void MethodTable::MakeAll() {
  Own();
  for (Entry& e : entries_) {
    // Making one twin fills the others, which this test then skips.
    if (e.Waiting()) Make(e);
  }
  // Only after the loop, since Make enters this heap for each value.
  heap_ = nullptr;
}

std::pair<MethodTable::iterator, bool> MethodTable::emplace(std::string key, Value v) {
  Own();
  if (const Entry* found = Locate(key)) {
    auto it = entries_.begin() + (found - entries_.data());
    // An existing method wins and `v` is dropped, but the iterator exposes the entry's value, so a
    // waiting one is made first.
    if (it->Waiting()) Make(*it);
    return {it, false};
  }
  Entry& e = Append(key, std::move(v));
  return {entries_.begin() + (&e - entries_.data()), true};
}

MethodTable::Entry& MethodTable::Append(std::string_view key, Value v) {
  Own();
  // The first growth makes room for four: most tables hold a few methods.
  if (entries_.size() == entries_.capacity() && entries_.size() < 4) entries_.reserve(4);
  // One key out of order is enough: adding b, d, c sets the flag at c, and it stays set until
  // SortNow runs.
  if (!entries_.empty() && !unsorted_ && std::string_view(entries_.back().first) > key) {
    unsorted_ = true;
  }
  key_bits_ |= KeyBit(key);
  return entries_.emplace_back(key, std::move(v));
}

Instance::Instance(std::string class_name)
    : HeapObject(ObjectKind::Instance), ClassName(std::move(class_name)), Fields(NewObject()) {}

Instance::Instance(std::string class_name, Ref<Object> fields)
    : HeapObject(ObjectKind::Instance),
      ClassName(std::move(class_name)),
      Fields(std::move(fields)) {}

std::string Instance::Display() const {
  std::string out = ClassName;
  Value(Fields).AppendDisplay(out);
  return out;
}

void Instance::Trace(Tracer& tracer) const {
  tracer.VisitObject(Fields.get());
  // Shared methods are all unmade: nothing to visit, and no copy to take.
  if (!Methods.IsShared()) {
    for (const MethodTable::Entry& e : Methods) tracer.Visit(e.second);
  }
  // The class may hold this instance as its singleton, a cycle the tracer can only see if both
  // sides report it.
  tracer.VisitObject(class_.get());
}

void Instance::OnShare() {
  // Other threads may read the table from now on: nothing may wait to be made then.
  Methods.MakeAll();
  // Library objects have no script class and get no lock, so Monitor stays null for them even when
  // shared.
  if (class_) monitor_ = std::make_unique<RunLock>();
}

int MonitorWaiters(const Value& v) {
  const Instance* inst = v.AsInstance();
  return inst && inst->Monitor() ? inst->Monitor()->Waiting() : 0;
}

// Fields stays: the object is tracked on its own and emptied with the others.
void Instance::Break() {
  // Function values made from bound methods hold a reference back to this instance; dropping them
  // breaks that cycle.
  Methods.clear();
  class_.reset();
  extra_.reset();
  extra_type_ = nullptr;
}

Ref<Instance> NewInstance(std::string class_name) {
  return Ref<Instance>(new Instance(std::move(class_name)));
}

Ref<Instance> NewInstance(std::string class_name, Ref<Object> fields) {
  return Ref<Instance>(new Instance(std::move(class_name), std::move(fields)));
}

}  // namespace tavik::runtime
