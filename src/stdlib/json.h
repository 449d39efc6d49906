#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/context.h"
#include "runtime/module.h"
#include "runtime/value.h"
#include "token/token.h"

namespace tavik::stdlib {

// Deepest value that writing accepts; deeper means too much nesting or a value that holds itself.
inline constexpr int kJSONEncodeMaxDepth = 64;

// Appends the JSON text of `v` (keys in insertion order, no blanks, floats in the float text,
// a Raw as a string, an instance as its fields). Failures are script errors at `pos` whose
// messages begin with "json.encode"; `out` is then partly written and must be dropped.
base::Status EncodeJSON(const token::Position& pos, std::string& out, const runtime::Value& v,
                        int depth = 0);

// The same, positioned at the calling expression of `ctx`.
base::Status EncodeJSON(const runtime::Context& ctx, std::string& out, const runtime::Value& v);

// The value of the first JSON value in `text` (text after it is not examined): integers of the
// narrowest signed kind, other numbers as float64 or, past the float range, as their text;
// object keys in ascending byte order. Fails with the reader's description of the fault.
base::Result<runtime::Value> DecodeJSON(std::string_view text);

// The decoded body when `media_type` is exactly "application/json" and the body holds more
// than white space; Null otherwise, when the body is not JSON and when it holds more than
// `max_values` values (every member, item and the document itself), where reading stops.
runtime::Value ParseJSON(std::string_view media_type, std::string_view body,
                         size_t max_values = SIZE_MAX);

// The ready module `json`: encode (a value to its JSON text, as a Raw) and decode.
runtime::Ref<runtime::Module> JSONModule();

}  // namespace tavik::stdlib
