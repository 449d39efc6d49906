#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "runtime/func.h"
#include "runtime/value.h"
#include "token/token.h"

namespace tavik::members {

using runtime::Args;
using runtime::Context;

using runtime::Value;

// Built-in members of arrays, objects and texts. Each lookup gives the member's value when the
// receiver kind has a member of that name: a property is computed now, a method is a Native
// named "array.sort", "object.set", "string.pad_start"... bound to the receiver (arrays and
// objects by reference, texts by value). Nothing found gives an empty result; the caller then
// reports the receiver-specific unknown-member message. Errors of a method call are positioned
// at the Context's Pos.

// A built-in method's body: the calling Context, the receiver and the call's arguments.
using MethodBody = base::Result<Value> (*)(const Context& ctx, const Value& self, Args args);

// `array` holds an Array.
std::optional<Value> ArrayMember(const Value& array, std::string_view name);
// `object` holds an Object. Its own keys are the caller's business: they hide these members.
std::optional<Value> ObjectMember(const Value& object, std::string_view name);
// `text` holds a Str (its kind is kept in results) or a Raw (which counts as kind text).
std::optional<Value> StringMember(const Value& text, std::string_view name);

// The body of the method `name` of arrays (of texts), which a call `x.name(…)` runs on the spot
// instead of making the bound method first; null for a property or an unknown name.
MethodBody ArrayMethodBody(std::string_view name);
MethodBody StringMethodBody(std::string_view name);

// The body of string.pad_start (`at_start`) and string.pad_end: `text` of kind `kind` padded to
// args[0] characters with args[1] (a blank by default). Results are bounded like repeat.
base::Result<Value> PadString(const token::Position& pos, std::string_view text, types::Kind kind,
                              Args args, bool at_start);

// string.split's separator: args[0], a blank by default; an error positioned at `pos` when it
// is no text.
base::Result<std::string_view> SplitSeparator(const token::Position& pos, Args args);
// The pieces of `s` between the separators `sep` as a new array; an empty `sep` gives each
// character. Refused at `pos` (MemoryBudgetError), before any piece is made, when the array
// would not fit in the thread's memory budget.
base::Result<Value> SplitToArray(const token::Position& pos, std::string_view s,
                                 std::string_view sep);

// string.replace's text: every non-overlapping `old` from the left replaced by `with`; an empty
// `old` puts `with` before every character and at the end.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with);

// A chain `x.replace(o1, w1).replace(o2, w2)…` done in one pass over x's bytes, without a text
// per step. Only for chains whose every `o` is one byte and whose every `w` holds no byte that a
// later step replaces: then no step can meet what another one wrote, so each byte of x comes out
// as the first step that replaces it says, which is what the steps one after another give.
// Read-only once made: shared by every run and thread.
class ByteReplacer {
 public:
  using Step = std::pair<std::string_view, std::string_view>;  // old, with
  // The replacer of `steps` (first applied first), or nothing when the chain does not qualify.
  // The `with` texts are borrowed: they must outlive the replacer.
  static std::optional<ByteReplacer> Of(std::span<const Step> steps);
  // What the chain gives on `text`, a Str or a Raw: a Str of the receiver's kind (a Raw's is text).
  Value Apply(const Value& text) const;

 private:
  std::array<std::string_view, 256> with_{};
  std::array<bool, 256> hit_{};
  std::array<ptrdiff_t, 256> grow_{};  // what a byte adds to the length: with_'s size - 1 if hit
};

// An index of a slice held within [0, length]: a negative one counts once from the end.
int64_t ClampIndex(int64_t index, int64_t length);

// The largest text (in bytes) that repeat and the pad members make.
inline constexpr int64_t kMaxBuiltText = 8 << 20;

}  // namespace tavik::members
