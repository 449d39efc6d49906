#include "runtime/object.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "runtime/context.h"
#include "runtime/func.h"

namespace tavik::runtime {

namespace {

// Up to this many keys a scan beats hashing or bisection.
constexpr size_t kScanLimit = 8;
// Up to this many ascending keys bisection is as quick as hashing; larger objects hash, so a
// script's lookups stay constant-time whatever order its keys came in.
constexpr size_t kBisectLimit = 64;

// Keys are mostly short names: a word at a time, inline, where the library's hash is a call
// that walks them byte by byte. The length seeds it; overlapping loads read the last bytes.
inline size_t HashKey(std::string_view key) {
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  while (n > 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    tail = (uint64_t{a} << 32) | b;
  } else if (n > 0) {
    const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    tail = (byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1);
  }
  h = (h ^ tail) * 0x94D049BB133111EBULL;
  return static_cast<size_t>(h ^ (h >> 32));
}

// The `n` bytes at `a` and `b` are the same. Keys are mostly short: up to 16 bytes they are
// compared in place, by two loads from each end, without a call of memcmp.
// The first and the last sizeof(Word) of the `n` bytes (sizeof(Word) <= n <= 2 * sizeof(Word)).
template <typename Word>
inline bool SameEnds(const char* a, const char* b, size_t n) {
  Word a0, b0, a1, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return SameEnds<uint64_t>(a, b, n);
  if (n >= 4) return SameEnds<uint32_t>(a, b, n);
  // 0 to 3 bytes: the first, middle and last cover them all.
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

inline bool SameKey(const std::string& a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), b.size());
}

// The names of the members every object has (src/members/object.cpp), and to_string.
bool IsMemberName(std::string_view key) {
  if (key.size() < 3 || key.size() > 9) return false;
  return key == "get" || key == "has" || key == "set" || key == "keys" || key == "length" ||
         key == "values" || key == "remove" || key == "to_string";
}

}  // namespace

template <class KeyAt>
void Object::IndexInto(size_t n, size_t capacity, KeyAt key_at, std::vector<uint32_t>& index) {
  // Sized for the room already reserved, so a table built in one go is indexed once.
  size_t slots = 16;
  while (slots < std::max(n, capacity) * 2) slots *= 2;
  index.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < n; ++i) {
    size_t slot = HashKey(key_at(i)) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<uint32_t>(i + 1);
  }
}

RowKeys::RowKeys(std::vector<std::string> names) : names_(std::move(names)) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (IsMemberName(names_[i])) member_named_ = true;
    if (i > 0 && !(names_[i - 1] < names_[i])) ascending_ = false;
    for (size_t j = 0; j < i && distinct_; ++j) {
      if (names_[j] == names_[i]) distinct_ = false;
    }
  }
  // An object built from these keys has room for them all and sorts as they do.
  const size_t n = names_.size();
  if (distinct_ && n > (ascending_ ? kBisectLimit : kScanLimit)) {
    Object::IndexInto(
        n, n, [this](size_t i) -> std::string_view { return names_[i]; }, index_);
  }
}

ObjectEntries::~ObjectEntries() {
  CreditMemory(budget_, Footprint());
  for (uint32_t i = 0; i < size_; ++i) data_[i].~Entry();
  Free(data_, capacity_);
}

void ObjectEntries::Free(Entry* p, size_t capacity) {
  if (p != nullptr && p != room_) ::operator delete(p, capacity * sizeof(Entry));
}

void ObjectEntries::erase(size_t at) {
  std::move(data_ + at + 1, data_ + size_, data_ + at);
  data_[--size_].~Entry();
}

void ObjectEntries::Reset() {
  // Emptied before the values go: what their release runs sees an empty list, and anything it
  // appends lands on the heap, clear of the entries still being destroyed.
  Entry* const old = data_;
  const uint32_t n = size_;
  const uint32_t capacity = capacity_;
  CreditMemory(budget_, HeapBytes());
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  for (uint32_t i = 0; i < n; ++i) old[i].~Entry();
  Free(old, capacity);
  if (data_ == nullptr) {
    data_ = room_;
    capacity_ = room_size_;
  }
}

static_assert(sizeof(Object) % alignof(Object::Entry) == 0);
static_assert(sizeof(Object) <= ObjectEntries::kHolderBytes);

Object::Object() : Object(0) {}

Object::Object(uint32_t room)
    : HeapObject(ObjectKind::Object),
      entries_(room == 0 ? nullptr : reinterpret_cast<Entry*>(this + 1), room) {}

Ref<Object> Object::WithRoom(size_t room) {
  void* p = ::operator new(sizeof(Object) + room * sizeof(Entry));
  return Ref<Object>(new (p) Object(static_cast<uint32_t>(room)));
}

void Object::operator delete(Object* p, std::destroying_delete_t) {
  const size_t bytes = sizeof(Object) + size_t{p->entries_.RoomSize()} * sizeof(Entry);
  p->~Object();
  ::operator delete(p, bytes);
}

size_t Object::IndexFrom() const { return sorted_ ? kBisectLimit : kScanLimit; }

int64_t Object::Find(std::string_view key) const {
  if (hint_ != 0 && hint_ <= entries_.size() && SameKey(entries_[hint_ - 1].first, key)) {
    return hint_ - 1;
  }
  if (!index_.empty()) {
    const size_t mask = index_.size() - 1;
    for (size_t slot = HashKey(key) & mask;; slot = (slot + 1) & mask) {
      const uint32_t at = index_[slot];
      if (at == 0) return -1;
      if (SameKey(entries_[at - 1].first, key)) {
        NoteFound(at);
        return at - 1;
      }
    }
  }
  if (sorted_ && entries_.size() > kScanLimit) {
    auto it = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
    if (it == entries_.end() || it->first != key) return -1;
    NoteFound(static_cast<uint32_t>(it - entries_.begin() + 1));
    return it - entries_.begin();
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameKey(entries_[i].first, key)) {
      NoteFound(static_cast<uint32_t>(i + 1));
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

void Object::Reindex() {
  index_.clear();
  if (entries_.size() <= IndexFrom()) return;
  IndexInto(
      entries_.size(), entries_.capacity(),
      [this](size_t i) -> std::string_view { return entries_[i].first; }, index_);
}

const Value* Object::Get(std::string_view key) const {
  const int64_t at = Find(key);
  if (at < 0) return nullptr;
  if (pending_) [[unlikely]]
    MakePending(static_cast<size_t>(at));
  return &entries_[static_cast<size_t>(at)].second;
}

Value* Object::GetMutable(std::string_view key) {
  const int64_t at = Find(key);
  if (at < 0) return nullptr;
  if (pending_) [[unlikely]]
    MakePending(static_cast<size_t>(at));
  return &entries_[static_cast<size_t>(at)].second;
}

namespace {

// The name of the native that holds a waiting entry's maker; told apart by its address.
constexpr std::string_view kPendingName = "object.pending";

}  // namespace

void Object::SetPending(std::string_view key, std::function<Value()> make) {
  Ref<Native> maker = NewNative(
      StaticName{kPendingName},
      [heap = Heap::Current(), make = std::move(make)](const Context&, Args) -> base::Result<Value> {
        const HeapScope scope(heap);
        return make();
      });
  Set(key, Value(std::move(maker)));
  pending_ = true;
}

void Object::SetPending(std::string_view key, Value::Maker make) {
  Set(key, Value::Waiting(make));
  pending_heap_ = Heap::Current();
  pending_ = true;
}

const Value* Object::Peek(std::string_view key) const {
  const int64_t at = Find(key);
  if (at < 0) return nullptr;
  const Value& v = entries_[static_cast<size_t>(at)].second;
  if (pending_ && IsWaiting(v)) [[unlikely]] {
    static const Value kWaiting;
    return &kWaiting;
  }
  return &v;
}

bool Object::IsWaiting(const Value& v) {
  if (v.WaitingMaker() != nullptr) return true;
  const Native* n = v.AsNative();
  return n != nullptr && n->Name.data() == kPendingName.data();
}

void Object::MakePending(size_t at) const {
  Value& v = entries_[at].second;
  if (const Value::Maker make = v.WaitingMaker()) {
    const HeapScope scope(pending_heap_);
    v = make();
    return;
  }
  const Native* n = v.AsNative();
  if (n == nullptr || n->Name.data() != kPendingName.data()) return;
  static const Context kNoRun(std::make_shared<const ContextData>());
  // A maker emptied with its run (Break) makes nothing.
  base::Result<Value> made = n->Fn ? n->Fn(kNoRun, {}) : base::Result<Value>(Value::Null());
  v = made.ok() ? std::move(*made) : Value::Null();
}

void Object::MakeAllPending() const {
  pending_ = false;
  for (size_t i = 0; i < entries_.size(); ++i) MakePending(i);
}

template <class Key>
void Object::Append(Key&& key, Value value, bool ascending) {
  if (!ascending) sorted_ = false;
  // The first growth makes room for four: objects filled one key at a time (rows, options)
  // mostly hold a few, and would otherwise grow twice.
  if (entries_.size() == entries_.capacity() && entries_.size() < 4) entries_.reserve(4);
  entries_.emplace_back(std::forward<Key>(key), std::move(value));
  if (IsMemberName(entries_.back().first)) member_named_ = true;
  if (entries_.size() <= IndexFrom()) return;
  if (entries_.size() * 2 > index_.size()) {
    Reindex();
    return;
  }
  const size_t mask = index_.size() - 1;
  size_t slot = HashKey(entries_.back().first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(entries_.size());
}

template <class Key>
void Object::Put(Key&& key, Value value) {
  const bool ascending = sorted_ && AfterLast(key);
  if (!ascending) {
    // Found without making a waiting value only to replace it.
    if (const int64_t at = Find(key); at >= 0) {
      entries_[static_cast<size_t>(at)].second = std::move(value);
      return;
    }
  }
  Append(std::forward<Key>(key), std::move(value), ascending);
}

void Object::Set(std::string_view key, Value value) { Put(key, std::move(value)); }

void Object::Set(std::string&& key, Value value) { Put(std::move(key), std::move(value)); }

bool Object::Insert(std::string_view key, Value value) {
  const bool ascending = sorted_ && AfterLast(key);
  if (!ascending && Find(key) >= 0) return false;
  Append(key, std::move(value), ascending);
  return true;
}

void Object::AppendNew(std::string_view key, Value value) {
  Append(key, std::move(value), sorted_ && AfterLast(key));
}

void Object::AppendAscending(std::string_view key, Value value) {
  assert(AfterLast(key));
  Append(key, std::move(value), true);
}

void Object::Delete(std::string_view key) {
  const int64_t at = Find(key);
  if (at < 0) return;
  entries_.erase(static_cast<size_t>(at));
  Reindex();
}

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.first);
  return keys;
}

void Object::Trace(Tracer& tracer) const {
  for (const Entry& e : entries_) tracer.Visit(e.second);
}

void Object::Break() {
  pending_ = false;
  entries_.Reset();
  index_.clear();
  hint_ = 0;
  sorted_ = true;
}

Ref<Object> NewObject() { return Object::WithRoom(0); }

}  // namespace tavik::runtime
