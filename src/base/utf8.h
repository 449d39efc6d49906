#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character and how many bytes it took; an invalid byte decodes as U+FFFD, size 1.
struct DecodedRune {
  char32_t rune;
  int size;
};

// Decodes the character starting at byte `i` of `s` (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid, and each invalid byte reads as one U+FFFD.
DecodedRune DecodeRune(std::string_view s, size_t i);
// True when the character at `i` is a valid encoding (not an invalid byte read as U+FFFD).
inline bool IsValidAt(std::string_view s, size_t i) {
  DecodedRune d = DecodeRune(s, i);
  return !(d.rune == kReplacementChar && d.size == 1);
}
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
bool IsValidUTF8(std::string_view s);
// Number of characters, an invalid byte counting as one.
size_t RuneCount(std::string_view s);
// Replaces every invalid byte with U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Unicode classes: printable is letters, marks, numbers, punctuation, symbols and ASCII space.
bool IsPrint(char32_t r);
bool IsGraphic(char32_t r);
bool IsSpace(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsNumber(char32_t r);
bool IsControl(char32_t r);
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Simple case folding, for caseless comparison.
char32_t CaseFold(char32_t r);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Caseless equality under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// Cuts `s` to at most `max_bytes` without splitting a UTF-8 character.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

}  // namespace tavik::base
