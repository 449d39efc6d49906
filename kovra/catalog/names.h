#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::catalog {

struct Field;

// True when `name` is a lower-case letter followed by at most 62 of a-z, 0-9 and '_'.
bool IsValidName(std::string_view name);
// No error when `name` is valid, else the naming rule's message with `kind` (schema, field, ...).
tavik::base::Error ValidName(std::string_view kind, std::string_view name);

// The text encodings of string and text fields, in order: utf8, ascii, latin1, latin5.
const std::array<std::string_view, 4>& EncodingNames();
std::string EncodingList();
bool ValidEncoding(std::string_view name);
// True when `encoding` allows the character (every character for a name outside the table).
bool EncodingAllows(std::string_view encoding, char32_t r);

// A pepper reference: "env:" and an environment variable name.
bool IsPepperRef(std::string_view ref);

// The text rules of a string or text field: valid UTF-8, its encoding, its max_length.
tavik::base::Error CheckString(const Field& field, std::string_view text);

}  // namespace kovra::catalog
