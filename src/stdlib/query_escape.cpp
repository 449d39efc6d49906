/*
 * Turns text into query-component form and back, byte by byte. Unreserved is the one rule for what
 * stays as it is: the escaper asks it directly and QueryEscapeKeeps through a table built from it,
 * so the two cannot drift apart.
 */
#include "stdlib/query_escape.h"

#include <array>

#include "base/format.h"

namespace tavik::stdlib {

namespace {

constexpr bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Gives -1 for a character that is no hexadecimal digit.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendQueryEscaped(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

bool QueryEscapeKeeps(std::string_view s) {
  // One load per byte: pages encode a path piece per row.
  static constexpr auto kKeeps = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[size_t(c)] = Unreserved(static_cast<unsigned char>(c));
    return t;
  }();
  for (const char ch : s) {
    if (!kKeeps[static_cast<unsigned char>(ch)]) return false;
  }
  return true;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      // A missing digit counts as a bad one: "ab%4" gives hi 4 and lo -1, and fails.
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      // "%2B" is 2 * 16 + 11 = 43, a literal plus that is not turned into a blank.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

}  // namespace tavik::stdlib
