/*
 * Writes text between double quotes with escapes in the style of source literals, keeping
 * printable characters, Unicode included, as they are. AppendQuoted handles printable ASCII on a
 * short path and decodes everything else one character at a time; Quote wraps it for a fresh
 * string.
 */
#include "base/quote.h"

#include "base/utf8.h"

namespace tavik::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // The top digit goes first, and leading zeros stay: 0x2A with 4 digits gives 002a.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      out += "\\x";
      // The raw byte is written, not the replacement character, so 0xFF reads \xff and its value
      // is not lost.
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    if (IsPrint(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Values below 0x20 and 0x7F fit two digits; past 0xFFFF four no longer suffice, so \U
          // takes eight.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace tavik::base
