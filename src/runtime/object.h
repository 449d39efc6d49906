#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/heap.h"
#include "runtime/memory_budget.h"
#include "runtime/value.h"

namespace tavik::runtime {

class Object;

// The keys of objects built alike (a result's column names, one object per row), checked once
// for them all, so that building each object needs no search, order check or member-name check
// per key.
class RowKeys {
 public:
  explicit RowKeys(std::vector<std::string> names);
  size_t Size() const { return names_.size(); }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  friend class Object;
  std::vector<std::string> names_;
  bool distinct_ = true;      // no name repeats
  bool ascending_ = true;     // every name sorts after the one before it
  bool member_named_ = false;  // some name is a built-in member's name
  // The hash index of an object holding just these keys, when it keeps one: each object built
  // from them takes a copy instead of hashing every key again.
  std::vector<uint32_t> index_;
};

// An object's entries in order: in the room allocated with the object while they fit (a row
// then costs one allocation), on the heap once they outgrow it. The object and its entries'
// storage count against the thread's memory budget (memory_budget.h) while they live.
class ObjectEntries {
 public:
  using Entry = std::pair<std::string, Value>;
  // What the object holding the entries is counted as, besides them.
  static constexpr size_t kHolderBytes = 128;

  ObjectEntries(Entry* room, uint32_t room_size)
      : data_(room), capacity_(room_size), room_(room), room_size_(room_size) {
    Count(0);
  }
  ObjectEntries(const ObjectEntries&) = delete;
  ObjectEntries& operator=(const ObjectEntries&) = delete;
  ~ObjectEntries();

  Entry* data() const { return data_; }
  Entry* begin() const { return data_; }
  Entry* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  Entry& back() const { return data_[size_ - 1]; }
  Entry& operator[](size_t i) const { return data_[i]; }
  uint32_t RoomSize() const { return room_size_; }

  void reserve(size_t n) {
    if (n > capacity_) Grow(n, nullptr);
  }
  // Appends an entry made from `key` and `value`; `key` may view an entry of this very list.
  template <class Key>
  Entry& emplace_back(Key&& key, Value value) {
    if (size_ == capacity_) {
      Grow(size_ < 2 ? 4 : size_t{size_} * 2, [&](Entry* at) {
        new (at) Entry(std::forward<Key>(key), std::move(value));
      });
    } else {
      new (data_ + size_) Entry(std::forward<Key>(key), std::move(value));
    }
    return data_[size_++];
  }
  // Removes the entry at `at`; the later ones move up.
  void erase(size_t at);
  // Destroys every entry and gives back the heap storage; the room is used again.
  void Reset();
  // Whether `n` entries in all would fit in the thread's memory budget.
  bool Fits(size_t n) const {
    return n <= capacity_ || MemoryFits((n - capacity_) * sizeof(Entry));
  }

 private:
  template <class Make>
  void Grow(size_t n, Make make);
  void Free(Entry* p, size_t capacity);
  size_t HeapBytes() const { return data_ != room_ ? size_t{capacity_} * sizeof(Entry) : 0; }
  size_t Footprint() const { return kHolderBytes + size_t{room_size_} * sizeof(Entry) + HeapBytes(); }
  // Counts `added` more bytes against the thread's budget, or the whole footprint when the
  // entries last counted against another budget.
  void Count(size_t added) {
    MemoryBudget* b = CurrentMemoryBudget();
    if (b == nullptr) return;
    if (budget_ == b->id()) {
      b->Add(added);
      return;
    }
    budget_ = b->id();
    b->Add(Footprint());
  }

  Entry* data_;
  uint32_t size_ = 0;
  uint32_t capacity_;
  Entry* room_;
  uint32_t room_size_;
  uint32_t budget_ = 0;  // the budget the footprint counts against (0: none)
};

template <class Make>
void ObjectEntries::Grow(size_t n, Make make) {
  auto* fresh = static_cast<Entry*>(::operator new(n * sizeof(Entry)));
  // The new entry first: its key may view an entry that is about to move.
  if constexpr (!std::is_same_v<Make, std::nullptr_t>) make(fresh + size_);
  for (uint32_t i = 0; i < size_; ++i) {
    new (fresh + i) Entry(std::move(data_[i]));
    data_[i].~Entry();
  }
  CreditMemory(budget_, HeapBytes());
  Free(data_, capacity_);
  data_ = fresh;
  capacity_ = static_cast<uint32_t>(n);
  Count(HeapBytes());
}

// Keys and values in insertion order, shared by reference. Keys arriving in ascending order
// (request tables, decoded forms) are appended without a search; small objects are scanned,
// ascending ones up to a few dozen keys bisected, the rest hashed. Delete is linear.
class Object final : public HeapObject {
 public:
  using Entry = std::pair<std::string, Value>;

  // An object with no room of its own for entries (one on the stack, say).
  Object();
  // Destroys the object and frees it with the room made with it.
  void operator delete(Object* p, std::destroying_delete_t);

  // A new object of `keys` in order, key i taking `value_at(i)`: what setting each key in turn
  // gives (a repeated key keeps its first place and takes its last value), built in one step.
  // A value from Value::Waiting makes an entry that waits, as SetPending does. Room is left for
  // `spare` more keys, which the caller expects to add soon: the row need not move to the heap.
  template <class ValueAt>
  static Ref<Object> FromRow(const RowKeys& keys, ValueAt&& value_at, size_t spare = 0);

  // The value of `key`, or null when there is none.
  const Value* Get(std::string_view key) const;
  Value* GetMutable(std::string_view key);
  // The entry at `at` (a position found earlier, which the caller checks), or null past the end.
  Entry* EntryAt(uint32_t at) {
    if (at >= entries_.size()) return nullptr;
    if (pending_) [[unlikely]]
      MakePending(at);
    return entries_.data() + at;
  }
  // The value of `key` as it stands, or null when there is none: an entry still waiting
  // (SetPending) reads as an absent value and goes on waiting, for a reader that needs only what
  // a script has made or changed.
  const Value* Peek(std::string_view key) const;
  // The position of `key`, or -1 when there is none.
  int64_t PositionOf(std::string_view key) const { return Find(key); }
  // A new key goes last; an existing key keeps its place and takes the value.
  void Set(std::string_view key, Value value);
  void Set(std::string&& key, Value value);
  void Set(const char* key, Value value) { Set(std::string_view(key), std::move(value)); }
  // Adds `key` last unless it is present; false (and nothing changes) when it is.
  bool Insert(std::string_view key, Value value);
  // Appends `key`, which the caller knows is missing (a table built from distinct keys), without
  // looking for it first.
  void AppendNew(std::string_view key, Value value);
  // Appends `key`, which the caller knows sorts after every key present (a table built from
  // sorted distinct keys), without comparing it.
  void AppendAscending(std::string_view key, Value value);
  // Whether setting `key` fits in the thread's memory budget (a key present always does).
  bool CanSet(std::string_view key) const {
    return entries_.Fits(entries_.size() + 1) || Find(key) >= 0;
  }
  // Room for `n` entries in all, so a table built in one go grows once.
  void Reserve(size_t n) { entries_.reserve(n); }
  // Removes the key (the others keep their order); nothing happens when it is missing.
  void Delete(std::string_view key);
  std::vector<std::string> Keys() const;
  size_t Len() const { return entries_.size(); }
  // The entries in order, for walking without copying the keys.
  std::span<const Entry> Entries() const {
    if (pending_) [[unlikely]]
      MakeAllPending();
    return {entries_.data(), entries_.size()};
  }
  // Sets `key` to a value made by `make` when the entry is first read (by any of the reads
  // above, or when the object is shared with other threads), for a value that costs work most
  // runs never ask for: a request's decoded body. `make` runs once, on the reading thread, under
  // the heap current now; it holds no script values that tracing must see.
  void SetPending(std::string_view key, std::function<Value()> make);
  // The same for a maker that needs nothing but the run: no closure is made, so a waiting entry
  // costs its place and nothing else.
  void SetPending(std::string_view key, Value::Maker make);
  // False when no key ever stored here is the name of a built-in object member, so a member
  // call on the object needs no look at its keys to know the member is not hidden.
  bool MayHideMembers() const { return member_named_; }

  void Freeze() { frozen_ = true; }
  bool Frozen() const { return frozen_; }

  // Decoded from outside text (JSON): data that a query builder takes as a plain value, never
  // as operators, whoever sent the text.
  void MarkDecoded() { decoded_ = true; }
  bool Decoded() const { return decoded_; }

  void Trace(Tracer& tracer) const override;

 private:
  friend Ref<Object> NewObject();
  // An object with room for `room` entries right after it, in the same allocation.
  static Ref<Object> WithRoom(size_t room);
  explicit Object(uint32_t room);

  void Break() override;
  void OnShare() override { MakeAllPending(); }
  int64_t Find(std::string_view key) const;
  // Whether `v` is what a waiting entry holds until it is made.
  static bool IsWaiting(const Value& v);
  // Makes the entry at `at` when it waits (SetPending), or every waiting entry.
  void MakePending(size_t at) const;
  void MakeAllPending() const;
  // True when `key` sorts after every key, so it is new and keeps the keys ascending.
  bool AfterLast(std::string_view key) const {
    return entries_.empty() || std::string_view(entries_.back().first) < key;
  }
  // Appends a key known to be missing; `ascending` when it sorts after every key.
  template <class Key>
  void Append(Key&& key, Value value, bool ascending);
  template <class Key>
  void Put(Key&& key, Value value);
  void Reindex();
  friend class RowKeys;
  // An index of `n` keys, key i being `key_at(i)`, in room for `capacity` entries.
  template <class KeyAt>
  static void IndexInto(size_t n, size_t capacity, KeyAt key_at, std::vector<uint32_t>& index);
  // Objects larger than this keep a hash index.
  size_t IndexFrom() const;
  // Whether `v` waits: its entry is made on first read.
  void NoteWaiting(const Value& v) {
    if (v.WaitingMaker() != nullptr) [[unlikely]] {
      pending_heap_ = Heap::Current();
      pending_ = true;
    }
  }

  ObjectEntries entries_;
  // The heap current when an entry was last set to wait: the run whose objects its maker's
  // value joins, whatever run reads it first.
  Heap* pending_heap_ = nullptr;
  // Open-addressing table of entry positions plus one (0 is empty); only past IndexFrom().
  std::vector<uint32_t> index_;
  // Remembers where a search found its key, unless other threads may be reading the object.
  void NoteFound(uint32_t at_plus_one) const {
    if (!frozen_ && !Shared()) hint_ = at_plus_one;
  }

  // The position plus one where the last search found its key (0: none): a key read, tested
  // and written in turn is hashed once.
  mutable uint32_t hint_ = 0;
  bool sorted_ = true;  // every key sorts after the one before it
  bool frozen_ = false;
  bool member_named_ = false;  // some key stored was a built-in member's name
  bool decoded_ : 1 = false;
  mutable bool pending_ : 1 = false;  // some entry may wait (SetPending)
};

// A new empty object, not frozen.
Ref<Object> NewObject();

template <class ValueAt>
Ref<Object> Object::FromRow(const RowKeys& keys, ValueAt&& value_at, size_t spare) {
  const size_t n = keys.names_.size();
  Ref<Object> obj = WithRoom(n + spare);
  if (!keys.distinct_) {
    for (size_t i = 0; i < n; ++i) {
      Value v = value_at(i);
      obj->NoteWaiting(v);
      obj->Set(std::string_view(keys.names_[i]), std::move(v));
    }
    return obj;
  }
  for (size_t i = 0; i < n; ++i) {
    obj->NoteWaiting(obj->entries_.emplace_back(keys.names_[i], value_at(i)).second);
  }
  obj->sorted_ = keys.ascending_;
  obj->member_named_ = keys.member_named_;
  if (!keys.index_.empty()) obj->index_ = keys.index_;
  return obj;
}

inline Object* Value::AsObject() const {
  return static_cast<Object*>(PointerIf(ValueKind::Object));
}

}  // namespace tavik::runtime
