/*
 * Turns arbitrary bytes into JavaScript string literals and makes script text fit for a script
 * element. QuoteForMessage decodes its input rune by rune and lets AppendChar pick the escape;
 * Quote then goes over the finished literal for the "<" rewrite. ScriptSafe finds its matches with
 * IndexFold and consumes the text as it goes. No state is kept between calls.
 */
#include "jscompile/quote.h"

#include "base/utf8.h"

namespace tavik::jscompile {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// Escape letter of the controls JavaScript writes by name, or 0.
char ControlLetter(char32_t r) {
  switch (r) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

void AppendChar(std::string& out, std::string_view text, size_t i, base::DecodedRune d) {
  const char32_t r = d.rune;
  // A one-byte replacement character marks a byte that did not decode; a real U+FFFD takes three
  // bytes in UTF-8 and goes on to the later branches.
  if (r == base::kReplacementChar && d.size == 1) {
    AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
  } else if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
  } else if (base::IsPrint(r)) {
    out.append(text.substr(i, d.size));
  } else if (const char letter = ControlLetter(r)) {
    out.push_back('\\');
    out.push_back(letter);
  } else if (r < 0x20 || r == 0x7F) {
    AppendHex(out, "\\x", r, 2);
  } else if (r <= 0xFFFF) {
    AppendHex(out, "\\u", r, 4);
  } else {
    const char32_t v = r - 0x10000;
    AppendHex(out, "\\u", 0xD800 + (v >> 10), 4);
    AppendHex(out, "\\u", 0xDC00 + (v & 0x3FF), 4);
  }
}

bool IsAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char AsciiFold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string QuoteForMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, i);
    AppendChar(out, text, i, d);
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string Quote(std::string_view text) {
  const std::string quoted = QuoteForMessage(text);
  std::string out;
  out.reserve(quoted.size());
  for (const char c : quoted) {
    // Rewriting after quoting cannot split an escape, since AppendChar puts no "<" inside one.
    if (c == '<') {
      out += "\\x3c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::ptrdiff_t IndexFold(std::string_view text, std::string_view sub) {
  if (sub.size() > text.size()) return -1;
  // The size check above keeps this subtraction from wrapping; an empty `sub` then matches at 0.
  const size_t last = text.size() - sub.size();
  if (IsAscii(sub)) {
    // A window of non-ASCII bytes holds fewer characters than an ASCII `sub` of the same length,
    // so only ASCII case can make a match.
    for (size_t i = 0; i <= last; ++i) {
      size_t k = 0;
      while (k < sub.size() && AsciiFold(text[i + k]) == AsciiFold(sub[k])) ++k;
      if (k == sub.size()) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  for (size_t i = 0; i <= last; ++i) {
    if (base::EqualFold(text.substr(i, sub.size()), sub)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::string ScriptSafe(std::string_view text) {
  constexpr std::string_view kClose = "</script";
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::ptrdiff_t at = IndexFold(text, kClose);
    if (at < 0) break;
    const size_t i = static_cast<size_t>(at);
    out.append(text.substr(0, i));
    out += "<\\/";
    // The six letters are copied from the input to keep their case: "x</Script>y" matches at 1,
    // gives "x<\/Script" and leaves ">y" for the next round.
    out.append(text.substr(i + 2, kClose.size() - 2));
    text.remove_prefix(i + kClose.size());
  }
  out.append(text);
  return out;
}

}  // namespace tavik::jscompile
