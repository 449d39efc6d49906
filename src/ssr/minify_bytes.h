#pragma once

#include <cstddef>
#include <string_view>

// Byte classes shared by the two minifiers; both work on bytes, never on characters.
namespace tavik::ssr::minify_bytes {

// Space, tab, line feed, form feed and carriage return.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool IsIdentByte(char c) {
  return c == '$' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Whether `s` holds `word` (lower-case ASCII) at `pos`, ignoring ASCII case.
constexpr bool HasFoldAt(std::string_view s, size_t pos, std::string_view word) {
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (AsciiLower(s[pos + i]) != word[i]) return false;
  }
  return true;
}

}  // namespace tavik::ssr::minify_bytes
