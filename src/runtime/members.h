#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/func.h"
#include "runtime/value.h"
#include "token/token.h"

namespace tavik::runtime {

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
// The pieces of `s` between the separators `sep`; an empty `sep` gives each character.
std::vector<Value> SplitText(std::string_view s, std::string_view sep);

// An index of a slice held within [0, length]: a negative one counts once from the end.
int64_t ClampIndex(int64_t index, int64_t length);

// The largest text (in bytes) that repeat and the pad members make.
inline constexpr int64_t kMaxBuiltText = 8 << 20;

}  // namespace tavik::runtime
