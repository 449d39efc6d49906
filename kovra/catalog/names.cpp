/*
 * Checks names, encodings, pepper references and field text by their form alone; nothing here
 * keeps state or changes its input. The table in EncodingNames feeds both the list for messages
 * and the membership test, but EncodingAllows knows each encoding by its own branch. A name added
 * to the table alone would therefore be accepted and then allow every character. CheckString
 * applies EncodingAllows to one decoded character at a time.
 */
#include "kovra/catalog/names.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"
#include "kovra/catalog/catalog.h"
#include "kovra/kovql/ast.h"

namespace kovra::catalog {

namespace base = tavik::base;

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 63 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

base::Error ValidName(std::string_view kind, std::string_view name) {
  if (IsValidName(name)) return {};
  return base::Errorf(
      "invalid %s name '%s': use lowercase snake_case (a-z, 0-9, _), starting with a letter, at "
      "most 63 characters",
      kind, name);
}

const std::array<std::string_view, 4>& EncodingNames() {
  static constexpr std::array<std::string_view, 4> kNames = {"utf8", "ascii", "latin1", "latin5"};
  return kNames;
}

std::string EncodingList() {
  std::string out;
  for (std::string_view n : EncodingNames()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool ValidEncoding(std::string_view name) {
  for (std::string_view n : EncodingNames()) {
    if (n == name) return true;
  }
  return false;
}

bool EncodingAllows(std::string_view encoding, char32_t r) {
  if (encoding == "ascii") return r <= 0x7F;
  if (encoding == "latin1") return r <= 0xFF;
  if (encoding == "latin5") {
    // Latin-5 is Latin-1 with six letters replaced by Turkish ones, so a plain range test is not
    // enough: U+00D0 is refused although it is below 0xFF, and U+011E, which takes its place, is
    // allowed although it is above.
    switch (r) {
      case 0xD0:
      case 0xDD:
      case 0xDE:
      case 0xF0:
      case 0xFD:
      case 0xFE:
        return false;
      case 0x11E:
      case 0x130:
      case 0x15E:
      case 0x11F:
      case 0x131:
      case 0x15F:
        return true;
      default:
        return r <= 0xFF;
    }
  }
  return true;
}

// Only the form is checked; the environment is not read. "env:_K1" passes, while "env:" and
// "env:1K" fail.
bool IsPepperRef(std::string_view ref) {
  if (!ref.starts_with("env:")) return false;
  ref.remove_prefix(4);
  if (ref.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(ref[0])) return false;
  for (char c : ref) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

base::Error CheckString(const Field& field, std::string_view text) {
  // Plain ASCII, the common case, is valid in every encoding and counts a character a byte.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    const auto count = int64_t(text.size());
    // A max_length below 1 means no limit. Empty text also takes this path and passes with a count
    // of 0.
    if (field.max_length >= 1 && count > field.max_length) {
      return base::Errorf("%s: %d characters, max_length is %d", field.name, count,
                          field.max_length);
    }
    return {};
  }
  if (!base::IsValidUTF8(text)) return base::Errorf("%s: value is not valid UTF-8", field.name);
  std::string_view enc = field.encoding;
  if (enc.empty()) enc = "utf8";
  // Counts characters, not bytes: a two-byte letter adds one here. A disallowed character is
  // reported before an excessive length, because the length is compared only after the loop.
  int64_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, i);
    if (!EncodingAllows(enc, d.rune)) {
      return base::Errorf("%s: character %s is not allowed in %s", field.name,
                          kovql::QuoteRune(d.rune), enc);
    }
    ++count;
    i += static_cast<size_t>(d.size);
  }
  if (field.max_length >= 1 && count > field.max_length) {
    return base::Errorf("%s: %d characters, max_length is %d", field.name, count,
                        field.max_length);
  }
  return {};
}

}  // namespace kovra::catalog
