/*
 * Decodes, encodes, classifies and case-maps UTF-8 text one character at a time. The functions
 * that walk a string forward advance by the size DecodeRune reports, which is at least 1, so they
 * end on invalid input too. An invalid byte comes back as U+FFFD with size 1, while a U+FFFD
 * really present in the text has size 3; code that must tell them apart tests both fields. ASCII
 * is mostly settled by range checks, and utf8proc is asked where Unicode data is needed.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace tavik::base {

DecodedRune DecodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  constexpr DecodedRune kBad{kReplacementChar, 1};
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  // 0x80 to 0xBF are continuation bytes and cannot start a character; 0xC0 and 0xC1 could only
  // start overlong forms of ASCII.
  if (c0 < 0xC2) return kBad;
  if (c0 < 0xE0) {
    if (!cont(1)) return kBad;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (n < 2) return kBad;
    const unsigned char c1 = p[1];
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0, a second byte below A0 would encode a value under 0x800, which fits in two bytes
    // and so is overlong.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (c1 < lo || c1 > hi || !cont(2)) return kBad;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (n < 2) return kBad;
    const unsigned char c1 = p[1];
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0, a second byte below 0x90 would be an overlong form of a value under 0x10000; after
    // F4, one above 0x8F would pass U+10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return kBad;
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  return kBad;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps what is appended
  // valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // Example: U+20AC becomes E2 82 AC, from its top 4 bits (2), middle 6 (0x02) and low 6 (0x2C).
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s, i).size;
  }
  return n;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // A starting size only: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

namespace {
utf8proc_category_t Category(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}
}  // namespace

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

// Wider than IsDigit beyond ASCII: letter numbers such as the Roman numeral U+2167 and other
// numbers such as the fraction U+00BD count as well.
bool IsNumber(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  auto c = Category(r);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

// Adds the space separators, such as U+00A0, that IsPrint refuses; the ASCII space passes both.
bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  return Category(r) == UTF8PROC_CATEGORY_ZS;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  // U+0085 and U+00A0 are the only white space between 0x80 and 0xFF, and the switch has already
  // accepted them.
  if (r < 0x100) return false;
  // White_Space property: Zs, line and paragraph separators.
  auto c = Category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

// Example: the final sigma U+03C2 has the upper form U+03A3, whose lower form is U+03C3, so it
// folds to the same rune as the ordinary sigma.
char32_t CaseFold(char32_t r) {
  if (r < 0x80) return ToLower(r);
  // Simple folding: lower-case of the upper-case form maps every member of an orbit to one rune.
  return ToLower(ToUpper(r));
}

namespace {
// Rebuilds `s` with `f` applied to each validly encoded character. The result can differ in length
// from the input, since a mapped character may take more or fewer bytes.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      out.push_back(s[i]);  // keep invalid bytes as they are
    } else {
      AppendRune(out, f(d.rune));
    }
    i += d.size;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return ToLower(r); });
}
std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return ToUpper(r); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The indices move separately, because characters that fold alike can differ in length: 'k'
  // takes one byte and the Kelvin sign U+212A three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune x = DecodeRune(a, i), y = DecodeRune(b, j);
    if (x.rune != y.rune && CaseFold(x.rune) != CaseFold(y.rune)) return false;
    i += x.size;
    j += y.size;
  }
  // Both texts must run out together; otherwise one is only a prefix of the other.
  return i == a.size() && j == b.size();
}

namespace {

// The ASCII white space IsSpace counts; every other byte below 0x80 is not space.
bool IsASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  // Texts mostly begin with ASCII: the bytes below 0x80 are judged without decoding.
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) break;
    if (!IsASCIISpace(c)) return s.substr(i);
    ++i;
  }
  // Entered at the first byte from 0x80 up. Decoding now handles the rest, including ASCII spaces
  // that follow a non-ASCII one.
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (!IsSpace(d.rune) || (d.rune == kReplacementChar)) break;
    i += d.size;
  }
  return s.substr(i);
}

// Works backwards from the end: ASCII bytes are judged directly, and from the first non-ASCII byte
// on, the start of each last character has to be found before it can be decoded.
std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c >= 0x80) break;
    if (!IsASCIISpace(c)) return s.substr(0, end);
    --end;
  }
  while (end > 0) {
    size_t start = end - 1;
    // Step back over continuation bytes to a possible lead byte, taking in at most four bytes. For
    // 61 C2 A0, start moves from 2 to 1, the two bytes decode to U+00A0, and end drops to 1.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    DecodedRune d = DecodeRune(s, start);
    if (start + d.size != end) {  // invalid tail byte
      break;
    }
    if (!IsSpace(d.rune)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    DecodedRune d = DecodeRune(s, end);
    // A character that would cross the limit is left out whole: for 61 C3 A9 and a limit of 2, the
    // result is the single byte 61.
    if (end + d.size > max_bytes) break;
    end += d.size;
  }
  return s.substr(0, end);
}

}  // namespace tavik::base
