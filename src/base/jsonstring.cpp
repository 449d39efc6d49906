/*
 * Writes text as a quoted JSON string. AppendJSONString walks the input and copies unchanged
 * stretches in one go, stopping only where an escape is due; start marks the beginning of the
 * pending stretch and i its end.
 */
#include "base/jsonstring.h"

#include "base/utf8.h"

namespace tavik::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the ASCII bytes that are written as themselves.
constexpr bool IsPlainASCII(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendASCIIEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsPlainASCII(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      // The pending stretch must go out before the escape, or the order of the text would change.
      out.append(text, start, i - start);
      AppendASCIIEscape(out, c);
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(text, i);
    // A real U+FFFD in the input is three bytes long, so only size 1 marks a broken byte.
    const bool invalid = d.rune == kReplacementChar && d.size == 1;
    if (!invalid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += static_cast<size_t>(d.size);
      continue;
    }
    out.append(text, start, i - start);
    out += invalid ? "\\ufffd" : (d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    i += static_cast<size_t>(d.size);
    start = i;
  }
  out.append(text, start, i - start);
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

}  // namespace tavik::base
