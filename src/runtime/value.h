#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/counted.h"
#include "types/types.h"

namespace tavik::runtime {

class HeapObject;
class Heap;
class Array;
class Object;
class Func;
class Native;
class Module;
class Namespace;
class Class;
class Instance;

// The fifteen kinds of script values, plus Absent: a handle holding no value at all, which is
// not Null (library code passes it for optional things).
enum class ValueKind : uint8_t {
  Absent,
  Null,
  Int,
  Float,
  Str,
  Raw,
  Bool,
  Check,
  Array,
  Object,
  Func,
  Native,
  Module,
  Namespace,
  Class,
  Instance,
};

class Value;
void PinValue(const Value& root, bool pinned);

// Immutable text shared between values. A copied text keeps its bytes right after the buffer,
// in the same allocation; a text built elsewhere as a string is taken over as it is, not copied.
// A taken-over buffer with a single holder may be extended in place, which is invisible to
// scripts (texts are immutable to them) and keeps repeated appends linear.
class TextBuffer final : public Counted {
 public:
  // A new buffer (one reference) holding a copy of `text`.
  static TextBuffer* Copy(std::string_view text);
  // A new buffer (one reference) holding `text` itself.
  static TextBuffer* Adopt(std::string&& text);
  // A new buffer (one reference) of `size` bytes for the caller to write once, before any
  // reader sees it (written_data()).
  static TextBuffer* Uninitialized(size_t size);
  char* written_data() { return const_cast<char*>(data_); }

  std::string_view text() const { return {data_, size_}; }
  // Appends `more` (which may view this very text) when the buffer holds a taken-over string;
  // false, and nothing changes, for a copied text, which has no room to grow.
  bool AppendInPlace(std::string_view more);

 private:
  friend void ShareText(TextBuffer* t);
  friend void PinValue(const Value& root, bool pinned);
  friend void DestroyText(TextBuffer* text) noexcept;
  TextBuffer(const char* data, size_t size, bool adopted);
  ~TextBuffer() = default;
  // The taken-over string, which lives right after the buffer.
  std::string& adopted_string();

  bool adopted_;
  const char* data_;
  size_t size_;
};

// A script value handle, 16 bytes. Plain values (null, numbers, texts, booleans, checks) are held
// inline and copied; texts up to 13 bytes inline, longer ones in a shared TextBuffer. Shared
// objects (arrays, objects, functions, modules, namespaces, classes, instances) are held by
// counted reference, so a change made through one holder is seen by all.
class Value {
 public:
  Value() noexcept = default;  // absent
  Value(const Value& o) noexcept : head_(o.head_), payload_(o.payload_) {
    if (counted()) ptr()->AddRef();
  }
  Value(Value&& o) noexcept : head_(o.head_), payload_(o.payload_) {
    o.head_ = 0;
    o.payload_ = 0;
  }
  // Both take the source's words before letting go of the old value, which may be what holds
  // the source (assigning an item of an array to the variable holding that array).
  Value& operator=(const Value& o) noexcept {
    const uint64_t head = o.head_;
    const uint64_t payload = o.payload_;
    if (o.counted()) o.ptr()->AddRef();
    if (counted()) Release();
    head_ = head;
    payload_ = payload;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    const uint64_t head = o.head_;
    const uint64_t payload = o.payload_;
    o.head_ = 0;
    o.payload_ = 0;
    if (counted()) Release();
    head_ = head;
    payload_ = payload;
    return *this;
  }
  [[gnu::always_inline]] ~Value() {
    if (counted()) Release();
  }
  void swap(Value& o) noexcept {
    std::swap(head_, o.head_);
    std::swap(payload_, o.payload_);
  }

  // Plain values.
  static Value Null() { return Value(ValueKind::Null, 0, 0); }
  static Value Int(int64_t v, types::Kind kind) {
    return Value(ValueKind::Int, static_cast<uint8_t>(kind), 0, static_cast<uint64_t>(v));
  }
  static Value Float(double v, types::Kind kind = types::Kind::Float64) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return Value(ValueKind::Float, static_cast<uint8_t>(kind), 0, bits);
  }
  static Value Str(std::string_view text, types::Kind kind = types::Kind::String);
  static Value Str(std::string&& text, types::Kind kind = types::Kind::String);
  static Value Str(const char* text, types::Kind kind = types::Kind::String) {
    return Str(std::string_view(text), kind);
  }
  static Value Raw(std::string_view html);
  static Value Raw(std::string&& html);
  static Value Raw(const char* html) { return Raw(std::string_view(html)); }
  // A text of `size` bytes that `fill(char*)` writes in place, in one allocation at most: what
  // a string built first and then taken over would cost two or more for.
  template <class Fill>
  static Value TextOfSize(ValueKind k, types::Kind sub, size_t size, Fill&& fill) {
    if (size <= kSmallText) {
      char bytes[kSmallText];
      fill(bytes);
      return Text(k, sub, std::string_view(bytes, size));
    }
    TextBuffer* t = TextBuffer::Uninitialized(size);
    fill(t->written_data());
    return Value(k, static_cast<uint8_t>(sub), kCounted,
                 reinterpret_cast<uint64_t>(static_cast<Counted*>(t)));
  }
  // The same text as a value of kind `k` (Str or Raw) and sub-kind `sub`, sharing its bytes.
  // Only for a Str or a Raw.
  Value WithTextKind(ValueKind k, types::Kind sub) const {
    Value out = *this;
    out.head_ = (out.head_ & ~uint64_t{0xffff}) | static_cast<uint64_t>(k) |
                (uint64_t{static_cast<uint8_t>(sub)} << 8);
    return out;
  }
  static Value Bool(bool v) { return Value(ValueKind::Bool, 0, v ? 1 : 0); }
  // Replaces the value with an integer in place, without a temporary.
  void SetInt(int64_t v, types::Kind kind) {
    if (counted()) Release();
    head_ = static_cast<uint64_t>(ValueKind::Int) | (uint64_t{static_cast<uint8_t>(kind)} << 8);
    payload_ = static_cast<uint64_t>(v);
  }
  // The same for a value known to hold an integer, which has nothing to let go of.
  void ReplaceInt(int64_t v, types::Kind kind) {
    head_ = static_cast<uint64_t>(ValueKind::Int) | (uint64_t{static_cast<uint8_t>(kind)} << 8);
    payload_ = static_cast<uint64_t>(v);
  }
  // A check without a value (null) when `v` is empty.
  static Value Check(std::optional<bool> v) {
    return Value(ValueKind::Check, 0, v ? (*v ? 2 : 1) : 0);
  }
  // An absent value that names the function making an object's waiting entry
  // (Object::SetPending): nothing to count or free, so a waiting entry costs only its place.
  using Maker = Value (*)();
  static Value Waiting(Maker make) {
    return Value(ValueKind::Absent, 0, 0, reinterpret_cast<uint64_t>(make));
  }
  // The maker of such a value, or null for any other.
  Maker WaitingMaker() const {
    return kind() == ValueKind::Absent ? reinterpret_cast<Maker>(payload_) : nullptr;
  }

  // Shared objects.
  template <class T>
  Value(Ref<T> object) noexcept : Value(KindOf(object.get()), object.release()) {}  // NOLINT

  ValueKind kind() const { return static_cast<ValueKind>(head_ & 0xff); }
  // Holds no counted buffer or object, so copies touch no count: safe to share read-only
  // between threads.
  bool Plain() const { return !counted(); }
  bool absent() const { return kind() == ValueKind::Absent; }
  bool present() const { return kind() != ValueKind::Absent; }
  bool is(ValueKind k) const { return kind() == k; }

  // Accessors; each is meaningful only for its kind.
  int64_t int_value() const { return static_cast<int64_t>(payload_); }
  double float_value() const {
    double v;
    std::memcpy(&v, &payload_, sizeof v);
    return v;
  }
  // The number kind of an Int or a Float, or the text kind of a Str.
  types::Kind sub_kind() const { return static_cast<types::Kind>((head_ >> 8) & 0xff); }
  bool bool_value() const { return aux() != 0; }
  // The value of a Check; empty when it holds null.
  std::optional<bool> check_value() const {
    if (aux() == 0) return std::nullopt;
    return aux() == 2;
  }
  // The text of a Str or a Raw (empty for other kinds). Views this handle or its buffer.
  std::string_view text() const {
    if (kind() != ValueKind::Str && kind() != ValueKind::Raw) return {};
    if (counted()) return buffer()->text();
    // A small text starts at byte 3 of the head word and runs on into the payload word, which
    // follows it directly (x86-64 and arm64 are little-endian).
    static_assert(offsetof(Value, payload_) == 8);
    return {reinterpret_cast<const char*>(this) + 3, aux()};
  }

  // The shared object, or null when the value is of another kind. Each is defined in the
  // header of its type (array.h, object.h, func.h, module.h, instance.h).
  inline Array* AsArray() const;
  inline Object* AsObject() const;
  inline Func* AsFunc() const;
  inline Native* AsNative() const;
  inline Module* AsModule() const;
  inline Namespace* AsNamespace() const;
  inline Class* AsClass() const;
  inline Instance* AsInstance() const;
  // The shared object of any object kind, or null.
  HeapObject* object() const;
  // The same shared object (identity), or both absent, or both checks without a value.
  bool SameAs(const Value& o) const;

  // The value's text wherever it becomes text (output, concatenation, conversion).
  std::string Display() const;
  void AppendDisplay(std::string& out) const;
  // Texts as double-quoted literals, absent as null, everything else as its Display; the form
  // of array items and object values.
  void AppendQuoted(std::string& out) const;
  std::string Quoted() const;
  bool Truthy() const {
    if (kind() == ValueKind::Bool) return bool_value();
    return TruthySlow();
  }
  types::Type Type() const;

  // The very same text of the same kind: the same buffer, or an equal small text.
  bool SameText(const Value& o) const;
  // Appends `more` to a Str (kind kept), in place when its buffer has no other holder.
  void AppendToText(std::string_view more);
  // The same unless the text would grow past `limit` bytes: then false, and nothing changes.
  bool AppendToTextUpTo(std::string_view more, size_t limit);

 private:
  static constexpr uint8_t kCounted = 0x80;  // aux byte: payload is a counted pointer
  static constexpr size_t kSmallText = 13;

  // The head word holds the kind (byte 0), the sub-kind (byte 1), the aux byte (byte 2) and
  // then the first bytes of a small text; the payload word the number, pointer or text rest.
  // Whole-word writes keep copies cheap (no partial stores read back as a whole).
  Value(ValueKind k, uint8_t sub, uint8_t aux, uint64_t payload = 0) noexcept
      : head_(static_cast<uint64_t>(k) | (uint64_t{sub} << 8) | (uint64_t{aux} << 16)),
        payload_(payload) {}
  Value(ValueKind k, HeapObject* o) noexcept;
  static Value Text(ValueKind k, types::Kind sub, std::string_view text);
  static Value Text(ValueKind k, types::Kind sub, std::string&& text);

  static ValueKind KindOf(const Array*) { return ValueKind::Array; }
  static ValueKind KindOf(const Object*) { return ValueKind::Object; }
  static ValueKind KindOf(const Func*) { return ValueKind::Func; }
  static ValueKind KindOf(const Native*) { return ValueKind::Native; }
  static ValueKind KindOf(const Module*) { return ValueKind::Module; }
  static ValueKind KindOf(const Namespace*) { return ValueKind::Namespace; }
  static ValueKind KindOf(const Class*) { return ValueKind::Class; }
  static ValueKind KindOf(const Instance*) { return ValueKind::Instance; }

  bool TruthySlow() const;
  uint8_t aux() const { return static_cast<uint8_t>((head_ >> 16) & 0xff); }
  bool counted() const { return (head_ & (uint64_t{kCounted} << 16)) != 0; }
  Counted* ptr() const { return reinterpret_cast<Counted*>(payload_); }
  TextBuffer* buffer() const { return static_cast<TextBuffer*>(ptr()); }
  // Out of line: every destructor and assignment tests the counted bit in place and calls this
  // only for a shared payload, so the common plain values cost one test.
  [[gnu::noinline]] void Release() noexcept;
  // Frees what the last reference held: a text buffer or a shared object.
  void Destroy() noexcept;
  // The counted pointer when the value is of kind `k`.
  Counted* PointerIf(ValueKind k) const { return kind() == k ? ptr() : nullptr; }

  friend void ShareValue(const Value& root, Heap* adopt);
  friend void PinValue(const Value& root, bool pinned);
  friend class ValueAccess;

  uint64_t head_ = 0;
  uint64_t payload_ = 0;
};

static_assert(sizeof(Value) == 16);

// A Str of kind string.
Value NewStr(std::string_view text);
Value NewStr(std::string&& text);
inline Value NewStr(const char* text) { return NewStr(std::string_view(text)); }
// An Int of the smallest signed kind that holds `v` (int8, int16, int32, else int64).
Value NewInt(int64_t v);
// True for a Null only (not for an absent handle).
inline bool IsNull(const Value& v) { return v.is(ValueKind::Null); }
// True for a Func or a Native (a callable module or a class does not count).
inline bool IsCallable(const Value& v) { return v.is(ValueKind::Func) || v.is(ValueKind::Native); }
// True when `name` begins with an ASCII capital letter.
inline bool IsExportedName(std::string_view name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

}  // namespace tavik::runtime
