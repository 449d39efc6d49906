/*
 * Stores the texts of script values and carries out the operations common to all kinds. Short
 * texts are packed into the value's own two words; longer ones live in counted buffers that either
 * hold the bytes behind their header or take over a std::string. Appending grows a taken-over
 * string in place while the value is its sole holder, and otherwise builds a new one with spare
 * room. Display, quoting and nested output all go through the same appending functions, with
 * containers written from an explicit stack.
 */
#include "runtime/value.h"

#include <bit>
#include <charconv>
#include <cstddef>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "base/floattext.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "runtime/array.h"
#include "runtime/func.h"
#include "runtime/heap.h"
#include "runtime/instance.h"
#include "runtime/module.h"
#include "runtime/object.h"

namespace tavik::runtime {

namespace {

// Where a buffer's trailing bytes or taken-over string begin.
char* Trailing(TextBuffer* t) { return reinterpret_cast<char*>(t) + sizeof(TextBuffer); }
// A taken-over string is constructed right behind the header, so the header's size has to keep it
// aligned.
static_assert(sizeof(TextBuffer) % alignof(std::string) == 0);

}  // namespace

// A text made outside any run is process-lived data that any thread may copy.
TextBuffer::TextBuffer(const char* data, size_t size, bool adopted)
    : Counted(Heap::Current() == nullptr), adopted_(adopted), data_(data), size_(size) {}

TextBuffer* TextBuffer::Copy(std::string_view text) {
  void* memory = ::operator new(sizeof(TextBuffer) + text.size());
  char* bytes = static_cast<char*>(memory) + sizeof(TextBuffer);
  std::memcpy(bytes, text.data(), text.size());
  auto* t = ::new (memory) TextBuffer(bytes, text.size(), false);
  t->AddRef();
  return t;
}

// The text bytes are left unset; they must be filled in before anything reads them.
TextBuffer* TextBuffer::Uninitialized(size_t size) {
  void* memory = ::operator new(sizeof(TextBuffer) + size);
  auto* t = ::new (memory) TextBuffer(static_cast<char*>(memory) + sizeof(TextBuffer), size, false);
  t->AddRef();
  return t;
}

TextBuffer* TextBuffer::Adopt(std::string&& text) {
  void* memory = ::operator new(sizeof(TextBuffer) + sizeof(std::string));
  // The string is moved to its final place before its data pointer is taken: a short string keeps
  // its bytes inside the object, so a pointer taken earlier would refer to the old one.
  auto* s = ::new (static_cast<char*>(memory) + sizeof(TextBuffer)) std::string(std::move(text));
  auto* t = ::new (memory) TextBuffer(s->data(), s->size(), true);
  t->AddRef();
  return t;
}

// Valid for taken-over buffers only; in the others the same place holds plain text bytes.
std::string& TextBuffer::adopted_string() {
  return *std::launder(reinterpret_cast<std::string*>(Trailing(this)));
}

// Changes the text for every holder of the buffer, so the caller first makes sure that there is
// just one. Returns false, with nothing changed, for a buffer that did not take over a string.
bool TextBuffer::AppendInPlace(std::string_view more) {
  if (!adopted_) return false;
  std::string& s = adopted_string();
  const bool aliases = more.data() >= s.data() && more.data() < s.data() + s.size();
  // A view into this very string is copied out first, so that it does not depend on bytes that
  // move when the string grows.
  if (aliases) {
    const std::string copy(more);
    s += copy;
  } else {
    s += more;
  }
  // Growth may have moved the bytes, so the pointer and size kept in the header are taken anew.
  data_ = s.data();
  size_ = s.size();
  return true;
}

void DestroyText(TextBuffer* text) noexcept {
  // Freed with the size it was made with (a copied text never changes its size), so that the
  // allocator need not ask malloc for it.
  const size_t bytes = sizeof(TextBuffer) + (text->adopted_ ? sizeof(std::string) : text->size_);
  // The string was made by placement new, so the header's destructor does not end it; it has to go
  // first, while the header is still there to lead to it.
  if (text->adopted_) std::destroy_at(&text->adopted_string());
  text->~TextBuffer();
  ::operator delete(text, bytes);
}

// A null object leaves the value in its default state. The pointer is stored as `Counted*`, the
// base that texts and objects have in common, so a reference can be dropped without knowing which
// of them it is.
Value::Value(ValueKind k, HeapObject* o) noexcept {
  if (!o) return;
  *this = Value(k, 0, kCounted, reinterpret_cast<uint64_t>(static_cast<Counted*>(o)));
}

void Value::Release() noexcept {
  if (ptr()->DropRef()) Destroy();
}

// Reached when the last reference is gone. Texts are not heap objects and have their own way of
// being freed, so the kind decides.
void Value::Destroy() noexcept {
  if (kind() == ValueKind::Str || kind() == ValueKind::Raw) {
    DestroyText(buffer());
  } else {
    DestroyObject(object());
  }
}

namespace {

// The first `n` bytes of `p` (at most 16) as two little-endian words, zero past `n`. Loaded in
// registers rather than assembled in memory: byte stores read back as words stall the load.
struct ShortBytes {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads no byte outside the `n` given, by letting two loads overlap. For 11 bytes the second load
// covers bytes 3 to 10, and the shift by 40 bits drops bytes 3 to 7, leaving 8 to 10.
inline ShortBytes LoadShort(const char* p, size_t n) {
  static_assert(std::endian::native == std::endian::little);
  ShortBytes out;
  if (n >= 8) {
    out.lo = Load64(p);
    // The last 8 bytes, shifted so that byte 8 lands at the bottom.
    if (n > 8) out.hi = Load64(p + n - 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    // For 6 bytes the second load holds bytes 2 to 5 and moves up by 16 bits; bytes 2 and 3 come
    // twice at the same position, so the OR leaves them as they are.
    out.lo = uint64_t{Load32(p)} | (uint64_t{Load32(p + n - 4)} << (8 * (n - 4)));
  } else if (n > 0) {
    const auto byte = [&](size_t i) {
      return uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    };
    // Covers lengths 1 to 3 without a branch: the positions are 0, 0, 0 for one byte, 0, 1, 1 for
    // two and 0, 1, 2 for three.
    out.lo = byte(0) | byte(n / 2) | byte(n - 1);
  }
  return out;
}

}  // namespace

Value Value::Text(ValueKind k, types::Kind sub, std::string_view text) {
  if (text.size() > kSmallText) {
    return Value(k, static_cast<uint8_t>(sub), kCounted,
                 reinterpret_cast<uint64_t>(static_cast<Counted*>(TextBuffer::Copy(text))));
  }
  // The text starts at byte 3 of the head word and runs on into the payload word.
  const ShortBytes b = LoadShort(text.data(), text.size());
  Value out;
  out.head_ = static_cast<uint64_t>(k) | (uint64_t{static_cast<uint8_t>(sub)} << 8) |
              (uint64_t{text.size()} << 16) | (b.lo << 24);
  // The head word has room for bytes 0 to 4, so bytes 5 to 7 come down to the bottom here and byte
  // 8 follows at bit 24. A text of 7 bytes leaves bytes 5 and 6 in this word.
  out.payload_ = (b.lo >> 40) | (b.hi << 24);
  return out;
}

// A long string is taken over without copying its bytes; a short one is still packed into the
// value.
Value Value::Text(ValueKind k, types::Kind sub, std::string&& text) {
  if (text.size() <= kSmallText) return Text(k, sub, std::string_view(text));
  return Value(
      k, static_cast<uint8_t>(sub), kCounted,
      reinterpret_cast<uint64_t>(static_cast<Counted*>(TextBuffer::Adopt(std::move(text)))));
}

Value Value::Str(std::string_view text, types::Kind kind) {
  return Text(ValueKind::Str, kind, text);
}
Value Value::Str(std::string&& text, types::Kind kind) {
  return Text(ValueKind::Str, kind, std::move(text));
}
Value Value::Raw(std::string_view html) { return Text(ValueKind::Raw, types::Kind::Text, html); }
Value Value::Raw(std::string&& html) {
  return Text(ValueKind::Raw, types::Kind::Text, std::move(html));
}

HeapObject* Value::object() const {
  // Relies on the order of the enumeration: kinds from `Array` on hold a heap object, those before
  // it do not.
  if (kind() < ValueKind::Array) return nullptr;
  return static_cast<HeapObject*>(ptr());
}

// Compares identity, not content: two integers 5 give false, as do two nulls, while two absent
// values give true.
bool Value::SameAs(const Value& o) const {
  if (kind() != o.kind()) return false;
  if (kind() >= ValueKind::Array) return ptr() == o.ptr();
  return kind() == ValueKind::Absent;
}

bool Value::SameText(const Value& o) const {
  if ((head_ & 0xffff) != (o.head_ & 0xffff)) return false;  // kind and sub-kind
  if (kind() != ValueKind::Str && kind() != ValueKind::Raw) return false;
  // Compares buffers by address, so equal bytes in two separate buffers give false, as does a
  // counted text beside a packed one. A false result therefore does not prove that the texts
  // differ.
  if (counted() || o.counted()) return counted() && o.counted() && ptr() == o.ptr();
  return text() == o.text();
}

void Value::AppendToText(std::string_view more) { AppendToTextUpTo(more, SIZE_MAX); }

bool Value::AppendToTextUpTo(std::string_view more, size_t limit) {
  const std::string_view now = text();
  // Subtracting from the limit avoids an overflowing sum. With limit 10 and 7 bytes present, 4
  // more are refused because only 3 are left, and the value stays as it was.
  if (now.size() > limit || more.size() > limit - now.size()) return false;
  if (counted() && buffer()->Unique() && buffer()->AppendInPlace(more)) return true;
  // A shared, small or copied text: a new string with room to grow, taken over by the value.
  std::string joined;
  // Doubling leaves room for later appends: a text of 100 bytes that gains 1 reserves 200, so the
  // following ones can mostly go in place.
  joined.reserve(std::max<size_t>(now.size() + more.size(), 2 * now.size()));
  // Both views may point into the old text, so they are copied before the assignment below
  // replaces it.
  joined.append(now);
  joined.append(more);
  *this = Text(kind(), sub_kind(), std::move(joined));
  return true;
}

namespace {

void AppendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes arrays, objects and instances without recursion (nesting depth is up to the script),
// showing a container met again inside itself as [...] or {...}.
class ContainerWriter {
 public:
  explicit ContainerWriter(std::string& out) : out_(out) {}

  // The root must be an array, an object or an instance. Entering it writes the opening bracket,
  // and each step then writes one item or one closing bracket.
  void Write(const Value& root) {
    Enter(root);
    while (!stack_.empty()) Step();
  }

 private:
  struct Frame {
    const HeapObject* container;  // an Array or an Object
    // Index of the item to write next.
    size_t next;
  };

  static bool IsContainer(const Value& v) {
    return v.is(ValueKind::Array) || v.is(ValueKind::Object) || v.is(ValueKind::Instance);
  }

  // Up to 32 open containers are searched one by one; beyond that a set answers. The set is filled
  // from the whole stack when first needed, and from then on pushing and popping keep the two
  // equal, so it stays right if the depth falls and rises again.
  bool InProgress(const HeapObject* o) {
    if (stack_.size() <= kLinearDepth) {
      for (const Frame& f : stack_) {
        if (f.container == o) return true;
      }
      return false;
    }
    if (open_.empty()) {
      for (const Frame& f : stack_) open_.insert(f.container);
    }
    return open_.contains(o);
  }

  void Push(const HeapObject* o) {
    stack_.push_back({o, 0});
    // The 33rd container is not inserted while the set is empty, since the next search fills the
    // set from the stack, that one included.
    if (!open_.empty() || stack_.size() > kLinearDepth + 1) open_.insert(o);
  }

  void Pop() {
    if (!open_.empty()) open_.erase(stack_.back().container);
    stack_.pop_back();
  }

  void Enter(const Value& v) {
    const HeapObject* target = nullptr;
    bool array = false;
    if (const Instance* inst = v.AsInstance()) {
      out_ += inst->ClassName;
      // An instance is tracked by its fields object, which is what the steps iterate over; a cycle
      // through the instance comes back to the same object.
      target = inst->Fields.get();
      if (!target) {
        out_ += "{}";
        return;
      }
    } else if (const Array* a = v.AsArray()) {
      target = a;
      array = true;
    } else {
      target = v.AsObject();
    }
    // Only containers still open count. An array holding 1 and itself shows as `[1, [...]]`, while
    // one that appears twice side by side is written out both times.
    if (InProgress(target)) {
      out_ += array ? "[...]" : "{...}";
      return;
    }
    out_ += array ? '[' : '{';
    Push(target);
  }

  void Item(const Value& v) {
    if (IsContainer(v)) {
      Enter(v);
    } else {
      v.AppendQuoted(out_);
    }
  }

  void Step() {
    Frame& f = stack_.back();
    if (f.container->object_kind() == ObjectKind::Array) {
      const auto& items = static_cast<const Array*>(f.container)->Items;
      if (f.next >= items.size()) {
        out_ += ']';
        Pop();
        return;
      }
      if (f.next > 0) out_ += ", ";
      // The index moves on before the item is written, because entering a nested container pushes
      // a frame and may reallocate the stack, which leaves `f` dangling.
      const Value& item = items[f.next++];
      Item(item);
      return;
    }
    const auto& entries = static_cast<const Object*>(f.container)->Entries();
    if (f.next >= entries.size()) {
      out_ += '}';
      Pop();
      return;
    }
    if (f.next > 0) out_ += ", ";
    const auto& entry = entries[f.next++];
    // Keys appear bare and text values quoted, as in `{a: "x"}`.
    out_ += entry.first;
    out_ += ": ";
    Item(entry.second);
  }

  static constexpr size_t kLinearDepth = 32;
  std::string& out_;
  std::vector<Frame> stack_;
  std::unordered_set<const HeapObject*> open_;
};

}  // namespace

void Value::AppendDisplay(std::string& out) const {
  switch (kind()) {
    case ValueKind::Absent:
    case ValueKind::Null:
      out += "null";
      return;
    case ValueKind::Int:
      AppendInt(out, int_value());
      return;
    case ValueKind::Float:
      base::AppendFloatText(out, float_value(), sub_kind() == types::Kind::Float32);
      return;
    case ValueKind::Str:
    case ValueKind::Raw:
      out += text();
      return;
    case ValueKind::Bool:
      out += bool_value() ? "true" : "false";
      return;
    case ValueKind::Check: {
      const auto c = check_value();
      out += !c ? "null" : (*c ? "true" : "false");
      return;
    }
    case ValueKind::Array:
    case ValueKind::Object:
    case ValueKind::Instance:
      ContainerWriter(out).Write(*this);
      return;
    case ValueKind::Func:
      out += AsFunc()->Display();
      return;
    case ValueKind::Native:
      out += "func ";
      out += AsNative()->Name;
      return;
    case ValueKind::Module:
      out += "module ";
      out += AsModule()->Name;
      return;
    case ValueKind::Namespace:
      out += "namespace ";
      out += AsNamespace()->Name;
      return;
    case ValueKind::Class:
      out += AsClass()->Display();
      return;
  }
}

std::string Value::Display() const {
  if (kind() == ValueKind::Str || kind() == ValueKind::Raw) return std::string(text());
  std::string out;
  AppendDisplay(out);
  return out;
}

void Value::AppendQuoted(std::string& out) const {
  if (kind() == ValueKind::Str || kind() == ValueKind::Raw) {
    base::AppendQuoted(out, text());
  } else {
    AppendDisplay(out);
  }
}

std::string Value::Quoted() const {
  std::string out;
  AppendQuoted(out);
  return out;
}

bool Value::TruthySlow() const {
  switch (kind()) {
    case ValueKind::Absent:
    case ValueKind::Null:
      return false;
    case ValueKind::Int:
      return int_value() != 0;
    case ValueKind::Float:
      return float_value() != 0;
    case ValueKind::Str:
      return !text().empty();
    case ValueKind::Raw:
      // Markup made up of white space alone counts as false, whereas an ordinary text of one blank
      // counts as true.
      return !base::TrimSpace(text()).empty();
    case ValueKind::Bool:
      return bool_value();
    case ValueKind::Check:
      // A check that holds no answer counts as false.
      return check_value().value_or(false);
    case ValueKind::Array:
      return !AsArray()->Items.empty();
    case ValueKind::Object:
      return AsObject()->Len() > 0;
    default:
      // Functions, modules, classes and instances are true whatever they contain.
      return true;
  }
}

types::Type Value::Type() const {
  using types::Kind;
  switch (kind()) {
    case ValueKind::Absent:
      return {Kind::Invalid, false};
    case ValueKind::Null:
      return {Kind::Null, true};
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Str:
      return {sub_kind(), false};
    case ValueKind::Raw:
      return {Kind::Text, false};
    case ValueKind::Bool:
      return {Kind::Bool, false};
    case ValueKind::Check:
      return {Kind::Check, true};
    case ValueKind::Array:
      return {Kind::Array, false};
    case ValueKind::Object:
      return {Kind::Object, false};
    case ValueKind::Func:
    case ValueKind::Native:
      return {Kind::Func, false};
    case ValueKind::Module:
    case ValueKind::Namespace:
      return {Kind::Module, false};
    case ValueKind::Class:
    case ValueKind::Instance:
      return {Kind::Instance, false};
  }
  return {Kind::Invalid, false};
}

Value NewStr(std::string_view text) { return Value::Str(text); }
Value NewStr(std::string&& text) { return Value::Str(std::move(text)); }
Value NewInt(int64_t v) { return Value::Int(v, types::SmallestIntKind(v)); }

}  // namespace tavik::runtime
